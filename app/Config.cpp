#include "Config.h"

#include "DataProtection.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>
#include <QVariant>

#include <QMutex>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

bool isPortable()
{
    return QFileInfo::exists(QDir::current().absoluteFilePath(".portable"));
}

bool makePrivateDir(const QString &path)
{
    const QString clean = QDir::cleanPath(QDir(path).absolutePath());
    // Each missing folder on the way is made 0700 at once: a folder of ours
    // that others could enter or write even for a moment could be swapped.
    const QStringList parts = clean.split('/', Qt::SkipEmptyParts);
    QString at;
    for (const QString &part : parts) {
        at += '/' + part;
        const QByteArray p = QFile::encodeName(at);
        struct stat st;
        if (stat(p.constData(), &st) != 0 && mkdir(p.constData(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    const QByteArray p = QFile::encodeName(clean);
    struct stat st;
    if (stat(p.constData(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    if ((st.st_mode & 077) != 0 && chmod(p.constData(), st.st_mode & 0700) != 0)
        qWarning() << "Cannot make folder private:" << clean << QString::fromLocal8Bit(std::strerror(errno));
    return true;
}

void narrowToPrivateFile(const QString &path)
{
    const QByteArray p = QFile::encodeName(path);
    struct stat st;
    if (lstat(p.constData(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0
        && chmod(p.constData(), st.st_mode & 0600) != 0)
        qWarning() << "Cannot make file private:" << path << QString::fromLocal8Bit(std::strerror(errno));
}

int openPrivateFile(const QString &path, int flags)
{
    const int fd = open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0600);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) == 0 && (st.st_mode & 077) != 0)
        fchmod(fd, st.st_mode & 0600);
    return fd;
}

SettingsWriteError::SettingsWriteError(const QString &ini)
    : std::runtime_error("Cannot write the settings file " + QFile::encodeName(ini).toStdString())
    , iniPath(ini)
{
}

void syncSettings(QSettings &settings)
{
    settings.sync();
    if (settings.status() != QSettings::NoError)
        throw SettingsWriteError(settings.fileName());
    // The store writes a new file and renames it over the old one.
    narrowToPrivateFile(settings.fileName());
}

namespace {

// Serialises the read-and-protect of a clear password with writes of a new
// one, so a worker never puts an old password back over a new one.
QMutex passMutex;

QString makeDir(const QString &path, const char *creating, const char *failure)
{
    if (path.isEmpty())
        throw std::runtime_error(failure);
    const QDir dir(path);
    if (!dir.exists())
        qCritical() << creating << dir.absolutePath();
    if (!makePrivateDir(dir.absolutePath()))
        throw std::runtime_error(failure);
    return dir.absolutePath();
}

void storeUploadPass(const QString &pass)
{
    QSettings settings;
    settings.setValue("upload/pass", DataProtection::protect(pass.toUtf8()));
    syncSettings(settings);
}

} // namespace

QString ensureConfigDirExists()
{
    // Not portable: the per-user configuration folder of organisation and
    // application (~/.config/QWZ/TessaPlon).
    const QString path = makeDir(isPortable()
                                     ? QDir::current().absoluteFilePath("config")
                                     : QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation),
                                 "Creating config directory ", "Failed to create config directory!");
    qCritical() << "Config dir is at " << path;
    return path;
}

QString ensureDataDirExists(const QString &name, const char *creating, const char *failure)
{
    const QString base = isPortable() ? QDir::current().absoluteFilePath("data")
                                      : QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    // The data folder itself holds the pin and the key folder: private too.
    if (!base.isEmpty() && QDir(base).exists())
        makePrivateDir(base);
    return makeDir(base.isEmpty() ? QString() : QDir(base).filePath(name), creating, failure);
}

QString getConfDir()
{
    return ensureConfigDirExists();
}

void configureQSettings()
{
    QSettings::setDefaultFormat(QSettings::IniFormat);
    if (isPortable())
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, ensureConfigDirExists());

    // The INI holds the protected password and the evaluation service's key.
    // The store replaces the file by a new one with the old one's rights, so
    // a file that is private from the start stays private.
    const QString ini = QSettings().fileName();
    if (!makePrivateDir(QFileInfo(ini).absolutePath())) {
        qWarning() << "Cannot create the settings folder" << QFileInfo(ini).absolutePath();
        return;
    }
    const int fd = openPrivateFile(ini, O_APPEND);
    if (fd >= 0)
        close(fd);
}

bool uploadConfigExists()
{
    QSettings s;
    if (!s.contains("upload/addr") || !s.contains("upload/user") || !s.contains("upload/pass"))
        return false;
    return !s.value("upload/addr").toString().isEmpty()
        && !s.value("upload/user").toString().isEmpty()
        && !readUploadPass().isEmpty();
}

QString readUploadPass()
{
    QMutexLocker lock(&passMutex);
    const QVariant v = QSettings().value("upload/pass");
    if (!v.isValid())
        return QString();
    if (v.typeId() == QMetaType::QByteArray) {
        const auto plain = DataProtection::unprotect(v.toByteArray());
        return plain ? QString::fromUtf8(*plain) : QString();
    }
    // A clear password of an earlier version or written by hand: used as it
    // is, and protected in its place so the file no longer shows it.
    const QString clear = v.toString();
    try {
        storeUploadPass(clear);
        qCritical() << "Clear upload password found, stored protected";
    } catch (const std::exception &e) {
        qWarning() << "Clear upload password could not be protected:" << e.what();
    }
    return clear;
}

void writeUploadPass(const QString &pass)
{
    QMutexLocker lock(&passMutex);
    storeUploadPass(pass);
}
