#pragma once

#include <QDialog>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>

class CertificateFetcher;
class Ui_Settings;

// Interval choices of the periodic upload, in minutes.
extern const QStringList intervall_list;

// The settings dialog: upload login, background operation, external folder,
// shortcuts to the log folder and the settings file.
class Settings : public QDialog {
    Q_OBJECT

public:
    explicit Settings(QWidget *parent = nullptr);
    ~Settings() override;

    // Starts the successor of a restart, detached; true when it started.
    using Launcher = std::function<bool(const QString &program, const QStringList &arguments)>;
    // Replaces how the successor is started (the tests record it instead);
    // an empty function restores QProcess::startDetached.
    static void setLauncher(Launcher launcher);

public slots:
    void accept() override;
    void open_extDir();
    void open_logDir();
    void open_confDir();
    void extAutouploadCheckBox_stateChanged(int state);
    void bgRunCheckBox_stateChanged(int state);
    void test_ftp_con();

private:
    void save_uploadTab();
    void save_backgroundTab();
    void save_extDirTab();
    void testConnection(const QString &user, const QString &pass, const QString &server);
    void stopLoginTest();
    void takeOverPin(const QString &addr, const QString &previousAddr);

    Ui_Settings *ui;
    QString watchDir;

    // The running login test, and the certificate that the last test
    // logged in with, fetched from a server that is not the saved one (or
    // not pinned yet): kept until OK; empty after a failed test.
    QPointer<CertificateFetcher> loginTest;
    QString testedServer;
    QString testedCertificate;
};
