#pragma once

#include "BoundedDownload.h"
#include "Update.h"

#include <QDialog>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QProcess>
#include <QString>
#include <QTemporaryFile>

#include <functional>
#include <memory>
#include <optional>

class Ui_Updater;

// The modal update dialog: checks the manifest, downloads the installer
// into a private file in the temporary directory, checks its SHA-256 there,
// starts it with administrator rights through pkexec and quits the program.
class Updater : public QDialog {
    Q_OBJECT
public:
    explicit Updater(QWidget *parent);
    ~Updater() override;

    // Runs right before the program quits for the installer; the main window
    // stops its running uploads here.
    void setBeforeQuit(std::function<void()> callback);

    // The program that asks for administrator rights and runs the installer
    // (its one argument); pkexec unless a test puts a stand-in here.
    void setElevationProgram(const QString &program);

    // An installer download that receives nothing for this long (60000 ms)
    // has failed; tests shorten it.
    static void setStallTimeout(int ms);

    // The most an installer download may bring (512 MiB); tests lower it.
    static void setMaxInstallerSize(qint64 bytes);

    void startUpdateCheck();
    void isUpdateAvailable(QNetworkReply *reply);
    void updateCheckFailed(QNetworkReply::NetworkError error);
    void clearFailedUpdate();
    void startDownloadAndInstallUpdate();
    void downloadProgress(qint64 received, qint64 total);
    void validateAndInstallUpdate(QNetworkReply *reply);
    void installUpdate();
    bool isUpdateNewer(const Update &candidate);

    void done(int result) override;

private slots:
    void btnUpdate_clicked();
    void btnCancel_clicked();
    void btnRecheck_clicked();

private:
    void rejectDownload(const QString &text);
    void startElevated(const QString &installerPath);
    void elevationFinished(int exitCode, QProcess::ExitStatus status);
    void elevationFailed(const QString &reason);
    void removeInstaller();

    std::unique_ptr<Ui_Updater> ui;
    std::optional<Update> update;
    QNetworkAccessManager manifestManager;
    QNetworkAccessManager downloadManager;

    // The running installer download and the file it goes into.
    BoundedDownload installerDownload;
    std::unique_ptr<QTemporaryFile> installerFile;

    QPointer<QProcess> elevation;
    QString elevationProgram;
    std::function<void()> beforeQuit;
};
