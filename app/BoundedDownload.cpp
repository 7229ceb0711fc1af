#include "BoundedDownload.h"

#include <QFileDevice>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>
#include <QVariant>

namespace {

// What the network side may hold for us before it stops reading: the body
// goes to its file as it arrives, not into memory.
constexpr qint64 READ_BUFFER = 1024 * 1024;
constexpr qint64 FILE_CHUNK = 64 * 1024;

// A short write (the disk filling up) is tried again for the rest, so that
// the failure comes with its reason.
bool writeAll(QFileDevice &file, const char *data, qint64 size)
{
    while (size > 0) {
        const qint64 n = file.write(data, size);
        if (n <= 0)
            return false;
        data += n;
        size -= n;
    }
    return true;
}

// No connection, cut off, a redirect to http refused, or the server
// answered with an error status.
bool replyFailed(const QNetworkReply *reply)
{
    if (reply->error() != QNetworkReply::NoError)
        return true;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    return status.isValid() && (status.toInt() < 200 || status.toInt() > 299);
}

} // namespace

BoundedDownload::BoundedDownload(QObject *parent) : QObject(parent)
{
    totalTimer.setSingleShot(true);
    connect(&totalTimer, &QTimer::timeout, this, [this] { stop(Outcome::TimedOut); });
}

BoundedDownload::~BoundedDownload()
{
    drop();
}

QNetworkReply *BoundedDownload::start(QNetworkAccessManager &manager, const QUrl &url, QFileDevice &target,
                                      Limits bounds)
{
    drop();
    file = &target;
    limits = bounds;
    received = 0;
    result = Outcome::Failed;
    stopped = false;
    reason.clear();

    QNetworkRequest request(url);
    // Qt ends a transfer that moves no data for this long.
    request.setTransferTimeout(limits.stallMs);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    QNetworkReply *reply = manager.get(request);
    current = reply;
    reply->setReadBufferSize(READ_BUFFER);
    connect(reply, &QNetworkReply::metaDataChanged, this, &BoundedDownload::refuseOversized);
    connect(reply, &QNetworkReply::readyRead, this, &BoundedDownload::store);
    // A server that trickles is not stalled, yet must not hold us for ever.
    if (limits.totalMs > 0)
        totalTimer.start(limits.totalMs);
    return reply;
}

void BoundedDownload::drop()
{
    totalTimer.stop();
    if (!current)
        return;
    QNetworkReply *old = current;
    current = nullptr;
    disconnect(old, nullptr, this, nullptr);
    old->abort();
    old->deleteLater();
}

void BoundedDownload::stop(Outcome why)
{
    if (!current || stopped)
        return;
    stopped = true;
    result = why;
    current->abort();  // finishes the reply at once
}

// A server that announces more than we take is refused before its body.
void BoundedDownload::refuseOversized()
{
    if (current && current->header(QNetworkRequest::ContentLengthHeader).toLongLong() > limits.maxSize)
        stop(Outcome::TooLarge);
}

// Everything that has arrived goes to the file; past the cap, or when the
// file takes no more, the download ends here.
void BoundedDownload::store()
{
    if (!current || stopped || !file)
        return;
    QByteArray buffer(FILE_CHUNK, Qt::Uninitialized);
    while (current->bytesAvailable() > 0) {
        const qint64 n = current->read(buffer.data(), buffer.size());
        if (n <= 0)
            return;
        if (received + n > limits.maxSize) {
            stop(Outcome::TooLarge);
            return;
        }
        if (!file->isOpen() && !file->open(QIODevice::WriteOnly)) {
            reason = file->errorString();
            stop(Outcome::WriteFailed);
            return;
        }
        if (!writeAll(*file, buffer.constData(), n)) {
            reason = file->errorString();
            stop(Outcome::WriteFailed);
            return;
        }
        received += n;
    }
}

bool BoundedDownload::finish(QNetworkReply *finished)
{
    if (!finished || finished != current)
        return false;
    store();
    current = nullptr;
    totalTimer.stop();
    disconnect(finished, nullptr, this, nullptr);
    if (!stopped) {
        const QNetworkReply::NetworkError error = finished->error();
        // Qt's own end of a transfer that moved no data for stallMs.
        if (error == QNetworkReply::OperationCanceledError || error == QNetworkReply::TimeoutError)
            result = Outcome::TimedOut;
        else
            result = replyFailed(finished) ? Outcome::Failed : Outcome::Complete;
    }
    if (!stopped && result != Outcome::Complete)
        reason = finished->errorString();
    return true;
}

QString BoundedDownload::errorText() const
{
    switch (result) {
    case Outcome::Complete:
        return {};
    case Outcome::TooLarge:
        return QStringLiteral("larger than %1 bytes").arg(limits.maxSize);
    case Outcome::TimedOut:
        return stopped ? QStringLiteral("not done within %1 ms").arg(limits.totalMs)
                       : QStringLiteral("no data for %1 ms: %2").arg(limits.stallMs).arg(reason);
    case Outcome::WriteFailed:
    case Outcome::Failed:
        return reason;
    }
    return {};
}
