#pragma once

#include <QAction>
#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>

class QWidget;

// The program's icon in the notification area while it runs in the
// background: "Öffnen" brings the window back, "Beenden" ends the program.
class TrayIcon : public QObject {
    Q_OBJECT
public:
    explicit TrayIcon(QWidget *parent = nullptr);
    ~TrayIcon() override;

    QSystemTrayIcon *icon() { return &systemTrayIcon; }
    QMenu *menu() { return &contextMenu; }
    QAction *openAction() { return &actionOpen; }
    QAction *endAction() { return &actionEnd; }

public slots:
    void on_IconActivated(QSystemTrayIcon::ActivationReason reason);
    void on_EndTriggered(bool checked);
    void on_OpenTriggered(bool checked);

private:
    QSystemTrayIcon systemTrayIcon;
    QMenu contextMenu;
    QAction actionOpen;
    QAction actionEnd;
};
