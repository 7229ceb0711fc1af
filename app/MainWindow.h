#pragma once

#include "CardWatcher.h"

#include <DriverCard.h>
#include <pcsc-cpp/pcsc-cpp.h>

#include <QMainWindow>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#ifdef QWZ_HAVE_EVALUATION
#include "EvaluationWebserver.h"
#endif
#ifdef QWZ_HAVE_UPDATE
#include "Downloader.h"
#endif

class QCloseEvent;
class QNetworkReply;
class Ui_MainWindow;
class FtpConnection;
class RemoteSupport;

// The one window of the program: reader list, driver name, card download,
// upload runs, the menu actions and the background mode.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

    void uploadFTP();
    void stopAllUploads();
    void restoreFromTray();
    void openArchiveMsgBox(const QString &fileName);
    void openArchive();
    QString writeDriverDataToFile();

    // Before the program ends: stops the upload workers, waits a bounded
    // time for their threads, and lets go of a held card.
    void shutdown();

    // True while a card download runs (between its first and last file).
    bool downloadRunning() const { return downloading; }

    // True from a close into the background (tray or, without one, the task
    // bar) until the window is brought back: messages nobody asked for stay
    // silent meanwhile. The window's visibility does not tell this: without
    // a tray it stays on show, minimised.
    bool inBackground() const { return backgroundMode; }

public slots:
    void readersChanged(std::vector<std::string> reader_names);
    void driverCardInserted(std::shared_ptr<qwzcard::DriverCard> card, pcsc_cpp::Reader reader);
    void nonDriverCardInserted();
    void cardCommsFailed();
    void cardRemoved();
    void selectedReaderChanged(int index);
    void displayFailedFiles(int count, QString path);
    void updateCheckWindows(QNetworkReply *reply);
    void btnRead_clicked();
    void actionBeenden_triggered();
    void actionSettings_triggered();
    void actionZum_Archiv_triggered();
    void actionSenden_ohne_auslesen_triggered();
    void action_ber_TessaPlon_triggered();
    void actionFernwartung_triggered();
    void actionUpdate_triggered();
    void action_auswerten_triggered();
    void ftpUploaded();
    void ftpError(QString message);
    void evaluationRequested(QString file_name);
    void timerFinished();

protected:
    void closeEvent(QCloseEvent *event) override;
    // Without a system tray the window is minimised instead of hidden:
    // coming back from there ends the background mode as well.
    void changeEvent(QEvent *event) override;
    // Notes the application's quit request, which closes every window
    // first: that close must not be taken for the user's.
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // A dialog asked for while a download processes its events waits until
    // the download has ended; returns true when `show` was put off.
    bool deferWhileDownloading(std::function<void()> show);
    void runDeferredDialogs();
    void setDownloading(bool on);
    void leaveBackground();

    Ui_MainWindow *ui;
    QNetworkAccessManager networkManager;
    CardWatcher watcher;
    std::optional<std::shared_ptr<qwzcard::DriverCard>> driverCard;
    std::optional<pcsc_cpp::Reader> cardReader;
#ifdef QWZ_HAVE_EVALUATION
    std::optional<EvaluationWebserver> evaluationServer;
#endif
    QTimer backgroundTimer;
#ifdef QWZ_HAVE_UPDATE
    Downloader remoteSupportDownloader;
#endif
    // A worker deletes itself in its own thread when its run ends: the list
    // keeps its stop flag, never a pointer to call into.
    struct UploadWorker {
        const FtpConnection *worker;
        std::shared_ptr<std::atomic<bool>> stop;
    };
    std::vector<UploadWorker> uploads;
    // Checks and starts what remoteSupportDownloader fetched.
    std::unique_ptr<RemoteSupport> remoteSupport;
    std::shared_ptr<std::atomic<bool>> reportingWorker;

    QString shownDriverName;
    bool downloading = false;
    bool quitRequested = false;
    bool backgroundMode = false;
    std::vector<std::function<void()>> deferredDialogs;
};

// The one main window, set by main and never cleared.
extern std::optional<MainWindow *> theMainWindow;

class QDate;
class QTime;

// Text of the About box for the given build date (written "Mmm dd yyyy",
// English month, the day padded with a blank) and build time ("hh:mm:ss").
QString aboutBoxText(const QDate &buildDate, const QTime &buildTime);
