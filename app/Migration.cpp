/*
 * Moves the data of the earlier program generation over in an order that can be repeated after an
 * interruption. migrateUserData first copies the archive entries, then has the FTP configuration
 * copied and converted, and deletes the legacy folder last, so a failed step leaves the source
 * where it is for the next start. A second, separate call of migrateFTPConfig then picks up a
 * config.conf that is lying in the config folder without any legacy folder. Failures travel as
 * exceptions up to migrateUserData, which logs them and carries on.
 */
#include "Migration.h"

#include "Archive.h"
#include "Config.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include <stdexcept>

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

// QFile::copy never overwrites, so an existing target makes it fail and sameContent decides. A
// target with other content ends in the exception, and neither of the two files is touched.
void copyOrSame(const QString &source, const QString &target, const std::string &error)
{
    if (QFile::copy(source, target) || sameContent(source, target))
        return;
    throw std::runtime_error(error);
}

void migrateArchiveAndCleanUp(const QDir &source)
{
    qCritical() << "Starting migration";
    const QDir legacyArchive(source.filePath("Archiv"));
    if (legacyArchive.exists()) {
        const QDir archive(archiveGetDirectory());
        qCritical() << "Legacy archive exists, starting migration...";
        const QFileInfoList entries = legacyArchive.entryInfoList(
            QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name | QDir::IgnoreCase);
        for (const QFileInfo &entry : entries) {
            const QString from = entry.absoluteFilePath();
            const QString to = archive.filePath(entry.fileName());
            qCritical() << "Migrating file " << from << "to" << to;
            copyOrSame(from, to, ("Failed to migrate file " + from + "to " + to).toStdString());
            qCritical() << "Migrated " << from;
        }
    }
    // Has to come before the removal below, because config.conf lies inside the folder that is
    // about to go.
    migrateFTPConfig();
    qCritical() << "Removing old directory";
    // removeRecursively is not const, hence the fresh QDir for the const source.
    if (!QDir(source.absolutePath()).removeRecursively())
        throw std::runtime_error("cleanup(): Failed to remove old directory");
    qCritical() << "Removed";
    qCritical() << "Migration OK";
}

} // namespace

QDir migrationSource()
{
    // An unset variable and an empty one both read as an empty string here, and both select the
    // built-in path.
    const QString overridden = qEnvironmentVariable("QWZ_MIGRATION_SOURCE");
    return QDir(QDir::cleanPath(overridden.isEmpty() ? QStringLiteral(QWZ_MIGRATION_SOURCE) : overridden));
}

// Works in two stages: copy config.conf from the legacy folder to the config folder, then convert
// the copy there. The second stage doesn't depend on the first, so a copy left by an interrupted
// run is still converted. With neither file present it just returns.
void migrateFTPConfig()
{
    const QString source = migrationSource().absoluteFilePath("config.conf");
    const QString target = QDir(ensureConfigDirExists()).filePath("config.conf");

    if (QFileInfo::exists(source)) {
        qCritical() << "Legacy FTP config locating exists, starting move...";
        qCritical() << "Moving FTP config " << source << "to" << target;
        copyOrSame(source, target, "Failed to move FTP config");
        // The working copy holds a clear password: for the user's eyes only.
        QFile::setPermissions(target, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        qCritical() << "FTP config movement OK";
    } else {
        qCritical() << "Old FTP config location does not exist, not moving";
    }

    if (!QFileInfo::exists(target)) {
        qCritical() << "Old FTP config format does not exist, not migrating";
        return;
    }
    qCritical() << "Legacy FTP config format exists, starting migration to QSettings-based one...";
    QFile file(target);
    QString text;
    if (file.open(QIODevice::ReadOnly | QIODevice::Text))
        text = QString::fromUtf8(file.readAll()).replace("\r\n", "\n");
    // "host;me;pw" gives the three fields in that order. value() returns an empty string for an
    // index that doesn't exist, so "host" alone leaves user and password empty.
    const QStringList fields = text.split(';');
    const QString addr = fields.value(0);
    const QString user = fields.value(1);
    const QString pass = fields.value(2);
    qCritical() << "Upload Addr:" << addr;
    qCritical() << "Upload User:" << user;
    qCritical() << "Upload Pass: <redacted>";

    // Applied once: after that the upload keys exist, and whatever the user
    // has set since is never replaced by the legacy values again.
    QSettings settings;
    if (settings.contains("upload/addr") || settings.contains("upload/user")
        || settings.contains("upload/pass")) {
        qCritical() << "Upload settings already present, legacy FTP config not applied";
    } else {
        // Password first: if storing it throws, addr and user are still unset and config.conf is
        // still there for the next start.
        writeUploadPass(pass);
        settings.setValue("upload/addr", addr);
        settings.setValue("upload/user", user);
        // Writes the keys out before the file they came from is deleted.
        settings.sync();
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
