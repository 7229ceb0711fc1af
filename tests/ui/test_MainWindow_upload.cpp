// The main window's upload runs and background mode against the real FTPS
// test server (port 21, inside tools/isolate) and the pcscd bench.

#include "BenchFixture.h"
#include "WindowProbes.h"
#include "../app/TestHome.h"
#include "FtpsServer.h"

#include "Archive.h"
#include "AutoUploader.h"
#include "CardWatcher.h"
#include "Config.h"
#include "FtpConnection.h"
#include "MainWindow.h"

#include <QApplication>
#include <QDate>
#include <QLabel>
#include <QMessageBox>
#include <QMutex>
#include <QPushButton>
#include <QSettings>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QtTest>

#include <memory>

namespace {

// This is an upper limit, not a delay: the QTRY macros go on as soon as their condition holds.
constexpr int WAIT_MS = 60000;

// Closes every modal message box that comes up and keeps its title and text.
class BoxAnswerer : public QObject {
public:
    BoxAnswerer()
    {
        // The poll runs from a timer so that it also fires while a box blocks its caller. Modal
        // widgets that are not message boxes are left open.
        connect(&timer, &QTimer::timeout, this, [this] {
            if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
                seen << box->windowTitle() + "|" + box->text();
                box->reject();
            }
        });
        timer.start(20);
    }
    QStringList seen;

private:
    QTimer timer;
};

// Counts the log lines that contain a text.
class LogCount {
public:
    // A Qt message handler is a plain function without user data, so the state sits in
    // function-local statics. For that reason no two LogCount objects may be alive at once. The
    // text and the count are set before the handler is installed, so the first message already
    // meets the right state.
    explicit LogCount(const QString &what)
    {
        needle() = what;
        count() = 0;
        previous() = qInstallMessageHandler(&LogCount::handler);
    }
    // Putting the earlier handler back ends the counting, so the object's scope is the span of log
    // that counts.
    ~LogCount() { qInstallMessageHandler(previous()); }
    int value() const
    {
        // Log lines can arrive from other threads, so reading takes the same lock as counting.
        QMutexLocker lock(&mutex());
        return count();
    }

private:
    static void handler(QtMsgType t, const QMessageLogContext &c, const QString &m)
    {
        {
            // The lock covers the counting and is released before the message is passed on, so the
            // earlier handler runs without it.
            QMutexLocker lock(&mutex());
            if (m.contains(needle()))
                ++count();
        }
        // Passing the message on keeps the normal test log complete.
        previous()(t, c, m);
    }
    static QMutex &mutex()
    {
        static QMutex m;
        return m;
    }
    static int &count()
    {
        static int n = 0;
        return n;
    }
    static QString &needle()
    {
        static QString s;
        return s;
    }
    // qInstallMessageHandler() returns the handler that was active before, which both the
    // forwarding and the destructor rely on.
    static QtMessageHandler &previous()
    {
        static QtMessageHandler h = nullptr;
        return h;
    }
};

// The folder follows today's date, not the date in a file name: C_20250101_0700_A_B_1.ddd is
// looked for under the current year.
QString yearFolder()
{
    return "Fahrerdaten_" + QDate::currentDate().toString("yyyy");
}

} // namespace

class TestMainWindowUpload : public QObject {
    Q_OBJECT

    std::unique_ptr<TestHome> home;
    std::unique_ptr<FtpsServer> server;
    bench::Bench reader;
    std::unique_ptr<MainWindow> window;

    template <typename T> T *widget(const char *name) { return window->findChild<T *>(name); }

    // This is not done in an init() slot because some tests depend on what the window finds when
    // it is constructed, such as upload/uploadOnStart.
    void makeWindow()
    {
        window = std::make_unique<MainWindow>();
        theMainWindow = window.get();
        window->show();
    }

    // Returns the full path, so that a test can check later whether the file is still there.
    QString archiveFile(const QString &name, const QByteArray &content)
    {
        const QString path = QDir(archiveGetDirectory()).filePath(name);
        writeFile(path, content);
        return path;
    }

    // Gives the place on the local disk where the server stores an upload of the account bob, so
    // results can be read without FTP.
    QString onServer(const QString &name) { return server->path("bob/" + yearFolder() + "/" + name); }

    // True for success and failure alike, so a failed run ends the wait early and the checks after
    // it can tell the two apart.
    bool uploadsEnded()
    {
        return showsPicture(widget<QLabel>("lbl_UploadResponse"), ":/icons/img/png/ok.png")
            || showsPicture(widget<QLabel>("lbl_UploadResponse"), ":/icons/img/png/error.png");
    }

    // Closed as the user closes it with background mode on: without a tray
    // (as here) the window stays on show, minimised, and must keep quiet.
    void closeIntoBackground()
    {
        QSettings s;
        s.setValue("bg/run", true);
        s.setValue("bg/interval", 5);
        window->close();
        QVERIFY(window->inBackground());
        QVERIFY(!window->isHidden() || QSystemTrayIcon::isSystemTrayAvailable());
    }

private slots:
    void initTestCase()
    {
        home = std::make_unique<TestHome>();
        server = std::make_unique<FtpsServer>(home->path("ftps"));
        server->addUser("bob", "geheim", "bob");
        // The year folder is created beforehand, and onServer() builds its paths from the same
        // yearFolder().
        QVERIFY(QDir().mkpath(server->path("bob/" + yearFolder())));
        QVERIFY2(server->start(), qPrintable(server->log()));
        QSettings s;
        s.setValue("upload/addr", "127.0.0.1");
        s.setValue("upload/user", "bob");
        // The password goes through writeUploadPass(), apart from the address and user, which are
        // plain settings.
        writeUploadPass("geheim");
        QVERIFY(reader.start(1));
    }

    void cleanup()
    {
        if (window)
            window->shutdown();
        if (QMessageBox *box = visibleErrorBox())
            box->hide();
        window.reset();
        theMainWindow = nullptr;
        AutoUploader::setSettleTime(2000);
        QSettings s;
        s.remove("upload/uploadOnStart");
        s.remove("ext");
        s.remove("bg");
        for (const QFileInfo &f : archiveGetDddFiles())
            QFile::remove(f.absoluteFilePath());
    }

    void cleanupTestCase()
    {
        // The uploads are stopped and waited for first, so that none is still talking to the
        // server when it is destroyed.
        FtpConnection::stopAllAndWait(30000);
        server.reset();
    }

    void downloadThenUploadEmptiesTheArchive()
    {
        makeWindow();
        QVERIFY(reader.insert(bench::driverCardImage("D000001234567800", "HOCH", "LADEN")));
        auto *read = widget<QPushButton>("btn_Read");
        // The button becomes usable some time after the card is inserted, and a click on a
        // disabled button would do nothing.
        QTRY_VERIFY_WITH_TIMEOUT(read->isEnabled(), WAIT_MS);
        QTest::mouseClick(read, Qt::LeftButton);
        // The archive is examined directly after the click, so the file must have been written by
        // the time mouseClick() returns.
        const QFileInfoList written = archiveGetDddFiles();
        QCOMPARE(written.size(), 1);
        const QString name = written.first().fileName();
        QFile local(written.first().absoluteFilePath());
        QVERIFY(local.open(QIODevice::ReadOnly));
        // The content is taken now because a successful upload removes the local file, as checked
        // below.
        const QByteArray content = local.readAll();

        // The test does not start an upload itself; the run has to follow from reading the card.
        QTRY_VERIFY_WITH_TIMEOUT(uploadsEnded(), WAIT_MS);
        // The message expression may be evaluated even when the check passes, so it must not use
        // the box without testing it for null.
        QVERIFY2(!visibleErrorBox(), visibleErrorBox() ? qPrintable(visibleErrorBox()->text()) : "");
        QVERIFY(showsPicture(widget<QLabel>("lbl_ServerResponse"), ":/icons/img/png/ok.png"));
        QVERIFY(showsPicture(widget<QLabel>("lbl_UploadResponse"), ":/icons/img/png/ok.png"));
        QVERIFY(archiveGetDddFiles().isEmpty());
        QVERIFY2(server->received().contains(onServer(name)), qPrintable(server->received().join(",")));
        QCOMPARE(readAll(onServer(name)), content);
        // The reader is shared, so the card is taken out again for the tests that follow.
        QVERIFY(reader.remove());
    }

    void uploadAtStart()
    {
        archiveFile("C_20250101_0700_A_B_1.ddd", "first");
        archiveFile("C_20250101_0701_A_B_2.ddd", "second");
        QSettings().setValue("upload/uploadOnStart", true);
        // The counter has to exist before the window, since the run may begin while the window is
        // being made.
        LogCount runs(" files to be uploaded");
        makeWindow();
        QTRY_VERIFY_WITH_TIMEOUT(uploadsEnded(), WAIT_MS);
        QVERIFY(archiveGetDddFiles().isEmpty());
        QCOMPARE(readAll(onServer("C_20250101_0700_A_B_1.ddd")), QByteArray("first"));
        QCOMPARE(readAll(onServer("C_20250101_0701_A_B_2.ddd")), QByteArray("second"));
        // Two files but one log line: both are sent in a single run.
        QCOMPARE(runs.value(), 1);
    }

    void aRunDoesNotQueueFilesTwice()
    {
        archiveFile("C_20250101_0702_A_B_3.ddd", "third");
        makeWindow();
        LogCount missing("not present on disk");
        window->uploadFTP();
        window->uploadFTP(); // while the first run still holds the file
        QTRY_VERIFY_WITH_TIMEOUT(uploadsEnded(), WAIT_MS);
        QVERIFY2(!visibleErrorBox(), visibleErrorBox() ? qPrintable(visibleErrorBox()->text()) : "");
        // A second queue entry for the file would come up after the first had sent and removed it,
        // and this log line would then appear.
        QCOMPARE(missing.value(), 0);
        QCOMPARE(readAll(onServer("C_20250101_0702_A_B_3.ddd")), QByteArray("third"));
    }

    void filesLeftQueuedByAStoppedRunAreSentByTheNext()
    {
        // What a run stopped after an error leaves behind: files still in the
        // queue, and no worker that will ever take them.
        const QString file = archiveFile("C_20250101_0706_A_B_7.ddd", "seventh");
        // The file is queued without a window or an upload run. The size of 1 confirms that it was
        // newly accepted, so the later uploadFTP() meets a file that is already in the queue.
        QCOMPARE(enqueueUploads(archiveGetDddFiles()).size(), 1);
        makeWindow();
        window->uploadFTP();
        QTRY_VERIFY_WITH_TIMEOUT(uploadsEnded(), WAIT_MS);
        QVERIFY2(!visibleErrorBox(), visibleErrorBox() ? qPrintable(visibleErrorBox()->text()) : "");
        QVERIFY(!QFile::exists(file));
        QCOMPARE(readAll(onServer("C_20250101_0706_A_B_7.ddd")), QByteArray("seventh"));
    }

    void watchedFileBeingWrittenIsDeletedOnlyWhenWholeOnTheServer()
    {
        QTemporaryDir watched;
        QSettings s;
        s.setValue("ext/autoUpload", true);
        s.setValue("ext/watchList", watched.path());
        AutoUploader::setSettleTime(1000);
        makeWindow();

        // Another program writes 60000 bytes in pieces, while runs start
        // again and again (button, background timer).
        const QString name = "C_20250101_0705_A_B_6.ddd";
        QFile file(QDir(watched.path()).filePath(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        QByteArray written;
        QTimer writer;
        connect(&writer, &QTimer::timeout, this, [&] {
            const QByteArray piece(7500, char('a' + written.size() / 7500));
            file.write(piece);
            file.flush();
            written += piece;
            if (written.size() == 60000) {
                writer.stop();
                file.close();
            }
        });
        // A run that starts just as a worker deletes the sent file finds
        // nothing and says "Archiv leer": right, and modal, so it is answered.
        BoxAnswerer answer;
        qint64 onServerWhenGone = -1;
        QTimer runs;
        connect(&runs, &QTimer::timeout, this, [&] {
            if (!QFile::exists(file.fileName())) {
                onServerWhenGone = QFileInfo(onServer(name)).size();
                runs.stop();
                return;
            }
            window->uploadFTP();
        });
        writer.start(100);
        runs.start(50);
        QTRY_VERIFY_WITH_TIMEOUT(!runs.isActive(), WAIT_MS);

        QCOMPARE(onServerWhenGone, qint64(60000));
        QCOMPARE(readAll(onServer(name)), written);
        QVERIFY(!file.isOpen());
        QVERIFY2(!visibleErrorBox(), visibleErrorBox() ? qPrintable(visibleErrorBox()->text()) : "");
        for (const QString &box : answer.seen)
            QVERIFY2(box.startsWith("Archiv leer|"), qPrintable(box));
    }

    void failedLoginIsShownAndKeepsTheFiles()
    {
        writeUploadPass("falsch");
        const QString file = archiveFile("C_20250101_0703_A_B_4.ddd", "fourth");
        makeWindow();
        window->uploadFTP();
        QTRY_VERIFY_WITH_TIMEOUT(visibleErrorBox(), WAIT_MS);
        QVERIFY2(visibleErrorBox()->text().startsWith("Upload fehlgeschlagen: "),
                 qPrintable(visibleErrorBox()->text()));
        // The password that was tried must not appear in the text shown to the user.
        QVERIFY(!visibleErrorBox()->text().contains("falsch"));
        QVERIFY(showsPicture(widget<QLabel>("lbl_ServerResponse"), ":/icons/img/png/error.png"));
        // A file leaves the archive after a successful transfer, so a refused login must keep it.
        QVERIFY(QFile::exists(file));
        // cleanup() does not touch the stored password, so the valid one is put back here for the
        // tests that follow.
        writeUploadPass("geheim");
    }

    void errorTextsForTheUser_data()
    {
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("shown");
        const QString route = "Keine Verbindung zum Server. \nPrüfen sie Ihre Internetverbindung.";
        const QString login = "Ihre FTP Zugangsdaten sind falsch, bitte prüfen Sie ihre FTP "
                              "Zugangsdaten im Fenster Einstellungen.";
        // The known phrase is found inside the longer curl message, and the whole message is
        // replaced by the German text.
        QTest::newRow("no route inside a longer text")
            << "curl: (7) Failed to connect to 10.0.0.1 port 21: No route to host" << route;
        QTest::newRow("login") << "curl: (67) 530 Login incorrect." << login;
        QTest::newRow("both: the first wins") << "No route to host, 530 Login incorrect" << route;
        // The search respects letter case, and a message without a known phrase is shown
        // unchanged.
        QTest::newRow("other letter case") << "no route to host" << "no route to host";
    }

    void errorTextsForTheUser()
    {
        QFETCH(QString, error);
        QFETCH(QString, shown);
        makeWindow();
        // The error is passed in directly, so no upload and no server take part in this test.
        window->ftpError(error);
        QVERIFY(visibleErrorBox());
        QCOMPARE(visibleErrorBox()->text(), "Upload fehlgeschlagen: " + shown);
        QVERIFY(showsPicture(widget<QLabel>("lbl_UploadResponse"), ":/icons/img/png/error.png"));
        // A second error takes the same box.
        window->ftpError("other");
        QCOMPARE(visibleErrorBox()->text(), QString("Upload fehlgeschlagen: other"));
    }

    void errorsStaySilentWhileHidden()
    {
        makeWindow();
        closeIntoBackground();
        window->ftpError("hidden");
        QVERIFY(!visibleErrorBox());
        BoxAnswerer answer;
        window->displayFailedFiles(3, "/somewhere/defekt");
        QTest::qWait(100);
        QCOMPARE(answer.seen, QStringList());
    }

    void nothingToUpload_data()
    {
        QTest::addColumn<int>("defektFiles");
        QTest::addColumn<QString>("box");
        // The box text with %1 is completed in the test, because the path of the temporary folder
        // is not known yet when the rows are built.
        QTest::newRow("empty") << 0 << "Archiv leer|Das Archiv und externe Odner sind leer.\nKein Hochladen möglich.";
        QTest::newRow("only a filled defekt folder") << 2
            << "Warnung!|2 Dateien waren fehlerhaft und wurden nicht übertragen.\nDie felerhaften "
               "Dateien finden sie im Ordner: %1.";
    }

    void nothingToUpload()
    {
        QFETCH(int, defektFiles);
        QFETCH(QString, box);
        QTemporaryDir watched;
        const QString defekt = QDir(watched.path()).filePath("defekt");
        QDir().mkpath(defekt);
        for (int i = 0; i < defektFiles; ++i)
            writeFile(QDir(defekt).filePath(QString("bad%1.ddd").arg(i)), "x");
        QSettings().setValue("ext/watchList", watched.path());
        makeWindow();
        {
            BoxAnswerer answer;
            window->uploadFTP();
            QCOMPARE(answer.seen, QStringList{box.contains("%1") ? box.arg(defekt) : box});
        }
        closeIntoBackground();
        BoxAnswerer answer;
        window->timerFinished(); // the background timer's run
        window->uploadFTP();
        QTest::qWait(100);
        QCOMPARE(answer.seen, QStringList());
        // Back on show, the box comes again.
        window->restoreFromTray();
        QVERIFY(!window->inBackground());
        window->uploadFTP();
        QCOMPARE(answer.seen.size(), 1);
    }

    void backgroundModeRunsOneUploadPerInterval()
    {
        QSettings s;
        s.setValue("bg/run", true);
        // The value 1 has to be raised to 5, so the timer searched for below runs at 5 * 60000 =
        // 300000 ms.
        s.setValue("bg/interval", 1); // below the floor of five minutes
        makeWindow();
        auto *watcher = window->findChild<CardWatcher *>();
        QVERIFY(watcher && watcher->isRefreshing());

        // Round 0 closes and restores the window, and round 1 closes it and leaves it so. Card
        // polling therefore goes off, on and off again, and the checks that follow see background
        // mode entered for the second time.
        for (int round = 0; round < 2; ++round) {
            window->close();
            // Either state is accepted, because closing may hide the window or just minimise it.
            QVERIFY(window->isHidden() || window->isMinimized());
            QVERIFY(!watcher->isRefreshing());
            if (round == 0)
                window->restoreFromTray();
            QVERIFY(round == 1 || watcher->isRefreshing());
        }
        QTimer *timer = nullptr;
        // Just the window's direct children are searched, so timers inside its widgets are not
        // mistaken for the interval timer, which is recognised by being active and by its period.
        for (QTimer *t : window->findChildren<QTimer *>(QString(), Qt::FindDirectChildrenOnly))
            if (t->isActive() && t->interval() == 5 * 60000)
                timer = t;
        QVERIFY(timer);
        QVERIFY(!timer->isSingleShot());

        archiveFile("C_20250101_0704_A_B_5.ddd", "fifth");
        LogCount runs(" files to be uploaded");
        // Emitting the signal by hand saves waiting five minutes. The connected code runs within
        // this call, so the log line can be counted right after it.
        QVERIFY(QMetaObject::invokeMethod(timer, "timeout"));
        QCOMPARE(runs.value(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(archiveGetDddFiles().isEmpty(), WAIT_MS);

        window->restoreFromTray();
        // Restoring the window has to end background mode completely: the interval timer stops and
        // card polling resumes.
        QVERIFY(!timer->isActive());
        QVERIFY(watcher->isRefreshing());
        QVERIFY(window->isVisible() && !window->isMinimized());
    }
};

QTEST_MAIN(TestMainWindowUpload)
#include "test_MainWindow_upload.moc"
