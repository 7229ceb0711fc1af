/*
 * Drives a real Updater window against a local HTTPS server and judges it from outside, by its
 * labels, buttons, message boxes, log lines and the files it leaves on disk. A test first sets the
 * routes and limits, then puts up the log and box recorders, then creates and shows the Updater,
 * whose first check starts without a click. The server and the installer bytes are shared by the
 * whole class, while the two temporary directories are new for each test or data row. Request
 * counts therefore add up over tests, and limits or addresses changed by a test have to be put
 * back.
 */
#include "BoxAnswerer.h"
#include "HeapInUse.h"
#include "HttpsTestServer.h"
#include "MessageLog.h"
#include "Update.h"
#include "Updater.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QCloseEvent>
#include <QProgressBar>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <memory>

#include <sys/resource.h>

using Route = HttpsTestServer::Route;

namespace {

const QString MANIFEST_PATH = QStringLiteral("/Updates/tessaplon_updates.txt");
// The expected boxes are written as title, bar, text, the form in which BoxAnswerer::seen holds
// them. CLOSING starts with the bar because its title is empty.
const QString CORRUPT = QStringLiteral("Fehler!|Das heruntergeladene Update war korrupt. Bitte versuchen Sie es erneut.");
const QString CHECK_FAILED =
    QStringLiteral("Fehler!|Nach neuen Updates konnte nicht gesucht werden. Bitte versuchen Sie es erneut.");
const QString CLOSING = QStringLiteral("|Tessaplon wird geschlossen, um das Update durchzuführen!");
const QString DOWNLOAD_FAILED =
    QStringLiteral("Fehler!|Das Update konnte nicht heruntergeladen werden. Bitte versuchen Sie es erneut.");
const QString TOO_LARGE = QStringLiteral("Fehler!|Das Update ist größer als erwartet, der Download wurde "
                                         "abgebrochen. Bitte versuchen Sie es später erneut.");

// The four lines are header, version, installer address and digest, in that order. The line ending
// is a parameter so that a test can serve the same offer with CR LF.
QByteArray manifest(const QByteArray &version, const QUrl &installer, const QByteArray &sha256,
                    const QByteArray &eol = "\n")
{
    return "Tessaplon update manifest version 1" + eol + version + eol + installer.toEncoded() + eol + sha256 + eol;
}

// toHex() gives lower-case digits; the install test turns them to upper case itself to show that
// case does not matter.
QByteArray sha256Hex(const QByteArray &data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
}

// True when a line of the log begins with `start`.
bool logged(const QString &start)
{
    // Only the start is compared, because some log lines end in an address or an error text that
    // differs from run to run.
    const QStringList lines = MessageLog::lines();
    return std::any_of(lines.begin(), lines.end(), [&](const QString &l) { return l.startsWith(start); });
}

// A missing file and an empty one both give an empty array, so a comparison proves something only
// against content that is not empty.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Ignoring the close event keeps the window alive but hidden. In Qt 6 an ignored close event also
// cancels QCoreApplication::quit(), so a program with such a window does not end by a plain
// quit().
class TrayWindow : public QWidget {
protected:
    void closeEvent(QCloseEvent *event) override
    {
        hide();
        event->ignore();
    }
};

} // namespace

class TestUpdater : public QObject {
    Q_OBJECT
private:
    HttpsTestServer server;
    // Filled once in initTestCase() and from then on only read: its size also serves as the
    // download limit and its digest goes into the manifests.
    QByteArray installer;
    std::unique_ptr<QTemporaryDir> tmp;     // the program's temporary directory
    std::unique_ptr<QTemporaryDir> bench;   // stand-in and its marks
    // Null when TMPDIR was not set at all, which cleanup() treats differently from an empty value.
    QByteArray originalTmpdir;

    // Stand-in for pkexec: keeps a copy of what it was asked to run and
    // exits with the given code.
    QString elevationStandIn(int exitCode)
    {
        const QString path = bench->filePath(QString("elevate-%1").arg(exitCode));
        QFile script(path);
        if (!script.open(QIODevice::WriteOnly))
            return {};
        // The copy, the path and the mode are taken while the script runs, because the installer
        // is expected to be gone once the start has ended. The %a for stat survives arg(), which
        // replaces only a percent sign followed by a number.
        script.write(QString("#!/bin/sh\ncp \"$1\" '%1'\necho \"$1\" > '%2'\nstat -c %a \"$1\" > '%3'\nexit %4\n")
                         .arg(ranCopy(), ranPath(), ranMode())
                         .arg(exitCode)
                         .toUtf8());
        // Closing writes out the buffered text and gives up the write handle; Linux can refuse to
        // execute a file that is still open for writing.
        script.close();
        script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        return path;
    }
    // The marks lie in bench, away from the directory searched for left-over installers. Whether
    // this copy exists is how the tests tell if the elevated start ran.
    QString ranCopy() const { return bench->filePath("ran-copy"); }
    QString ranPath() const { return bench->filePath("ran-path"); }
    QString ranMode() const { return bench->filePath("ran-mode"); }

    // Looks where TMPDIR points during a test. Hidden files count too, so a left-over with the
    // expected name start is found either way.
    QStringList installerFiles() const
    {
        return QDir(tmp->path()).entryList({"Tessaplon_Installer_*"}, QDir::Files | QDir::Hidden);
    }

    // Widgets are looked up by object name, so renaming one in the Updater's window means changing
    // the tests as well.
    static QPushButton *button(Updater &u, const char *name) { return u.findChild<QPushButton *>(name); }
    static QString label(Updater &u, const char *name) { return u.findChild<QLabel *>(name)->text(); }

    // The button is disabled while a check runs and enabled when it ends, whatever the result. It
    // says nothing about a download, during which it stays enabled.
    static bool checkDone(Updater &u) { return button(u, "btnRecheck")->isEnabled(); }

    // Setting the route again replaces the earlier answer, which lets a test change what the next
    // check of the same Updater will find.
    void serveManifest(const QByteArray &version, const QByteArray &sha256, const QString &installerPath = "/installer.exe")
    {
        server.setRoute(MANIFEST_PATH, Route{200, manifest(version, server.url(installerPath), sha256)});
    }

    // Offers the installer, served up to its first bytes and then held until
    // the returned file exists.
    QString serveStalledInstaller()
    {
        // The first 1000 of the 200000 bytes go out, then the server waits for this file. The test
        // creates it when the download may go on, so the order of events does not hang on timing.
        const QString release = bench->filePath("release");
        Route slow{200, installer};
        slow.stallAfter = 1000;
        slow.releaseFile = release;
        server.setRoute("/slow.exe", slow);
        serveManifest("4.22", sha256Hex(installer), "/slow.exe");
        return release;
    }

    // The server lives as long as the class, so the count includes requests of earlier tests.
    // Compare it with a count taken beforehand, not with a fixed number.
    int requestCount(const QString &line)
    {
        return int(server.requests().count(line));
    }

private slots:
    void initTestCase()
    {
        // The server has to run first, since its certificate and its address are used in the lines
        // that follow.
        QVERIFY2(server.start(), qPrintable(server.errorText()));
        HttpsTestServer::trustInThisProcess(server.certificate());
        // Each Updater created from here on asks the local server, until a test points this global
        // elsewhere for a while.
        UPDATE_MANIFEST_URL = server.url(MANIFEST_PATH);
        installer.resize(200000);
        // The shift changes the pattern from one 512-byte block to the next, so that lost or
        // swapped blocks show: byte 0 is 0, while byte 512 is 0 ^ 1 = 1.
        for (int i = 0; i < installer.size(); ++i)
            installer[i] = char((i * 131) ^ (i >> 9));
        server.setRoute("/installer.exe", Route{200, installer});
        originalTmpdir = qgetenv("TMPDIR");
    }

    void init()
    {
        // Runs before each data row too, so marks and left-over files of one row cannot be taken
        // for those of the next.
        bench = std::make_unique<QTemporaryDir>();
        tmp = std::make_unique<QTemporaryDir>();
        QVERIFY(bench->isValid() && tmp->isValid());
        // Qt takes its temporary directory from TMPDIR on Unix, so installers written there land
        // in tmp, where installerFiles() looks.
        qputenv("TMPDIR", QFile::encodeName(tmp->path()));
    }

    void cleanup()
    {
        // The variable is put back before tmp is deleted. Otherwise the next init() would try to
        // create its directories inside one that no longer exists.
        if (originalTmpdir.isNull())
            qunsetenv("TMPDIR");
        else
            qputenv("TMPDIR", originalTmpdir);
        tmp.reset();
        bench.reset();
    }

    void firstCheck_data()
    {
        // Each row gives the server's answer and what the window, the boxes and the log must then
        // show. The log line is compared whole, so its doubled spaces are part of the expectation.
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("latest");
        QTest::addColumn<bool>("updateEnabled");
        QTest::addColumn<QString>("icon");
        QTest::addColumn<QStringList>("boxes");
        QTest::addColumn<QString>("line");
        const QByteArray head = "Tessaplon update manifest version 1\n";
        // The digest "ab" is enough here: a check only offers the update, and these rows never
        // start the download.
        QTest::newRow("newer") << 200 << head + "4.22\nhttps://x/i.exe\nab\n" << "4.22" << true << "ok"
                               << QStringList() << "Have new version  4.22 , current is  4.21";
        // The bell character is dropped from the label but stays in the log line. The row also
        // shows that CR LF line ends are accepted.
        QTest::newRow("control characters not shown")
            << 200 << QByteArray("Tessaplon update manifest version 1\r\n4.22\a\r\nhttps://x/i.exe\r\nab\r\n") << "4.22"
            << true << "ok" << QStringList() << "Have new version  4.22\a , current is  4.21";
        const QByteArray offer = head + "4.22\nhttps://x/i.exe\nab\n";
        // Exactly at the limit: the offer has 60 bytes and is filled up with 65476 newlines to
        // 65536. The empty lines after the fourth do no harm.
        QTest::newRow("manifest of 64 KiB") << 200 << offer + QByteArray(64 * 1024 - offer.size(), '\n') << "4.22"
                                            << true << "ok" << QStringList()
                                            << "Have new version  4.22 , current is  4.21";
        QTest::newRow("same version") << 200 << head + "4.21\nhttps://x/i.exe\nab\n" << "4.21" << false
                                      << "error" << QStringList() << "Version  4.21  not newer than current  4.21";
        // Status 0: the server takes the request and never answers.
        QTest::newRow("silent server") << 0 << QByteArray() << "???" << false << "unknown"
                                       << QStringList{CHECK_FAILED}
                                       << "Failed to check for update:  QNetworkReply::TimeoutError";
        // The body is a valid offer of a newer version, so the row fails if the body is used in
        // spite of the status.
        QTest::newRow("server error 500") << 500 << head + "4.22\nhttps://x/i.exe\nab\n" << "???" << false
                                          << "unknown" << QStringList{CHECK_FAILED}
                                          << "Failed to check for update:  QNetworkReply::InternalServerError";
        // The newline after the address does not count as the start of a fourth line.
        QTest::newRow("three lines") << 200 << head + "4.22\nhttps://x/i.exe\n" << "???" << false << "unknown"
                                     << QStringList{"Update fehlgeschlagen!|Failed to check for updates: "
                                                    "Update manifest was not at least 4 lines long"}
                                     << "Failed to validate update:  Failed to check for updates: "
                                        "Update manifest was not at least 4 lines long";
    }
    void firstCheck()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, latest);
        QFETCH(bool, updateEnabled);
        QFETCH(QString, icon);
        QFETCH(QStringList, boxes);
        QFETCH(QString, line);
        Route route{status, body};
        route.silent = status == 0;
        server.setRoute(MANIFEST_PATH, route);
        // Set before the Updater exists, because its check starts by itself. One second keeps the
        // silent row short, and each row sets the limit anew.
        setManifestTimeLimit(route.silent ? 1000 : MANIFEST_TIME_LIMIT_MS);
        // Both are in place before the Updater can log or open a box and, being destroyed in
        // reverse order, outlive it.
        MessageLog log;
        BoxAnswerer answerer;
        Updater updater(nullptr);
        updater.show();
        QCOMPARE(label(updater, "lblCurrentVersion"), QString("4.21"));
        QTRY_VERIFY_WITH_TIMEOUT(checkDone(updater), 20000);
        QCOMPARE(label(updater, "lblLatestVersion"), latest);
        QCOMPARE(button(updater, "btnUpdate")->isEnabled(), updateEnabled);
        // The label holds the path of an image. Slash and extension are included so that the whole
        // file name has to match.
        QVERIFY2(label(updater, "lblUpdateAvailable").contains("/" + icon + ".png"),
                 qPrintable(label(updater, "lblUpdateAvailable")));
        QCOMPARE(answerer.seen, boxes);
        QVERIFY2(MessageLog::lines().contains(line), qPrintable(MessageLog::lines().join("\n")));
        setManifestTimeLimit(MANIFEST_TIME_LIMIT_MS);
    }

    // A manifest of 100 MB: refused as soon as it is known to be too large,
    // never read whole, and nothing of it in the log.
    void hugeManifestIsRefused()
    {
        const QString huge = bench->filePath("huge.txt");
        {
            QFile f(huge);
            QVERIFY(f.open(QIODevice::WriteOnly));
            // A complete offer comes first and resize() fills the rest with zero bytes, so size is
            // the only ground for refusing it.
            f.write("Tessaplon update manifest version 1\n4.22\nhttps://x/i.exe\nab\n");
            QVERIFY(f.resize(100 * 1024 * 1024));
        }
        Route route;
        route.file = huge;
        server.setRoute(MANIFEST_PATH, route);
        // ru_maxrss is a peak that never falls, so it is read before the check; the difference
        // counts only growth beyond the earlier peak.
        rusage before{};
        getrusage(RUSAGE_SELF, &before);
        MessageLog log;
        BoxAnswerer answerer;
        {
            Updater updater(nullptr);
            updater.show();
            QTRY_VERIFY_WITH_TIMEOUT(checkDone(updater), 20000);
            QCOMPARE(label(updater, "lblLatestVersion"), QString("???"));
            QVERIFY(!button(updater, "btnUpdate")->isEnabled());
        }
        QCOMPARE(answerer.seen, QStringList{"Update fehlgeschlagen!|Failed to check for updates: "
                                            "Update manifest was larger than 64 KiB"});
        // Adds up all the lines, so the body would be noticed in one long line as well as in many
        // short ones.
        qsizetype logged = 0;
        for (const QString &line : MessageLog::lines())
            logged += line.size();
        QVERIFY2(logged < 4096, qPrintable(QString::number(logged)));
        rusage after{};
        getrusage(RUSAGE_SELF, &after);
        // ru_maxrss in KiB: the peak did not grow by anything like the body.
        QVERIFY2(after.ru_maxrss - before.ru_maxrss < 32 * 1024,
                 qPrintable(QString::number(after.ru_maxrss - before.ru_maxrss)));
    }

    // TLS verification is on: a server whose certificate nobody trusts is a
    // failed check.
    void untrustedServerFails()
    {
        // A second server whose certificate is not passed to trustInThisProcess(). Its manifest
        // offers a newer version, so only the TLS check can make this fail.
        HttpsTestServer stranger;
        QVERIFY2(stranger.start(), qPrintable(stranger.errorText()));
        stranger.setRoute(MANIFEST_PATH, Route{200, manifest("4.22", stranger.url("/i.exe"), "ab")});
        // The global address is put back after the window is gone, so that later tests reach the
        // shared server again.
        const QUrl saved = UPDATE_MANIFEST_URL;
        UPDATE_MANIFEST_URL = stranger.url(MANIFEST_PATH);
        BoxAnswerer answerer;
        {
            Updater updater(nullptr);
            updater.show();
            QTRY_VERIFY_WITH_TIMEOUT(checkDone(updater), 20000);
            QCOMPARE(label(updater, "lblLatestVersion"), QString("???"));
            QVERIFY(!button(updater, "btnUpdate")->isEnabled());
            // Not left in the busy animation of a bar without a range.
            const auto *bar = updater.findChild<QProgressBar *>("progressUpdate");
            QVERIFY(bar);
            QVERIFY(bar->maximum() > bar->minimum());
        }
        UPDATE_MANIFEST_URL = saved;
        QCOMPARE(answerer.seen, QStringList{CHECK_FAILED});
    }

    // A later check that succeeds but finds nothing newer does not withdraw an offer already made:
    // 4.22 stays although the server now says 4.21. A failed check does withdraw it, see
    // failedRecheckDuringDownload().
    void recheckKeepsPendingUpdate()
    {
        serveManifest("4.22", "ab");
        BoxAnswerer answerer;
        Updater updater(nullptr);
        updater.show();
        QTRY_VERIFY_WITH_TIMEOUT(checkDone(updater), 20000);
        const int before = requestCount("GET " + MANIFEST_PATH);
        serveManifest("4.21", "ab");
        QTest::mouseClick(button(updater, "btnRecheck"), Qt::LeftButton);
        // Without this the wait below could be satisfied by the first check, before the second has
        // begun.
        QVERIFY(!button(updater, "btnRecheck")->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(checkDone(updater), 20000);
        QCOMPARE(requestCount("GET " + MANIFEST_PATH), before + 1);
        QCOMPARE(label(updater, "lblLatestVersion"), QString("4.22"));
        QVERIFY(label(updater, "lblUpdateAvailable").contains("/ok.png"));
        QVERIFY(button(updater, "btnUpdate")->isEnabled());
        QVERIFY(answerer.seen.isEmpty());
    }

    void installsTheServedInstaller_data()
    {
        QTest::addColumn<QByteArray>("eol");
        QTest::newRow("LF") << QByteArray("\n");
        QTest::newRow("CR LF") << QByteArray("\r\n");
    }
    // The whole road: found, downloaded, checked against an upper-case
    // digest, written into a private file and handed to the elevated start;
    // the uploads are stopped before the program quits.
    void installsTheServedInstaller()
    {
        QFETCH(QByteArray, eol);
        server.setRoute(MANIFEST_PATH, Route{200, manifest("4.22", server.url("/installer.exe"),
                                                           sha256Hex(installer).toUpper(), eol)});
        MessageLog log;
        BoxAnswerer answerer;
        // The program really ends, also with a main window that goes to the
        // tray when closed (and so does not quit with its last window).
        QGuiApplication::setQuitOnLastWindowClosed(false);
        // Given to the Updater as its parent window, and able to refuse being closed when the
        // program quits.
        TrayWindow mainWindow;
        mainWindow.show();
        Updater updater(&mainWindow);
        updater.setElevationProgram(elevationStandIn(0));
        bool stopped = false;
        updater.setBeforeQuit([&stopped] { stopped = true; });
        updater.show();
        QTRY_VERIFY_WITH_TIMEOUT(button(updater, "btnUpdate")->isEnabled(), 20000);
        // The click is put off until exec() is running, because a quit before the event loop has
        // started would have no effect.
        QTimer::singleShot(0, &updater, [&updater] { QTest::mouseClick(button(updater, "btnUpdate"), Qt::LeftButton); });
        // If the program does not quit, exec() ends after 30 seconds with code 2 and the
        // comparison with 0 fails instead of the test hanging.
        QTimer guard;
        guard.setSingleShot(true);
        connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(2); });
        guard.start(30000);
        const int exitCode = QCoreApplication::exec();
        // Put back before the first comparison, since a failed one returns from the function at
        // once.
        QGuiApplication::setQuitOnLastWindowClosed(true);
        QCOMPARE(exitCode, 0);
        QVERIFY(stopped);

        QCOMPARE(answerer.seen, QStringList{CLOSING});
        // What the elevated start was given: a private file in the
        // temporary directory, removed once the start has ended.
        const QString written = QString::fromUtf8(readFile(ranPath())).trimmed();
        QCOMPARE(QFileInfo(written).absolutePath(), QFileInfo(tmp->path()).absoluteFilePath());
        QVERIFY2(QRegularExpression("^Tessaplon_Installer_[0-9A-Za-z]{16}\\.exe$")
                     .match(QFileInfo(written).fileName())
                     .hasMatch(),
                 qPrintable(written));
        // Octal 700 means that nobody but the owner can read, replace or run the file while the
        // elevated start uses it.
        QCOMPARE(readFile(ranMode()).trimmed(), QByteArray("700"));
        QCOMPARE(readFile(ranCopy()), installer);
        QCOMPARE(installerFiles(), QStringList());
        const QStringList lines = MessageLog::lines();
        for (const QString &line : {QString("SHA256 OK"), "Writing installer to  \"" + written + "\"",
                                    "Installing from  \"" + written + "\""})
            QVERIFY2(lines.contains(line), qPrintable(line + "\nnot in\n" + lines.join("\n")));
    }

    // Each row breaks one step between the click and the quit. Box texts and log lines are
    // compared by their start, so a row can leave out an address or a system's error text.
    void failuresInstallNothing_data()
    {
        QTest::addColumn<QString>("installerPath");
        QTest::addColumn<int>("installerStatus");
        QTest::addColumn<QString>("scheme");
        QTest::addColumn<int>("elevationExit");  // -1: no such program
        QTest::addColumn<QStringList>("boxes");
        QTest::addColumn<bool>("elevationRan");
        QTest::addColumn<QString>("line");  // start of a line the log must hold
        // This path gets the short HTML body with status 200, so the download succeeds and only
        // the digest can reject it.
        QTest::newRow("other bytes are corrupt")
            << "/other.exe" << 200 << "https" << 0 << QStringList{CORRUPT} << false
            << QString::fromLatin1("SHA256 mismatch: Expected " + sha256Hex(installer) + " , was  "
                                   + sha256Hex("<html>gone</html>"));
        // The download itself failed: not a corrupt update.
        QTest::newRow("installer 404") << "/missing.exe" << 404 << "https" << 0 << QStringList{DOWNLOAD_FAILED}
                                       << false << "Failed to download update:  QNetworkReply::ContentNotFoundError";
        // More than the largest installer taken: announced, or sent without end.
        QTest::newRow("announced too large") << "/longer.exe" << 200 << "https" << 0 << QStringList{TOO_LARGE}
                                             << false << "Failed to download update: installer larger than 200000";
        QTest::newRow("endless body") << "/endless.exe" << 200 << "https" << 0 << QStringList{TOO_LARGE} << false
                                      << "Failed to download update: installer larger than 200000";
        QTest::newRow("download stalls") << "/stall.exe" << 200 << "https" << 0 << QStringList{DOWNLOAD_FAILED}
                                         << false << "Failed to download update: ";
        QTest::newRow("connection dropped") << "/drop.exe" << 200 << "https" << 0 << QStringList{DOWNLOAD_FAILED}
                                            << false << "Failed to download update: ";
        QTest::newRow("redirect to http") << "/redirect.exe" << 302 << "https" << 0 << QStringList{DOWNLOAD_FAILED}
                                          << false << "Failed to download update:  QNetworkReply::InsecureRedirectError";
        QTest::newRow("elevation refused")
            << "/installer.exe" << 200 << "https" << 126
            << QStringList{CLOSING, "Update fehlgeschlagen!|pkexec failed! Error code: 126"} << true
            << "Failed to install update:  pkexec failed! Error code: 126";
        // Lists one box though two appear: the second ends in a text that depends on the system
        // and is checked separately in the test.
        QTest::newRow("elevation program missing")
            << "/installer.exe" << 200 << "https" << -1 << QStringList{CLOSING} << false
            << "Failed to install update:  pkexec failed! Error: ";
        QTest::newRow("installer not over https")
            << "/installer.exe" << 200 << "http" << 0 << QStringList{"Update fehlgeschlagen!|Installer address is not https: "}
            << false << "Failed to validate update:  Installer address is not https: ";
    }
    void failuresInstallNothing()
    {
        QFETCH(QString, installerPath);
        QFETCH(int, installerStatus);
        QFETCH(QString, scheme);
        QFETCH(int, elevationExit);
        QFETCH(QStringList, boxes);
        QFETCH(bool, elevationRan);
        QFETCH(QString, line);

        // One second lets the stalling row end soon; the other rows get a minute, so that this
        // timeout does not decide them.
        Updater::setStallTimeout(installerPath == "/stall.exe" ? 1000 : 60000);
        if (installerPath == "/redirect.exe") {
            // Same host and port, but plain http in the Location header, which must be refused
            // even though the manifest gave an https address.
            Route redirect{302, {}};
            QUrl plain = server.url("/installer.exe");
            plain.setScheme("http");
            redirect.headers.insert("Location", plain.toString());
            server.setRoute(installerPath, redirect);
        } else if (installerPath == "/stall.exe" || installerPath == "/drop.exe") {
            // Both cases send 1000 of the 200000 bytes; then the connection either stays open
            // without data or is dropped.
            Route cut{200, installer};
            (installerPath == "/stall.exe" ? cut.stallAfter : cut.dropAfter) = 1000;
            server.setRoute(installerPath, cut);
        } else if (installerPath == "/endless.exe") {
            Route endless{200, "MZ"};
            endless.endless = true;
            server.setRoute(installerPath, endless);
        } else if (installerPath == "/longer.exe") {
            // One byte over the limit set below: 200001 against 200000.
            server.setRoute(installerPath, Route{200, installer + "x"});
        } else if (installerPath != "/installer.exe") {
            // Serves the 404 row and the row with other bytes. The path /installer.exe keeps its
            // route from initTestCase().
            server.setRoute(installerPath, Route{installerStatus, "<html>gone</html>"});
        }
        QUrl address = server.url(installerPath);
        address.setScheme(scheme);
        // The digest is that of the real installer in each row, so only a row that serves those
        // bytes can get past the check.
        server.setRoute(MANIFEST_PATH, Route{200, manifest("4.22", address, sha256Hex(installer))});
        // The installer itself is just within the limit.
        Updater::setMaxInstallerSize(installer.size());
        // A scope guard, because a failing check macro returns early and the small limit would
        // otherwise carry over to later tests.
        const auto restore = qScopeGuard([] { Updater::setMaxInstallerSize(qint64(512) * 1024 * 1024); });
        const int downloads = requestCount("GET " + installerPath);

        MessageLog log;
        BoxAnswerer answerer;
        Updater updater(nullptr);
        updater.setElevationProgram(elevationExit < 0 ? bench->filePath("no-such-program")
                                                      : elevationStandIn(elevationExit));
        bool stopped = false;
        updater.setBeforeQuit([&stopped] { stopped = true; });
        updater.show();
        QTRY_VERIFY_WITH_TIMEOUT(button(updater, "btnUpdate")->isEnabled(), 20000);
        QTest::mouseClick(button(updater, "btnUpdate"), Qt::LeftButton);
        // With the program missing this waits for 1 + 1 = 2 boxes, otherwise for as many as the
        // row lists.
        QTRY_VERIFY_WITH_TIMEOUT(answerer.seen.size() >= boxes.size() + (elevationExit < 0 ? 1 : 0), 20000);
        // Gives a surplus box or a wrongly started quit the time to show before the exact count is
        // compared.
        QTest::qWait(50);

        // value() gives an empty string for a box that never came, so the check fails with the
        // list of boxes instead of reading past its end.
        for (int i = 0; i < boxes.size(); ++i)
            QVERIFY2(answerer.seen.value(i).startsWith(boxes[i]), qPrintable(answerer.seen.join("\n")));
        if (elevationExit < 0)
            QVERIFY2(answerer.seen.value(1).startsWith("Update fehlgeschlagen!|pkexec failed! Error: "),
                     qPrintable(answerer.seen.join("\n")));
        QCOMPARE(answerer.seen.size(), boxes.size() + (elevationExit < 0 ? 1 : 0));
        // An address that is not https must be turned down before anything is requested from it.
        if (scheme != "https")
            QCOMPARE(requestCount("GET " + installerPath), downloads);
        QCOMPARE(QFile::exists(ranCopy()), elevationRan);
        // The callback belongs to the quit after a successful start, so after a failure the
        // uploads must not have been stopped.
        QVERIFY(!stopped);
        // The program keeps running and the user starts again with "Prüfen".
        QVERIFY(updater.isVisible());
        QVERIFY(button(updater, "btnRecheck")->isEnabled());
        QVERIFY(button(updater, "btnCancel")->isEnabled());
        // A failure drops the offer, so a new check is needed before the update can be tried
        // again.
        QVERIFY(!button(updater, "btnUpdate")->isEnabled());
        QCOMPARE(label(updater, "lblLatestVersion"), QString("???"));
        QVERIFY2(logged(line), qPrintable(MessageLog::lines().join("\n")));
        // No installer is left behind, also when its start was refused.
        QCOMPARE(installerFiles(), QStringList());
        Updater::setStallTimeout(60000);
    }

    // An endless installer: the maximum holds, and what arrives goes to
    // disk, not into memory.
    void endlessInstallerStaysOnDisk()
    {
        Route endless{200, "MZ"};
        endless.endless = true;
        server.setRoute("/endless.exe", endless);
        serveManifest("4.22", sha256Hex(installer), "/endless.exe");
        // 96 * 1024 * 1024 is 100663296, the number expected in the log line below. It is far
        // above the 16 MiB allowed for the heap, so buffering the body would show.
        Updater::setMaxInstallerSize(96 * 1024 * 1024);
        // Created before the Updater, so that the growth it reports includes the whole download.
        const HeapGrowth heap;
        MessageLog log;
        BoxAnswerer answerer;
        {
            Updater updater(nullptr);
            updater.show();
            QTRY_VERIFY_WITH_TIMEOUT(button(updater, "btnUpdate")->isEnabled(), 20000);
            QTest::mouseClick(button(updater, "btnUpdate"), Qt::LeftButton);
            QTRY_VERIFY_WITH_TIMEOUT(!answerer.seen.isEmpty(), 60000);
            // Checked while the Updater still lives: the partial file must go when the download is
            // broken off, not only when the window is destroyed.
            QCOMPARE(installerFiles(), QStringList());
        }
        Updater::setMaxInstallerSize(512 * 1024 * 1024);
        QCOMPARE(answerer.seen, QStringList{TOO_LARGE});
        QVERIFY2(logged("Failed to download update: installer larger than 100663296 bytes"),
                 qPrintable(MessageLog::lines().join("\n")));
        // The heap never held anything like the 96 MiB received.
        QVERIFY2(heap.most() < 16 * 1024 * 1024, qPrintable(heap.text()));
    }

    // A check that fails while a download runs takes away the offer to which the download belongs.
    // The bytes then arrive complete and with the right digest, yet must be refused because
    // nothing is left to validate them against.
    void failedRecheckDuringDownload()
    {
        const QString release = serveStalledInstaller();

        BoxAnswerer answerer;
        Updater updater(nullptr);
        updater.setElevationProgram(elevationStandIn(0));
        updater.show();
        QTRY_VERIFY_WITH_TIMEOUT(button(updater, "btnUpdate")->isEnabled(), 20000);
        QTest::mouseClick(button(updater, "btnUpdate"), Qt::LeftButton);
        // Waits until the server has seen the request, so that the check below really falls into
        // the download.
        QTRY_VERIFY_WITH_TIMEOUT(server.requests().contains("GET /slow.exe"), 20000);

        server.setRoute(MANIFEST_PATH, Route{500, "oops"});
        QVERIFY(button(updater, "btnRecheck")->isEnabled());
        QTest::mouseClick(button(updater, "btnRecheck"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(answerer.seen.size() == 1, 20000);
        QCOMPARE(answerer.seen[0], CHECK_FAILED);

        // Creating the file is the signal; the temporary QFile closes it at once and the server
        // sends the rest.
        QFile(release).open(QIODevice::WriteOnly);
        QTRY_VERIFY_WITH_TIMEOUT(answerer.seen.size() == 2, 20000);
        QCOMPARE(answerer.seen[1], QString("Update fehlgeschlagen!|Attempt to validate unknown update! This is a bug."));
        QVERIFY(installerFiles().isEmpty());
        QVERIFY(!QFile::exists(ranCopy()));
    }

    // Cancelling must end the download for good: no box, no file and no elevated start, neither
    // while the hidden window exists nor after it is destroyed.
    void closingDuringDownloadInstallsNothing()
    {
        const QString release = serveStalledInstaller();

        BoxAnswerer answerer;
        {
            Updater updater(nullptr);
            updater.setElevationProgram(elevationStandIn(0));
            updater.show();
            QTRY_VERIFY_WITH_TIMEOUT(button(updater, "btnUpdate")->isEnabled(), 20000);
            QTest::mouseClick(button(updater, "btnUpdate"), Qt::LeftButton);
            QTRY_VERIFY_WITH_TIMEOUT(server.requests().contains("GET /slow.exe"), 20000);
            QTest::mouseClick(button(updater, "btnCancel"), Qt::LeftButton);
            QVERIFY(!updater.isVisible());
            // The server would now send the rest, had the download not ended.
            QFile(release).open(QIODevice::WriteOnly);
            // Half a second in which a download that was still alive could finish and give itself
            // away by a box or a start.
            QTest::qWait(500);
        }
        // Lets events still queued after the destruction run before the result is judged.
        QTest::qWait(100);
        QVERIFY(answerer.seen.isEmpty());
        QVERIFY(installerFiles().isEmpty());
        QVERIFY(!QFile::exists(ranCopy()));
    }
};

// Supplies main() with the application object that the widgets need. The moc output is included
// below because the Q_OBJECT class is declared in a source file, not in a header.
QTEST_MAIN(TestUpdater)
#include "test_updater.moc"
