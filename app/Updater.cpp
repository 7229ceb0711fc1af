#include "Updater.h"

#include "ui_updater.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QNetworkRequest>
#include <QRandomGenerator>

#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString ICON_UNKNOWN = QStringLiteral("<img src=':/icons/img/png/unknown.png' />");
const QString ICON_AVAILABLE = QStringLiteral("<img src=':/icons/img/png/ok.png' />");
const QString ICON_NOT_AVAILABLE = QStringLiteral("<img src=':/icons/img/png/error.png' />");

int stallTimeoutMs = 60000;

const QString DOWNLOAD_FAILED =
    QStringLiteral("Das Update konnte nicht heruntergeladen werden. Bitte versuchen Sie es erneut.");

// A version as the manifest names it, for a label: control characters are
// left out.
QString shownVersion(const QByteArray &version)
{
    QString text = QString::fromUtf8(version);
    text.removeIf([](QChar c) { return c.category() == QChar::Other_Control; });
    return text;
}

// The download itself went wrong (no connection, stalled, cut off, a
// redirect to http refused), as opposed to a server that answered with an
// error page, whose body the digest check rejects.
bool transportFailed(const QNetworkReply *reply)
{
    const QNetworkReply::NetworkError error = reply->error();
    return error != QNetworkReply::NoError && error < QNetworkReply::ContentAccessDenied;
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

std::string errnoText(int error)
{
    return std::string(std::strerror(error));
}

QString randomInstallerName()
{
    static const char alphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    QString name = QStringLiteral("Tessaplon_Installer_");
    for (int i = 0; i < 16; ++i)
        name += QLatin1Char(alphabet[QRandomGenerator::system()->bounded(62)]);
    return name + QStringLiteral(".exe");
}

// The installer goes into a file of our own: a fresh random name, made
// exclusively (never an existing file or a planted link), readable and
// runnable by this user only.
QString writeInstaller(const QByteArray &data)
{
    int lastError = EEXIST;
    for (int attempt = 0; attempt < 8; ++attempt) {
        // pkexec wants an absolute path; tempPath() is "." when TMPDIR names a
        // missing folder.
        const QString path = QDir(QDir::tempPath()).absoluteFilePath(randomInstallerName());
        qCritical() << "Writing installer to " << path;
        const QByteArray native = QFile::encodeName(path);
        const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700);
        if (fd < 0) {
            lastError = errno;
            if (lastError == EEXIST)
                continue;
            break;
        }
        int error = 0;
        if (::fchmod(fd, 0700) != 0)
            error = errno;
        qsizetype written = 0;
        while (error == 0 && written < data.size()) {
            const ssize_t n = ::write(fd, data.constData() + written, size_t(data.size() - written));
            if (n < 0) {
                if (errno != EINTR)
                    error = errno;
                continue;
            }
            written += n;
        }
        if (error == 0 && ::fsync(fd) != 0)
            error = errno;
        if (::close(fd) != 0 && error == 0)
            error = errno;
        if (error != 0) {
            ::unlink(native.constData());
            throw std::runtime_error("failed to write installer file: " + errnoText(error));
        }
        return path;
    }
    throw std::runtime_error("failed to open installer file for writing: " + errnoText(lastError));
}

} // namespace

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
    if (installerReply)
        disconnect(installerReply, nullptr, this, nullptr);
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
    if (installerReply) {
        // Only the newest download may lead to an installation.
        QNetworkReply *old = installerReply;
        installerReply = nullptr;
        disconnect(old, nullptr, this, nullptr);
        old->abort();
    }
    QNetworkRequest request(update->installerUrl);
    // A stalled download fails instead of waiting for ever; a redirect may
    // not leave https.
    request.setTransferTimeout(stallTimeoutMs);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    installerReply = downloadManager.get(request);
    connect(installerReply, &QNetworkReply::downloadProgress, this, &Updater::downloadProgress);
    connect(&downloadManager, &QNetworkAccessManager::finished, this, &Updater::validateAndInstallUpdate,
            Qt::UniqueConnection);
}

void Updater::downloadProgress(qint64 received, qint64 total)
{
    // A failed request reports 0 of 0 (and an unknown size -1): a maximum of
    // 0 would leave the bar in its busy animation after the check has ended.
    if (total <= 0)
        return;
    ui->progressUpdate->setMaximum(int(total));
    ui->progressUpdate->setValue(int(received));
}

void Updater::validateAndInstallUpdate(QNetworkReply *reply)
{
    reply->deleteLater();
    if (reply != installerReply)
        return;  // dropped for a newer download
    installerReply = nullptr;
    try {
        if (!update)
            throw std::runtime_error("Attempt to validate unknown update! This is a bug.");
        if (transportFailed(reply)) {
            qCritical() << "Failed to download update: " << reply->error() << reply->errorString();
            clearFailedUpdate();
            showWarningBox(DOWNLOAD_FAILED);
            return;
        }
        update->installerData = reply->readAll();
        const QByteArray digest = QCryptographicHash::hash(*update->installerData, QCryptographicHash::Sha256).toHex();
        if (digest != update->sha256) {
            qCritical().noquote() << "SHA256 mismatch: Expected" << update->sha256 << ", was " << digest;
            clearFailedUpdate();
            showWarningBox(QStringLiteral("Das heruntergeladene Update war korrupt. Bitte versuchen Sie es erneut."));
            return;
        }
    } catch (const std::exception &e) {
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
        if (!update || !update->installerData)
            throw std::runtime_error("installUpdate was called despite no update being downloaded! This is a bug.");
        const QString path = writeInstaller(*update->installerData);
        installerPath = path;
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
    elevation = process;
    process->setProgram(elevationProgram);
    process->setArguments({installerPath});
    process->setProcessChannelMode(QProcess::MergedChannels);
    connect(process, &QProcess::finished, this, &Updater::elevationFinished);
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
    if (installerPath.isEmpty())
        return;
    if (!QFile::remove(installerPath) && QFile::exists(installerPath))
        qCritical() << "Failed to remove the installer " << installerPath;
    installerPath.clear();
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
    if (installerReply) {
        // Closing during the download ends it; nothing is installed.
        QNetworkReply *reply = installerReply;
        installerReply = nullptr;
        disconnect(reply, nullptr, this, nullptr);
        reply->abort();
    }
    QDialog::done(result);
}
