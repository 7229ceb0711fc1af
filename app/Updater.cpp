#include "Updater.h"

#include "ui_updater.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QNetworkRequest>

#include <exception>
#include <stdexcept>
#include <string>

#include <unistd.h>

namespace {

const QString ICON_UNKNOWN = QStringLiteral("<img src=':/icons/img/png/unknown.png' />");
const QString ICON_AVAILABLE = QStringLiteral("<img src=':/icons/img/png/ok.png' />");
const QString ICON_NOT_AVAILABLE = QStringLiteral("<img src=':/icons/img/png/error.png' />");

int stallTimeoutMs = 60000;
qint64 maxInstallerSize = qint64(512) * 1024 * 1024;

constexpr qint64 FILE_CHUNK = 64 * 1024;

const QString DOWNLOAD_FAILED =
    QStringLiteral("Das Update konnte nicht heruntergeladen werden. Bitte versuchen Sie es erneut.");
const QString DOWNLOAD_TOO_LARGE = QStringLiteral(
    "Das Update ist größer als erwartet, der Download wurde abgebrochen. Bitte versuchen Sie es später erneut.");

// A version as the manifest names it, for a label: control characters are
// left out.
QString shownVersion(const QByteArray &version)
{
    QString text = QString::fromUtf8(version);
    text.removeIf([](QChar c) { return c.category() == QChar::Other_Control; });
    return text;
}

void showExceptionBox(const std::exception &e)
{
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Update fehlgeschlagen!"), QString::fromUtf8(e.what()));
    box.exec();
}

void showWarningBox(const QString &text)
{
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Fehler!"), text);
    box.exec();
}

// The installer's file, the one place where it is made: a fresh random name
// in the temporary directory, created exclusively (never an existing file or
// a planted link), for this user only (0600); removed when the object goes.
std::unique_ptr<QTemporaryFile> createInstallerFile()
{
    // pkexec wants an absolute path; tempPath() is "." when TMPDIR names a
    // missing folder.
    auto file = std::make_unique<QTemporaryFile>(
        QDir(QDir::tempPath()).absoluteFilePath(QStringLiteral("Tessaplon_Installer_XXXXXXXXXXXXXXXX.exe")));
    if (!file->open())
        throw std::runtime_error("failed to open installer file for writing: " + file->errorString().toStdString());
    return file;
}

// The digest of what is on disk, which is what pkexec will run.
QByteArray fileDigest(QFile &file)
{
    if (!file.flush())
        throw std::runtime_error("failed to write installer file: " + file.errorString().toStdString());
    if (!file.seek(0))
        throw std::runtime_error("failed to read installer file: " + file.errorString().toStdString());
    QCryptographicHash hash(QCryptographicHash::Sha256);
    QByteArray buffer(FILE_CHUNK, Qt::Uninitialized);
    qint64 n;
    while ((n = file.read(buffer.data(), buffer.size())) > 0)
        hash.addData(QByteArrayView(buffer.constData(), n));
    if (n < 0)
        throw std::runtime_error("failed to read installer file: " + file.errorString().toStdString());
    return hash.result().toHex();
}

// Runnable by this user only, on disk, and closed: Linux refuses to run a
// file that is still open for writing.
void finishInstallerFile(QFile &file)
{
    const bool ok = file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner)
        && file.flush() && ::fsync(file.handle()) == 0;
    const std::string reason = ok ? std::string() : file.errorString().toStdString();
    file.close();
    if (!ok)
        throw std::runtime_error("failed to write installer file: " + reason);
}

} // namespace

// Both buttons start disabled because there is nothing to install yet and the first check is
// started right here; its reply enables them.
Updater::Updater(QWidget *parent)
    : QDialog(parent), ui(new Ui_Updater), manifestManager(this), downloadManager(this),
      elevationProgram(QStringLiteral(QWZ_PKEXEC))
{
    ui->setupUi(this);
    ui->btnUpdate->setEnabled(false);
    ui->btnRecheck->setEnabled(false);
    connect(ui->btnUpdate, &QPushButton::clicked, this, &Updater::btnUpdate_clicked);
    connect(ui->btnCancel, &QPushButton::clicked, this, &Updater::btnCancel_clicked);
    connect(ui->btnRecheck, &QPushButton::clicked, this, &Updater::btnRecheck_clicked);
    startUpdateCheck();
}

Updater::~Updater()
{
    // Replies torn down with the managers must not reach our slots.
    disconnect(&manifestManager, nullptr, this, nullptr);
    disconnect(&downloadManager, nullptr, this, nullptr);
    installerDownload.drop();
    if (elevation)
        disconnect(elevation, nullptr, this, nullptr);
}

void Updater::setBeforeQuit(std::function<void()> callback)
{
    beforeQuit = std::move(callback);
}

void Updater::setElevationProgram(const QString &program)
{
    elevationProgram = program;
}

void Updater::setStallTimeout(int ms)
{
    stallTimeoutMs = ms;
}

void Updater::setMaxInstallerSize(qint64 bytes)
{
    maxInstallerSize = bytes;
}

void Updater::startUpdateCheck()
{
    ui->lblUpdateAvailable->setText(ICON_UNKNOWN);
    ui->lblCurrentVersion->setText(QString::fromLatin1(PROGRAM_VERSION));
    ui->lblLatestVersion->setText(QStringLiteral("???"));
    ui->btnRecheck->setEnabled(false);
    ui->btnUpdate->setEnabled(false);

    QNetworkReply *reply = manifestManager.get(QNetworkRequest(UPDATE_MANIFEST_URL));
    limitManifestReply(reply);
    connect(reply, &QNetworkReply::downloadProgress, this, &Updater::downloadProgress);
    connect(&manifestManager, &QNetworkAccessManager::finished, this, &Updater::isUpdateAvailable,
            Qt::UniqueConnection);
}

void Updater::isUpdateAvailable(QNetworkReply *reply)
{
    if (!elevation)
        ui->btnRecheck->setEnabled(true);
    reply->deleteLater();
    ui->progressUpdate->reset();

    if (manifestTooLarge(reply)) {
        const std::runtime_error e(MANIFEST_TOO_LARGE);
        qCritical() << "Failed to validate update: " << e.what();
        showExceptionBox(e);
        return;
    }
    if (manifestTimedOut(reply)) {
        updateCheckFailed(QNetworkReply::TimeoutError);
        return;
    }
    if (reply->error() != QNetworkReply::NoError) {
        updateCheckFailed(reply->error());
        return;
    }
    try {
        Update received(reply->readAll());
        if (received.isUpdateNewer()) {
            qCritical().noquote() << "Have new version " << received.version << ", current is " << PROGRAM_VERSION;
            update = std::move(received);
            ui->lblLatestVersion->setText(shownVersion(update->version));
        } else {
            qCritical().noquote() << "Version " << received.version << " not newer than current " << PROGRAM_VERSION;
            ui->lblLatestVersion->setText(shownVersion(update ? update->version : received.version));
        }
        ui->btnUpdate->setEnabled(update.has_value() && !elevation);
        ui->lblUpdateAvailable->setText(update ? ICON_AVAILABLE : ICON_NOT_AVAILABLE);
    } catch (const std::exception &e) {
        qCritical() << "Failed to validate update: " << e.what();
        showExceptionBox(e);
    }
}

void Updater::updateCheckFailed(QNetworkReply::NetworkError error)
{
    clearFailedUpdate();
    qCritical() << "Failed to check for update: " << error;
    showWarningBox(QStringLiteral("Nach neuen Updates konnte nicht gesucht werden. Bitte versuchen Sie es erneut."));
}

// Takes the dialog back to the state before a check, leaving "recheck" as the way on. It discards
// the downloaded bytes along with update, but not elevation: a caller that ends the elevation must
// clear that first, or the recheck button stays disabled.
void Updater::clearFailedUpdate()
{
    update.reset();
    ui->btnRecheck->setEnabled(!elevation);
    ui->btnUpdate->setEnabled(false);
    ui->lblUpdateAvailable->setText(ICON_UNKNOWN);
    ui->lblCurrentVersion->setText(QString::fromLatin1(PROGRAM_VERSION));
    ui->lblLatestVersion->setText(QStringLiteral("???"));
}

void Updater::btnRecheck_clicked()
{
    try {
        ui->btnRecheck->setEnabled(false);
        ui->btnUpdate->setEnabled(false);
        disconnect(&manifestManager, &QNetworkAccessManager::finished, this, &Updater::isUpdateAvailable);
        startUpdateCheck();
    } catch (const std::exception &e) {
        qCritical() << "Failed to check for update: " << e.what();
        showExceptionBox(e);
    }
}

void Updater::btnUpdate_clicked()
{
    // Also catches the refusal of an address that is not https. The offer is then dropped, so the
    // same manifest entry cannot be tried again without a new check.
    try {
        ui->btnUpdate->setEnabled(false);
        if (!update)
            throw std::runtime_error("Update button was clickable despite no update being available! This is a bug.");
        disconnect(&downloadManager, &QNetworkAccessManager::finished, this, &Updater::validateAndInstallUpdate);
        startDownloadAndInstallUpdate();
    } catch (const std::exception &e) {
        clearFailedUpdate();
        qCritical() << "Failed to validate update: " << e.what();
        showExceptionBox(e);
    }
}

void Updater::startDownloadAndInstallUpdate()
{
    ui->btnUpdate->setEnabled(false);
    // The digest comes from the manifest, which we fetched over verified
    // TLS; the installer must not come over anything weaker.
    if (update->installerUrl.scheme() != QLatin1String("https"))
        throw std::runtime_error("Installer address is not https: "
                                 + update->installerUrl.toDisplayString().toStdString());
    // Only the newest download may lead to an installation.
    installerDownload.drop();
    removeInstaller();
    installerFile = createInstallerFile();
    qCritical() << "Writing installer to " << installerFile->fileName();

    // A stalled download fails instead of waiting for ever; the dialog's
    // "Schließen" ends one that trickles.
    QNetworkReply *reply = installerDownload.start(downloadManager, update->installerUrl, *installerFile,
                                                    {maxInstallerSize, stallTimeoutMs, 0});
    connect(reply, &QNetworkReply::downloadProgress, this, &Updater::downloadProgress);
    connect(&downloadManager, &QNetworkAccessManager::finished, this, &Updater::validateAndInstallUpdate,
            Qt::UniqueConnection);
}

void Updater::downloadProgress(qint64 received, qint64 total)
{
    // A failed request reports 0 of 0 (and an unknown size -1): a maximum of
    // 0 would leave the bar in its busy animation after the check has ended.
    if (total <= 0)
        return;
    // The manifest and the installer share this bar, so the maximum is set with each report. It
    // counts bytes: 500 of 2000 fills a quarter.
    ui->progressUpdate->setMaximum(int(total));
    ui->progressUpdate->setValue(int(received));
}

void Updater::rejectDownload(const QString &text)
{
    removeInstaller();
    clearFailedUpdate();
    showWarningBox(text);
}

void Updater::validateAndInstallUpdate(QNetworkReply *reply)
{
    reply->deleteLater();
    // What is still buffered goes to the file.
    if (!installerDownload.finish(reply))
        return;  // dropped for a newer download
    try {
        if (!update || !installerFile)
            throw std::runtime_error("Attempt to validate unknown update! This is a bug.");
        switch (installerDownload.outcome()) {
        case BoundedDownload::Outcome::Complete:
            break;
        case BoundedDownload::Outcome::TooLarge:
            qCritical() << "Failed to download update: installer larger than" << installerDownload.maxSize()
                        << "bytes, aborted";
            rejectDownload(DOWNLOAD_TOO_LARGE);
            return;
        case BoundedDownload::Outcome::WriteFailed:
            throw std::runtime_error("failed to write installer file: "
                                     + installerDownload.errorText().toStdString());
        case BoundedDownload::Outcome::TimedOut:
        case BoundedDownload::Outcome::Failed:
            // Nothing to check a digest of.
            qCritical() << "Failed to download update: " << reply->error() << reply->errorString();
            rejectDownload(DOWNLOAD_FAILED);
            return;
        }
        const QByteArray digest = fileDigest(*installerFile);
        if (digest != update->sha256) {
            qCritical().noquote() << "SHA256 mismatch: Expected" << update->sha256 << ", was " << digest;
            rejectDownload(QStringLiteral("Das heruntergeladene Update war korrupt. Bitte versuchen Sie es erneut."));
            return;
        }
    } catch (const std::exception &e) {
        removeInstaller();
        clearFailedUpdate();
        qCritical() << "Failed to validate update: " << e.what();
        showExceptionBox(e);
        return;
    }
    qCritical() << "SHA256 OK";
    installUpdate();
}

void Updater::installUpdate()
{
    try {
        if (!update || !installerFile)
            throw std::runtime_error("installUpdate was called despite no update being downloaded! This is a bug.");
        finishInstallerFile(*installerFile);
        const QString path = installerFile->fileName();
        qCritical() << "Installing from " << path;
        QMessageBox box(QMessageBox::Information, QString(),
                        QStringLiteral("Tessaplon wird geschlossen, um das Update durchzuführen!"));
        box.exec();
        startElevated(path);
    } catch (const std::exception &e) {
        removeInstaller();
        clearFailedUpdate();
        qCritical() << "Failed to install update: " << e.what();
        showExceptionBox(e);
    }
}

// pkexec asks for administrator rights and runs the installer; we wait for
// it without blocking the event loop. Its exit code 0 means the installer
// ran; 126 (refused) or 127 (not authorised or not found) and any other
// failure keep the program running.
void Updater::startElevated(const QString &installerPath)
{
    ui->btnRecheck->setEnabled(false);
    ui->btnUpdate->setEnabled(false);
    ui->btnCancel->setEnabled(false);
    auto *process = new QProcess(this);
    // Set before start(), because the error handler below compares against it and done() uses it
    // to refuse closing.
    elevation = process;
    process->setProgram(elevationProgram);
    // The path is passed as one argument without a shell, so spaces in it need no quoting.
    process->setArguments({installerPath});
    // Error output joins standard output, so the single readAll() in elevationFinished() logs
    // both.
    process->setProcessChannelMode(QProcess::MergedChannels);
    connect(process, &QProcess::finished, this, &Updater::elevationFinished);
    // QProcess emits no finished() when the program could not be started, so this case is handled
    // here. A crash does emit finished() and is left to elevationFinished(), which keeps it from
    // being reported twice.
    connect(process, &QProcess::errorOccurred, this, [this, process](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart && process == elevation)
            elevationFailed("pkexec failed! Error: " + process->errorString());
    });
    process->start();
}

void Updater::elevationFinished(int exitCode, QProcess::ExitStatus status)
{
    try {
        QProcess *process = elevation;
        if (!process)
            return;
        const QByteArray output = process->readAll().trimmed();
        if (!output.isEmpty())
            qWarning() << "pkexec:" << QString::fromLocal8Bit(output);
        // pkexec has waited for the installer: its file is no longer needed.
        removeInstaller();
        if (status != QProcess::NormalExit || exitCode != 0) {
            const QString code = status == QProcess::NormalExit ? QString::number(exitCode)
                                                                 : QStringLiteral("crashed");
            elevationFailed("pkexec failed! Error code: " + code);
            return;
        }
        elevation = nullptr;
        process->deleteLater();
        if (beforeQuit)
            beforeQuit();
        QCoreApplication::quit();
    } catch (const std::exception &e) {
        qCritical() << "Failed to install update: " << e.what();
    }
}

void Updater::removeInstaller()
{
    if (!installerFile)
        return;
    const QString path = installerFile->fileName();
    // Closed first: remove() keeps a file whose last flush failed (disk full).
    installerFile->close();
    if (!installerFile->remove() && QFile::exists(path))
        qCritical() << "Failed to remove the installer " << path;
    installerFile.reset();
}

void Updater::elevationFailed(const QString &reason)
{
    if (elevation) {
        elevation->deleteLater();
        elevation = nullptr;
    }
    removeInstaller();
    ui->btnCancel->setEnabled(true);
    clearFailedUpdate();
    const std::runtime_error error(reason.toStdString());
    qCritical() << "Failed to install update: " << error.what();
    showExceptionBox(error);
}

bool Updater::isUpdateNewer(const Update &candidate)
{
    const bool newer = candidate.isUpdateNewer();
    qCritical().noquote() << "Offered version" << candidate.version << "current" << PROGRAM_VERSION
                          << (newer ? "newer" : "not newer");
    return newer;
}

// close() leads through QDialog's close event and reject() to done(), so the checks there apply to
// this button, the Escape key and the window's close button alike.
void Updater::btnCancel_clicked()
{
    close();
}

void Updater::done(int result)
{
    // While the installer runs elevated the dialog stays, so nobody can
    // kill it half-way through by closing us.
    if (elevation)
        return;
    // Closing during the download ends it; nothing is installed.
    installerDownload.drop();
    removeInstaller();
    QDialog::done(result);
}
