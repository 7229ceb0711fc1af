/*
 * Decides where settings and data are kept and stores the upload login in QSettings. Folder paths
 * go through makeDir, which returns an existing absolute folder or throws. The login functions
 * open QSettings with its defaults, so configureQSettings has to run before them. The password
 * passes through DataProtection when it is written and when its protected form is read.
 */
#include "Config.h"

#include "DataProtection.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>
#include <QVariant>

#include <stdexcept>

bool isPortable()
{
    return QFileInfo::exists(QDir::current().absoluteFilePath(".portable"));
}

namespace {

QString makeDir(const QString &path, const char *creating, const char *failure)
{
    // writableLocation returns an empty string when it finds no place, and QDir of an empty path
    // means the working directory, so an empty path must fail here.
    if (path.isEmpty())
        throw std::runtime_error(failure);
    const QDir dir(path);
    if (!dir.exists()) {
        qCritical() << creating << dir.absolutePath();
        if (!dir.mkpath("."))
            throw std::runtime_error(failure);
    }
    return dir.absolutePath();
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
    // An empty base stays empty: joined with the name it would become a relative path, and the
    // folder would appear in the working directory.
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
    const QVariant v = QSettings().value("upload/pass");
    if (!v.isValid())
        return QString();
    if (v.typeId() == QMetaType::QByteArray) {
        const auto plain = DataProtection::unprotect(v.toByteArray());
        return plain ? QString::fromUtf8(*plain) : QString();
    }
    // A clear password of an earlier version: used as it is until the next
    // writeUploadPass replaces it by the protected form.
    return v.toString();
}

void writeUploadPass(const QString &pass)
{
    // protect runs before setValue, so when it throws the stored password stays as it was.
    const QByteArray blob = DataProtection::protect(pass.toUtf8());
    QSettings().setValue("upload/pass", blob);
}
