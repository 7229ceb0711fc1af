#include "CertificateFetcher.h"

#include "PinStore.h"
#include "ProcessRunner.h"
#include "UploadAddress.h"

#include <QDebug>
#include <QFile>
#include <QHostAddress>
#include <QSslCertificate>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QThread>
#include <QUrl>

#include <curl/curl.h>

#include <atomic>
#include <exception>
#include <optional>

namespace {

// The technical texts of a failed certificate fetch and of a certificate
// that curl did not accept.
const char *const FETCH_FAILED_TEXT = "Failed to fetch the certificate.";
const char *const PIN_REFUSED_TEXT = "Failed to connect using the provided certificate.";

using Abort = ProcessRunner::Abort;
using Run = ProcessRunner::Run;

ServerFailure failureOf(ServerFailure::Cause cause, const QString &detail, int curlExit = -1)
{
    ServerFailure f;
    f.cause = cause;
    f.detail = detail;
    f.curlExit = curlExit;
    return f;
}

// A run that did not end by itself: no answer in time is an unreachable
// server; a program that did not start or was stopped says so itself.
ServerFailure failureOfRun(const Run &run)
{
    return failureOf(run.end == Run::End::TimedOut ? ServerFailure::Cause::Unreachable
                                                   : ServerFailure::Cause::Other,
                     run.text);
}

QStringList opensslArgs(const QString &server)
{
    return {"s_client", "-connect", QString("%1:21").arg(server), "-starttls", "ftp"};
}

// Every certificate block of openssl's output, lines ended by LF. A block
// cut off by the end of the output (openssl crashed while printing) is left
// out: pinned, it would fail every transfer until removed by hand.
QString cutCertificates(const QString &output)
{
    QString text = output;
    text.replace("\r\n", "\n");
    QString pem;
    QString block;
    bool inBlock = false;
    for (const QString &line : text.split('\n')) {
        if (line.contains("-----BEGIN CERTIFICATE-----"))
            inBlock = true;
        if (inBlock) {
            block += line;
            block += '\n';
        }
        if (line.contains("-----END CERTIFICATE-----")) {
            inBlock = false;
            pem += block;
            block.clear();
        }
    }
    return pem;
}

// curl -v shows the dialogue with the server, the PASS command included:
// that line goes before the text is used anywhere.
QString curlErrorText(const QByteArray &stderrBytes)
{
    const QStringList lines = QString::fromUtf8(stderrBytes).split('\n');
    QStringList kept;
    for (const QString &line : lines) {
        if (!line.trimmed().startsWith("> PASS"))
            kept << line;
    }
    return kept.join('\n');
}

// curl's own last word on a failure ("curl: (67) Access denied: 530"),
// found by the exit code it ended with; else the text's last line.
QString finalLine(const QString &transcript, int exitCode)
{
    const QString own = QString("curl: (%1)").arg(exitCode);
    const QStringList lines = transcript.split('\n', Qt::SkipEmptyParts);
    for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
        if (it->trimmed().startsWith(own))
            return it->trimmed();
    }
    return lines.isEmpty() ? transcript : lines.last().trimmed();
}

// The code of the server's last reply in curl's -v dialogue ("< 452 ..."),
// before curl's own QUIT; -1 when there is none.
int lastReplyCode(const QString &transcript)
{
    int code = -1;
    for (const QString &raw : transcript.split('\n', Qt::SkipEmptyParts)) {
        const QString line = raw.trimmed();
        if (line.startsWith("> QUIT"))
            break;
        bool ok = false;
        const int n = line.mid(2, 3).toInt(&ok);
        if (line.startsWith("< ") && ok)
            code = n;
    }
    return code;
}

// The cause an FTP refusal (a 4xx or 5xx reply) names, `unknown` for a
// refusal of another code; None when `reply` is no refusal.
ServerFailure::Cause causeOfRefusal(int reply, ServerFailure::Cause unknown)
{
    using C = ServerFailure::Cause;
    if (reply < 400 || reply >= 600)
        return C::None;
    switch (reply) {
    case 421: // closing the control connection
    case 425: // no data connection
    case 426: // data connection closed, transfer aborted
        return C::ConnectionLost;
    case 452: // insufficient storage
    case 552: // storage allocation exceeded
        return C::StorageFull;
    case 530:
        return C::LoginRefused;
    case 532: // an account is needed for storing
    case 550:
    case 553: // file name not allowed
        return C::AccessDenied;
    case 450: // file busy
    case 451: // local error in processing
    case 551:
        return C::NotStored;
    default:
        return unknown;
    }
}

// The cause of a curl run that ended with `exitCode` (not 0, not the
// certificate check, which refusedCertificate looks into).
ServerFailure failureOfCurl(int exitCode, const QString &transcript)
{
    using C = ServerFailure::Cause;
    C cause = C::Other;
    switch (exitCode) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
        cause = C::Unreachable;
        break;
    case CURLE_USE_SSL_FAILED:
        cause = C::NoTls;
        break;
    case CURLE_LOGIN_DENIED:
        cause = C::LoginRefused;
        break;
    case CURLE_REMOTE_ACCESS_DENIED:
    case CURLE_REMOTE_FILE_NOT_FOUND:
        cause = C::AccessDenied;
        break;
    case CURLE_UPLOAD_FAILED:
        // The server refused STOR: the reply says why.
        cause = causeOfRefusal(lastReplyCode(transcript), C::AccessDenied);
        if (cause == C::None)
            cause = C::AccessDenied;
        break;
    case CURLE_REMOTE_DISK_FULL:
        cause = C::StorageFull;
        break;
    case CURLE_PARTIAL_FILE:
        // After the transfer, a reply other than 226 is the server's
        // refusal of the file; without one the connection ended early.
        cause = causeOfRefusal(lastReplyCode(transcript), C::NotStored);
        if (cause == C::None)
            cause = C::ConnectionLost;
        break;
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
        cause = C::ConnectionLost;
        break;
    default:
        break;
    }
    QString line = finalLine(transcript, exitCode);
    // The user is always told something.
    if (line.isEmpty())
        line = QString("curl ended with exit code %1").arg(exitCode);
    return failureOf(cause, line, exitCode);
}

// One curl config line: url = "<address>", with \ and " escaped.
QByteArray urlConfigLine(const QString &url)
{
    QString quoted = url;
    quoted.replace("\\", "\\\\");
    quoted.replace("\"", "\\\"");
    return ("url = \"" + quoted + "\"\n").toUtf8();
}

// After the transfer, curl asks the server for the size of what it stored,
// in the folder it stored it in: a 226 alone does not prove that all of it
// arrived. The name is the address's last part; the "*" lets a server
// without SIZE answer no without failing the transfer. A name with control
// characters is not put into a command at all.
QByteArray sizeQueryConfigLine(const QString &url)
{
    const QString name = QUrl::fromPercentEncoding(url.mid(url.lastIndexOf('/') + 1).toLatin1());
    for (const QChar c : name) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return QByteArray();
    }
    QString quoted = name;
    quoted.replace("\\", "\\\\");
    quoted.replace("\"", "\\\"");
    return ("quote = \"-*SIZE " + quoted + "\"\n").toUtf8();
}

// The server's answer to that SIZE in curl's -v dialogue: "< 213 <bytes>"
// right after "> SIZE ...". -1 when it gave none.
qint64 storedSize(const QByteArray &stderrBytes)
{
    const QList<QByteArray> lines = stderrBytes.split('\n');
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (!lines.at(i).startsWith("> SIZE "))
            continue;
        for (qsizetype j = i + 1; j < lines.size(); ++j) {
            const QByteArray reply = lines.at(j).trimmed();
            if (!reply.startsWith("< "))
                continue;
            if (!reply.startsWith("< 213 "))
                return -1;
            bool ok = false;
            const qint64 n = reply.mid(6).trimmed().toLongLong(&ok);
            return ok ? n : -1;
        }
    }
    return -1;
}

// The arguments every curl run starts with: TLS required, no globbing of
// names. "-q" first: a user's ~/.curlrc (for example with "insecure") must
// not weaken the pin. No proxy: curl would hand an ftp:// address to an
// HTTP proxy from the environment (all_proxy, ftp_proxy) in the clear,
// password and file included, and take its answer as success.
QStringList curlBaseArgs()
{
    return {"-q", "-v", "--show-error", "--no-progress-meter", "--ssl-reqd", "--globoff", "--noproxy", "*"};
}

// The pin as the only trust anchor: an empty folder in place of the
// system's CA folder.
QStringList curlTrustArgs(const QString &certPath, const QString &emptyCaDir)
{
    return curlBaseArgs() << "--cacert" << certPath << "--capath" << emptyCaDir;
}

// Asks curl, without a login, whether the server offers TLS. Only the hash
// of no key is trusted, so curl gives up right after the handshake and
// never sends a user name. Cause None: TLS is offered.
ServerFailure askForTls(const QString &server, const Abort *abort)
{
    QProcess curl;
    const QStringList args = curlBaseArgs()
        << "--pinnedpubkey" << "sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=" << "--head" << "--config" << "-";
    const Run run = ProcessRunner::run(curl, "curl", args,
                               urlConfigLine("ftp://" + uploadaddress::curlEscape(server) + "/"), abort);
    if (run.end != Run::End::Exited)
        return failureOfRun(run);
    const ServerFailure f = failureOfCurl(run.exitCode, curlErrorText(curl.readAllStandardError()));
    if (f.cause == ServerFailure::Cause::Unreachable || f.cause == ServerFailure::Cause::NoTls)
        return f;
    return ServerFailure();
}

struct Fetch {
    QString pem;
    ServerFailure failure;
};

// The certificate the server shows: asked of openssl once curl has found
// that the server offers TLS (openssl would wait out the time limit on a
// server without it).
Fetch fetchCertificate(const QString &server, const Abort *abort)
{
    Fetch f;
    f.failure = askForTls(server, abort);
    if (f.failure.failed())
        return f;
    QProcess openssl;
    const Run run = ProcessRunner::run(openssl, "openssl", opensslArgs(server), "Q\n", abort);
    if (run.end == Run::End::Aborted) {
        f.failure = failureOfRun(run);
        return f;
    }
    if (run.end != Run::End::Exited)
        qInfo() << "openssl:" << run.text;
    // After a crash the output is looked at all the same.
    if (run.end == Run::End::Exited || run.end == Run::End::Crashed)
        f.pem = cutCertificates(QString::fromUtf8(openssl.readAllStandardOutput())
                                + QString::fromUtf8(openssl.readAllStandardError()));
    if (f.pem.isEmpty())
        f.failure = failureOf(ServerFailure::Cause::NoCertificate, FETCH_FAILED_TEXT);
    return f;
}

bool nameFits(QString name, const QString &host)
{
    if (name.endsWith('.'))
        name.chop(1);
    if (name.compare(host, Qt::CaseInsensitive) == 0)
        return true;
    // A wildcard stands for one whole label, the leftmost.
    const qsizetype dot = host.indexOf('.');
    return name.startsWith("*.") && dot > 0 && host.mid(dot).compare(name.mid(1), Qt::CaseInsensitive) == 0;
}

// Whether curl's name check lets `c` stand for `address`: an IP address
// against the certificate's IP entries, a host name against its DNS
// entries, or its common name when it has none.
bool certificateFits(const QSslCertificate &c, const QString &address)
{
    const auto alternatives = c.subjectAlternativeNames();
    const QHostAddress ip(address);
    if (!ip.isNull()) {
        for (const QString &entry : alternatives.values(QSsl::IpAddressEntry)) {
            if (QHostAddress(entry).isEqual(ip))
                return true;
        }
        return false;
    }
    QStringList names = alternatives.values(QSsl::DnsEntry);
    if (names.isEmpty())
        names = c.subjectInfo(QSslCertificate::CommonName);
    for (const QString &name : std::as_const(names)) {
        if (nameFits(name, address))
            return true;
    }
    return false;
}

QStringList namesOf(const QSslCertificate &c)
{
    QStringList names = c.subjectInfo(QSslCertificate::CommonName);
    const auto alternatives = c.subjectAlternativeNames();
    names << alternatives.values(QSsl::DnsEntry) << alternatives.values(QSsl::IpAddressEntry);
    names.removeDuplicates();
    return names;
}

// The certificate among `shown` that is outside its validity now, if any.
const QSslCertificate *outOfDate(const QList<QSslCertificate> &shown)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (const QSslCertificate &c : shown) {
        if (c.expiryDate() < now || c.effectiveDate() > now)
            return &c;
    }
    return nullptr;
}

// Why curl's certificate check refused the server against `trustedFile`,
// told from the certificate itself: the server shows another one than that
// (compared with `presented`, or with what it shows now when that is
// empty), or the same one outside its validity or made out to other names
// than `server`; else curl's reason from `transcript`.
ServerFailure refusedCertificate(const QString &server, const QString &trustedFile, QString presented,
                                 const QString &transcript, const Abort *abort)
{
    ServerFailure refused = failureOf(ServerFailure::Cause::Unverified, PIN_REFUSED_TEXT,
                                      CURLE_PEER_FAILED_VERIFICATION);
    refused.reason = finalLine(transcript, CURLE_PEER_FAILED_VERIFICATION);
    refused.reason.remove(QString("curl: (%1) ").arg(CURLE_PEER_FAILED_VERIFICATION));
    if (presented.isEmpty()) {
        const Fetch now = fetchCertificate(server, abort);
        if (now.failure.failed())
            return refused;
        presented = now.pem;
    }
    const QList<QSslCertificate> shown = QSslCertificate::fromData(presented.toUtf8());
    const QList<QSslCertificate> trusted = QSslCertificate::fromPath(trustedFile);
    if (shown.isEmpty() || trusted.isEmpty())
        return refused;
    if (shown.first() != trusted.first()) {
        refused.cause = ServerFailure::Cause::CertificateChanged;
    } else if (const QSslCertificate *dated = outOfDate(shown)) {
        refused.cause = dated->expiryDate() < QDateTime::currentDateTimeUtc() ? ServerFailure::Cause::Expired
                                                                             : ServerFailure::Cause::NotYetValid;
        refused.validFrom = dated->effectiveDate();
        refused.validUntil = dated->expiryDate();
    } else if (!certificateFits(shown.first(), server)) {
        refused.cause = ServerFailure::Cause::NameMismatch;
        refused.names = namesOf(shown.first());
        refused.address = server;
    }
    return refused;
}

struct Login {
    bool ok = false;
    ServerFailure failure;
    // The certificate the server showed, which the login trusted instead of
    // the pin; kept only when the login with it succeeded.
    QString provenPem;
    QString transcript; // for the log
};

// The one login test: the certificate to trust (the pin, or the one the
// server shows now), then a login with TLS that trusts nothing else.
// `trustPin`: use the pin where there is one. `pinAt`: pin what was fetched
// when there was none, unless the pin's version has moved on from this
// one. A certificate becomes the pin only here, and only once a login with
// it has gone through.
Login runLogin(const QString &server, const QString &user, const QString &password, bool trustPin,
               std::optional<quint64> pinAt, const Abort *abort)
{
    Login out;
    const QString pin = PinStore::path();
    QString trusted;
    QString presented;
    QTemporaryFile aside;
    if (trustPin && QFile::exists(pin)) {
        trusted = pin;
    } else {
        const Fetch f = fetchCertificate(server, abort);
        if (f.failure.failed()) {
            out.failure = f.failure;
            out.transcript = f.failure.detail;
            return out;
        }
        presented = f.pem;
        const QByteArray bytes = f.pem.toUtf8();
        if (!aside.open() || aside.write(bytes) != bytes.size() || !aside.flush()) {
            out.failure = failureOf(ServerFailure::Cause::Other,
                                    "Cannot store the certificate: " + aside.errorString());
            out.transcript = out.failure.detail;
            return out;
        }
        trusted = aside.fileName();
    }
    const QTemporaryDir noCa;
    if (!noCa.isValid()) {
        out.failure = failureOf(ServerFailure::Cause::Other, "Failed to create a temporary folder: " + noCa.errorString());
        out.transcript = out.failure.detail;
        return out;
    }
    QProcess curl;
    const Run run = ProcessRunner::run(curl, "curl", curlTrustArgs(trusted, noCa.path()) << "--head" << "--config" << "-",
                               urlConfigLine(uploadaddress::createLoginURL(user, password, server)), abort);
    if (run.end != Run::End::Exited) {
        out.failure = failureOfRun(run);
        out.transcript = run.text;
        return out;
    }
    out.transcript = curlErrorText(curl.readAllStandardError());
    if (run.exitCode != 0) {
        out.failure = run.exitCode == CURLE_PEER_FAILED_VERIFICATION
            ? refusedCertificate(server, trusted, presented, out.transcript, abort)
            : failureOfCurl(run.exitCode, out.transcript);
        return out;
    }
    out.ok = true;
    out.provenPem = presented;
    // Pinned unless the saved server changed or the pin was set or dropped
    // since `pinAt`; a pin there by now is kept.
    if (trustPin && pinAt && !presented.isEmpty())
        PinStore::pinFetched(presented, *pinAt);
    return out;
}

// A login test that threw (libcurl without a handle for escaping).
Login runLoginCaught(const QString &server, const QString &user, const QString &password, bool trustPin,
                     std::optional<quint64> pinAt, const Abort *abort)
{
    try {
        return runLogin(server, user, password, trustPin, pinAt, abort);
    } catch (const std::exception &e) {
        Login out;
        out.failure = failureOf(ServerFailure::Cause::Other, QString::fromUtf8(e.what()));
        out.transcript = out.failure.detail;
        return out;
    }
}

void logLogin(bool ok, const QString &transcript)
{
    if (ok)
        qInfo() << "Connection successfully connected to the FTP server.";
    else
        qInfo() << "Connection failed to connect:\n " << transcript;
}

} // namespace

CertificateFetcher::CertificateFetcher(const QString &server, QObject *parent)
    : QObject(parent), server(server)
{
}

CertificateFetcher::~CertificateFetcher()
{
    stopConnectionTest();
}

QString CertificateFetcher::trustedCertificatePath()
{
    return PinStore::path();
}

void CertificateFetcher::setTimeLimit(int ms)
{
    ProcessRunner::setTimeLimit(ms);
}

int CertificateFetcher::timeLimit()
{
    return ProcessRunner::timeLimit();
}

void CertificateFetcher::setAbort(bool abort)
{
    ProcessRunner::setAbort(abort);
}

void CertificateFetcher::setPinVersion(quint64 version)
{
    pinVersion = version;
}

void CertificateFetcher::fail(const ServerFailure &why)
{
    failure = why;
    emit errorOccurred(why.detail);
}

void CertificateFetcher::fetchFTPSCertificate()
{
    Fetch f;
    try {
        f = fetchCertificate(server, nullptr);
    } catch (const std::exception &e) {
        f.failure = failureOf(ServerFailure::Cause::Other, QString::fromUtf8(e.what()));
    }
    if (f.failure.failed())
        fail(f.failure);
    else
        emit certificateFetched(f.pem);
}

void CertificateFetcher::proceedWithFTPSConnection(const QString &url, const QString &localPath,
                                                   const QString &certPath)
{
    if (!QFile::exists(certPath)) {
        fail(failureOf(ServerFailure::Cause::Other, "CA file " + certPath + " does not exist"));
        return;
    }
    const QTemporaryDir noCa;
    if (!noCa.isValid()) {
        fail(failureOf(ServerFailure::Cause::Other, "Failed to create a temporary folder: " + noCa.errorString()));
        return;
    }
    lastSent = lastStored = -1;
    QStringList args = curlTrustArgs(certPath, noCa.path());
    // The count of bytes sent goes to standard output, apart from -v's text.
    args << "-T" << localPath << "--write-out" << "%{size_upload}" << "--config" << "-";
    QProcess curl;
    const Run run = ProcessRunner::run(curl, "curl", args, urlConfigLine(url) + sizeQueryConfigLine(url), nullptr);
    if (run.end != Run::End::Exited) {
        fail(failureOfRun(run));
        return;
    }
    if (run.exitCode == CURLE_PEER_FAILED_VERIFICATION) {
        const ServerFailure refused =
            refusedCertificate(server, certPath, QString(), curlErrorText(curl.readAllStandardError()), nullptr);
        qInfo() << "curl refused the server's certificate:" << refused.reason;
        fail(refused);
        return;
    }
    const QByteArray errors = curl.readAllStandardError();
    if (run.exitCode != 0) {
        // The whole dialogue goes to the log; the user is told its end.
        const QString transcript = curlErrorText(errors);
        failure = failureOfCurl(run.exitCode, transcript);
        emit errorOccurred(transcript);
        return;
    }
    bool counted = false;
    const qint64 sent = curl.readAllStandardOutput().trimmed().toLongLong(&counted);
    lastSent = counted ? sent : -1;
    lastStored = storedSize(errors);
    emit uploadSuccessful(run.exitCode, QProcess::NormalExit);
}

bool CertificateFetcher::testConnection(const QString &user, const QString &password)
{
    const quint64 pinAt = pinVersion ? *pinVersion : PinStore::version();
    const Login login = runLoginCaught(server, user, password, true, pinAt, nullptr);
    failure = login.failure;
    fetched = login.provenPem;
    emit connectionStatus(login.ok);
    logLogin(login.ok, login.transcript);
    return login.ok;
}

void CertificateFetcher::startConnectionTest(const QString &user, const QString &password, bool trustPin)
{
    stopConnectionTest();
    auto abort = std::make_shared<Abort>(false);
    testAbort = abort;
    const QString host = server;
    testThread = QThread::create([this, abort, host, user, password, trustPin] {
        const Login login = runLoginCaught(host, user, password, trustPin, std::nullopt, abort.get());
        // Delivered on this object's thread; a stopped test's result is
        // left unused there.
        QMetaObject::invokeMethod(this, [this, abort, login] {
            if (abort != testAbort)
                return;
            testAbort.reset();
            joinTestThread();
            failure = login.failure;
            fetched = login.provenPem;
            logLogin(login.ok, login.transcript);
            emit connectionStatus(login.ok);
        }, Qt::QueuedConnection);
    });
    testThread->start();
}

void CertificateFetcher::stopConnectionTest()
{
    if (testAbort)
        testAbort->store(true);
    testAbort.reset();
    // Its programs are killed within a poll of the abort flag.
    joinTestThread();
}

bool CertificateFetcher::connectionTestRunning() const
{
    return testAbort != nullptr;
}

void CertificateFetcher::joinTestThread()
{
    if (testThread) {
        testThread->wait();
        delete testThread;
        testThread = nullptr;
    }
}
