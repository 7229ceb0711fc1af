// The tray icon's menu and activation, on the offscreen platform (which has
// no notification area: the icon still exists and acts).

#include "../app/TestHome.h"

#include "MainWindow.h"
#include "TrayIcon.h"

#include <QSignalSpy>
#include <QtTest>

#include <memory>

// Each test builds its own TrayIcon and drives it through its actions or its activation slot,
// since there is no notification area to click in. The tests that need a particular main window
// set theMainWindow themselves.
class TestTrayIcon : public QObject {
    Q_OBJECT

    std::unique_ptr<TestHome> home;

private slots:
    void initTestCase() { home = std::make_unique<TestHome>(); }

    void menuHasBothEntriesWithIcons()
    {
        TrayIcon tray;
        const QList<QAction *> entries = tray.menu()->actions();
        QCOMPARE(entries.size(), 2);
        QCOMPARE(entries.at(0)->text(), QString("Öffnen"));
        QCOMPARE(entries.at(1)->text(), QString("Beenden"));
        QVERIFY(!entries.at(0)->icon().isNull());
        QVERIFY(!entries.at(1)->icon().isNull());
        QCOMPARE(tray.icon()->toolTip(), QString("TessaPlon"));
        QVERIFY(tray.icon()->contextMenu() == tray.menu());
    }

    void openingWithoutWindowOnlyWarns()
    {
        theMainWindow.reset();
        TrayIcon tray;
        // The exact warning is announced beforehand, and the test fails if it does not arrive.
        QTest::ignoreMessage(QtWarningMsg,
                             "Main window not initialized, cannot show it! This should not happen!");
        tray.openAction()->trigger();
    }

    void activationShowsTheWindowExceptForTheContextMenu_data()
    {
        QTest::addColumn<int>("reason");
        QTest::addColumn<bool>("shown");
        QTest::newRow("context menu") << int(QSystemTrayIcon::Context) << false;
        QTest::newRow("click") << int(QSystemTrayIcon::Trigger) << true;
        QTest::newRow("double click") << int(QSystemTrayIcon::DoubleClick) << true;
        QTest::newRow("middle click") << int(QSystemTrayIcon::MiddleClick) << true;
    }

    void activationShowsTheWindowExceptForTheContextMenu()
    {
        QFETCH(int, reason);
        QFETCH(bool, shown);
        MainWindow window;
        theMainWindow = &window;
        TrayIcon tray;
        // A new window starts hidden, so if it is visible later, the activation has shown it.
        QVERIFY(window.isHidden());
        tray.on_IconActivated(QSystemTrayIcon::ActivationReason(reason));
        QCOMPARE(window.isVisible(), shown);
        // The window lives on this function's stack, so the global must let go of it before it is
        // destroyed.
        theMainWindow.reset();
    }

    void endLeavesTheEventLoop()
    {
        TrayIcon tray;
        bool left = false;
        // The entry is triggered once the loop is running, as a quit before exec() would be lost.
        QTimer::singleShot(0, &tray, [&] { tray.endAction()->trigger(); });
        // If the entry does not end the loop, this does so after ten seconds with code 3, which
        // leaves left false.
        QTimer::singleShot(10000, &tray, [] { QCoreApplication::exit(3); });
        left = QCoreApplication::exec() == 0;
        QVERIFY(left);
    }
};

QTEST_MAIN(TestTrayIcon)
#include "test_TrayIcon.moc"
