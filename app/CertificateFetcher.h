#pragma once

#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QString>
#include <QTimer>

#include <memory>

class QTemporaryDir;

// Talks to the FTP server through the external programs: `openssl s_client`
// fetches the server certificate (explicit TLS on port 21), `curl` sends a
// file or tests a login with TLS required, trusting nothing but the pinned
// certificate. Every program runs synchronously in the calling thread,
// limited to timeLimit() ms, and every signal reaches its receivers before
// the emitting call returns; only startConnectionTest runs its programs
// from the event loop. The address with the password goes to curl on its
// standard input only.
//
// One object per upload of one file or per login test, used by the thread
// that made it.
// What every certificate fetch that ends without a certificate reports;
// the workers recognise it to spare the rest of a run the same wait.
inline constexpr char FETCH_FAILED_TEXT[] = "Failed to fetch the certificate.";
// What a transfer reports when the server does not show the pinned certificate.
inline constexpr char PIN_REFUSED_TEXT[] = "Failed to connect using the provided certificate.";

class CertificateFetcher : public QObject {
    Q_OBJECT
public:
    explicit CertificateFetcher(const QString &server, QObject *parent = nullptr);
    ~CertificateFetcher() override;

    // Ends with certificateFetched or errorOccurred.
    void fetchFTPSCertificate();

    // Sends `localPath` to `url` (an upload address); ends with exactly one
    // of uploadSuccessful or errorOccurred.
    void proceedWithFTPSConnection(const QString &url, const QString &localPath,
                                   const QString &certPath);

    // After uploadSuccessful: the bytes curl says it sent, and the size the
    // server gives for the stored file (SIZE); -1 when not known.
    qint64 sentBytes() const { return lastSent; }
    qint64 storedBytes() const { return lastStored; }

    // Logs in with `user` and `password` (as typed); fetches and pins the
    // certificate first when none is pinned. Emits connectionStatus with the
    // result before returning it.
    bool testConnection(const QString &user, const QString &password);

    // The same login test without blocking the calling thread (the settings
    // dialog's): when no file exists at `certPath`, the server's certificate
    // is fetched and stored there first; curl then trusts that file only.
    // Ends with connectionStatus, from the event loop. A test still running
    // is ended by the next start, by stopConnectionTest and by destruction.
    void startConnectionTest(const QString &user, const QString &password, const QString &certPath);
    void stopConnectionTest();
    bool connectionTestRunning() const { return !testRun.isNull(); }

    const QString &serverAddress() const { return server; }

    // "trusted_certificate.pem" in the per-user application data folder.
    static QString trustedCertificatePath();

    // Held while the pin is looked for and fetched, so that workers starting
    // together fetch it once.
    static QMutex &pinMutex();

    // Limit of each external program run in ms (30000); tests shorten it.
    static void setTimeLimit(int ms);
    static int timeLimit();

    // While set, running programs are killed at once and new runs fail:
    // used when the program ends.
    static void setAbort(bool abort);

signals:
    void certificateFetched(const QString &certificateInfo);
    void errorOccurred(const QString &error);
    void uploadSuccessful(int exit_code, QProcess::ExitStatus exit_status);
    void connectionStatus(const bool &status);

public slots:
    void processFinished(int exitCode, QProcess::ExitStatus exitStatus);
    void processErrorOccurred(QProcess::ProcessError error);

private:
    void connectProcess();
    void startTestProgram(const QString &program, const QStringList &args, const QByteArray &input,
                          void (CertificateFetcher::*ended)(QProcess *p, bool finished));
    void testFetchEnded(QProcess *p, bool finished);
    void startTestLogin();
    void testLoginEnded(QProcess *p, bool finished);
    void endConnectionTest(bool ok, const QString &curlErrors);

    QString server;
    QProcess process;
    qint64 lastSent = -1;
    qint64 lastStored = -1;

    // The asynchronous login test.
    QPointer<QProcess> testRun;
    QTimer testDeadline;
    QString testUser;
    QString testPassword;
    QString testCertPath;
    QString testRunError;
    std::unique_ptr<QTemporaryDir> testNoCa;
};

// Stores `pem` as the pinned certificate, atomically, creating its folder.
// False when it could not be stored.
bool saveTrustedCertificate(const QString &pem);
