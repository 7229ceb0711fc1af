#include "MainWindow.h"

#include "ui_mainwindow.h"

#include "Archive.h"
#include "Config.h"
#include "Log.h"
#include "Migration.h"

#ifdef QWZ_HAVE_UPLOAD
#include "FtpConnection.h"
#include "UploadRun.h"
#endif
#ifdef QWZ_HAVE_AUTOUPLOADER
#include "AutoUploader.h"
#endif

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDate>
#include <QDebug>
#include <QDesktopServices>
#include <QMessageBox>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPixmap>
#include <QSet>
#include <QSettings>
#include <QSystemTrayIcon>
#include <QTime>
#include <QUrl>

#ifdef QWZ_HAVE_UPDATE
#include "Update.h"
#include "Updater.h"
#endif
#ifdef QWZ_HAVE_REMOTE_SUPPORT
#include "RemoteSupport.h"
#endif
#ifdef QWZ_HAVE_SETTINGS
#include "Settings.h"
#endif
#ifdef QWZ_HAVE_EVALUATION_UI
#include "Evaluation.h"
#endif

#include <algorithm>
#include <exception>
#include <stdexcept>

std::optional<MainWindow *> theMainWindow;

#ifdef QWZ_HAVE_UPDATE
#define QWZ_PROGRAM_VERSION PROGRAM_VERSION
#else
#define QWZ_PROGRAM_VERSION "4.21"
#endif
#ifndef QWZ_SUPPORT_CONTACT
#define QWZ_SUPPORT_CONTACT "support@qwz-software.de"
#endif

// Stands outside the unnamed namespace below because Q_INIT_RESOURCE declares an external function
// and does not work inside a namespace.
static void initAppResources()
{
    // The pictures live in this static library; nothing else pulls them in.
    Q_INIT_RESOURCE(app);
}

namespace {

QPointer<QMessageBox> msgBox;

bool windowHidden()
{
    return theMainWindow && *theMainWindow && (*theMainWindow)->inBackground();
}

// The one shared error box: not modal, never more than one, silent while
// the window sits in the tray.
void showExceptionBox(const std::exception &e)
{
    if (windowHidden())
        return;
    if (!msgBox) {
        msgBox = new QMessageBox();
        // A message box blocks every window unless told otherwise; this one
        // reports and leaves the window in the user's hands.
        msgBox->setWindowModality(Qt::NonModal);
        // It outlives every window; it must still go before the application.
        qAddPostRoutine([] { delete msgBox.data(); });
    }
    msgBox->setWindowTitle(QStringLiteral("Schwerwiegender Fehler!"));
    msgBox->setText(QString::fromUtf8(e.what()));
    msgBox->setIcon(QMessageBox::Critical);
    if (!msgBox->isVisible())
        msgBox->show();
}

// Fits the picture into the label's current size and keeps its proportions. A picture that cannot
// be loaded ends the program through qFatal, so the resources must be registered before the first
// call.
void setScaledPixmap(QLabel *label, const QString &path)
{
    QPixmap picture;
    if (!picture.load(path)) {
        QString message;
        QDebug(&message) << "Failed to load icon" << path;
        qFatal("%s", qUtf8Printable(message));
    }
    label->setPixmap(picture.scaled(label->size(), Qt::KeepAspectRatio, Qt::FastTransformation));
}

QString text(const std::string &s)
{
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

// The card left (or was swapped) under a running command.
bool cardGone(const std::exception &e)
{
    return dynamic_cast<const pcsc_cpp::ScardCardRemovedError *>(&e)
        || dynamic_cast<const pcsc_cpp::ScardNoCardError *>(&e);
}

// The download is in the archive, only the card's last-download time could
// not be written.
class TimeNotWritten : public std::runtime_error {
public:
    TimeNotWritten(const QString &fileName, const std::exception &cause)
        : std::runtime_error(cause.what()), fileName(fileName), gone(cardGone(cause))
    {
    }
    QString fileName;
    bool gone;
};

#ifdef QWZ_HAVE_UPLOAD
// True when one of `files` waits in the upload queue (not yet taken by a
// worker).
bool anyQueued(const QFileInfoList &files)
{
    QSet<QString> wanted;
    for (const QFileInfo &f : files)
        wanted.insert(f.absoluteFilePath());
    QMutexLocker lock(&queueMutex);
    for (const QFileInfo &queued : std::as_const(fileQueue))
        if (wanted.contains(queued.absoluteFilePath()))
            return true;
    return false;
}
#endif

// Keeps the calling slot's promise not to let anything escape.
template <typename F> void guarded(const char *what, F &&f)
{
    // The log line is written first and in each case; the box stays away while the window is
    // hidden, so then the log is the only trace of the error.
    try {
        f();
    } catch (const std::exception &e) {
        qCritical() << what << e.what();
        showExceptionBox(e);
    }
}

} // namespace

QString aboutBoxText(const QDate &buildDate, const QTime &buildTime)
{
    // English month names whatever the user's language, as the compiler writes them.
    static const char *const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const QString date = buildDate.isValid()
        ? QStringLiteral("%1 %2 %3")
              .arg(QLatin1String(MONTHS[buildDate.month() - 1]))
              .arg(buildDate.day(), 2, 10, QLatin1Char(' '))
              .arg(buildDate.year(), 4, 10, QLatin1Char('0'))
        : QString();
    return QStringLiteral(" TessaPlon Version ") + QString::fromLatin1(QWZ_PROGRAM_VERSION)
        + QStringLiteral("\n vom ") + date + QStringLiteral(" ") + buildTime.toString(QStringLiteral("hh:mm:ss"))
        + QStringLiteral("\n ") + QStringLiteral(QWZ_SUPPORT_CONTACT);
}

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent, Qt::WindowFlags()),
      ui(new Ui_MainWindow),
      networkManager(this),
      watcher(this),
      backgroundTimer(this)
{
    initAppResources();
    ui->setupUi(this);
    qInfo() << "Starting TessaPlon version: " << QWZ_PROGRAM_VERSION;

    connect(ui->cBox_Kartenleser, &QComboBox::currentIndexChanged, this,
            &MainWindow::selectedReaderChanged);
    ui->menuBar->setContextMenuPolicy(Qt::PreventContextMenu);
    ui->mainToolBar->setContextMenuPolicy(Qt::PreventContextMenu);

    setScaledPixmap(ui->lbl_KartenleserResponse, ":/icons/img/png/unknown.png");
    setScaledPixmap(ui->lbl_ServerResponse, ":/icons/img/png/unknown.png");
    setScaledPixmap(ui->lbl_UploadResponse, ":/icons/img/png/unknown.png");

    migrateUserData();

    ui->actionFernwartung->setVisible(true);

    connect(ui->btn_Read, &QPushButton::clicked, this, &MainWindow::btnRead_clicked);
    connect(ui->actionBeenden, &QAction::triggered, this, &MainWindow::actionBeenden_triggered);
    connect(ui->actionSettings, &QAction::triggered, this, &MainWindow::actionSettings_triggered);
    connect(ui->actionZum_Archiv, &QAction::triggered, this,
            &MainWindow::actionZum_Archiv_triggered);
    connect(ui->actionsenden_ohne_auslesen, &QAction::triggered, this,
            &MainWindow::actionSenden_ohne_auslesen_triggered);
    connect(ui->actionAuswerten, &QAction::triggered, this,
            &MainWindow::action_auswerten_triggered);
    connect(ui->action_ber_TessaPlon, &QAction::triggered, this,
            &MainWindow::action_ber_TessaPlon_triggered);
    connect(ui->actionFernwartung, &QAction::triggered, this,
            &MainWindow::actionFernwartung_triggered);
    connect(ui->actionUpdate, &QAction::triggered, this, &MainWindow::actionUpdate_triggered);
    connect(&watcher, &CardWatcher::driverCardInserted, this, &MainWindow::driverCardInserted);
    connect(&watcher, &CardWatcher::nonDriverCardInserted, this,
            &MainWindow::nonDriverCardInserted);
    connect(&watcher, &CardWatcher::cardCommsFailed, this, &MainWindow::cardCommsFailed);
    connect(&watcher, &CardWatcher::cardRemoved, this, &MainWindow::cardRemoved);
    connect(&watcher, &CardWatcher::readersChanged, this, &MainWindow::readersChanged);
#ifdef QWZ_HAVE_UPDATE
    qInfo() << "Built-in updater enabled, running update check";
    limitManifestReply(networkManager.get(QNetworkRequest(UPDATE_MANIFEST_URL)));
    connect(&networkManager, &QNetworkAccessManager::finished, this,
            &MainWindow::updateCheckWindows);
#endif

    watcher.startRefreshing();
    setAttribute(Qt::WA_DeleteOnClose, false);
    QCoreApplication::instance()->installEventFilter(this);

    if (QSettings().value("upload/uploadOnStart", false).toBool()) {
        qDebug() << "Upload on start enabled, uploading...";
        // The window must come up even when the archive cannot be reached.
        guarded("Upload on start failed:", [this] {
            QFileInfoList files = archiveGetDddFiles();
            files.append(extDirGetDDDFiles());
            if (!files.isEmpty())
                uploadFTP();
            else
                qDebug() << "No files to upload, doing nothing";
        });
    } else {
        qDebug() << "Upload on start disabled, doing nothing";
    }
}

MainWindow::~MainWindow()
{
    delete ui;
    // The connection must go before the context that its reader keeps.
    driverCard.reset();
    cardReader.reset();
}

// The order matters: no new cards are reported, then the workers get their stop flags, then up to
// 35 seconds are allowed for their threads to end. Clearing the upload records also makes finished
// signals that still arrive find no match. The card connection goes before its reader, as in the
// destructor.
void MainWindow::shutdown()
{
    watcher.stopRefreshing();
    stopAllUploads();
#ifdef QWZ_HAVE_UPLOAD
    // Every way out (menu, tray, window) ends here: no worker thread may
    // outlive the program's objects.
    if (!FtpConnection::stopAllAndWait(35000))
        qCritical() << "Upload workers did not end in time";
#endif
    driverCard.reset();
    cardReader.reset();
}

// Returns true when the action was stored, and the caller must then return at once. Menu slots
// pass a call to themselves, so they later run again from the top. Without this a modal dialog
// opened from the progress callback's event processing would hold up the card download until the
// user closed it.
bool MainWindow::deferWhileDownloading(std::function<void()> show)
{
    if (!downloading)
        return false;
    qCritical() << "Download running, dialog waits until it has ended";
    deferredDialogs.push_back(std::move(show));
    return true;
}

void MainWindow::runDeferredDialogs()
{
    while (!deferredDialogs.empty() && !downloading) {
        // The entry leaves the list before it runs. A dialog has an event loop of its own, through
        // which this function could be reached again; an entry still listed would then be shown
        // twice. Dialogs run oldest first, and the rest stay parked if a new download has begun.
        std::function<void()> show = std::move(deferredDialogs.front());
        deferredDialogs.erase(deferredDialogs.begin());
        guarded("Deferred dialog failed:", show);
    }
}

void MainWindow::setDownloading(bool on)
{
    downloading = on;
    // No second connection to the card while its download holds the
    // transaction: neither from the watcher nor by switching readers.
    watcher.setConnectionsAllowed(!on);
    ui->cBox_Kartenleser->setEnabled(!on);
    // Only switched off here. Whether the button comes back depends on a card being present, which
    // btnRead_clicked decides after the download.
    if (on)
        ui->btn_Read->setEnabled(false);
}

// ---- card side ------------------------------------------------------------

void MainWindow::readersChanged(std::vector<std::string> reader_names)
{
    try {
        // clear() would report index -1 to selectedReaderChanged, so signals are blocked around
        // it. They are restored before the new names go in.
        const bool wasBlocked = ui->cBox_Kartenleser->blockSignals(true);
        ui->cBox_Kartenleser->clear();
        ui->cBox_Kartenleser->blockSignals(wasBlocked);

        QStringList names;
        for (const std::string &name : reader_names) {
            qCritical() << "Found reader:" << text(name);
            names.append(text(name));
        }
        if (!names.isEmpty()) {
            // Filling the empty box selects row 0 and emits currentIndexChanged, which makes the
            // watcher use the first reader. Rows keep the order of reader_names, so a row number
            // is also the watcher's reader index.
            ui->cBox_Kartenleser->addItems(names);
            setScaledPixmap(ui->lbl_KartenleserResponse, ":/icons/img/png/ok.png");
            // A card that stays announced (another reader came or went)
            // keeps its name on show: it can still be read.
            ui->lbl_Drivername->setText(driverCard && !shownDriverName.isEmpty()
                                            ? shownDriverName
                                            : QStringLiteral("Keine Karte gesteckt!"));
        } else {
            setScaledPixmap(ui->lbl_KartenleserResponse, ":/icons/img/png/error.png");
            ui->lbl_Drivername->setText("Kein Kartenleser gefunden!");
            qCritical() << "Reader NOT found!";
        }
    } catch (const std::exception &e) {
        qCritical() << "Failed to show the readers:" << e.what();
    }
}

void MainWindow::selectedReaderChanged(int index)
{
    // A combo box without a selection reports -1, which the cast to size_t below would turn into a
    // huge index.
    if (index < 0) {
        qCritical() << "Card reader combo box value invalid, ignoring";
        return;
    }
    qCritical() << "Setting active reader to reader with index" << index << "name"
                << ui->cBox_Kartenleser->currentText();
    try {
        watcher.setActiveReaderIdx(static_cast<size_t>(index));
    } catch (const std::exception &e) {
        // The next poll lists the readers anew and reports what it finds.
        qCritical() << "Failed to set the active reader:" << e.what();
    }
}

void MainWindow::driverCardInserted(std::shared_ptr<qwzcard::DriverCard> card,
                                    pcsc_cpp::Reader reader)
{
    // The old connection is dropped before the old reader, since it depends on the reader's
    // context. Only then are the new pair stored.
    driverCard.reset();
    cardReader.reset();
    driverCard = std::move(card);
    cardReader = std::move(reader);
    try {
        const qwzcard::DriverID id = (*driverCard)->downloadDriverID();
        shownDriverName = text(id.getSurnames()) + ", " + text(id.getPrenames());
        ui->lbl_Drivername->setText(shownDriverName);
        // While a download runs the button stays off; btnRead_clicked sets it again at the end.
        ui->btn_Read->setEnabled(!downloading);
    } catch (const std::exception &e) {
        shownDriverName.clear();
        ui->lbl_Drivername->setText("Fehler beim lesen des Fahrernamens!");
        qCritical() << "Could NOT read driver name! Exception: " << e.what();
        ui->btn_Read->setEnabled(false);
    }
}

// Can run in the middle of a download, from the events processed in its progress callback. Only
// the window's own references are dropped here; writeDriverDataToFile holds others, so the
// connection in use stays alive until it returns.
void MainWindow::cardRemoved()
{
    shownDriverName.clear();
    driverCard.reset();
    cardReader.reset();
    ui->btn_Read->setEnabled(false);
    ui->lbl_Drivername->setText("Keine Karte gesteckt!");
    ui->progressBar->setValue(0);
}

void MainWindow::cardCommsFailed()
{
    ui->lbl_Drivername->setText("Fehler, Karte neu einstecken!");
    ui->btn_Read->setEnabled(false);
}

void MainWindow::nonDriverCardInserted()
{
    ui->lbl_Drivername->setText("Karte ist keine Fahrerkarte!");
    ui->btn_Read->setEnabled(false);
}

void MainWindow::btnRead_clicked()
{
    qCritical() << "User clicked card read button";
    if (!driverCard) {
        qCritical() << "User was able to click card read button despite there being no driver "
                       "card! This is a bug.";
        return;
    }
    if (downloading)
        return;

    ui->btn_Read->setEnabled(false);
    setScaledPixmap(ui->lbl_ServerResponse, ":/icons/img/png/unknown.png");
    setScaledPixmap(ui->lbl_UploadResponse, ":/icons/img/png/unknown.png");
    ui->progressBar->setValue(0);

    QString fileName;
    bool written = false;
    bool gone = false;
    setDownloading(true);
    try {
        fileName = writeDriverDataToFile();
        written = true;
    } catch (const TimeNotWritten &e) {
        fileName = e.fileName;
        qCritical() << "Download stored as" << fileName << "but the card's last-download time was not written:"
                    << e.what();
        written = true;
        gone = e.gone;
        showExceptionBox(std::runtime_error(
            "Die Fahrerdaten wurden im Archiv gespeichert.\n"
            "Die Downloadzeit der Karte konnte nicht aktualisiert werden."));
    } catch (const std::exception &e) {
        showExceptionBox(e);
        qCritical() << e.what();
        gone = cardGone(e);
    }
    setDownloading(false);
    if (gone) {
        // Whatever card sits in the reader now is not the one we hold: let
        // go, so that the next poll announces it.
        qCritical() << "Card gone during the download, letting go of it";
        cardRemoved();
        watcher.forgetCard();
    }

    if (written) {
        if (ui->rBtn_Upload->isChecked()) {
            try {
                uploadFTP();
            } catch (const std::exception &e) {
                showExceptionBox(e);
                qCritical() << e.what();
            }
        } else {
            guarded("Saved-file box failed:", [&] { openArchiveMsgBox(fileName); });
        }
    }

    ui->progressBar->setValue(0);
    ui->btn_Read->setEnabled(driverCard.has_value());
    runDeferredDialogs();
}

QString MainWindow::writeDriverDataToFile()
{
    if (!driverCard) {
        qCritical() << "Attempt to download from nonexisting card! Aborting";
        throw std::runtime_error("Attempt to download from nonexisting card! Aborting");
    }
    // Our own references: the window lets go of the card when it is pulled,
    // the download must not lose it under its feet. The card goes first.
    const std::optional<pcsc_cpp::Reader> reader = cardReader;
    const std::shared_ptr<qwzcard::DriverCard> card = *driverCard;

    qCritical() << "Downloading and writing driver data to file...";
    const qwzcard::DriverID id = card->downloadDriverID();

    ui->progressBar->setValue(0);
    ui->progressBar->setMaximum(16);
    int step = 0;
    const pcsc_cpp::byte_vector data = card->downloadESMData([this, &step] {
        QCoreApplication::processEvents();
        ++step;
        ui->progressBar->setValue(step);
        qCritical() << "Progress:" << step << "/" << ui->progressBar->maximum();
    });

    qCritical() << "Download OK, writing to archive...";
    const QString fileName = archiveWriteData(id, data);
    qCritical() << "Write to archive OK as " << fileName;

    try {
        card->updateLastDownloadTime();
    } catch (const std::exception &e) {
        throw TimeNotWritten(fileName, e);
    }
    ui->progressBar->setValue(0);
    return fileName;
}

// ---- upload runs and background mode ---------------------------------------

#ifdef QWZ_HAVE_UPLOAD
namespace {

// Appends the watched folder's files that have stopped changing; this run
// deletes what it sends, so a file another program is still writing must
// wait. Returns how many wait.
int appendSettledWatchedFiles(QFileInfoList &files)
{
    const QFileInfoList watched = extDirGetDDDFiles();
#ifdef QWZ_HAVE_AUTOUPLOADER
    const QFileInfoList settled = AutoUploader::settledFiles(watched);
#else
    const QFileInfoList settled = watched;
#endif
    files.append(settled);
    const int waiting = int(watched.size() - settled.size());
    if (waiting > 0)
        qInfo() << waiting << "files of the watched folder are still being written; they wait for a later run";
    return waiting;
}

} // namespace
#endif

void MainWindow::uploadFTP()
{
#ifdef QWZ_HAVE_UPLOAD
    QFileInfoList files = archiveGetDddFiles();
    int stillWritten = 0;
    if (QSettings().value("ext/autoUpload", false).toBool())
        stillWritten = appendSettledWatchedFiles(files);
    qInfo() << files.size() << " files to be uploaded";

    if (!files.isEmpty()) {
        // A file already queued or being sent is not queued again, and needs
        // no workers of its own: a second worker would only find it gone.
        // But a run stopped after an error leaves its rest in the queue with
        // nobody on it; without new workers those files would never go.
        const bool ownRunActive = !uploads.empty();
        const bool added = !enqueueUploads(files).isEmpty();
        if (!added && (ownRunActive || uploadQueueServed() || !anyQueued(files))) {
            qInfo() << "All files are already being uploaded";
            if (ownRunActive)
                setScaledPixmap(ui->lbl_UploadResponse, ":/icons/img/png/upload.png");
            return;
        }
        setScaledPixmap(ui->lbl_UploadResponse, ":/icons/img/png/upload.png");
        const auto run = std::make_shared<UploadRun>();
        for (int i = 0; i < 4; ++i) {
            auto *worker = new FtpConnection();
            worker->setup(true);
            worker->setRun(run);
            const FtpConnection::StopFlag flag = worker->stopFlag();
            connect(worker, &FtpConnection::finished, this, [this, flag] {
                reportingWorker = flag;
                ftpUploaded();
                reportingWorker.reset();
            });
            connect(worker, &FtpConnection::error, this, &MainWindow::ftpError);
            connect(worker, &FtpConnection::unuploadedFiles, this, &MainWindow::displayFailedFiles);
            uploads.push_back({worker, flag});
            FtpConnection::startInThread(worker);
        }
        return;
    }

    if (backgroundMode)
        return;
    // Not empty: they go with a later run.
    if (stillWritten > 0)
        return;

    const QString watched = QSettings().value("ext/watchList").toString();
    if (!watched.isEmpty()) {
        const QDir folder(watched);
        const QString defekt = QDir(folder.absolutePath()).filePath("defekt");
        const QDir::Filters visible = QDir::AllEntries | QDir::NoDotAndDotDot;
        const QStringList entries = folder.entryList(visible);
        if (QFileInfo(defekt).isDir() && entries == QStringList{"defekt"}) {
            const int broken = int(QDir(defekt).entryList(visible).size());
            if (broken > 0) {
                displayFailedFiles(broken, defekt);
                return;
            }
        }
    }

    qCritical() << "User requested upload but archive is empty. Doing nothing.";
    QMessageBox::warning(this, "Archiv leer",
                         "Das Archiv und externe Odner sind leer.\nKein Hochladen möglich.",
                         QMessageBox::Ok);
#endif
}

void MainWindow::ftpUploaded()
{
    // Flags are compared by identity: two workers have different flag objects even when both hold
    // the same value.
    const auto reported = std::find_if(uploads.begin(), uploads.end(), [this](const UploadWorker &w) {
        return reportingWorker && w.stop == reportingWorker;
    });
    if (reported == uploads.end())
        return; // stopped before, or not one of ours
    uploads.erase(reported);
    // Only the last worker of the recorded ones turns the icons to ok. With four workers, the
    // first three reports just remove their records.
    if (!uploads.empty())
        return;
    qInfo() << "All files uploaded successfully";
    setScaledPixmap(ui->lbl_ServerResponse, ":/icons/img/png/ok.png");
    setScaledPixmap(ui->lbl_UploadResponse, ":/icons/img/png/ok.png");
}

void MainWindow::ftpError(QString message)
{
    try {
        qCritical() << "FTP error:" << message;
        setScaledPixmap(ui->lbl_ServerResponse, ":/icons/img/png/error.png");
        setScaledPixmap(ui->lbl_UploadResponse, ":/icons/img/png/error.png");
        if (message.contains("No route to host"))
            message = "Keine Verbindung zum Server. \nPrüfen sie Ihre Internetverbindung.";
        else if (message.contains("530 Login incorrect"))
            message = "Ihre FTP Zugangsdaten sind falsch, bitte prüfen Sie ihre FTP Zugangsdaten im "
                      "Fenster Einstellungen.";
        // Clearing the records before the box appears also keeps the error icons: workers that
        // finish later are no longer found by ftpUploaded and cannot set them to ok. Files still
        // queued wait for a later uploadFTP call.
        stopAllUploads();
        showExceptionBox(std::runtime_error(("Upload fehlgeschlagen: " + message).toStdString()));
    } catch (const std::exception &e) {
        qCritical() << "Failed to report the upload error:" << e.what();
    }
}

void MainWindow::displayFailedFiles(int count, QString path)
{
    if (windowHidden())
        return;
    if (count <= 0)
        return;
    // Captures copies, because the box may be shown long after this call has returned, when a
    // download is running now.
    auto show = [count, path] {
        QMessageBox box(QMessageBox::Warning, "Warnung!",
                        QString::number(count)
                            + " Dateien waren fehlerhaft und wurden nicht übertragen.\nDie "
                              "felerhaften Dateien finden sie im Ordner: "
                            + path + ".",
                        QMessageBox::Ok);
        box.exec();
    };
    if (!deferWhileDownloading(show))
        show();
}

// Does not wait: each worker still ends the file it is sending. Waiting for the threads is left to
// shutdown.
void MainWindow::stopAllUploads()
{
#ifdef QWZ_HAVE_UPLOAD
    for (const UploadWorker &w : uploads)
        FtpConnection::stopUpload(w.stop);
#endif
    uploads.clear();
}

void MainWindow::timerFinished()
{
    guarded("Upload run failed:", [this] { uploadFTP(); });
}

// Notes that the application is quitting before its windows are asked to close, so closeEvent can
// accept instead of going into the background. The event itself is passed on, not swallowed.
bool MainWindow::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == QCoreApplication::instance() && event->type() == QEvent::Quit
        && !quitRequested) {
        quitRequested = true;
        // Should another window refuse and the program go on, the next
        // close is the user's again.
        QTimer::singleShot(0, this, [this] { quitRequested = false; });
    }
    return QMainWindow::eventFilter(watched, event);
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    qDebug() << "MainWindow close event";
    // Quitting (menu, tray, updater) closes every window first; a window
    // that stays on show, minimised where there is no tray, would call the
    // quit off.
    if (quitRequested || !QSettings().value("bg/run", false).toBool()) {
        qDebug() << "MainWindow destructing";
        event->accept();
        return;
    }
    // Fewer than five minutes would keep the server busy (0: without pause).
    const int minutes = qMax(5, QSettings().value("bg/interval").toInt());
    backgroundTimer.setInterval(minutes * 60000);
    backgroundTimer.setSingleShot(false);
    backgroundTimer.start();
    connect(&backgroundTimer, &QTimer::timeout, this, &MainWindow::timerFinished,
            Qt::UniqueConnection);
    backgroundMode = true;
    if (QSystemTrayIcon::isSystemTrayAvailable())
        hide();
    else
        showMinimized(); // no tray to come back from: stay on the task bar
    watcher.stopRefreshing();
    qDebug() << "MainWindow hidden";
    event->ignore();
}

void MainWindow::changeEvent(QEvent *event)
{
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange && !isMinimized() && backgroundMode)
        leaveBackground();
}

void MainWindow::leaveBackground()
{
    backgroundMode = false;
    backgroundTimer.stop();
    watcher.startRefreshing();
}

void MainWindow::restoreFromTray()
{
    leaveBackground();
    if (isMinimized())
        showNormal();
    else
        show();
    activateWindow();
    raise();
}

// ---- menu actions -----------------------------------------------------------

void MainWindow::actionBeenden_triggered()
{
    qInfo() << "action Beenden triggered";
    // quit() sends the Quit event that eventFilter notes, so closeEvent lets the window close even
    // when background mode is switched on.
    stopAllUploads();
    QCoreApplication::quit();
}

void MainWindow::actionSettings_triggered()
{
    if (deferWhileDownloading([this] { actionSettings_triggered(); }))
        return;
#ifdef QWZ_HAVE_SETTINGS
    guarded("Settings dialog failed:", [this] {
        Settings dialog(this);
        dialog.setModal(true);
        dialog.show();
        dialog.exec();
    });
#endif
}

void MainWindow::openArchive()
{
    // Errors are not caught here; both callers run inside guarded. fromLocalFile turns the path
    // into a proper file address, also with spaces or a drive letter in it.
    QDesktopServices::openUrl(QUrl::fromLocalFile(archiveGetDirectory()));
}

void MainWindow::actionZum_Archiv_triggered()
{
    guarded("Failed to open the archive:", [this] { openArchive(); });
}

void MainWindow::actionSenden_ohne_auslesen_triggered()
{
    if (deferWhileDownloading([this] { actionSenden_ohne_auslesen_triggered(); }))
        return;
    guarded("Upload run failed:", [this] { uploadFTP(); });
}

void MainWindow::action_ber_TessaPlon_triggered()
{
    if (deferWhileDownloading([this] { action_ber_TessaPlon_triggered(); }))
        return;
    QMessageBox box;
    box.setWindowIcon(QIcon(":/icons/img/png/logo_256x256.png"));
    box.setWindowTitle("TessaPlon");
    box.setIcon(QMessageBox::Information);
    // The compiler's "Mmm dd yyyy" pads the day already; read it as a date so
    // that the box pads it itself.
    const QDate built = QDate::fromString(QStringLiteral(__DATE__).simplified(), QStringLiteral("MMM d yyyy"));
    box.setText(aboutBoxText(built, QTime::fromString(QStringLiteral(__TIME__), QStringLiteral("hh:mm:ss"))));
    QPushButton *close = box.addButton(QStringLiteral("Schließen"), QMessageBox::ActionRole);
    box.exec();
    if (box.clickedButton() == close)
        box.close();
}

void MainWindow::openArchiveMsgBox(const QString &fileName)
{
    QMessageBox box(this);
    box.setWindowIcon(QIcon(":/icons/img/png/logo_256x256.png"));
    box.setWindowTitle("TessaPlon");
    box.setIcon(QMessageBox::Information);
    box.setText("Fahrerdaten wurden erfolgreich gespeichert. \n Die Dateien finden Sie im Archiv.");
    QPushButton *archive = box.addButton(QStringLiteral("Archiv öffnen"), QMessageBox::ActionRole);
    QPushButton *evaluate =
        box.addButton(QStringLiteral("Daten Auswerten"), QMessageBox::ActionRole);
    box.addButton(QStringLiteral("Schließen"), QMessageBox::ActionRole);
    box.exec();
    // The buttons are custom ones, so the choice is read by comparing button pointers, not from
    // the result of exec().
    if (box.clickedButton() == archive) {
        openArchive();
    } else if (box.clickedButton() == evaluate) {
#ifdef QWZ_HAVE_EVALUATION
        // The previous server is destroyed before the new one is built. It is a member, so it
        // lives on after this box has closed.
        evaluationServer.reset();
        evaluationServer.emplace(this);
        evaluationServer->openDDDInBrowser(fileName);
#else
        Q_UNUSED(fileName);
#endif
    }
}

void MainWindow::action_auswerten_triggered()
{
    if (deferWhileDownloading([this] { action_auswerten_triggered(); }))
        return;
    qCritical() << "User requested evaluation";
    try {
        QFileInfoList files = archiveGetDddFiles();
        // External files count here whatever ext/autoUpload says, unlike in uploadFTP.
        files.append(extDirGetDDDFiles());
        if (files.isEmpty()) {
            qCritical() << "User requested evaluation but archive is empty. Doing nothing.";
            QMessageBox::warning(this, "Archiv leer", "Das Archiv ist leer. Keine Auswertung möglich.",
                                 QMessageBox::Ok);
            return;
        }
#if defined(QWZ_HAVE_EVALUATION) && defined(QWZ_HAVE_EVALUATION_UI)
        evaluationServer.reset();
        evaluationServer.emplace(this);
        Evaluation chooser(this);
        // Capturing chooser by reference holds because it lives until exec() returns, and the
        // connection ends with it.
        connect(&chooser, &Evaluation::evaluate, this, [this, &chooser](const QString &file) {
            // One evaluation per chooser, however often it is asked.
            chooser.disconnect(this);
            evaluationRequested(file);
        });
        chooser.exec();
#endif
    } catch (const std::exception &e) {
        showExceptionBox(e);
    }
}

void MainWindow::evaluationRequested(QString file_name)
{
    qCritical() << "User requested evaluation of" << file_name;
#ifdef QWZ_HAVE_EVALUATION
    // Without a server, which the actions above create first, the request is only logged.
    if (evaluationServer)
        evaluationServer->openDDDInBrowser(file_name);
#endif
}

void MainWindow::actionUpdate_triggered()
{
    if (deferWhileDownloading([this] { actionUpdate_triggered(); }))
        return;
#ifdef QWZ_HAVE_UPDATE
    guarded("Update dialog failed:", [this] {
        Updater updater(this);
        updater.setBeforeQuit([this] { stopAllUploads(); });
        updater.exec();
    });
#endif
}

void MainWindow::updateCheckWindows(QNetworkReply *reply)
{
    qCritical() << "Checking for updates";
    reply->deleteLater();
#ifdef QWZ_HAVE_UPDATE
    try {
        // An aborted oversized reply still holds its first bytes.
        if (manifestTooLarge(reply))
            throw std::runtime_error(MANIFEST_TOO_LARGE);
        if (manifestTimedOut(reply))
            throw std::runtime_error(MANIFEST_TIMED_OUT);
        const Update update(reply->readAll());
        if (!update.isUpdateNewer())
            return;
        auto ask = [this] {
            QMessageBox box;
            box.setWindowTitle("Update verfügbar!");
            box.setText("Eine neue Version der Software steht zum Download bereit!");
            box.setInformativeText("Updater öffnen?");
            box.setIcon(QMessageBox::Question);
            box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
            box.setDefaultButton(QMessageBox::Yes);
            if (box.exec() == QMessageBox::Yes)
                actionUpdate_triggered();
        };
        if (!deferWhileDownloading(ask))
            ask();
    } catch (const std::exception &e) {
        qCritical() << "Failed to check for update: " << e.what();
    }
#endif
}

void MainWindow::actionFernwartung_triggered()
{
    if (deferWhileDownloading([this] { actionFernwartung_triggered(); }))
        return;
#ifdef QWZ_HAVE_REMOTE_SUPPORT
    guarded("Remote support failed:", [this] {
        if (!remoteSupport) {
            remoteSupport = std::make_unique<RemoteSupport>(remoteSupportDownloader, this);
            remoteSupport->setPresenter([this](std::function<void()> show) {
                if (!deferWhileDownloading(show))
                    show();
            });
        }
        remoteSupport->start();
    });
#endif
}
