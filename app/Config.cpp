#include "Config.h"

#include "DataProtection.h"
#include "PrivateFiles.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>
#include <QVariant>

#include <QMutex>

#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

bool isPortable()
{
    return QFileInfo::exists(QDir::current().absoluteFilePath(".portable"));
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
    PrivateFiles::tighten(settings.fileName());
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
    if (!PrivateFiles::makeFolder(dir.absolutePath()))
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
        PrivateFiles::makeFolder(base);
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
    if (!PrivateFiles::makeFolder(QFileInfo(ini).absolutePath())) {
        qWarning() << "Cannot create the settings folder" << QFileInfo(ini).absolutePath();
        return;
    }
    const int fd = PrivateFiles::create(ini, O_APPEND);
    if (fd >= 0)
        close(fd);
}

bool uploadConfigExists()
{
    QSettings s;
    if (!s.contains("upload/addr") || !s.contains("upload/user") || !s.contains("upload/pass"))
        return false;
    // A protected password that cannot be opened reads as empty, so it counts as not configured.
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
