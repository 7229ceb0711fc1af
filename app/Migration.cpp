#include "Migration.h"

#include "Archive.h"
#include "Config.h"
#include "PrivateFiles.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#ifndef QWZ_MIGRATION_SOURCE
#define QWZ_MIGRATION_SOURCE "/var/opt/QWZ_Migration"
#endif

namespace {

// A target that already holds exactly the source's bytes is a copy made by
// an earlier, interrupted run: it counts as done instead of wedging every
// later start.
bool sameContent(const QString &a, const QString &b)
{
    const QFileInfo fa(a), fb(b);
    // Comparing sizes first spares reading files that cannot match. Two empty files pass here,
    // skip the loop and count as equal.
    if (!fa.isFile() || !fb.isFile() || fa.size() != fb.size())
        return false;
    QFile x(a), y(b);
    if (!x.open(QIODevice::ReadOnly) || !y.open(QIODevice::ReadOnly))
        return false;
    while (!x.atEnd()) {
        const QByteArray bx = x.read(1 << 16);
        const QByteArray by = y.read(1 << 16);
        // An empty read before the end means a read error; without this test the loop would never
        // finish. A file of 150000 bytes is compared in blocks of 65536, 65536 and 18928 bytes.
        if (bx.isEmpty() || bx != by)
            return false;
    }
    return y.atEnd();
}

// Copies the regular file `from` to `to`, which must not exist: written
// whole into a private (0600) file beside the target and linked under the
// target's name, which never replaces an existing file. A target with the
// same content counts as copied. Otherwise returns why not.
std::optional<QString> copyPrivate(const QString &from, const QString &to)
{
    const QByteArray src = QFile::encodeName(from);
    struct stat st;
    if (stat(src.constData(), &st) != 0)
        return QString::fromLocal8Bit(std::strerror(errno));
    if (S_ISDIR(st.st_mode))
        return QStringLiteral("it is a folder, folders are not copied");
    if (!S_ISREG(st.st_mode))
        return QStringLiteral("it is not a regular file");
    if (QFileInfo::exists(to) || QFileInfo(to).isSymLink())
        return sameContent(from, to) ? std::nullopt
                                     : std::optional<QString>("a different file of that name is already there");

    // Non-blocking: an entry swapped for a FIFO since the check cannot hang the start.
    const int in = open(src.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (in < 0)
        return QString::fromLocal8Bit(std::strerror(errno));
    QByteArray tmpl = QFile::encodeName(QFileInfo(to).absolutePath() + "/." + QFileInfo(to).fileName())
        + ".XXXXXX";
    const int out = PrivateFiles::createUnique(tmpl);
    if (out < 0) {
        const int e = errno;
        close(in);
        return QString::fromLocal8Bit(std::strerror(e));
    }
    int error = 0;
    if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode))
        error = EINVAL;
    char buffer[1 << 16];
    while (!error) {
        const ssize_t n = read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = errno;
            break;
        }
        if (n == 0)
            break;
        for (ssize_t done = 0; done < n && !error;) {
            const ssize_t w = write(out, buffer + done, size_t(n - done));
            if (w < 0 && errno != EINTR)
                error = errno;
            else if (w > 0)
                done += w;
        }
    }
    if (!error && fsync(out) != 0)
        error = errno;
    if (close(out) != 0 && !error)
        error = errno;
    close(in);
    if (!error && link(tmpl.constData(), QFile::encodeName(to).constData()) != 0)
        error = errno;
    unlink(tmpl.constData());
    if (error == EEXIST && sameContent(from, to))
        return std::nullopt;
    if (error == EEXIST)
        return QStringLiteral("a different file of that name is already there");
    if (error)
        return QString::fromLocal8Bit(std::strerror(error));
    return std::nullopt;
}

QFileInfoList legacyEntries(const QDir &legacyArchive)
{
    // Hidden files are drivers' data too.
    return legacyArchive.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                                       QDir::Name | QDir::IgnoreCase);
}

// Copies every entry of the legacy archive that can be copied and removes
// it from there once it is in the archive; returns the names left behind.
QStringList migrateArchive(const QDir &legacyArchive)
{
    const QDir archive(archiveGetDirectory());
    qCritical() << "Legacy archive exists, starting migration...";
    for (const QFileInfo &entry : legacyEntries(legacyArchive)) {
        const QString from = entry.absoluteFilePath();
        const QString to = archive.filePath(entry.fileName());
        qCritical() << "Migrating file " << from << "to" << to;
        if (const auto why = copyPrivate(from, to)) {
            qCritical() << "Failed to migrate file " << from << "to " << to << "-" << *why;
            continue;
        }
        if (!QFile::remove(from))
            qCritical() << "Migrated, but cannot remove from the old directory:" << from;
        qCritical() << "Migrated " << from;
    }
    QStringList left;
    for (const QFileInfo &entry : legacyEntries(legacyArchive)) {
        // Removal failed yet it is in the archive: nothing is lost with the folder.
        if (!sameContent(entry.absoluteFilePath(), archive.filePath(entry.fileName())))
            left << entry.fileName();
    }
    return left;
}

void migrateArchiveAndCleanUp(const QDir &source)
{
    qCritical() << "Starting migration";
    const QDir legacyArchive(source.filePath("Archiv"));
    QStringList left;
    if (legacyArchive.exists())
        left = migrateArchive(legacyArchive);
    migrateFTPConfig();
    if (!left.isEmpty()) {
        // Its login is in the settings now: no clear password stays behind
        // with the files that could not be taken over.
        const QString conf = source.absoluteFilePath("config.conf");
        if (QFileInfo::exists(conf) && !QFile::remove(conf))
            qCritical() << "Cannot remove the migrated FTP config" << conf;
        qCritical() << "Keeping old directory" << source.absolutePath()
                    << "with the files that could not be migrated:" << left;
        return;
    }
    qCritical() << "Removing old directory";
    if (!QDir(source.absolutePath()).removeRecursively())
        throw std::runtime_error("cleanup(): Failed to remove old directory");
    qCritical() << "Removed";
    qCritical() << "Migration OK";
}

// Removes the clear-text working copy on every way out.
struct RemoveOnExit {
    QString path;
    ~RemoveOnExit()
    {
        if (!path.isEmpty())
            QFile::remove(path);
    }
};

} // namespace

QDir migrationSource()
{
    // An unset variable and an empty one both read as an empty string here, and both select the
    // built-in path.
    const QString overridden = qEnvironmentVariable("QWZ_MIGRATION_SOURCE");
    return QDir(QDir::cleanPath(overridden.isEmpty() ? QStringLiteral(QWZ_MIGRATION_SOURCE) : overridden));
}

void migrateFTPConfig()
{
    const QString source = migrationSource().absoluteFilePath("config.conf");
    const QString target = QDir(ensureConfigDirExists()).filePath("config.conf");

    if (QFileInfo::exists(source)) {
        qCritical() << "Legacy FTP config locating exists, starting move...";
        qCritical() << "Moving FTP config " << source << "to" << target;
        // The working copy holds a clear password: 0600 from its first byte.
        if (const auto why = copyPrivate(source, target)) {
            qCritical() << "Cannot copy the FTP config:" << *why;
            throw std::runtime_error("Failed to move FTP config");
        }
        qCritical() << "FTP config movement OK";
    } else {
        qCritical() << "Old FTP config location does not exist, not moving";
    }

    if (!QFileInfo::exists(target)) {
        qCritical() << "Old FTP config format does not exist, not migrating";
        return;
    }
    qCritical() << "Legacy FTP config format exists, starting migration to QSettings-based one...";
    RemoveOnExit removeWorkingCopy{target};
    QFile file(target);
    QString text;
    if (file.open(QIODevice::ReadOnly | QIODevice::Text))
        text = QString::fromUtf8(file.readAll()).replace("\r\n", "\n");
    const QStringList fields = text.split(';');
    const QString addr = fields.value(0);
    const QString user = fields.value(1);
    const QString pass = fields.value(2);
    qCritical() << "Upload Addr:" << addr;
    qCritical() << "Upload User:" << user;
    qCritical() << "Upload Pass: <redacted>";

    // Applied once: after that the upload login exists, and whatever the user
    // has set since is never replaced by the legacy values again. Empty
    // values (an OK on the empty dialog) are no login.
    QSettings settings;
    if (!settings.value("upload/addr").toString().isEmpty() || !settings.value("upload/user").toString().isEmpty()
        || !readUploadPass().isEmpty()) {
        qCritical() << "Upload settings already present, legacy FTP config not applied";
    } else {
        writeUploadPass(pass);
        settings.setValue("upload/addr", addr);
        settings.setValue("upload/user", user);
        syncSettings(settings);
    }
    file.close();
    if (!file.remove())
        throw std::runtime_error("Failed to remove the migrated FTP config");
    qCritical() << "Migration OK";
}

void migrateUserData()
{
    const QDir source = migrationSource();
    if (source.exists()) {
        try {
            migrateArchiveAndCleanUp(source);
        } catch (const std::exception &e) {
            qCritical() << "Migration failed:" << e.what() << ", continuing without migration";
        }
    } else {
        qCritical() << "No source directory found, skipping non-FTP-config migration";
    }
    // Has its own try block so that a failed archive copy doesn't keep the upload settings from
    // being converted. After a complete run above it finds no config.conf and returns.
    try {
        migrateFTPConfig();
    } catch (const std::exception &e) {
        qCritical() << "Migration failed:" << e.what() << ", continuing without migration";
    }
}
