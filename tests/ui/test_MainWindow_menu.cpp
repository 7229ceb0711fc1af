// The main window's menu entries on the offscreen platform: each opens what
// it should, dialogs are answered from a timer.

#include "../app/TestHome.h"
#include "WindowProbes.h"
#include "../update/MessageLog.h"

#include "Archive.h"
#include "HttpsTestServer.h"
#include "MainWindow.h"
#include "Update.h"

#include <QAction>
#include <QApplication>
#include <QDate>
#include <QDesktopServices>
#include <QDialog>
#include <QMessageBox>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTime>
#include <QTimer>
#include <QToolBar>
#include <QtTest>

#include <memory>

namespace {

// Closes the next modal dialogs and notes what they were.
class DialogAnswerer : public QObject {
public:
    // The button is matched by its full text, mnemonic ampersand included, as with "&No" further
    // down. If no button has that text, the box is rejected instead.
    explicit DialogAnswerer(const QString &button = QString()) : button(button)
    {
        // The tests read seen straight after the call that opens a dialog, so the dialog has to be
        // answered while that call is still running. A timer can do this because it also fires
        // inside a dialog's nested event loop.
        connect(&timer, &QTimer::timeout, this, [this] {
            QWidget *modal = QApplication::activeModalWidget();
            if (!modal)
                return;
            // QMessageBox derives from QDialog, so it has to be tested first; otherwise a box
            // would be noted by its class name and its text would be lost.
            if (auto *box = qobject_cast<QMessageBox *>(modal)) {
                // Title and text are joined by a bar, the form in which the tests write down the
                // boxes they expect.
                seen << box->windowTitle() + "|" + box->text();
                for (QAbstractButton *b : box->buttons())
                    if (b->text() == this->button) {
                        b->click();
                        // The box has its answer now, so reject() below must not act on it as
                        // well.
                        return;
                    }
                box->reject();
            } else if (auto *dialog = qobject_cast<QDialog *>(modal)) {
                seen << QString::fromLatin1(dialog->metaObject()->className());
                dialog->reject();
            }
        });
        // The timer repeats, so dialogs that follow one another are each answered on a later tick.
        timer.start(20);
    }
    QStringList seen;

private:
    QString button;
    QTimer timer;
};

// QDesktopServices hands a URL to its handler by calling a slot by name, which is why this needs
// Q_OBJECT and a public slot. While it is registered for a scheme, no external program is started
// for such URLs.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    void open(const QUrl &url) { urls << url; }
};

} // namespace

class TestMainWindowMenu : public QObject {
    Q_OBJECT

    std::unique_ptr<TestHome> home;
    std::unique_ptr<MainWindow> window;

    // The name must be the object name of an action below the window: findChild() returns null for
    // an unknown one, and the result is used at once.
    void trigger(const char *action) { window->findChild<QAction *>(action)->trigger(); }

private slots:
    void initTestCase() { home = std::make_unique<TestHome>(); }

    void init()
    {
        window = std::make_unique<MainWindow>();
        // The unique_ptr keeps ownership; the global is pointed at the same object and has to be
        // cleared again in cleanup().
        theMainWindow = window.get();
        window->show();
    }

    void cleanup()
    {
        // The order matters: the window is shut down while it still exists, then destroyed, and
        // then the global stops referring to it.
        window->shutdown();
        window.reset();
        theMainWindow = nullptr;
        // Removing a group name also removes the keys below it, here ext/watchList. A leftover
        // watched folder or archive file would change what the empty archive tests see.
        QSettings().remove("ext");
        for (const QFileInfo &f : archiveGetDddFiles())
            QFile::remove(f.absoluteFilePath());
    }

    void aboutTextPadsTheDay_data()
    {
        QTest::addColumn<QDate>("date");
        QTest::addColumn<QString>("shown");
        QTest::newRow("one-digit day") << QDate(2026, 3, 5) << "Mar  5 2026";
        QTest::newRow("two-digit day") << QDate(2025, 12, 24) << "Dec 24 2025";
    }

    void aboutTextPadsTheDay()
    {
        QFETCH(QDate, date);
        QFETCH(QString, shown);
        QCOMPARE(aboutBoxText(date, QTime(7, 4, 9)),
                 " TessaPlon Version 4.21\n vom " + shown + " 07:04:09\n support@qwz-software.de");
    }

    void aboutBoxShowsVersionAndBuild()
    {
        DialogAnswerer answer("Schließen");
        trigger("action_ber_TessaPlon");
        QCOMPARE(answer.seen.size(), 1);
        // The build time differs from build to build, so its shape is checked, not its value. The
        // class [ 1-3] before the last day digit accepts " 5" as well as "15", and the pattern
        // leaves open what follows the time.
        QVERIFY2(QRegularExpression("^TessaPlon\\| TessaPlon Version 4\\.21\\n vom [A-Z][a-z]{2} [ 1-3][0-9] "
                                    "[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}\\n ")
                     .match(answer.seen.first())
                     .hasMatch(),
                 qPrintable(answer.seen.first()));
    }

    void archiveOpensInTheFileManager()
    {
        UrlCatcher catcher;
        QDesktopServices::setUrlHandler("file", &catcher, "open");
        trigger("actionZum_Archiv");
        // The handler is removed before the comparison, because a failing QCOMPARE returns at once
        // and would leave a destroyed catcher registered.
        QDesktopServices::unsetUrlHandler("file");
        QCOMPARE(catcher.urls, QList<QUrl>{QUrl::fromLocalFile(archiveGetDirectory())});
    }

    void savedFileBoxButtons_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("scheme");
        QTest::newRow("open the archive") << "Archiv öffnen" << "file";
        QTest::newRow("evaluate") << "Daten Auswerten" << "evaluation";
        QTest::newRow("close") << "Schließen" << "";
    }

    void savedFileBoxButtons()
    {
        QFETCH(QString, button);
        QFETCH(QString, scheme);
        UrlCatcher catcher;
        QDesktopServices::setUrlHandler("file", &catcher, "open");
        QDesktopServices::setUrlHandler("http", &catcher, "open");
        {
            DialogAnswerer answer(button);
            window->openArchiveMsgBox("C_20250101_0700_A_B_1.ddd");
            QCOMPARE(answer.seen,
                     QStringList{"TessaPlon|Fahrerdaten wurden erfolgreich gespeichert. \n Die Dateien "
                                 "finden Sie im Archiv."});
        }
        QDesktopServices::unsetUrlHandler("file");
        QDesktopServices::unsetUrlHandler("http");
        if (scheme.isEmpty()) {
            QVERIFY(catcher.urls.isEmpty());
            return;
        }
        QCOMPARE(catcher.urls.size(), 1);
        QCOMPARE(catcher.urls.first().scheme(), QString("file"));
        if (scheme == "evaluation") {
            // The browser gets a private file that forwards to the page.
            QFile forward(catcher.urls.first().toLocalFile());
            QVERIFY(forward.open(QIODevice::ReadOnly));
            QVERIFY(QRegularExpression("http://127\\.0\\.0\\.1:[1-9][0-9]*/static/index\\.html#launch=")
                        .match(QString::fromUtf8(forward.readAll()))
                        .hasMatch());
        }
    }

    void emptyArchiveBoxes_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("box");
        QTest::newRow("send") << "actionsenden_ohne_auslesen"
                              << "Archiv leer|Das Archiv und externe Odner sind leer.\nKein Hochladen möglich.";
        QTest::newRow("evaluate") << "actionAuswerten"
                                  << "Archiv leer|Das Archiv ist leer. Keine Auswertung möglich.";
    }

    void emptyArchiveBoxes()
    {
        QFETCH(QString, action);
        QFETCH(QString, box);
        DialogAnswerer answer;
        trigger(qPrintable(action));
        QCOMPARE(answer.seen, QStringList{box});
    }

    void evaluationChooserOpensForAWatchedFile()
    {
        QTemporaryDir watched;
        // The archive itself is empty here, so it is the file in the watched folder that makes the
        // chooser open instead of the "Archiv leer" box.
        writeFile(QDir(watched.path()).filePath("outside.ddd"), "x");
        QSettings().setValue("ext/watchList", watched.path());
        DialogAnswerer answer;
        trigger("actionAuswerten");
        QCOMPARE(answer.seen, QStringList{"Evaluation"});
    }

    void oneEvaluationPerChooser()
    {
        writeFile(QDir(archiveGetDirectory()).filePath("C_20250101_0700_A_B_1.ddd"), "x");
        UrlCatcher catcher;
        QDesktopServices::setUrlHandler("file", &catcher, "open");
        for (int chooser = 0; chooser < 2; ++chooser) {
            QTimer asker;
            connect(&asker, &QTimer::timeout, this, [] {
                QWidget *modal = QApplication::activeModalWidget();
                if (!modal || QString(modal->metaObject()->className()) != "Evaluation")
                    return;
                // Two double clicks, then the chooser goes.
                QMetaObject::invokeMethod(modal, "evaluate", Q_ARG(QString, "C_20250101_0700_A_B_1.ddd"));
                QMetaObject::invokeMethod(modal, "evaluate", Q_ARG(QString, "C_20250101_0700_A_B_1.ddd"));
                qobject_cast<QDialog *>(modal)->reject();
            });
            asker.start(20);
            trigger("actionAuswerten");
        }
        QDesktopServices::unsetUrlHandler("file");
        // One per chooser, however often each one asked.
        QCOMPARE(catcher.urls.size(), 2);
    }

    void dialogsOpenModally_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("dialog");
        QTest::newRow("settings") << "actionSettings" << "Settings";
        QTest::newRow("update") << "actionUpdate" << "Updater";
    }

    void dialogsOpenModally()
    {
        QFETCH(QString, action);
        QFETCH(QString, dialog);
        DialogAnswerer answer;
        trigger(qPrintable(action));
        // The check is for presence, not equality, so further dialogs noted during the same call
        // do no harm.
        QVERIFY2(answer.seen.contains(dialog), qPrintable(answer.seen.join(",")));
    }

    // The shared error box only reports: while it is on show, a click on the
    // tool bar still opens the settings.
    void errorBoxLeavesTheWindowUsable()
    {
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        window->ftpError("Server weg");
        QMessageBox *box = visibleErrorBox();
        QVERIFY(box);

        QString opened;
        bool boxShownMeanwhile = false;
        QTimer probe;
        connect(&probe, &QTimer::timeout, this, [&] {
            auto *dialog = qobject_cast<QDialog *>(QApplication::activeModalWidget());
            if (!dialog || dialog == box)
                return;
            opened = QString::fromLatin1(dialog->metaObject()->className());
            boxShownMeanwhile = box->isVisible();
            dialog->reject();
        });
        probe.start(20);

        // Through the window system, where a modal box would hold the click.
        QWidget *button = window->findChild<QToolBar *>("mainToolBar")
                              ->widgetForAction(window->findChild<QAction *>("actionSettings"));
        QVERIFY(button);
        QTest::mouseClick(window->windowHandle(), Qt::LeftButton, {},
                          button->mapTo(window.get(), button->rect().center()));
        QTRY_COMPARE(opened, QString("Settings"));
        QVERIFY(boxShownMeanwhile);
        box->hide();
    }

    void quitLeavesTheEventLoop()
    {
        // A zero timer fires once exec() is running; a quit requested before that would have no
        // effect on the loop.
        QTimer::singleShot(0, window.get(), [this] { trigger("actionBeenden"); });
        // This ends a loop that the menu entry failed to leave, with a code other than 0. The
        // window is the context object, so the timer dies with it in cleanup() and cannot stop the
        // loop of a later test.
        QTimer::singleShot(20000, window.get(), [] { QCoreApplication::exit(3); });
        QCOMPARE(QCoreApplication::exec(), 0);
    }

    void quitWorksInBackgroundMode_data()
    {
        QTest::addColumn<bool>("closedBefore");
        QTest::newRow("window on show") << false;
        QTest::newRow("window closed into the background") << true;
    }

    void quitWorksInBackgroundMode()
    {
        // Here, as on a desktop without a tray, closing only minimises: the
        // window stays visible, and quitting must not be taken for a close.
        QFETCH(bool, closedBefore);
        // init() has already built the window, so background mode is switched on here for a window
        // that is already showing.
        QSettings().setValue("bg/run", true);
        QSettings().setValue("bg/interval", 5);
        if (closedBefore)
            window->close();
        QTimer::singleShot(0, window.get(), [this] { trigger("actionBeenden"); });
        QTimer::singleShot(5000, window.get(), [] { QCoreApplication::exit(3); });
        // The code is kept so that the bg settings are removed before a comparison that may return
        // early; cleanup() clears just the ext group.
        const int code = QCoreApplication::exec();
        QSettings().remove("bg");
        QCOMPARE(code, 0);
    }

    // "Fernwartung öffnen" as the user finds it: an installed tool is started;
    // without one and without a configured download the box says what to
    // install. The tool here is a stand-in of ours that notes its start.
    void remoteSupportEntry_data()
    {
        QTest::addColumn<bool>("installed");
        QTest::newRow("installed") << true;
        QTest::newRow("not installed") << false;
    }

    void remoteSupportEntry()
    {
        QFETCH(bool, installed);
        QTemporaryDir bin;
        const QString marker = QDir(bin.path()).filePath("started");
        if (installed) {
            const QString tool = QDir(bin.path()).filePath("anydesk");
            writeFile(tool, QString("#!/bin/sh\necho \"$#\" > '%1'\n").arg(marker).toUtf8());
            QVERIFY(QFile::setPermissions(tool, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
        }
        const QByteArray path = qgetenv("PATH");
        qputenv("PATH", QFile::encodeName(bin.path()) + ":/usr/bin:/bin");
        DialogAnswerer answer;
        trigger("actionFernwartung");
        qputenv("PATH", path);
        if (installed) {
            QTRY_VERIFY(QFile::exists(marker));
            QFile started(marker);
            QVERIFY(started.open(QIODevice::ReadOnly));
            QCOMPARE(started.readAll(), QByteArray("0\n")); // no arguments
            QCOMPARE(answer.seen, QStringList());
        } else {
            QTRY_COMPARE(answer.seen.size(), 1);
            QVERIFY2(answer.seen.first().startsWith("Fernwartung|Das Fernwartungsprogramm AnyDesk ist auf "
                                                    "diesem Rechner nicht installiert.\nBitte installieren Sie"),
                     qPrintable(answer.seen.first()));
            QVERIFY(!answer.seen.first().contains("erneut"));
        }
    }

    void updateCheckAtStart_data()
    {
        QTest::addColumn<QByteArray>("manifest");
        QTest::addColumn<QStringList>("boxes");
        const QByteArray head = "Tessaplon update manifest version 1\n";
        const QByteArray tail = "\nhttps://127.0.0.1:9/i.exe\n00\n";
        QTest::newRow("newer") << head + "4.22" + tail
                               << QStringList{"Update verfügbar!|Eine neue Version der Software steht zum "
                                              "Download bereit!"};
        QTest::newRow("same") << head + "4.21" + tail << QStringList();
        QTest::newRow("no manifest") << QByteArray() << QStringList();
        QTest::newRow("over 64 KiB") << head + "4.22" + tail + QByteArray(64 * 1024, '#') << QStringList();
    }

    void updateCheckAtStart()
    {
        QFETCH(QByteArray, manifest);
        QFETCH(QStringList, boxes);
        QNetworkAccessManager manager;
        QNetworkReply *reply = manager.get(QNetworkRequest(
            QUrl("data:text/plain;base64," + QString::fromLatin1(manifest.toBase64()))));
        limitManifestReply(reply); // as the window's own request is
        QTRY_VERIFY(reply->isFinished());
        DialogAnswerer answer("&No");
        window->updateCheckWindows(reply);
        QCOMPARE(answer.seen, boxes);
    }

    // The window's own request, to a server that takes it and never
    // answers, ends by itself with a log line that says so.
    void updateCheckAtStartHasATimeLimit()
    {
        HttpsTestServer server;
        QVERIFY2(server.start(), qPrintable(server.errorText()));
        HttpsTestServer::trustInThisProcess(server.certificate());
        HttpsTestServer::Route silent;
        silent.silent = true;
        server.setRoute("/manifest.txt", silent);
        const QUrl saved = UPDATE_MANIFEST_URL;
        UPDATE_MANIFEST_URL = server.url("/manifest.txt");
        setManifestTimeLimit(1000);
        MessageLog log;
        window->shutdown();
        window.reset();
        window = std::make_unique<MainWindow>();
        theMainWindow = window.get();
        const QString line = "Failed to check for update:  Failed to check for updates: "
                             "the update server did not answer in time";
        QTRY_VERIFY_WITH_TIMEOUT(MessageLog::lines().contains(line), 20000);
        setManifestTimeLimit(MANIFEST_TIME_LIMIT_MS);
        UPDATE_MANIFEST_URL = saved;
        QVERIFY(server.requests().contains("GET /manifest.txt"));
    }
};

// The Q_OBJECT classes are defined in this source file, so the moc output has to be included here,
// after them.
QTEST_MAIN(TestMainWindowMenu)
#include "test_MainWindow_menu.moc"
