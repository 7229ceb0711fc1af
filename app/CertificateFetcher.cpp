#include "CertificateFetcher.h"

#include "Config.h"
#include "PrivateFiles.h"
#include "UploadAddress.h"

#include <QDeadlineTimer>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>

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
    stopConnectionTest();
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
        // looked at, and this is the only report. A server that refused
        // STARTTLS (openssl then waits for a TLS answer that never comes)
        // ends here too: the user learns that there is no certificate.
        connectProcess();
        if (run.end == RunEnd::TimedOut)
            qInfo() << "openssl:" << run.errorText;
        emit errorOccurred(run.end == RunEnd::TimedOut ? QString(FETCH_FAILED_TEXT) : run.errorText);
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
        emit errorOccurred(FETCH_FAILED_TEXT);
}

void CertificateFetcher::processErrorOccurred(QProcess::ProcessError error)
{
    qInfo() << "openssl:" << process.errorString();
    // After a crash processFinished follows and looks at the output; a
    // program that never started reports nothing else.
    if (error == QProcess::FailedToStart)
        emit errorOccurred(FETCH_FAILED_TEXT);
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
    lastSent = lastStored = -1;
    QStringList args = curlTrustArgs(certPath, noCa.path());
    // The count of bytes sent goes to standard output, apart from -v's text.
    args << "-T" << localPath << "--write-out" << "%{size_upload}" << "--config" << "-";
    QProcess curl;
    const Run run = runProgram(curl, "curl", args, urlConfigLine(url) + sizeQueryConfigLine(url));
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
        emit errorOccurred(PIN_REFUSED_TEXT);
        return;
    }
    if (curl.exitCode() != 0) {
        emit errorOccurred(curlErrorText(curl.readAllStandardError()));
        return;
    }
    bool counted = false;
    const qint64 sent = curl.readAllStandardOutput().trimmed().toLongLong(&counted);
    lastSent = counted ? sent : -1;
    lastStored = storedSize(curl.readAllStandardError());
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

void CertificateFetcher::startConnectionTest(const QString &user, const QString &password,
                                             const QString &certPath)
{
    stopConnectionTest();
    testUser = user;
    testPassword = password;
    testCertPath = certPath;
    if (QFile::exists(certPath))
        startTestLogin();
    else
        startTestProgram("openssl", opensslArgs(server), "Q\n", &CertificateFetcher::testFetchEnded);
}

void CertificateFetcher::stopConnectionTest()
{
    testDeadline.stop();
    testDeadline.disconnect();
    if (QProcess *p = testRun) {
        testRun = nullptr;
        // Killed, it ends at once: reaped here rather than by the
        // destructor, which would warn about a running process.
        killProcess(*p);
        delete p;
    }
    testNoCa.reset();
    testPassword.clear();
}

// Runs one program of the asynchronous test: `ended` is called once, with
// true when the program ran to its end, false when it could not start or
// was killed at the time limit (testRunError then says which).
void CertificateFetcher::startTestProgram(const QString &program, const QStringList &args,
                                          const QByteArray &input, void (CertificateFetcher::*ended)(QProcess *, bool))
{
    auto *p = new QProcess(this);
    testRun = p;
    testRunError.clear();
    connect(p, &QProcess::started, p, [p, input] {
        p->write(input);
        p->closeWriteChannel();
    });
    connect(p, &QProcess::finished, this, [this, p, ended] {
        if (p != testRun)
            return;
        testDeadline.stop();
        testRun = nullptr;
        p->deleteLater();
        (this->*ended)(p, true);
    });
    connect(p, &QProcess::errorOccurred, this, [this, p, ended](QProcess::ProcessError error) {
        if (p != testRun || error != QProcess::FailedToStart)
            return;
        testDeadline.stop();
        testRunError = p->errorString();
        testRun = nullptr;
        p->deleteLater();
        (this->*ended)(p, false);
    });
    testDeadline.disconnect();
    testDeadline.setSingleShot(true);
    connect(&testDeadline, &QTimer::timeout, this, [this, p, ended] {
        if (p != testRun)
            return;
        testRun = nullptr;
        killProcess(*p);
        p->deleteLater();
        testRunError = QStringLiteral("Process operation timed out");
        (this->*ended)(p, false);
    });
    testDeadline.start(limitMs.load());
    p->start(program, args, QIODevice::ReadWrite);
}

void CertificateFetcher::testFetchEnded(QProcess *p, bool finished)
{
    QString pem;
    if (finished)
        pem = cutCertificates(QString::fromUtf8(p->readAllStandardOutput())
                              + QString::fromUtf8(p->readAllStandardError()));
    if (pem.isEmpty()) {
        if (!testRunError.isEmpty())
            qInfo() << "openssl:" << testRunError;
        endConnectionTest(false, FETCH_FAILED_TEXT);
        return;
    }
    QDir().mkpath(QFileInfo(testCertPath).absolutePath());
    QSaveFile file(testCertPath);
    const QByteArray bytes = pem.toUtf8();
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text) || file.write(bytes) != bytes.size()
        || !file.commit()) {
        endConnectionTest(false, "Cannot store the certificate: " + file.errorString());
        return;
    }
    startTestLogin();
}

void CertificateFetcher::startTestLogin()
{
    testNoCa = std::make_unique<QTemporaryDir>();
    if (!testNoCa->isValid()) {
        endConnectionTest(false, "Failed to create a temporary folder: " + testNoCa->errorString());
        return;
    }
    QStringList args = curlTrustArgs(testCertPath, testNoCa->path());
    args << "--head" << "--config" << "-";
    QByteArray line;
    try {
        line = urlConfigLine(uploadaddress::createLoginURL(testUser, testPassword, server));
    } catch (const std::exception &e) {
        endConnectionTest(false, QString::fromUtf8(e.what()));
        return;
    }
    startTestProgram("curl", args, line, &CertificateFetcher::testLoginEnded);
}

void CertificateFetcher::testLoginEnded(QProcess *p, bool finished)
{
    if (!finished) {
        endConnectionTest(false, testRunError);
        return;
    }
    const bool ok = p->exitStatus() == QProcess::NormalExit && p->exitCode() == 0;
    endConnectionTest(ok, curlErrorText(p->readAllStandardError()));
}

void CertificateFetcher::endConnectionTest(bool ok, const QString &curlErrors)
{
    testNoCa.reset();
    testPassword.clear();
    if (ok)
        qInfo() << "Connection successfully connected to the FTP server.";
    else
        qInfo() << "Connection failed to connect:\n " << curlErrors;
    emit connectionStatus(ok);
}

bool saveTrustedCertificate(const QString &pem)
{
    const QString path = CertificateFetcher::trustedCertificatePath();
    // The data folder, private like the rest of the program's folders.
    if (!PrivateFiles::makeFolder(QFileInfo(path).absolutePath()))
        return false;
    // Written beside and renamed into place: a transfer never reads half a pin.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text)
        || !PrivateFiles::tighten(file.handle()))
        return false;
    const QByteArray bytes = pem.toUtf8();
    if (file.write(bytes) != bytes.size())
        return false;
    return file.commit();
}
