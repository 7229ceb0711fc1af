/*
 * Puts the program's icon with a two-entry menu into the notification area and turns clicks into
 * showing the main window or ending the event loop. The constructor does the wiring; from then on
 * Qt's signals drive the slots, and a click on the icon ends in the same slot as "Öffnen". The
 * window is reached through the global theMainWindow, looked up anew at each click.
 */
#include "TrayIcon.h"

#include "Log.h"
#include "MainWindow.h"

#include <QApplication>
#include <QDebug>
#include <QIcon>

static void initTrayResources()
{
    Q_INIT_RESOURCE(app);
}

// The menu, the icon and the actions are children of parent but live inside this object, so it has
// to be destroyed before parent, whose destructor deletes its children.
TrayIcon::TrayIcon(QWidget *parent)
    : QObject(nullptr),
      systemTrayIcon(parent),
      contextMenu(parent),
      actionOpen(QStringLiteral("Öffnen"), parent),
      actionEnd(QStringLiteral("Beenden"), parent)
{
    initTrayResources();
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        qCWarning(trayIcon) << "System tray is unavailable! Qt will automatically create the icon "
                               "when it becomes available";
    qCInfo(trayIcon) << "Registering system tray icon";

    const QIcon logo(QStringLiteral(":/icons/img/png/logo_64x64.png"));
    systemTrayIcon.setIcon(logo);
    systemTrayIcon.setToolTip(QStringLiteral("TessaPlon"));
    actionOpen.setIcon(logo);
    actionEnd.setIcon(QIcon(QStringLiteral(":/icons/img/png/close.png")));

    connect(&systemTrayIcon, &QSystemTrayIcon::activated, this, &TrayIcon::on_IconActivated);
    connect(&actionEnd, &QAction::triggered, this, &TrayIcon::on_EndTriggered);
    connect(&actionOpen, &QAction::triggered, this, &TrayIcon::on_OpenTriggered);

    contextMenu.addAction(&actionOpen);
    contextMenu.addAction(&actionEnd);
    systemTrayIcon.setContextMenu(&contextMenu);
    systemTrayIcon.setVisible(true);
}

TrayIcon::~TrayIcon() = default;

void TrayIcon::on_IconActivated(QSystemTrayIcon::ActivationReason reason)
{
    // The menu set with setContextMenu() opens by itself; without this return, asking for it would
    // bring up the window too.
    if (reason == QSystemTrayIcon::Context) {
        qCDebug(trayIcon) << "Context menu requested";
        return;
    }
    qCDebug(trayIcon) << "Tray icon activated, reason: " << static_cast<int>(reason);
    on_OpenTriggered(false);
}

void TrayIcon::on_EndTriggered(bool)
{
    qCInfo(trayIcon) << "User has requested application to be terminated";
    QCoreApplication::quit();
}

void TrayIcon::on_OpenTriggered(bool)
{
    if (theMainWindow && *theMainWindow) {
        qCInfo(trayIcon) << "Showing the main window";
        (*theMainWindow)->restoreFromTray();
        return;
    }
    qCWarning(trayIcon) << "Main window not initialized, cannot show it! This should not happen!";
}
