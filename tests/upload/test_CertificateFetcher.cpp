// The login test and single transfers against the FTPS test server; runs
// inside tools/isolate (port 21).

#include "CertificateFetcher.h"
#include "FtpsServer.h"
#include "UploadAddress.h"
#include "UploadTestEnv.h"

#include <QSignalSpy>
#include <QSslCertificate>
#include <QtTest>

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
};

void TestCertificateFetcher::loginTest_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("works");
    QTest::newRow("right") << "bob@example" << SECRET << true;
    QTest::newRow("wrong password") << "bob@example" << "other" << false;
    QTest::newRow("unknown user") << "eve@nowhere" << SECRET << false;
}

void TestCertificateFetcher::loginTest()
{
    QFETCH(QString, user);
    QFETCH(QString, typed);
    QFETCH(bool, works);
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

    // No pin before: the test pinned the server's certificate first.
    QCOMPARE(QSslCertificate::fromPath(UploadEnv::pinPath()), QSslCertificate::fromPath(server.certPath()));
    const auto curlRuns = env.runsOf("curl");
    QCOMPARE(curlRuns.size(), 1);
    QVERIFY(curlRuns.first().contains("--head"));
    QVERIFY(!curlRuns.first().join(' ').contains(user));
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
    QVERIFY(saveTrustedCertificate(fetched.first().first().toString()));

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

QTEST_GUILESS_MAIN(TestCertificateFetcher)
#include "test_CertificateFetcher.moc"
