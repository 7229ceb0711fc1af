// The login test and single transfers against the FTPS test server; runs
// inside tools/isolate (port 21).

#include "CertificateFetcher.h"
#include "PinStore.h"
#include "FtpsServer.h"
#include "UploadAddress.h"
#include "UploadTestEnv.h"

#include <QSignalSpy>
#include <QSslCertificate>
#include <QtTest>

#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {
// Address syntax, config-file quoting and a non-ASCII letter in one.
const QString SECRET = QString::fromUtf8("a\"b\\c:d@e/f ä");
}

class TestCertificateFetcher : public QObject {
    Q_OBJECT
private slots:
    void loginTest_data();
    void loginTest();
    void passwordReachesServerIntact();
    void missingCurlFailsWithoutSuccess();
    void cutOffCertificateIsNotTaken_data();
    void cutOffCertificateIsNotTaken();
    void proxyOfTheEnvironmentIsNotUsed();
    void fetchedPinYieldsToTheDialogsChange();
};

void TestCertificateFetcher::loginTest_data()
{
    using C = ServerFailure::Cause;
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("works");
    QTest::addColumn<int>("cause");
    QTest::newRow("right") << "bob@example" << SECRET << true << int(C::None);
    QTest::newRow("wrong password") << "bob@example" << "other" << false << int(C::LoginRefused);
    QTest::newRow("unknown user") << "eve@nowhere" << SECRET << false << int(C::LoginRefused);
}

void TestCertificateFetcher::loginTest()
{
    QFETCH(QString, user);
    QFETCH(QString, typed);
    QFETCH(bool, works);
    QFETCH(int, cause);
    UploadEnv env;
    LogCapture log;
    FtpsServer server(env.path("ftps"));
    server.addUser("bob@example", SECRET, "bob");
    QVERIFY2(server.start(), qPrintable(server.log()));

    CertificateFetcher fetcher("127.0.0.1");
    QSignalSpy status(&fetcher, &CertificateFetcher::connectionStatus);
    QCOMPARE(fetcher.testConnection(user, typed), works);
    QCOMPARE(status.size(), 1);
    QCOMPARE(status.first().first().toBool(), works);
    QCOMPARE(int(fetcher.lastFailure().cause), cause);

    // No pin before: the server's certificate became the pin only once the
    // login with it went through.
    if (works)
        QCOMPARE(QSslCertificate::fromPath(UploadEnv::pinPath()), QSslCertificate::fromPath(server.certPath()));
    else
        QVERIFY(!QFile::exists(UploadEnv::pinPath()));
    // One run asks whether TLS is offered, one logs in trusting only the
    // certificate just fetched, from a file of its own.
    const auto curlRuns = env.runsOf("curl");
    QCOMPARE(curlRuns.size(), 2);
    QVERIFY(!curlRuns.first().contains("--cacert"));
    QVERIFY(curlRuns.last().contains("--head"));
    const QString trusted = curlRuns.last().value(curlRuns.last().indexOf("--cacert") + 1);
    QVERIFY2(!trusted.isEmpty() && trusted != UploadEnv::pinPath(), qPrintable(trusted));
    for (const QStringList &run : curlRuns)
        QVERIFY(!run.join(' ').contains(user));
    for (const QString &line : LogCapture::all()) {
        QVERIFY2(!line.contains(SECRET) && !line.contains(uploadaddress::curlEscape(SECRET)), qPrintable(line));
        QVERIFY2(!line.contains("PASS "), qPrintable(line));
    }
}

void TestCertificateFetcher::passwordReachesServerIntact()
{
    UploadEnv env;
    FtpsServer server(env.path("ftps"));
    server.addUser("bob", SECRET, "bob");
    QVERIFY2(server.start(), qPrintable(server.log()));
    env.configure("bob", SECRET);
    const QString file = env.makeFile("archive/a.ddd", "payload");

    CertificateFetcher fetcher("127.0.0.1");
    QSignalSpy fetched(&fetcher, &CertificateFetcher::certificateFetched);
    QSignalSpy errors(&fetcher, &CertificateFetcher::errorOccurred);
    QSignalSpy sent(&fetcher, &CertificateFetcher::uploadSuccessful);
    fetcher.fetchFTPSCertificate();
    QCOMPARE(errors.size(), 0);
    QCOMPARE(fetched.size(), 1);
    QVERIFY(PinStore::pinFetched(fetched.first().first().toString(), PinStore::version()));

    fetcher.proceedWithFTPSConnection(uploadaddress::createURL("a.ddd", false), file, UploadEnv::pinPath());
    QCOMPARE(errors.size(), 0);
    QCOMPARE(sent.size(), 1);
    QCOMPARE(readFile(server.path("bob/a.ddd")), QByteArray("payload"));
    QVERIFY(QFile::exists(file)); // the fetcher never deletes
}

void TestCertificateFetcher::missingCurlFailsWithoutSuccess()
{
    UploadEnv env;
    const QString pin = env.makeFile("pin.pem", "not used");
    const QString file = env.makeFile("archive/a.ddd", "A");
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", QFile::encodeName(env.path("nothing-here")));

    CertificateFetcher fetcher("127.0.0.1");
    QSignalSpy errors(&fetcher, &CertificateFetcher::errorOccurred);
    QSignalSpy sent(&fetcher, &CertificateFetcher::uploadSuccessful);
    fetcher.proceedWithFTPSConnection("ftp://u:p@127.0.0.1/a.ddd", file, pin);
    fetcher.proceedWithFTPSConnection("ftp://u:p@127.0.0.1/a.ddd", file, env.path("no-pin.pem"));
    qputenv("PATH", path);

    QCOMPARE(sent.size(), 0);
    QCOMPARE(errors.size(), 2);
    QVERIFY(!errors.at(0).first().toString().isEmpty());
    QCOMPARE(errors.at(1).first().toString(), "CA file " + env.path("no-pin.pem") + " does not exist");
    QVERIFY(QFile::exists(file));
}

void TestCertificateFetcher::cutOffCertificateIsNotTaken_data()
{
    const QByteArray whole = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
    const QByteArray cut = "-----BEGIN CERTIFICATE-----\nMIIC\nAAAA";
    QTest::addColumn<QByteArray>("output");
    QTest::addColumn<QString>("taken");
    QTest::newRow("only a cut-off block") << cut << QString();
    QTest::newRow("a whole block, then a cut-off one") << whole + cut << QString::fromLatin1(whole);
}

void TestCertificateFetcher::cutOffCertificateIsNotTaken()
{
    QFETCH(QByteArray, output);
    QFETCH(QString, taken);
    UploadEnv env;
    // A server that offers TLS, and an openssl that dies while printing
    // the chain.
    FtpsServer server(env.path("ftps"));
    QVERIFY2(server.start(), qPrintable(server.log()));
    const QString printed = env.makeFile("printed.txt", output);
    QFile fake(env.path("bin/openssl"));
    QVERIFY(fake.open(QIODevice::WriteOnly | QIODevice::Truncate));
    fake.write(QString("#!/bin/sh\ncat '%1'\nkill -SEGV $$\n").arg(printed).toUtf8());
    fake.close();

    CertificateFetcher fetcher("127.0.0.1");
    QSignalSpy fetched(&fetcher, &CertificateFetcher::certificateFetched);
    QSignalSpy errors(&fetcher, &CertificateFetcher::errorOccurred);
    fetcher.fetchFTPSCertificate();

    QStringList texts;
    for (const QList<QVariant> &e : std::as_const(errors))
        texts << e.first().toString();
    if (taken.isEmpty()) {
        QCOMPARE(fetched.size(), 0);
        QVERIFY2(texts.contains("Failed to fetch the certificate."), qPrintable(texts.join('|')));
    } else {
        QCOMPARE(fetched.size(), 1);
        QCOMPARE(fetched.at(0).first().toString(), taken);
    }
}

void TestCertificateFetcher::proxyOfTheEnvironmentIsNotUsed()
{
    UploadEnv env;
    const QString file = env.makeFile("archive/a.ddd", "A");
    QDir().mkpath(QFileInfo(UploadEnv::pinPath()).absolutePath());
    QVERIFY(QFile::copy(env.makeFile("pin.pem", "not used"), UploadEnv::pinPath()));

    // An HTTP proxy that takes whatever comes and answers that it went well.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    QVERIFY(::bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0);
    QVERIFY(::listen(listener, 8) == 0);
    QVERIFY(::getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len) == 0);
    std::atomic<bool> stop{false};
    std::atomic<int> requests{0};
    std::thread proxy([&] {
        while (!stop) {
            pollfd p{listener, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const int c = ::accept(listener, nullptr, nullptr);
            if (c < 0)
                continue;
            ++requests;
            char buf[4096];
            pollfd q{c, POLLIN, 0};
            if (::poll(&q, 1, 2000) > 0)
                (void)::recv(c, buf, sizeof buf, 0);
            const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            (void)::send(c, reply, sizeof reply - 1, MSG_NOSIGNAL);
            ::close(c);
        }
    });
    const QByteArray proxyUrl = "http://127.0.0.1:" + QByteArray::number(ntohs(addr.sin_port));
    const QList<QByteArray> vars{"all_proxy", "ALL_PROXY", "ftp_proxy", "FTP_PROXY"};
    for (const QByteArray &v : vars)
        qputenv(v.constData(), proxyUrl);

    CertificateFetcher fetcher("127.0.0.1");
    QSignalSpy errors(&fetcher, &CertificateFetcher::errorOccurred);
    QSignalSpy sent(&fetcher, &CertificateFetcher::uploadSuccessful);
    fetcher.proceedWithFTPSConnection("ftp://bob:s3cret@127.0.0.1/a.ddd", file, UploadEnv::pinPath());
    const bool loggedIn = fetcher.testConnection("bob", "s3cret");

    for (const QByteArray &v : vars)
        qunsetenv(v.constData());
    stop = true;
    proxy.join();
    ::close(listener);

    // Nothing listens on port 21 here: both fail, and the proxy saw nothing.
    QCOMPARE(requests.load(), 0);
    QCOMPARE(sent.size(), 0);
    QCOMPARE(errors.size(), 1);
    QVERIFY(!loggedIn);
    QVERIFY(QFile::exists(file));
}

// What a fetch brings is pinned only while the dialog's OK has neither
// changed the saved server nor set or dropped the pin since the fetch
// began: OK wins over an upload's fetch of the server of before.
void TestCertificateFetcher::fetchedPinYieldsToTheDialogsChange()
{
    UploadEnv env;
    const QString a = "-----BEGIN CERTIFICATE-----\nA\n-----END CERTIFICATE-----\n";
    const QString b = "-----BEGIN CERTIFICATE-----\nB\n-----END CERTIFICATE-----\n";
    quint64 before = PinStore::version();
    QVERIFY(PinStore::pinFetched(a, before));
    QCOMPARE(readFile(UploadEnv::pinPath()), a.toUtf8());

    // Another server saved: the pin goes, the fetch of before pins nothing.
    before = PinStore::version();
    PinStore::takeOver(true, QString(), "ftp.neu.example");
    QVERIFY(!QFile::exists(UploadEnv::pinPath()));
    QVERIFY(!PinStore::pinFetched(a, before));
    QVERIFY(!QFile::exists(UploadEnv::pinPath()));

    // The same with no pin there to drop.
    before = PinStore::version();
    PinStore::takeOver(true, QString(), "ftp.dritt.example");
    QVERIFY(!PinStore::pinFetched(a, before));
    QVERIFY(!QFile::exists(UploadEnv::pinPath()));

    // The same server saved again, untested, changes nothing.
    before = PinStore::version();
    PinStore::takeOver(false, QString(), "ftp.dritt.example");
    QCOMPARE(PinStore::version(), before);

    // A tested certificate of the saved server, none pinned: pinned, and
    // kept against any fetch.
    PinStore::takeOver(false, b, "ftp.dritt.example");
    QCOMPARE(readFile(UploadEnv::pinPath()), b.toUtf8());
    QVERIFY(PinStore::pinFetched(a, PinStore::version()));
    QCOMPARE(readFile(UploadEnv::pinPath()), b.toUtf8());
}

QTEST_GUILESS_MAIN(TestCertificateFetcher)
#include "test_CertificateFetcher.moc"
