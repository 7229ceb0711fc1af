#include "RemoteSupport.h"

#include "Downloader.h"
#include "PrivateFiles.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>
#include <QWidget>

#include <cerrno>
#include <cstring>
#include <exception>

#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString TOOL_NAME = QStringLiteral("anydesk");
const QString INSTALL_HINT = QStringLiteral(
    "Bitte installieren Sie das Fernwartungsprogramm AnyDesk mit dem Paket des Herstellers (anydesk.com).");
const QString NOT_INSTALLED =
    QStringLiteral("Das Fernwartungsprogramm AnyDesk ist auf diesem Rechner nicht installiert.\n") + INSTALL_HINT;
const QString DOWNLOAD_FAILED =
    QStringLiteral("Die Fernwartung konnte nicht heruntergeladen werden. Bitte prüfen Sie Ihre "
                   "Internetverbindung.\nOder: ")
    + INSTALL_HINT;
const QString CHECK_FAILED =
    QStringLiteral("Die Fernwartung konnte nicht als echt bestätigt werden und wird nicht gestartet.\n")
    + INSTALL_HINT;
const QString START_FAILED = QStringLiteral("Das Fernwartungsprogramm AnyDesk konnte nicht gestartet werden: ");

} // namespace

RemoteSupport::Source RemoteSupport::Source::builtIn()
{
    Source source;
    source.toolUrl = QUrl(QStringLiteral(QWZ_REMOTE_SUPPORT_URL));
    source.signatureUrl = QUrl(QStringLiteral(QWZ_REMOTE_SUPPORT_SIG_URL));
    source.keyring = QStringLiteral(QWZ_REMOTE_SUPPORT_KEYRING);
    source.gpgv = QStringLiteral(QWZ_GPGV);
    // A subfolder of its own, because ensureCacheDir narrows its permissions and the rest of the
    // cache location should keep its own.
    source.cacheDir = QDir(QStandardPaths::writableLocation(QStandardPaths::CacheLocation))
                          .filePath(QStringLiteral("remote-support"));
    return source;
}

RemoteSupport::RemoteSupport(Downloader &downloader, QWidget *parent)
    : RemoteSupport(downloader, parent, Source::builtIn())
{
}

RemoteSupport::RemoteSupport(Downloader &downloader, QWidget *parent, Source source)
    : QObject(parent), downloader(downloader), parentWidget(parent), source(std::move(source))
{
    // Connected once for the object's whole life. fileWritten therefore has to sort out by phase
    // and path which reports concern the current request.
    connect(&downloader, &Downloader::fileWritten, this, &RemoteSupport::fileWritten);
}

QString RemoteSupport::toolPath() const
{
    return QDir(source.cacheDir).filePath(TOOL_NAME);
}

QString RemoteSupport::signaturePath() const
{
    return QDir(source.cacheDir).filePath(TOOL_NAME + QStringLiteral(".sig"));
}

// The cache and gpgv's home hold code we are about to run and what decides
// whether it runs: each must be ours and closed to everybody else. Why one
// is not goes to the log; the caller tells the user what it means.
bool RemoteSupport::usableFolder(const QString &path)
{
    QString reason;
    struct stat info {};
    if (!PrivateFiles::makeFolder(path) || ::lstat(QFile::encodeName(path).constData(), &info) != 0)
        reason = QString::fromLocal8Bit(std::strerror(errno));
    else if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 0777) != 0700)
        reason = QStringLiteral("not a folder of this user alone");
    if (reason.isEmpty())
        return true;
    qWarning().noquote() << "Remote-support folder unusable:" << path << reason;
    return false;
}

void RemoteSupport::start()
{
    ++generation;
    if (check) {
        check->disconnect(this);
        check->kill();
        check = nullptr;
    }
    phase = Phase::Idle;
    // Installed from the maker's signed package: the system vouches for it.
    const QString installed = QStandardPaths::findExecutable(TOOL_NAME);
    if (!installed.isEmpty()) {
        qInfo() << "Anydesk is installed on the system:" << installed;
        launch(installed);
        return;
    }
    if (!downloadConfigured()) {
        qWarning() << "Anydesk is not installed and no checked download is configured";
        tellUser(NOT_INSTALLED);
        return;
    }
    if (!usableFolder(source.cacheDir)) {
        tellUser(DOWNLOAD_FAILED);
        return;
    }
    const QString path = toolPath();
    if (QFileInfo::exists(path)) {
        qInfo() << "Anydesk already exists on the system, no need to download it.";
        phase = Phase::Idle;
        startAnyDesk(path);
        return;
    }
    qInfo() << "download to: " << path;
    // A signature left from an earlier try must not pass for this one.
    QFile::remove(signaturePath());
    phase = Phase::Signature;
    downloader.startDownload(source.signatureUrl, signaturePath(), source.signatureLimits);
}

void RemoteSupport::fileWritten(const QString &path)
{
    try {
        if (phase == Phase::Signature && path == signaturePath()) {
            if (!QFileInfo::exists(path)) {
                phase = Phase::Idle;
                qWarning() << "Downloaded file does not exist!";
                tellUser(DOWNLOAD_FAILED);
                return;
            }
            phase = Phase::Tool;
            downloader.startDownload(source.toolUrl, toolPath(), source.toolLimits);
        } else if (phase == Phase::Tool && path == toolPath()) {
            phase = Phase::Idle;
            startAnyDesk(path);
        }
    } catch (const std::exception &e) {
        phase = Phase::Idle;
        qWarning() << "Remote support:" << e.what();
    }
}

void RemoteSupport::startAnyDesk(const QString &path)
{
    const unsigned current = generation;
    // The generation is captured by value, to be compared when the timer fires. With this object
    // as context, the timer call is dropped if the object is destroyed first.
    QTimer::singleShot(100, this, [this, path, current] {
        try {
            verifyAndStart(path, current);
        } catch (const std::exception &e) {
            qWarning() << "Remote support:" << e.what();
        }
    });
}

void RemoteSupport::verifyAndStart(const QString &path, unsigned startedIn)
{
    if (startedIn != generation)
        return;
    if (!QFileInfo::exists(path)) {
        qWarning() << "Downloaded file does not exist!";
        // Nor is the signature fetched for it of any further use.
        discard();
        tellUser(DOWNLOAD_FAILED);
        return;
    }
    // An empty home keeps the user's own keyrings out of the decision: only
    // the built-in keyring counts.
    const QString home = QDir(source.cacheDir).filePath(QStringLiteral("gnupg"));
    // Without it the tool is not checked, and so not started; it is kept,
    // since nothing speaks against it.
    if (!usableFolder(home)) {
        tellUser(CHECK_FAILED);
        return;
    }

    auto *process = new QProcess(this);
    check = process;
    process->setProgram(source.gpgv);
    process->setArguments({QStringLiteral("--homedir"), home, QStringLiteral("--status-fd"), QStringLiteral("1"),
                           QStringLiteral("--keyring"), source.keyring, signaturePath(), path});
    connect(process, &QProcess::finished, this, [this, process, path, startedIn] {
        try {
            verified(process, path, startedIn);
        } catch (const std::exception &e) {
            qWarning() << "Remote support:" << e.what();
        }
    });
    connect(process, &QProcess::errorOccurred, this, [this, process, path, startedIn](QProcess::ProcessError e) {
        if (e == QProcess::FailedToStart)
            verified(process, path, startedIn);
    });
    process->start();
}

void RemoteSupport::verified(QProcess *process, const QString &path, unsigned startedIn)
{
    process->deleteLater();
    if (process != check || startedIn != generation)
        return;
    check = nullptr;
    const QByteArray status = process->readAllStandardOutput();
    const bool good = process->error() != QProcess::FailedToStart && process->exitStatus() == QProcess::NormalExit
                   && process->exitCode() == 0 && status.contains("\n[GNUPG:] VALIDSIG ")
                   && status.contains("\n[GNUPG:] GOODSIG ");
    if (!good) {
        qWarning() << "Remote-support tool failed the signature check, deleted:" << path
                   << QString::fromLocal8Bit(process->readAllStandardError()).trimmed();
        discard();
        tellUser(CHECK_FAILED);
        return;
    }
    if (!QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner)) {
        qWarning() << "Failed to start AnyDesk! Error:" << "cannot make the file executable";
        return;
    }
    launch(path);
}

// The one place that starts the tool, whether installed or checked here.
void RemoteSupport::launch(const QString &path)
{
    qDebug() << "Starting the executable: " << path;
    QProcess tool;
    tool.setProgram(path);
    tool.setWorkingDirectory(QDir::currentPath());
    if (!tool.startDetached()) {
        qWarning() << "Failed to start AnyDesk! Error:" << tool.errorString();
        tellUser(START_FAILED + tool.errorString());
    }
}

bool RemoteSupport::downloadConfigured() const
{
    return source.toolUrl.isValid() && !source.toolUrl.isEmpty() && source.signatureUrl.isValid()
        && !source.signatureUrl.isEmpty() && QFileInfo(source.keyring).isFile();
}

void RemoteSupport::discard()
{
    QFile::remove(toolPath());
    QFile::remove(signaturePath());
}

void RemoteSupport::tellUser(const QString &text)
{
    QPointer<QWidget> parent = parentWidget;
    auto show = [parent, text] { QMessageBox::warning(parent, QStringLiteral("Fernwartung"), text); };
    if (presenter)
        presenter(show);
    else
        show();
}
