#pragma once

#include "ServerFailure.h"

#include <QObject>
#include <QProcess>
#include <QString>

#include <atomic>
#include <memory>
#include <optional>

class QThread;

// Talks to the FTP server through the external programs: `curl` asks
// whether the server offers TLS, `openssl s_client` fetches its certificate
// (explicit TLS on port 21), `curl` sends a file or tests a login with TLS
// required, trusting nothing but the pinned certificate. Every program runs
// synchronously in the calling thread, limited to timeLimit() ms, and every
// signal reaches its receivers before the emitting call returns. The
// address with the password goes to curl on its standard input only.
//
// One object per upload of one file or per login test, used by the thread
// that made it.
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

    // The login test: logs in with `user` and `password` (as typed),
    // trusting the pin; when there is none, it trusts the certificate the
    // server shows now, which becomes the pin once the login with it has
    // succeeded. Emits connectionStatus with the result before returning it.
    bool testConnection(const QString &user, const QString &password);
    // For an upload: the pin's version (PinStore::version) taken before the
    // server address was read. testConnection pins only while it is
    // unchanged; without it, the version when the test begins counts.
    void setPinVersion(quint64 version);

    // The same test on a thread of its own, for the settings dialog, which
    // must not wait. `trustPin`: trust the pin where there is one (the
    // saved server's); otherwise the certificate the server shows now is
    // fetched and trusted for this test only, and kept as
    // fetchedCertificate() when the login succeeded; nothing is pinned.
    // Ends with connectionStatus, from the event loop. A test still running
    // is ended by the next start, by stopConnectionTest and by destruction.
    void startConnectionTest(const QString &user, const QString &password, bool trustPin);
    void stopConnectionTest();
    bool connectionTestRunning() const;

    // What the last errorOccurred or failed login test was about.
    const ServerFailure &lastFailure() const { return failure; }
    // The certificate that the last login test fetched and logged in with
    // instead of the pin; empty when it used the pin or the login failed.
    const QString &fetchedCertificate() const { return fetched; }

    const QString &serverAddress() const { return server; }

    // "trusted_certificate.pem" in the per-user application data folder
    // (PinStore::path).
    static QString trustedCertificatePath();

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

private:
    void fail(const ServerFailure &why);
    void joinTestThread();

    QString server;
    qint64 lastSent = -1;
    qint64 lastStored = -1;
    ServerFailure failure;
    QString fetched;
    std::optional<quint64> pinVersion;

    // The login test on its thread, and the flag that ends its programs.
    QThread *testThread = nullptr;
    std::shared_ptr<std::atomic<bool>> testAbort;
};
