#include "CertificateFetcher.h"

#include "UploadAddress.h"

#include <QDeadlineTimer>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <atomic>
#include <exception>

namespace {

std::atomic<int> limitMs{30000};
std::atomic<bool> abortRuns{false};

const char *const STOPPED_TEXT = "Stopped because the program is ending.";

enum class RunEnd { Finished, NotStarted, TimedOut, Aborted };

struct Run {
    RunEnd end;
    QString errorText; // for NotStarted, TimedOut and Aborted
};

// Kills a program whose outcome no longer counts. Its signals are cut
// first, so the death of the process is not reported as its result.
void killProcess(QProcess &p)
{
    p.disconnect();
    p.kill();
    p.waitForFinished(5000);
}

// Starts `program`, feeds it `input`, closes its input and waits for its
// end within the time limit, polling the abort flag.
Run runProgram(QProcess &p, const QString &program, const QStringList &args, const QByteArray &input)
{
    if (abortRuns)
        return {RunEnd::Aborted, STOPPED_TEXT};
    const QDeadlineTimer deadline(limitMs.load());
    p.start(program, args, QIODevice::ReadWrite);
    if (!p.waitForStarted(int(qMax<qint64>(1, deadline.remainingTime())))) {
        if (p.state() == QProcess::NotRunning)
            return {RunEnd::NotStarted, p.errorString()};
        const QString why = p.errorString();
        killProcess(p);
        return {RunEnd::TimedOut, why};
    }
    p.write(input);
    p.closeWriteChannel();
    while (p.state() != QProcess::NotRunning) {
        if (abortRuns) {
            killProcess(p);
            return {RunEnd::Aborted, STOPPED_TEXT};
        }
        if (deadline.hasExpired()) {
            const QString why = p.error() == QProcess::Timedout ? p.errorString()
                                                                 : QStringLiteral("Process operation timed out");
            killProcess(p);
            return {RunEnd::TimedOut, why};
        }
        p.waitForFinished(int(qBound(qint64(1), deadline.remainingTime(), qint64(100))));
    }
    return {RunEnd::Finished, QString()};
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

// One curl config line: url = "<address>", with \ and " escaped.
QByteArray urlConfigLine(const QString &url)
{
    QString quoted = url;
    quoted.replace("\\", "\\\\");
    quoted.replace("\"", "\\\"");
    return ("url = \"" + quoted + "\"\n").toUtf8();
}

// The arguments every curl run starts with: TLS required, the pin as the
// only trust anchor (an empty folder in place of the system's CA folder),
// no globbing of names. "-q" first: a user's ~/.curlrc (for example with
// "insecure") must not weaken the pin. No proxy: curl would hand an ftp://
// address to an HTTP proxy from the environment (all_proxy, ftp_proxy) in
// the clear, password and file included, and take its answer as success.
QStringList curlTrustArgs(const QString &certPath, const QString &emptyCaDir)
{
    return {"-q", "-v", "--show-error", "--no-progress-meter", "--ssl-reqd",
            "--cacert", certPath, "--capath", emptyCaDir, "--globoff", "--noproxy", "*"};
}

} // namespace

CertificateFetcher::CertificateFetcher(const QString &server, QObject *parent)
    : QObject(parent), server(server)
{
    connectProcess();
}

CertificateFetcher::~CertificateFetcher()
{
    if (process.state() != QProcess::NotRunning)
        killProcess(process);
}

void CertificateFetcher::connectProcess()
{
    connect(&process, &QProcess::finished, this, &CertificateFetcher::processFinished);
    connect(&process, &QProcess::errorOccurred, this, &CertificateFetcher::processErrorOccurred);
}

QString CertificateFetcher::trustedCertificatePath()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation))
        .filePath("trusted_certificate.pem");
}

QMutex &CertificateFetcher::pinMutex()
{
    static QMutex mutex;
    return mutex;
}

void CertificateFetcher::setTimeLimit(int ms)
{
    limitMs = ms;
}

int CertificateFetcher::timeLimit()
{
    return limitMs;
}

void CertificateFetcher::setAbort(bool abort)
{
    abortRuns = abort;
}

void CertificateFetcher::fetchFTPSCertificate()
{
    const Run run = runProgram(process, "openssl", opensslArgs(server), "Q\n");
    if (run.end == RunEnd::TimedOut || run.end == RunEnd::Aborted) {
        // The killed process was cut off from the slots: its output is not
        // looked at, and this is the only report.
        connectProcess();
        emit errorOccurred(run.errorText);
    }
    // Finished: processFinished has run. Not started: processErrorOccurred.
}

void CertificateFetcher::processFinished(int, QProcess::ExitStatus)
{
    const QString output = QString::fromUtf8(process.readAllStandardOutput())
        + QString::fromUtf8(process.readAllStandardError());
    const QString pem = cutCertificates(output);
    if (!pem.isEmpty())
        emit certificateFetched(pem);
    else
        emit errorOccurred("Failed to fetch the certificate.");
}

void CertificateFetcher::processErrorOccurred(QProcess::ProcessError)
{
    emit errorOccurred(process.errorString());
}

void CertificateFetcher::proceedWithFTPSConnection(const QString &url, const QString &localPath,
                                                   const QString &certPath)
{
    if (!QFile::exists(certPath)) {
        emit errorOccurred("CA file " + certPath + " does not exist");
        return;
    }
    const QTemporaryDir noCa;
    if (!noCa.isValid()) {
        emit errorOccurred("Failed to create a temporary folder: " + noCa.errorString());
        return;
    }
    QStringList args = curlTrustArgs(certPath, noCa.path());
    args << "-T" << localPath << "--config" << "-";
    QProcess curl;
    const Run run = runProgram(curl, "curl", args, urlConfigLine(url));
    if (run.end != RunEnd::Finished) {
        emit errorOccurred(run.errorText);
        return;
    }
    if (curl.exitStatus() != QProcess::NormalExit) {
        // Killed by a signal or crashed: never a success, whatever the code.
        emit errorOccurred(curl.errorString());
        return;
    }
    if (curl.exitCode() == 60) {
        emit errorOccurred("Failed to connect using the provided certificate.");
        return;
    }
    if (curl.exitCode() != 0) {
        emit errorOccurred(curlErrorText(curl.readAllStandardError()));
        return;
    }
    emit uploadSuccessful(curl.exitCode(), curl.exitStatus());
}

bool CertificateFetcher::testConnection(const QString &user, const QString &password)
{
    const QString pinned = trustedCertificatePath();
    QString curlErrors;
    bool ok = false;
    try {
        {
            QMutexLocker lock(&pinMutex());
            if (!QFile::exists(pinned)) {
                QProcess openssl;
                if (runProgram(openssl, "openssl", opensslArgs(server), "Q\n").end == RunEnd::Finished) {
                    const QString pem = cutCertificates(QString::fromUtf8(openssl.readAllStandardOutput())
                                                        + QString::fromUtf8(openssl.readAllStandardError()));
                    if (!pem.isEmpty())
                        saveTrustedCertificate(pem);
                }
            }
        }
        const QTemporaryDir noCa;
        if (QFile::exists(pinned) && noCa.isValid()) {
            QStringList args = curlTrustArgs(pinned, noCa.path());
            args << "--head" << "--config" << "-";
            QProcess curl;
            const QByteArray line = urlConfigLine(uploadaddress::createLoginURL(user, password, server));
            const Run run = runProgram(curl, "curl", args, line);
            if (run.end == RunEnd::Finished) {
                curlErrors = curlErrorText(curl.readAllStandardError());
                ok = curl.exitStatus() == QProcess::NormalExit && curl.exitCode() == 0;
            } else {
                curlErrors = run.errorText;
            }
        }
    } catch (const std::exception &e) {
        curlErrors = QString::fromUtf8(e.what());
        ok = false;
    }
    emit connectionStatus(ok);
    if (ok)
        qInfo() << "Connection successfully connected to the FTP server.";
    else
        qInfo() << "Connection failed to connect:\n " << curlErrors;
    return ok;
}

bool saveTrustedCertificate(const QString &pem)
{
    const QString path = CertificateFetcher::trustedCertificatePath();
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    // Written beside and renamed into place: a transfer never reads half a pin.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text)
        || !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        return false;
    const QByteArray bytes = pem.toUtf8();
    if (file.write(bytes) != bytes.size())
        return false;
    return file.commit();
}
