/*
 * Drives RemoteSupport from start() to its visible end: either the tool runs and leaves a marker
 * file, or a message box appears. The tool is a shell script signed with throwaway OpenPGP keys,
 * served with its signature by a local HTTPS server and checked with the real gpgv. Keys, script
 * and signatures are made once before the first case and shared, while cache folders are new for
 * each run. Most checks wait for the marker or for a box in BoxAnswerer, then look at the files,
 * the log and the number of requests the server got.
 */
#include "BoxAnswerer.h"
#include "Downloader.h"
#include "HeapInUse.h"
#include "HttpsTestServer.h"
#include "MessageLog.h"
#include "RemoteSupport.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

using Route = HttpsTestServer::Route;

namespace {

// The three texts below are built from this one, so it has to be defined first. They are compared
// whole with what BoxAnswerer saw: a changed word in a box must be changed here too.
const QString INSTALL_HINT = QStringLiteral(
    "Bitte installieren Sie das Fernwartungsprogramm AnyDesk mit dem Paket des Herstellers (anydesk.com).");
const QString REFUSED =
    QStringLiteral("Fernwartung|Die Fernwartung konnte nicht als echt bestätigt werden und wird nicht gestartet.\n")
    + INSTALL_HINT;
const QString NOT_DOWNLOADED = QStringLiteral("Fernwartung|Die Fernwartung konnte nicht heruntergeladen werden. "
                                              "Bitte prüfen Sie Ihre Internetverbindung.\nOder: ")
    + INSTALL_HINT;
const QString NOT_INSTALLED =
    QStringLiteral("Fernwartung|Das Fernwartungsprogramm AnyDesk ist auf diesem Rechner nicht installiert.\n")
    + INSTALL_HINT;

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Creates no folder, so the parent has to exist already. The file is closed on return, so a gpg or
// gpgv started afterwards reads all of the data.
bool writeFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

} // namespace

class TestRemoteSupport : public QObject {
    Q_OBJECT
private:
    HttpsTestServer server;
    QTemporaryDir keys;  // throwaway OpenPGP home and keyring
    QString marker;
    QByteArray tool;     // a harmless program that leaves the marker
    QByteArray toolSig;
    QByteArray strangerSig;  // signature by a key outside the keyring

    // Runs gpg to its end and returns false when it does not start, takes over 60 seconds or exits
    // with an error; out is then left untouched. --batch and the loopback pinentry keep gpg from
    // asking for a passphrase in a window, which would hang an unattended run.
    bool gpg(const QString &home, const QStringList &args, QByteArray *out = nullptr)
    {
        QProcess p;
        p.setProgram("/usr/bin/gpg");
        p.setArguments(QStringList{"--homedir", home, "--batch", "--pinentry-mode", "loopback", "--passphrase", ""}
                       + args);
        p.start();
        if (!p.waitForFinished(60000) || p.exitCode() != 0) {
            qWarning() << "gpg failed:" << args << p.readAllStandardError();
            return false;
        }
        if (out)
            *out = p.readAllStandardOutput();
        return true;
    }
    // gpg warns about a home that others can access, so the folder is closed to them before the
    // key is made. The key can only sign and expires after one day, long enough for one run.
    bool makeKey(const QString &home, const QString &name)
    {
        return QDir().mkpath(home) && QFile::setPermissions(home, QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                                      | QFileDevice::ExeOwner)
            && gpg(home, {"--quick-gen-key", name + " <" + name + "@example.invalid>", "ed25519", "sign", "1d"});
    }
    // Both calls use the same file names. The old signature must go first, since gpg in batch mode
    // does not overwrite an existing output file and the second call would fail. An empty result
    // means failure; initTestCase checks for it.
    QByteArray sign(const QString &home, const QByteArray &data)
    {
        const QString in = keys.filePath("to-sign");
        const QString out = keys.filePath("to-sign.sig");
        QFile::remove(out);
        if (!writeFile(in, data) || !gpg(home, {"--detach-sign", "-o", out, in}))
            return {};
        return readFile(out);
    }
    // gpg starts an agent in the background for a home whose secret key it uses, and that process
    // would otherwise outlive the test.
    static void stopAgent(const QString &home)
    {
        // Ends only the agent of this throwaway home.
        QProcess::execute("/usr/bin/gpgconf", {"--homedir", home, "--kill", "gpg-agent"});
    }

    // Needs the running server and the keyring from initTestCase. The limits keep their defaults
    // here; boundedDownloadFails sets its own on the returned copy.
    RemoteSupport::Source source(const QString &cacheDir)
    {
        RemoteSupport::Source s;
        s.toolUrl = server.url("/anydesk");
        s.signatureUrl = server.url("/anydesk.sig");
        s.keyring = keys.filePath("vendor.gpg");
        s.gpgv = "/usr/bin/gpgv";
        s.cacheDir = cacheDir;
        return s;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(keys.isValid());
        const QString vendor = keys.filePath("vendor-home");
        const QString stranger = keys.filePath("stranger-home");
        QVERIFY(makeKey(vendor, "vendor"));
        QVERIFY(makeKey(stranger, "stranger"));
        QByteArray keyring;
        // Only the vendor's public key goes into the keyring. The stranger's signature is just as
        // well formed, but gpgv finds no key for it there. Without --armor the export is binary,
        // the form gpgv reads as a keyring.
        QVERIFY(gpg(vendor, {"--export"}, &keyring));
        QVERIFY(writeFile(keys.filePath("vendor.gpg"), keyring));

        marker = keys.filePath("started");
        // The marker path is written into the script, so it must be set before, and the script
        // must be final before it is signed. It appends with >>: a second start would leave two
        // lines, and the comparison with one line would fail.
        tool = QString("#!/bin/sh\necho started >> '%1'\n").arg(marker).toUtf8();
        toolSig = sign(vendor, tool);
        strangerSig = sign(stranger, tool);
        QVERIFY(!toolSig.isEmpty() && !strangerSig.isEmpty());

        QVERIFY2(server.start(), qPrintable(server.errorText()));
        HttpsTestServer::trustInThisProcess(server.certificate());
    }

    void cleanupTestCase()
    {
        // Also when initTestCase stopped half-way.
        stopAgent(keys.filePath("vendor-home"));
        stopAgent(keys.filePath("stranger-home"));
    }

    // Qt Test calls this before every row, so a marker left by an earlier start cannot pass for a
    // new one.
    void init() { QFile::remove(marker); }

    // The rows can use tool and its signatures because Qt Test calls the _data functions after
    // initTestCase.
    void downloadsChecksAndStarts_data()
    {
        QTest::addColumn<int>("toolStatus");
        QTest::addColumn<QByteArray>("toolBody");
        QTest::addColumn<int>("sigStatus");
        QTest::addColumn<QByteArray>("sigBody");
        QTest::addColumn<bool>("started");
        QTest::addColumn<QStringList>("boxes");
        QTest::newRow("signed") << 200 << tool << 200 << toolSig << true << QStringList();
        QTest::newRow("signed by a stranger") << 200 << tool << 200 << strangerSig << false << QStringList{REFUSED};
        QByteArray changed = tool;
        changed.replace("started", "changed");
        QTest::newRow("changed after signing") << 200 << changed << 200 << toolSig << false << QStringList{REFUSED};
        // An error page is a failed download, not a tool to check.
        QTest::newRow("HTML error page") << 404 << QByteArray("<html><body>Not Found</body></html>") << 200 << toolSig
                                         << false << QStringList{NOT_DOWNLOADED};
        // A signature that cannot be fetched counts as a failed download and not as a refused
        // tool, although the tool itself arrived.
        QTest::newRow("no signature") << 200 << tool << 404 << QByteArray("<html>Not Found</html>") << false
                                      << QStringList{NOT_DOWNLOADED};
        QTest::newRow("nothing served") << 200 << QByteArray() << 200 << toolSig << false
                                        << QStringList{NOT_DOWNLOADED};
    }
    void downloadsChecksAndStarts()
    {
        QFETCH(int, toolStatus);
        QFETCH(QByteArray, toolBody);
        QFETCH(int, sigStatus);
        QFETCH(QByteArray, sigBody);
        QFETCH(bool, started);
        QFETCH(QStringList, boxes);
        server.setRoute("/anydesk", Route{toolStatus, toolBody});
        server.setRoute("/anydesk.sig", Route{sigStatus, sigBody});

        QTemporaryDir cache;
        const QString cacheDir = cache.filePath("remote-support");
        MessageLog log;
        BoxAnswerer answerer;
        QWidget window;
        Downloader downloader;
        RemoteSupport support(downloader, &window, source(cacheDir));
        support.start();
        // qDebug() puts a blank between its arguments and quotes a QString, hence the two blanks
        // and the quotes. The line is looked for without waiting, so start() must log it before it
        // returns.
        QVERIFY(MessageLog::lines().contains("download to:  \"" + support.toolPath() + "\""));
        if (started) {
            QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(marker), 20000);
            QCOMPARE(readFile(marker), QByteArray("started\n"));
            QCOMPARE(readFile(support.toolPath()), tool);
            // Qt reports the rights of the owner (0x7000) and of the current user (0x0700)
            // separately. The mask drops the owner's: 0x7700 becomes 0x0700, which matches. A file
            // readable by its group would give 0x0740 and fail.
            QCOMPARE(QFile::permissions(support.toolPath()) & 0x0777,
                     QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser);
            QVERIFY(MessageLog::lines().contains("Starting the executable:  \"" + support.toolPath() + "\""));
            QCOMPARE(MessageLog::lines().filter("Failed to start AnyDesk! Error:").size(), 0);
        } else {
            // The box marks the end of a failed run, so the files are looked at only after it.
            // Both must be gone, even if just one of them was bad.
            QTRY_VERIFY_WITH_TIMEOUT(answerer.seen.size() >= 1, 20000);
            QVERIFY(!QFile::exists(support.toolPath()));
            QVERIFY(!QFile::exists(support.signaturePath()));
            QVERIFY(!QFile::exists(marker));
        }
        QCOMPARE(answerer.seen, boxes);
        QCOMPARE(QFile::permissions(cacheDir) & 0x0777,
                 QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser);
    }

    // A download that meets a bound ends: nothing kept, nothing started, the
    // user told, and what came in went to disk and not into memory.
    void boundedDownloadFails_data()
    {
        QTest::addColumn<QString>("what");
        QTest::newRow("endless tool") << "endless";
        QTest::newRow("tool stalls") << "stalled";
        QTest::newRow("tool announced too large") << "announced";
        QTest::newRow("signature server silent") << "silent";
    }
    // Each row spoils one side only: the first three the tool's route, the last one the
    // signature's, where the tool arrives whole and must still be removed.
    void boundedDownloadFails()
    {
        QFETCH(QString, what);
        Route toolRoute{200, tool};
        toolRoute.endless = what == "endless";
        if (what == "stalled" || what == "announced")
            toolRoute.stallAfter = what == "stalled" ? 10 : 0;
        Route sigRoute{200, toolSig};
        sigRoute.silent = what == "silent";
        server.setRoute("/anydesk", toolRoute);
        server.setRoute("/anydesk.sig", sigRoute);

        QTemporaryDir cache;
        // For "announced" the cap is one byte below the size of the tool, and the stall limit of
        // 60000 ms lies beyond the 50000 ms waited below, so a stall cannot be what brings the
        // box. The other rows get 64 MiB and 500 ms.
        RemoteSupport::Source bounded = source(cache.filePath("remote-support"));
        // 64 MiB of an endless body stream through; only a stall is meant
        // to end the others, and the announced size one held before its body.
        bounded.toolLimits = {what == "announced" ? tool.size() - 1 : 64 * 1024 * 1024,
                              what == "announced" ? 60000 : 500, 0};
        bounded.signatureLimits.stallMs = 500;
        MessageLog log;
        BoxAnswerer answerer;
        QWidget window;
        Downloader downloader;
        RemoteSupport support(downloader, &window, bounded);
        // Takes its starting size here, after the objects above were made and before start(), so
        // that it measures the download. It samples from the event loop, which QTRY_VERIFY keeps
        // running.
        const HeapGrowth heap;
        // A window with work of its own reads slower than loopback delivers:
        // the network side must wait for it, not buffer ahead.
        QTimer busy;
        // Sleeping 8 ms on a 10 ms timer leaves the event loop about 2 ms in 10 for reading.
        connect(&busy, &QTimer::timeout, [] { QThread::msleep(8); });
        busy.start(10);
        support.start();
        QTRY_VERIFY_WITH_TIMEOUT(answerer.seen.size() >= 1, 50000);
        busy.stop();
        QCOMPARE(answerer.seen, QStringList{NOT_DOWNLOADED});
        QVERIFY(MessageLog::lines().contains("Downloaded file does not exist!"));
        QCOMPARE(QDir(bounded.cacheDir).entryList(QDir::Files | QDir::Hidden), QStringList());
        QVERIFY(!QFile::exists(marker));
        // A quarter of the 64 MiB that the endless row lets through: a body collected in memory
        // would go well beyond it.
        QVERIFY2(heap.most() < 16 * 1024 * 1024, qPrintable(heap.text()));
    }

    // A cache folder, or gpgv's home inside it, that cannot be made private:
    // nothing is fetched or started, the user gets the message of the step
    // that could not be done, and the log says which folder and why.
    void unusableFolderIsReported_data()
    {
        QTest::addColumn<QString>("blocked");
        QTest::addColumn<QString>("box");
        QTest::newRow("cache folder") << "cache" << NOT_DOWNLOADED;
        QTest::newRow("gpgv home") << "home" << REFUSED;
    }
    void unusableFolderIsReported()
    {
        QFETCH(QString, blocked);
        QFETCH(QString, box);
        QTemporaryDir cache;
        // A plain file where a folder must go.
        const QString plain = cache.filePath(blocked == "cache" ? "a-file" : "remote-support/gnupg");
        const QString cacheDir = cache.filePath(blocked == "cache" ? "a-file/remote-support" : "remote-support");
        const QString folder = blocked == "cache" ? cacheDir : plain;
        QVERIFY(QDir().mkpath(QFileInfo(plain).absolutePath()));
        QVERIFY(writeFile(plain, "not a folder"));
        MessageLog log;
        BoxAnswerer answerer;
        QWidget window;
        Downloader downloader;
        RemoteSupport support(downloader, &window, source(cacheDir));
        // With tool and signature already kept, start() goes straight to the check, the step that
        // needs gpgv's home.
        if (blocked == "home") {
            QVERIFY(writeFile(support.toolPath(), tool));
            QVERIFY(writeFile(support.signaturePath(), toolSig));
        }
        // The server is shared and its list of requests grows over all cases, so only the
        // difference counts.
        const int before = int(server.requests().size());
        support.start();
        QTRY_VERIFY_WITH_TIMEOUT(answerer.seen.size() >= 1, 20000);
        QCOMPARE(answerer.seen, QStringList{box});
        QVERIFY(MessageLog::lines().contains("Remote-support folder unusable: " + folder + " Not a directory"));
        QCOMPARE(int(server.requests().size()), before);
        QVERIFY(!QFile::exists(marker));
        // Unchecked, but nothing speaks against the kept tool.
        if (blocked == "home")
            QCOMPARE(readFile(support.toolPath()), tool);
    }

    // An installed tool is started as it is, without a download; with no
    // tool and no keyring to check a download against, the user is told
    // what to install.
    void installedOrNot_data()
    {
        QTest::addColumn<bool>("installed");
        QTest::newRow("installed") << true;
        QTest::newRow("neither installed nor configured") << false;
    }
    void installedOrNot()
    {
        QFETCH(bool, installed);
        QTemporaryDir bin;
        // The keyring is missing in this row as well, so an installed tool must be found before
        // the lack of a keyring matters.
        if (installed) {
            const QString path = QDir(bin.path()).filePath("anydesk");
            QVERIFY(writeFile(path, tool));
            QVERIFY(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
        }
        QTemporaryDir cache;
        RemoteSupport::Source unconfigured = source(cache.filePath("remote-support"));
        unconfigured.keyring = keys.filePath("missing.gpg");
        MessageLog log;
        BoxAnswerer answerer;
        QWidget window;
        Downloader downloader;
        RemoteSupport support(downloader, &window, unconfigured);
        const int before = int(server.requests().size());
        const QByteArray path = qgetenv("PATH");
        // The changed PATH holds only during start(), so the search for an installed tool has to
        // happen inside that call. It is put back before the first check, because a failed check
        // returns at once and would leave the changed PATH to later cases.
        qputenv("PATH", QFile::encodeName(bin.path()) + ":/usr/bin:/bin");
        support.start();
        qputenv("PATH", path);
        if (installed) {
            QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(marker), 20000);
            QVERIFY(answerer.seen.isEmpty());
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(answerer.seen, QStringList{NOT_INSTALLED}, 20000);
            QVERIFY(!QFile::exists(marker));
        }
        QCOMPARE(int(server.requests().size()), before);
    }

    // The window hands its boxes to a presenter that holds them while a card
    // download runs: nothing shows before it lets the box through.
    void boxesGoThroughThePresenter()
    {
        QTemporaryDir bin, cache;
        RemoteSupport::Source unconfigured = source(cache.filePath("remote-support"));
        unconfigured.keyring = keys.filePath("missing.gpg");
        BoxAnswerer answerer;
        QWidget window;
        Downloader downloader;
        RemoteSupport support(downloader, &window, unconfigured);
        std::vector<std::function<void()>> held;
        // Keeps the function that would show the box instead of calling it. The 100 ms wait below
        // gives a box that bypassed the presenter time to appear.
        support.setPresenter([&held](std::function<void()> show) { held.push_back(std::move(show)); });
        const QByteArray path = qgetenv("PATH");
        qputenv("PATH", QFile::encodeName(bin.path()));
        support.start();
        qputenv("PATH", path);
        QTest::qWait(100);
        QVERIFY(answerer.seen.isEmpty());
        QCOMPARE(held.size(), size_t(1));
        // Called from the event loop, so that the test is already waiting in QTRY_COMPARE if the
        // call does not return until the box is closed.
        QTimer::singleShot(0, [&held] { held.front()(); });
        QTRY_COMPARE(answerer.seen, QStringList{NOT_INSTALLED});
    }

    // A kept tool is checked again before every start and never fetched anew;
    // a damaged one is deleted, so the next request downloads it.
    void keptTool_data()
    {
        QTest::addColumn<QByteArray>("kept");
        QTest::addColumn<bool>("started");
        QTest::newRow("kept and signed") << tool << true;
        QTest::newRow("kept but damaged") << QByteArray("#!/bin/sh\necho started >> /dev/null\n") << false;
    }
    // Puts a tool and the vendor's signature into the cache before start(). The damaged script
    // does not match that signature, so it must be refused and deleted.
    void keptTool()
    {
        QFETCH(QByteArray, kept);
        QFETCH(bool, started);
        QTemporaryDir cache;
        const QString cacheDir = cache.filePath("remote-support");
        BoxAnswerer answerer;
        QWidget window;
        Downloader downloader;
        RemoteSupport support(downloader, &window, source(cacheDir));
        QVERIFY(QDir().mkpath(cacheDir));
        QVERIFY(writeFile(support.toolPath(), kept));
        QVERIFY(writeFile(support.signaturePath(), toolSig));
        const int before = int(server.requests().size());
        support.start();
        if (started) {
            QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(marker), 20000);
            QVERIFY(answerer.seen.isEmpty());
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(answerer.seen.size() == 1, 20000);
            QCOMPARE(answerer.seen[0], REFUSED);
            QVERIFY(!QFile::exists(support.toolPath()));
        }
        // Holds for the damaged tool too: this start only deletes it, and fetching a new one is
        // left to the next.
        QCOMPARE(int(server.requests().size()), before);
    }
};

// The cases create a QWidget, which needs the QApplication this macro sets up; a QCoreApplication
// would not do.
QTEST_MAIN(TestRemoteSupport)
#include "test_remotesupport.moc"
