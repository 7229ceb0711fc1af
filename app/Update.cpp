#include "Update.h"

#include <QDebug>
#include <QList>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QString>
#include <QTimer>

#include <climits>
#include <cstdlib>
#include <stdexcept>

namespace {

QUrl initialManifestUrl()
{
    // qgetenv() gives an empty array for an unset and for an empty variable, so both fall back to
    // the compiled-in address.
    const QByteArray override = qgetenv("QWZ_UPDATE_MANIFEST_URL");
    const QByteArray text = override.isEmpty() ? QByteArray(QWZ_UPDATE_MANIFEST_URL) : override;
    return QUrl::fromEncoded(text, QUrl::TolerantMode);
}

int manifestTimeLimitMs = MANIFEST_TIME_LIMIT_MS;

// The manifest splits at LF; a CR before it goes too, so that a manifest
// saved with CR LF names the same address and digest. A final LF does not
// open an empty line.
QList<QByteArray> manifestLines(const QByteArray &text)
{
    QList<QByteArray> lines = text.split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    for (QByteArray &line : lines) {
        if (line.endsWith('\r'))
            line.chop(1);
    }
    return lines;
}

// atoi() without its undefined behaviour on overflow: leading white space,
// an optional sign, then digits up to the first other byte; saturates.
long long leadingNumber(const QByteArray &text)
{
    qsizetype i = 0;
    auto isSpace = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    };
    while (i < text.size() && isSpace(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const int digit = text[i] - '0';
        // Tests before multiplying, so the sum cannot overflow: with value 922337203685477580 a
        // digit 7 still fits and gives LLONG_MAX, while a digit 8 saturates.
        if (value > (LLONG_MAX - digit) / 10)
            return negative ? LLONG_MIN : LLONG_MAX;
        value = value * 10 + digit;
    }
    return negative ? -value : value;
}

struct MajorMinor {
    long long major;
    long long minor;
};

// "4.21.3" gives 4 and 21, as reading stops at the second dot. Without a dot the number serves as
// both parts: "5" gives 5 and 5.
MajorMinor splitVersion(const QByteArray &version)
{
    const qsizetype dot = version.indexOf('.');
    if (dot < 0)
        return {leadingNumber(version), leadingNumber(version)};
    return {leadingNumber(version.left(dot)), leadingNumber(version.mid(dot + 1))};
}

} // namespace

QUrl UPDATE_MANIFEST_URL = initialManifestUrl();

void limitManifestReply(QNetworkReply *reply)
{
    auto refuse = [reply] {
        if (!manifestTooLarge(reply)) {
            reply->setProperty("qwzManifestTooLarge", true);
            reply->abort();
        }
    };
    // The network thread reads no further ahead than this.
    reply->setReadBufferSize(MAX_MANIFEST_SIZE + 1);
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, refuse] {
        if (reply->header(QNetworkRequest::ContentLengthHeader).toLongLong() > MAX_MANIFEST_SIZE)
            refuse();
    });
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [refuse](qint64 received, qint64 total) {
        if (received > MAX_MANIFEST_SIZE || total > MAX_MANIFEST_SIZE)
            refuse();
    });
    // Without a size in advance: the buffer filled up to its limit.
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, refuse] {
        if (reply->bytesAvailable() > MAX_MANIFEST_SIZE)
            refuse();
    });
    // The whole request, not only a pause between bytes: a server that
    // trickles must not keep the check open either.
    QTimer::singleShot(manifestTimeLimitMs, reply, [reply] {
        if (reply->isFinished())
            return;
        qWarning() << "Update manifest request: no answer within" << manifestTimeLimitMs << "ms, aborted";
        reply->setProperty("qwzManifestTimedOut", true);
        reply->abort();
    });
}

bool manifestTooLarge(const QNetworkReply *reply)
{
    return reply->property("qwzManifestTooLarge").toBool();
}

bool manifestTimedOut(const QNetworkReply *reply)
{
    return reply->property("qwzManifestTimedOut").toBool();
}

void setManifestTimeLimit(int ms)
{
    manifestTimeLimitMs = ms;
}

Update::Update(const QByteArray &manifest)
{
    if (manifest.size() > MAX_MANIFEST_SIZE)
        throw std::runtime_error(MANIFEST_TOO_LARGE);
    // The first line says what the reply is; the rest is in the fields.
    qCritical() << "Update manifest:\n" << QString::fromUtf8(manifest.left(manifest.indexOf('\n')));

    const QList<QByteArray> lines = manifestLines(manifest);
    if (lines.size() < 4)
        throw std::runtime_error("Failed to check for updates: Update manifest was not at least 4 lines long");
    if (!lines[0].startsWith("Tessaplon update manifest version "))
        throw std::runtime_error("Failed to check for updates: Update manifest had invalid format, first line: "
                                 + lines[0].toStdString());

    version = lines[1];
    QByteArray address = lines[2];
    const qsizetype nul = address.indexOf('\0');
    if (nul >= 0)
        address.truncate(nul);
    installerUrl = QUrl::fromEncoded(address, QUrl::TolerantMode);
    sha256 = lines[3];
    for (char &c : sha256) {
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    }
}

bool Update::isUpdateNewer() const
{
    if (version.isEmpty() || version == PROGRAM_VERSION)
        return false;
    // Major and minor are compared as whole numbers, not as a decimal fraction: against 4.21,
    // "4.9" is older because 9 < 21, while "4.22" and "5.0" are newer.
    const MajorMinor offered = splitVersion(version);
    const MajorMinor current = splitVersion(PROGRAM_VERSION);
    return offered.major > current.major
        || (offered.major == current.major && offered.minor > current.minor);
}
