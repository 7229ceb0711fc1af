// Upload workers against the real FTPS test server (tests/ftps) through the
// real curl and openssl. Runs inside tools/isolate: the server takes
// 127.0.0.1:21 of a private network namespace.

#include "CertificateFetcher.h"
#include "FtpConnection.h"
#include "FtpsServer.h"
#include "UploadTestEnv.h"

#include <QProcess>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QtTest>

#include <sys/stat.h>

namespace {

// What the user is told: the cause in German, then the technical line.
const QString OTHER_CERTIFICATE = "uploading files failed: Der Server hat ein anderes Zertifikat vorgelegt als "
                                  "das gespeicherte; die Verbindung wurde abgelehnt.\n"
                                  "Failed to connect using the provided certificate.";
const QString OTHER_NAME = "uploading files failed: Das Zertifikat des Servers ist nicht auf „127.0.0.1“ "
                           "ausgestellt, sondern auf: c1\nFailed to connect using the provided certificate.";
const QString NOT_REACHABLE = "uploading files failed: Der Server ist nicht erreichbar.\nProcess operation timed out";
const QString NO_TLS = "uploading files failed: Der Server bietet keine verschlüsselte Verbindung (TLS) an.\n"
                       "curl: (64) Requested SSL level failed";

// The curl runs that sent a file (not those that asked about the server).
QList<QStringList> transfers(const UploadEnv &env)
{
    QList<QStringList> runs = env.runsOf("curl");
    runs.removeIf([](const QStringList &args) { return !args.contains("-T"); });
    return runs;
}

// Lines of the log that end an upload run.
QStringList endLines()
{
    return LogCapture::all().filter(QRegularExpression("^(no errors during upload|upload ended)"));
}

void pinServersCertificate(const FtpsServer &server)
{
    QDir().mkpath(QFileInfo(UploadEnv::pinPath()).absolutePath());
    QVERIFY(QFile::copy(server.certPath(), UploadEnv::pinPath()));
}

int modeOf(const QString &path)
{
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

bool run(const QString &program, const QStringList &args)
{
    QProcess p;
    p.start(program, args);
    return p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

} // namespace

class TestFtpConnection : public QObject {
    Q_OBJECT
private slots:
    void firstUploadPinsCertificate();
    void deleteAfterUpload_data();
    void deleteAfterUpload();
    void missingYearFolderGoesToLoginFolderOnce();
    void wrongPasswordKeepsFileAndSecret();
    void refusedStorKeepsFile();
    void fileNotSentWholeIsKept_data();
    void fileNotSentWholeIsKept();
    void sendFileAloneKeepsReplacedFile();
    void sentFileStaysWhenAnyCheckFails_data();
    void sentFileStaysWhenAnyCheckFails();
    void oneEndLinePerRun_data();
    void oneEndLinePerRun();
    void plainFtpServerGetsNothing_data();
    void plainFtpServerGetsNothing();
    void refusedCertificateSaysWhy_data();
    void refusedCertificateSaysWhy();
    void refusalAfterTransferSaysWhy_data();
    void refusalAfterTransferSaysWhy();
    void systemTrustedServerNotPinnedIsRefused();
    void hangingServerIsCutOff_data();
    void hangingServerIsCutOff();
    void fourWorkersSendEveryFileOnce();
    void unusableNameGoesToDefekt();
    void moveToDefektKeepsBothFiles();
    void stopBeforeRunIsKept();
    void stopAllCutsOffRunningTransfer();
    void enqueueSkipsQueuedAndSending();
};

void TestFtpConnection::firstUploadPinsCertificate()
{
    UploadEnv env;
    FtpsServer server(env.path("ftps"));
    QVERIFY2(startServerForBob(server, env), qPrintable(server.log()));
    const QString file = env.makeFile("archive/C_20250102_0304_Muster_Max_1.ddd", "card data");
    QVERIFY(!QFile::exists(UploadEnv::pinPath()));

    queueFiles({file});
    WorkerRun run;
    const mode_t umaskBefore = umask(022);
    run.start(1, true);
    QVERIFY(run.wait());
    umask(umaskBefore);

    QCOMPARE(run.errors, QStringList());
    QCOMPARE(run.done, QStringList{file});
    QCOMPARE(run.finished, 1);
    const QString landed = server.path("bob/" + UploadEnv::yearFolder() + "/C_20250102_0304_Muster_Max_1.ddd");
    QCOMPARE(server.received(), QStringList{landed});
    QCOMPARE(readFile(landed), QByteArray("card data"));
    QVERIFY(!QFile::exists(file));

    const auto pinned = QSslCertificate::fromPath(UploadEnv::pinPath());
    const auto served = QSslCertificate::fromPath(server.certPath());
    QCOMPARE(pinned.size(), 1);
    QCOMPARE(pinned, served);
    // The pin is the user's alone, in a folder of the user's alone.
    struct stat st;
    QCOMPARE(stat(QFile::encodeName(UploadEnv::pinPath()).constData(), &st), 0);
    QCOMPARE(int(st.st_mode & 07777), 0600);
    QCOMPARE(stat(QFile::encodeName(QFileInfo(UploadEnv::pinPath()).absolutePath()).constData(), &st), 0);
    QCOMPARE(int(st.st_mode & 07777), 0700);
    // The transfer trusted the pin and nothing else, and demanded TLS.
    const auto curlRuns = transfers(env);
    QCOMPARE(curlRuns.size(), 1);
    const QStringList args = curlRuns.first();
    QVERIFY(args.contains("--ssl-reqd"));
    QVERIFY(args.contains("--globoff"));
    QCOMPARE(args.at(args.indexOf("--cacert") + 1), UploadEnv::pinPath());
    // The system's CA folder is replaced by one that was empty while curl
    // ran, for the login that pinned and for the transfer.
    const auto capaths = env.capathsAtStart();
    QCOMPARE(capaths.size(), 2);
    QCOMPARE(capaths.last().first, args.at(args.indexOf("--capath") + 1));
    for (const auto &capath : capaths)
        QVERIFY2(capath.second, qPrintable(capath.first));
}

void TestFtpConnection::deleteAfterUpload_data()
{
    QTest::addColumn<bool>("remove");
    QTest::newRow("delete") << true;
    QTest::newRow("keep") << false;
}

void TestFtpConnection::deleteAfterUpload()
{
    QFETCH(bool, remove);
    UploadEnv env;
    FtpsServer server(env.path("ftps"));
    QVERIFY2(startServerForBob(server, env), qPrintable(server.log()));
    const QString a = env.makeFile("archive/a.ddd", "A");
    const QString b = env.makeFile("archive/b.ddd", "B");

    queueFiles({a, b});
    WorkerRun run;
    run.start(1, remove);
    QVERIFY(run.wait());

    QCOMPARE(run.errors, QStringList());
    QCOMPARE(run.done, (QStringList{a, b}));
    QCOMPARE(QFile::exists(a), !remove);
    QCOMPARE(QFile::exists(b), !remove);
    QCOMPARE(readFile(server.path("bob/" + UploadEnv::yearFolder() + "/b.ddd")), QByteArray("B"));
}

void TestFtpConnection::missingYearFolderGoesToLoginFolderOnce()
{
    UploadEnv env;
    FtpsServer server(env.path("ftps"));
    server.addUser("bob", "secret", "bob");
    QVERIFY2(server.start(), qPrintable(server.log()));
    env.configure("bob", "secret");
    const QString file = env.makeFile("archive/a.ddd", "A");

    queueFiles({file});
    WorkerRun run;
    run.start(1, true);
    QVERIFY(run.wait());

    QCOMPARE(run.errors, QStringList());
    QCOMPARE(server.received(), QStringList{server.path("bob/a.ddd")});
    QVERIFY(!QDir(server.path("bob/" + UploadEnv::yearFolder())).exists());
    QCOMPARE(transfers(env).size(), 2);
    QVERIFY(!QFile::exists(file));
}

void TestFtpConnection::wrongPasswordKeepsFileAndSecret()
{
    UploadEnv env;
    LogCapture log;
    const QString secret = "Pa\"ss\\wo:rd@/x";
    FtpsServer server(env.path("ftps"));
    server.addUser("bob", "correct", "bob");
    QVERIFY2(server.start(), qPrintable(server.log()));
    env.configure("bob", secret);
    const QString file = env.makeFile("archive/a.ddd", "A");

    queueFiles({file});
    WorkerRun run;
    run.start(1, true);
    QVERIFY(run.wait());

    // A failed file is reported at once; it does not end the run.
    QCOMPARE(run.errors.size(), 1);
    QVERIFY2(run.errors.first().startsWith("uploading files failed: "), qPrintable(run.errors.first()));
    // The cause in German and curl's last line, not its whole dialogue.
    QCOMPARE(run.errors.first(), QString("uploading files failed: Der Server hat die Anmeldung abgelehnt: "
                                         "Nutzername oder Passwort stimmt nicht.\n"
                                         "curl: (67) Access denied: 530"));
    QVERIFY(run.done.isEmpty());
    QVERIFY(QFile::exists(file));
    QVERIFY(server.received().isEmpty());

    // The run does not claim to have gone without errors.
    QCOMPARE(endLines(), QStringList{"upload ended: 0 files sent, 1 stay"});

    // curl's dialogue is in the log, the password line left out.
    const QStringList logged = LogCapture::all();
    QVERIFY(std::any_of(logged.begin(), logged.end(), [](const QString &l) {
        return l.contains("< 530 Authentication failed.") && l.contains("> USER bob");
    }));
    const QString escaped = QString::fromLatin1(QUrl::toPercentEncoding(secret));
    for (const QString &text : run.errors + LogCapture::all()) {
        QVERIFY2(!text.contains(secret) && !text.contains(escaped) && !text.contains("PASS "),
                 qPrintable(text));
    }
    for (const auto &args : env.runsOf("curl") + env.runsOf("openssl")) {
        const QString line = args.join(' ');
        QVERIFY2(!line.contains(secret) && !line.contains(escaped) && !line.contains("bob"), qPrintable(line));
    }
}

void TestFtpConnection::refusedStorKeepsFile()
{
    UploadEnv env;
    FtpsServer server(env.path("ftps"));
    server.addUser("bob", "secret", "bob");
    QDir().mkpath(server.path("bob/" + UploadEnv::yearFolder()));
    server.addPerm("bob", "bob/" + UploadEnv::yearFolder(), "elr");
    QVERIFY2(server.start(), qPrintable(server.log()));
    env.configure("bob", "secret");
    const QString file = env.makeFile("archive/a.ddd", "A");

    queueFiles({file});
    WorkerRun run;
    run.start(1, true);
    QVERIFY(run.wait());

    QCOMPARE(run.errors, QStringList{"uploading files failed: Der Server verweigert den Zugriff.\n"
                                     "curl: (25) Failed FTP upload: 550"});
    QVERIFY(run.done.isEmpty());
    QVERIFY(QFile::exists(file));
    QCOMPARE(readFile(file), QByteArray("A"));
    QVERIFY(server.received().isEmpty());
}

void TestFtpConnection::fileNotSentWholeIsKept_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("why");
    // The server keeps 8000 bytes, loses the rest and says 226.
    QTest::newRow("server keeps part and answers 226") << "server" << "the server stored 8000 of the 60000 bytes";
    // Another program adds to the file after the worker took it.
    QTest::newRow("file grows after it was taken") << "grows" << "changed while it was sent";
    // Another file of the same size renamed over it, its modification time
    // set back: a new download under the same name, or a copy tool that
    // keeps times.
    QTest::newRow("replaced by a rename, same size, time set back") << "replaced" << "was replaced while it was sent";
}

void TestFtpConnection::fileNotSentWholeIsKept()
{
    QFETCH(QString, fault);
    QFETCH(QString, why);
    UploadEnv env;
    LogCapture log;
    FtpsServer server(env.path("ftps"));
    if (fault == "server")
        server.setStoreOnly(8000);
    QVERIFY2(startServerForBob(server, env), qPrintable(server.log()));
    // Pinned: the fault strikes the one curl run that sends the file.
    pinServersCertificate(server);
    QByteArray content;
    for (int i = 0; content.size() < 60000; ++i)
        content += QByteArray::number(i % 10);
    const QString file = env.makeFile("archive/C_20250102_0304_Muster_Max_1.ddd", content);
    if (fault == "grows")
        env.setCurlPrelude("printf 'more' >> '" + file + "'");
    if (fault == "replaced")
        env.setCurlPrelude(QString("head -c 60000 /dev/zero | tr '\\000' x > '%1.new' && touch -r '%1' '%1.new' "
                                   "&& mv '%1.new' '%1'").arg(file));

    queueFiles({file});
    WorkerRun run;
    run.start(1, true);
    QVERIFY(run.wait());

    QCOMPARE(run.errors.size(), 1);
    QVERIFY2(run.errors.first().startsWith("uploading files failed: ") && run.errors.first().contains(why),
             qPrintable(run.errors.first()));
    QVERIFY(run.done.isEmpty());
    const QByteArray kept = readFile(file);
    QVERIFY(fault == "replaced" ? kept == QByteArray(60000, 'x') : kept.startsWith(content));
    QCOMPARE(endLines(), QStringList{"upload ended: 0 files sent, 1 stay"});
    const QString landed = server.path("bob/" + UploadEnv::yearFolder() + "/C_20250102_0304_Muster_Max_1.ddd");
    if (fault == "server") {
        QCOMPARE(readFile(landed).size(), 8000);
        return;
    }

    // The next run sends it again, whole.
    env.setCurlPrelude(QString());
    queueFiles({file});
    WorkerRun again;
    again.start(1, true);
    QVERIFY(again.wait());
    QCOMPARE(again.errors, QStringList());
    QVERIFY(!QFile::exists(file));
    QCOMPARE(readFile(landed), kept);
}

// sendFile called on its own, outside a worker's run: the file's state is
// taken before the send all the same, so a file replaced during the send
// stays, and one left alone goes.
void TestFtpConnection::sendFileAloneKeepsReplacedFile()
{
    UploadEnv env;
    FtpsServer server(env.path("ftps"));
    QVERIFY2(startServerForBob(server, env), qPrintable(server.log()));
    pinServersCertificate(server);
    const QString file = env.makeFile("archive/a.ddd", QByteArray(100, 'a'));
    env.setCurlPrelude(QString("head -c 100 /dev/zero | tr '\\000' x > '%1.new' && touch -r '%1' '%1.new' "
                               "&& mv '%1.new' '%1'").arg(file));

    FtpConnection worker;
    worker.setup(true);
    QSignalSpy errors(&worker, &FtpConnection::error);
    QSignalSpy done(&worker, &FtpConnection::done);
    worker.sendFile(file, "a.ddd", QString());
    QCOMPARE(done.size(), 0);
    QCOMPARE(errors.size(), 1);
    const QString error = errors.first().first().toString();
    QVERIFY2(error.contains("was replaced while it was sent"), qPrintable(error));
    QCOMPARE(readFile(file), QByteArray(100, 'x'));

    env.setCurlPrelude(QString());
    worker.sendFile(file, "a.ddd", QString());
    QCOMPARE(errors.size(), 1);
    QCOMPARE(done.size(), 1);
    QVERIFY(!QFile::exists(file));
    QCOMPARE(readFile(server.path("bob/" + UploadEnv::yearFolder() + "/a.ddd")), QByteArray(100, 'x'));
}

// Each check that lets a sent file go, alone against a file that passes
// all others.
void TestFtpConnection::sentFileStaysWhenAnyCheckFails_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("why"); // empty: the file may go
    QTest::newRow("unchanged, all bytes counted") << "" << "";
    QTest::newRow("the server gave no size") << "stored unknown" << "";
    QTest::newRow("gone") << "gone" << "went away while it was sent";
    QTest::newRow("other device") << "device" << "was replaced while it was sent";
    QTest::newRow("other inode") << "inode" << "was replaced while it was sent";
    QTest::newRow("other size") << "size" << "changed while it was sent";
    QTest::newRow("other modification time") << "modified" << "changed while it was sent";
    QTest::newRow("other status-change time") << "changed" << "changed while it was sent";
    QTest::newRow("curl sent fewer bytes") << "sent" << "curl sent 99 of the 100 bytes";
    QTest::newRow("the server stored fewer bytes") << "stored" << "the server stored 99 of the 100 bytes";
}

void TestFtpConnection::sentFileStaysWhenAnyCheckFails()
{
    QFETCH(QString, change);
    QFETCH(QString, why);
    FileState taken;
    taken.exists = true;
    taken.device = 8;
    taken.inode = 4711;
    taken.size = 100;
    taken.modifiedNs = 1000;
    taken.changedNs = 2000;
    FileState now = taken;
    qint64 sent = 100;
    qint64 stored = 100;
    if (change == "gone")
        now = FileState();
    else if (change == "device")
        ++now.device;
    else if (change == "inode")
        ++now.inode;
    else if (change == "size")
        ++now.size;
    else if (change == "modified")
        ++now.modifiedNs;
    else if (change == "changed")
        ++now.changedNs;
    else if (change == "sent")
        --sent;
    else if (change == "stored")
        --stored;
    else if (change == "stored unknown")
        stored = -1;
    const QString result = whySentFileStays("/a.ddd", taken, now, sent, stored);
    if (why.isEmpty())
        QCOMPARE(result, QString());
    else
        QVERIFY2(result.contains(why), qPrintable(result));
}

void TestFtpConnection::oneEndLinePerRun_data()
{
    QTest::addColumn<bool>("oneMissing");
    QTest::addColumn<QString>("line");
    QTest::newRow("all sent") << false << "no errors during upload: 3 files sent";
    QTest::newRow("one of four gone from disk") << true << "upload ended: 3 files sent, 1 stay";
}

// Four workers of one run, of which only the one that takes the missing
// file fails: the run says once how it went.
void TestFtpConnection::oneEndLinePerRun()
{
    QFETCH(bool, oneMissing);
    QFETCH(QString, line);
    UploadEnv env;
    LogCapture log;
    FtpsServer server(env.path("ftps"));
    QVERIFY2(startServerForBob(server, env), qPrintable(server.log()));
    QStringList files{env.makeFile("archive/a.ddd", "A"), env.makeFile("archive/b.ddd", "B"),
                      env.makeFile("archive/c.ddd", "C")};
    if (oneMissing)
        files.insert(1, env.path("archive/gone.ddd"));

    queueFiles(files);
    WorkerRun run;
    run.start(4, true);
    QVERIFY(run.wait());

    QCOMPARE(run.done.size(), 3);
    QCOMPARE(run.errors.size(), oneMissing ? 1 : 0);
    QCOMPARE(endLines(), QStringList{line});
}

void TestFtpConnection::plainFtpServerGetsNothing_data()
{
    QTest::addColumn<bool>("pinned");
    QTest::newRow("pin of an earlier server") << true;
    QTest::newRow("no pin yet") << false;
}

void TestFtpConnection::plainFtpServerGetsNothing()
{
    QFETCH(bool, pinned);
    UploadEnv env;
    FtpsServer server(env.path("ftps"));
    server.addUser("bob", "secret", "bob");
    server.setPlain();
    QVERIFY2(server.start(), qPrintable(server.log()));
    env.configure("bob", "secret");
    if (pinned) {
        QDir().mkpath(QFileInfo(UploadEnv::pinPath()).absolutePath());
        QVERIFY(FtpsServer::makeOtherCertificate(UploadEnv::pinPath(), env.path("other.key")));
    }
    const QStringList files{env.makeFile("archive/a.ddd", "A"), env.makeFile("archive/b.ddd", "B"),
                            env.makeFile("archive/c.ddd", "C")};

    // Three files, four workers as a run of the main window starts them.
    queueFiles(files);
    WorkerRun run;
    run.start(4, true);
    QVERIFY(run.wait());

    QVERIFY(run.done.isEmpty());
    QCOMPARE(run.errors, QStringList(3, NO_TLS));
    if (!pinned) {
        // One question for the run, whether TLS is offered: the other files
        // fail with its answer, and openssl is not asked at all.
        QCOMPARE(env.runsOf("curl").size(), 1);
        QVERIFY(env.runsOf("openssl").isEmpty());
        QVERIFY(!QFile::exists(UploadEnv::pinPath()));

        // The next run asks again.
        queueFiles({files.first()});
        WorkerRun again;
        again.start(1, true);
        QVERIFY(again.wait());
        QCOMPARE(again.errors, QStringList{NO_TLS});
        QCOMPARE(env.runsOf("curl").size(), 2);
    }
    for (const QString &file : files)
        QVERIFY(QFile::exists(file));
    QVERIFY(server.received().isEmpty());
    QVERIFY2(!server.log().contains("STOR"), qPrintable(server.log()));
    QVERIFY2(!server.log().contains("logged in"), qPrintable(server.log()));
}

void TestFtpConnection::refusedCertificateSaysWhy_data()
{
    QTest::addColumn<QString>("certificate"); // the server's: "usual", "c1" (made out to that name), "expired", "future"
    QTest::addColumn<QString>("pin");         // "", "other" or "server's"
    QTest::addColumn<QString>("shown");       // %1 and %2: the server certificate's validity
    const QString expired = "uploading files failed: Das Zertifikat des Servers ist abgelaufen (gültig vom %1 bis %2)."
                            "\nFailed to connect using the provided certificate.";
    const QString future = "uploading files failed: Das Zertifikat des Servers ist erst ab %1 gültig (bis %2)."
                           "\nFailed to connect using the provided certificate.";
    QTest::newRow("another certificate than the pinned") << "usual" << "other" << OTHER_CERTIFICATE;
    QTest::newRow("the pinned certificate, made out to another name") << "c1" << "server's" << OTHER_NAME;
    QTest::newRow("the pinned certificate, expired") << "expired" << "server's" << expired;
    // An upload at start to a new server: nothing may be pinned.
    QTest::newRow("expired, no pin yet") << "expired" << "" << expired;
    QTest::newRow("not yet valid, no pin yet") << "future" << "" << future;
}

void TestFtpConnection::refusedCertificateSaysWhy()
{
    QFETCH(QString, certificate);
    QFETCH(QString, pin);
    QFETCH(QString, shown);
    UploadEnv env;
    LogCapture log;
    FtpsServer server(env.path("ftps"));
    if (certificate == "c1")
        server.setCertificateName("c1");
    else if (certificate == "expired")
        server.setCertificateValidity(-30, -2);
    else if (certificate == "future")
        server.setCertificateValidity(2, 30);
    QVERIFY2(startServerForBob(server, env), qPrintable(server.log()));
    if (pin == "server's") {
        pinServersCertificate(server);
    } else if (pin == "other") {
        QDir().mkpath(QFileInfo(UploadEnv::pinPath()).absolutePath());
        QVERIFY(FtpsServer::makeOtherCertificate(UploadEnv::pinPath(), env.path("other.key")));
    }
    const QByteArray pinBefore = readFile(UploadEnv::pinPath());
    const auto opensslRuns = env.runsOf("openssl").size();
    const QString file = env.makeFile("archive/a.ddd", "A");
    const QSslCertificate served = QSslCertificate::fromPath(server.certPath()).value(0);
    const auto time = [](const QDateTime &t) { return t.toLocalTime().toString("dd.MM.yyyy HH:mm"); };
    if (shown.contains("%1"))
        shown = shown.arg(time(served.effectiveDate()), time(served.expiryDate()));

    queueFiles({file});
    WorkerRun run;
    run.start(1, true);
    QVERIFY(run.wait());

    QCOMPARE(run.errors, QStringList{shown});
    QVERIFY(QFile::exists(file));
    QVERIFY(server.received().isEmpty());
    // The pin is never replaced, and a refused certificate never becomes one.
    QCOMPARE(readFile(UploadEnv::pinPath()), pinBefore);
    QCOMPARE(QFile::exists(UploadEnv::pinPath()), !pin.isEmpty());
    // One look at what the server shows tells why.
    QCOMPARE(env.runsOf("openssl").size(), opensslRuns + 1);
    // curl's own word is in the log.
    if (certificate == "expired" || certificate == "future") {
        const QString said = certificate == "expired" ? "certificate has expired" : "certificate is not yet valid";
        QVERIFY(!LogCapture::all().filter(said).isEmpty());
    }
}

// The server takes all of the file and then refuses it: the reply says why.
void TestFtpConnection::refusalAfterTransferSaysWhy_data()
{
    QTest::addColumn<QString>("reply");
    QTest::addColumn<QString>("cause");
    const QString full = "Der Speicherplatz auf dem Server ist voll.";
    QTest::newRow("452") << "452 Insufficient storage space." << full;
    QTest::newRow("552") << "552 Exceeded storage allocation." << full;
    QTest::newRow("451") << "451 Local error in processing." << "Der Server hat die Datei nicht gespeichert.";
}

void TestFtpConnection::refusalAfterTransferSaysWhy()
{
    QFETCH(QString, reply);
    QFETCH(QString, cause);
    UploadEnv env;
    FtpsServer server(env.path("ftps"));
    server.setReplyAfterStore(reply);
    QVERIFY2(startServerForBob(server, env), qPrintable(server.log()));
    pinServersCertificate(server);
    const QString file = env.makeFile("archive/a.ddd", "A");

    queueFiles({file});
    WorkerRun run;
    run.start(1, true);
    QVERIFY(run.wait());

    QCOMPARE(run.errors.size(), 1);
    QVERIFY2(run.errors.first().startsWith("uploading files failed: " + cause + "\n"), qPrintable(run.errors.first()));
    QVERIFY(run.done.isEmpty());
    QCOMPARE(readFile(file), QByteArray("A"));
}

void TestFtpConnection::systemTrustedServerNotPinnedIsRefused()
{
    UploadEnv env;
    // A CA in this namespace's system store, and a server certificate it signed.
    const QString ca = env.path("ca.pem"), caKey = env.path("ca.key");
    const QString leaf = env.path("leaf.pem"), leafKey = env.path("leaf.key"), csr = env.path("leaf.csr");
    QVERIFY(run("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", caKey, "-out", ca,
                            "-days", "2", "-subj", "/CN=Test Root"}));
    QVERIFY(run("openssl", {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", leafKey, "-out", csr,
                            "-subj", "/CN=127.0.0.1"}));
    const QString ext = env.makeFile("leaf.ext", "subjectAltName=IP:127.0.0.1\n");
    QVERIFY(run("openssl", {"x509", "-req", "-in", csr, "-CA", ca, "-CAkey", caKey, "-CAcreateserial",
                            "-out", leaf, "-days", "2", "-extfile", ext}));
    const QString store = env.path("system-certs");
    QDir().mkpath(store);
    QVERIFY(QFile::copy(ca, QDir(store).filePath("test-root.pem")));
    QVERIFY(run("openssl", {"rehash", store}));
    // Outside tools/isolate the bind mount would replace the machine's own CA store.
    if (qgetenv("QWZ_ISOLATED") != "1")
        QSKIP("needs the private mount namespace of tools/isolate");
    QVERIFY2(run("mount", {"--bind", store, "/etc/ssl/certs"}), "run this test through tools/isolate");
    struct Unmount {
        ~Unmount() { run("umount", {"/etc/ssl/certs"}); }
    } unmount;

    FtpsServer server(env.path("ftps"));
    server.setCertificate(leaf, leafKey);
    QVERIFY2(startServerForBob(server, env), qPrintable(server.log()));
    QDir().mkpath(QFileInfo(UploadEnv::pinPath()).absolutePath());
    QVERIFY(FtpsServer::makeOtherCertificate(UploadEnv::pinPath(), env.path("other.key")));

    // The store does take part in curl's own default: with the pin as CA file
    // alone, curl trusts this server through the system folder.
    QProcess plain;
    plain.start("curl", {"--ssl-reqd", "--cacert", UploadEnv::pinPath(), "--head", "-s",
                         "ftp://bob:secret@127.0.0.1/"});
    QVERIFY(plain.waitForFinished(30000));
    QCOMPARE(plain.exitCode(), 0);

    const QString file = env.makeFile("archive/a.ddd", "A");
    queueFiles({file});
    WorkerRun run;
    run.start(1, true);
    QVERIFY(run.wait());

    QCOMPARE(run.errors.value(0), OTHER_CERTIFICATE);
    QVERIFY(QFile::exists(file));
    QVERIFY(server.received().isEmpty());
}

void TestFtpConnection::hangingServerIsCutOff_data()
{
    QTest::addColumn<bool>("pinned");
    QTest::addColumn<QString>("shown");
    QTest::newRow("transfer hangs") << true << NOT_REACHABLE;
    QTest::newRow("certificate fetch hangs") << false << NOT_REACHABLE;
}

void TestFtpConnection::hangingServerIsCutOff()
{
    QFETCH(bool, pinned);
    QFETCH(QString, shown);
    UploadEnv env;
    FtpsServer server(env.path("ftps"));
    server.setHanging();
    QVERIFY2(server.start(), qPrintable(server.log()));
    env.configure("bob", "secret");
    if (pinned) {
        QDir().mkpath(QFileInfo(UploadEnv::pinPath()).absolutePath());
        QVERIFY(FtpsServer::makeOtherCertificate(UploadEnv::pinPath(), env.path("other.key")));
    }
    CertificateFetcher::setTimeLimit(1500);
    const QString file = env.makeFile("archive/a.ddd", "A");

    queueFiles({file});
    WorkerRun run;
    run.start(1, true);
    QVERIFY(run.wait());

    // One failure, never a success.
    QCOMPARE(run.errors, QStringList{shown});
    QVERIFY(run.done.isEmpty());
    QVERIFY(QFile::exists(file));
    QCOMPARE(QFile::exists(UploadEnv::pinPath()), pinned);
}

void TestFtpConnection::fourWorkersSendEveryFileOnce()
{
    UploadEnv env;
    FtpsServer server(env.path("ftps"));
    QVERIFY2(startServerForBob(server, env), qPrintable(server.log()));

    // Names curl would glob or that need escaping must travel as they are.
    QStringList files, expected;
    const QStringList names{"C_[1].ddd", "C_{a,b}.ddd", "C_]x[.ddd", "Müller Jörg.ddd", "C_100%.ddd", "C_a#b.ddd"};
    for (int i = 0; i < 18; ++i) {
        const QString name = i < names.size() ? names.at(i) : QString("C_%1.ddd").arg(i);
        files << env.makeFile("archive/" + name, QByteArray::number(i));
        expected << server.path("bob/" + UploadEnv::yearFolder() + "/" + name);
    }
    QVERIFY(!files.contains(QString()));
    QCOMPARE(enqueueUploads([&] {
                 QFileInfoList l;
                 for (const auto &f : files)
                     l << QFileInfo(f);
                 return l;
             }()).size(),
             files.size());
    WorkerRun run;
    run.start(4, true);
    QVERIFY(run.wait());

    QCOMPARE(run.errors, QStringList());
    QCOMPARE(run.finished, 4);
    QStringList received = server.received();
    received.sort();
    expected.sort();
    QCOMPARE(received, expected);
    for (int i = 0; i < files.size(); ++i) {
        QVERIFY2(!QFile::exists(files.at(i)), qPrintable(files.at(i)));
        QCOMPARE(readFile(QDir(server.path("bob/" + UploadEnv::yearFolder())).filePath(QFileInfo(files.at(i)).fileName())),
                 QByteArray::number(i));
    }
    // Four workers started without a pin fetched it once.
    QCOMPARE(env.runsOf("openssl").size(), 1);
    QCOMPARE(uploadsInProgress(), 0);
}

void TestFtpConnection::unusableNameGoesToDefekt()
{
    UploadEnv env;
    FtpsServer server(env.path("ftps"));
    QVERIFY2(startServerForBob(server, env), qPrintable(server.log()));
    // curl makes no address of a path with a control character.
    const QString bad = env.makeFile("archive/bad\tname.ddd", "bad");
    const QString good = env.makeFile("archive/good.ddd", "good");

    queueFiles({bad, good});
    WorkerRun run;
    const mode_t umaskBefore = umask(022);
    run.start(1, true);
    QVERIFY(run.wait());
    umask(umaskBefore);

    QCOMPARE(run.errors, QStringList());
    QCOMPARE(run.done, QStringList{good});
    QCOMPARE(run.finished, 1);
    const QString defekt = env.path("archive/defekt");
    QCOMPARE(readFile(QDir(defekt).filePath("bad\tname.ddd")), QByteArray("bad"));
    QVERIFY(!QFile::exists(bad));
    // Drivers' files: the folder is the user's alone, whatever the umask.
    QCOMPARE(modeOf(defekt), 0700);
    QCOMPARE(server.received().size(), 1);
    QCOMPARE(run.unuploaded.size(), 1);
    QCOMPARE(run.unuploaded.first().first, 1);
    QCOMPARE(run.unuploaded.first().second, defekt);
}

void TestFtpConnection::moveToDefektKeepsBothFiles()
{
    UploadEnv env;
    const QString defekt = env.path("archive/defekt");
    env.makeFile("archive/defekt/x.ddd", "earlier");
    QVERIFY(QFile::setPermissions(defekt, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                                              | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther));

    // Same content already set aside: the local copy goes.
    const QString same = env.makeFile("archive/x.ddd", "earlier");
    QCOMPARE(FtpConnection::moveToDefekt(same), QDir(defekt).filePath("x.ddd"));
    QVERIFY(!QFile::exists(same));

    // Other content under the same name: both kept, the new one renamed.
    const QString other = env.makeFile("archive/x.ddd", "later");
    QCOMPARE(FtpConnection::moveToDefekt(other), QDir(defekt).filePath("x_1.ddd"));
    QCOMPARE(readFile(QDir(defekt).filePath("x.ddd")), QByteArray("earlier"));
    QCOMPARE(readFile(QDir(defekt).filePath("x_1.ddd")), QByteArray("later"));
    QVERIFY(!QFile::exists(other));
    // A folder made open to others before is closed again.
    QCOMPARE(modeOf(defekt), 0700);
}

void TestFtpConnection::stopBeforeRunIsKept()
{
    UploadEnv env;
    env.configure("bob", "secret");
    const QString file = env.makeFile("archive/a.ddd", "A");
    queueFiles({file});

    auto *w = new FtpConnection;
    w->setup(true);
    const FtpConnection::StopFlag flag = w->stopFlag();
    FtpConnection::stopUpload(flag);
    int outcomes = 0;
    QObject context;
    connect(w, &FtpConnection::finished, &context, [&] { ++outcomes; });
    connect(w, &FtpConnection::error, &context, [&] { ++outcomes; });
    LogCapture log;
    QPointer<QThread> thread = FtpConnection::startInThread(w);
    QTRY_VERIFY_WITH_TIMEOUT(thread.isNull(), 30000);

    // Nothing taken, nothing reported; the entry waits for the next run.
    QCOMPARE(outcomes, 0);
    QCOMPARE(endLines(), QStringList{"upload ended: 0 files sent, 1 stay"});
    QMutexLocker lock(&queueMutex);
    QCOMPARE(fileQueue.size(), 1);
    QVERIFY(QFile::exists(file));
    // The flag outlives the worker: stopping again touches nothing freed.
    lock.unlock();
    FtpConnection::stopUpload(flag);
}

void TestFtpConnection::stopAllCutsOffRunningTransfer()
{
    UploadEnv env;
    FtpsServer server(env.path("ftps"));
    server.setHanging();
    QVERIFY2(server.start(), qPrintable(server.log()));
    env.configure("bob", "secret");
    QDir().mkpath(QFileInfo(UploadEnv::pinPath()).absolutePath());
    QVERIFY(FtpsServer::makeOtherCertificate(UploadEnv::pinPath(), env.path("other.key")));
    const QString a = env.makeFile("archive/a.ddd", "A");
    const QString b = env.makeFile("archive/b.ddd", "B");
    queueFiles({a, b});

    WorkerRun run;
    run.start(1, true);
    QTRY_COMPARE_WITH_TIMEOUT(env.runsOf("curl").size(), 1, 30000);
    // A thread that is slow to wind up after its "finished".
    QPointer<QThread> thread = run.threads.value(0);
    QVERIFY(thread);
    std::atomic<bool> woundUp{false};
    connect(thread, &QThread::finished, thread, [&woundUp] {
        QThread::msleep(300);
        woundUp = true;
    }, Qt::DirectConnection);
    // Well inside curl's own 30 s limit: only the abort can end it this soon.
    QVERIFY(FtpConnection::stopAllAndWait(10000));
    // Its last work has run, not merely its "finished" been sent.
    QVERIFY(woundUp);
    QVERIFY(run.wait());

    QCOMPARE(run.errors, QStringList{"uploading files failed: Stopped because the program is ending."});
    QCOMPARE(env.runsOf("curl").size(), 1); // b was not started
    QVERIFY(QFile::exists(a));
    QVERIFY(QFile::exists(b));
    QMutexLocker lock(&queueMutex);
    QCOMPARE(fileQueue.size(), 1);
}

void TestFtpConnection::enqueueSkipsQueuedAndSending()
{
    UploadEnv env;
    const QFileInfo a(env.makeFile("archive/a.ddd", "A"));
    const QFileInfo b(env.makeFile("archive/b.ddd", "B"));
    QCOMPARE(enqueueUploads({a, a}), QFileInfoList{a});
    QCOMPARE(enqueueUploads({a, b}), QFileInfoList{b});
    QCOMPARE(enqueueUploads({QFileInfo(env.path("archive/../archive/a.ddd"))}), QFileInfoList{});
    QMutexLocker lock(&queueMutex);
    QCOMPARE(fileQueue.size(), 2);
}

QTEST_GUILESS_MAIN(TestFtpConnection)
#include "test_FtpConnection.moc"
