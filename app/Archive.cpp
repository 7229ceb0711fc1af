/*
 * Stores card downloads as ".ddd" files in the archive directory and lists such files there and in
 * the watched folder. A download goes from archiveWriteData, which takes the name parts from the
 * driver and the clock, through archiveFileName to archiveWriteFile. Both listings share
 * getAllDDDfiles, which logs a directory it cannot open and returns an empty list, whereas the
 * writing path throws.
 */
#include "Archive.h"

#include "Config.h"
#include "PrivateFiles.h"

#include <QDebug>
#include <QDir>
#include <QSaveFile>
#include <QSettings>

#include "DriverID.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <stdexcept>

namespace {

// Characters that cannot stand in a file name on Windows, where the archive
// files also end up (FTP server, users' copies); blanks become "_" as well.
bool needsReplacing(QChar c)
{
    const char16_t u = c.unicode();
    if (u < 0x20 || u == 0x7f)
        return true;
    switch (u) {
    case ' ': case '\\': case '/': case ':': case '*': case '?':
    case '"': case '<': case '>': case '|':
        return true;
    default:
        return false;
    }
}

// Only the name is tested, so a subdirectory called "x.ddd" is listed too, in whatever order
// readdir yields. An empty result means no match or a folder that could not be opened; only the
// log tells them apart.
QFileInfoList getAllDDDfiles(const QString &folder)
{
    QFileInfoList result;
    DIR *dir = opendir(QFile::encodeName(folder).constData());
    if (!dir) {
        qWarning() << "Cannot open directory:" << QString::fromLocal8Bit(std::strerror(errno));
        return result;
    }
    while (const dirent *entry = readdir(dir)) {
        const QString name = QFile::decodeName(entry->d_name);
        if (name == "." || name == "..")
            continue;
        if (name.endsWith(".ddd", Qt::CaseInsensitive))
            result.append(QFileInfo(folder + "/" + name));
    }
    closedir(dir);
    return result;
}

} // namespace

QString archiveGetDirectory()
{
    return ensureDataDirExists("Archiv", "Creating archive directory ", "Failed to create archive!");
}

// The replacement runs over the finished name, so a "/" inside a surname cannot turn into a
// folder. For 5 March 2024 14:07, "De Vries", "Jan" and "123" the result is
// "C_20240305_1407_De_Vries_Jan_123.ddd". A second download of the same card within that minute
// gets the same name and replaces the first.
QString archiveFileName(const QString &surnames, const QString &prenames,
                        const QString &filteredCardNum, const QDateTime &when)
{
    QString name = when.toString("'C_'yyyyMMdd_HHmm") + "_" + surnames + "_" + prenames + "_"
        + filteredCardNum + ".ddd";
    for (QChar &c : name) {
        if (needsReplacing(c))
            c = '_';
    }
    return name;
}

void archiveWriteFile(const QString &fileName, const std::vector<unsigned char> &data)
{
    const QString path = QDir(archiveGetDirectory()).filePath(fileName);
    // Written beside the target and renamed over it only when complete, so
    // neither a half file nor the loss of an older one can happen.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw std::runtime_error("Cannot create archive file " + path.toStdString() + ": "
                                 + file.errorString().toStdString());
    // Drivers' data: the user's alone, before the first byte is written.
    if (!PrivateFiles::tighten(file.handle())) {
        // Copied before cancelWriting(), whose own system calls may change errno.
        const std::string err = std::strerror(errno);
        file.cancelWriting();
        throw std::runtime_error("Cannot make archive file " + path.toStdString() + " private: " + err);
    }
    const qint64 size = qint64(data.size());
    // A short count is a failure too: with 900 of 1000 bytes taken, the temporary file is
    // discarded and an older file of that name stays.
    if (file.write(reinterpret_cast<const char *>(data.data()), size) != size) {
        const std::string err = file.errorString().toStdString();
        file.cancelWriting();
        throw std::runtime_error("Cannot write archive file " + path.toStdString() + ": " + err);
    }
    if (!file.commit())
        throw std::runtime_error("Cannot save archive file " + path.toStdString() + ": "
                                 + file.errorString().toStdString());
}

QString archiveWriteData(const qwzcard::DriverID &id, const std::vector<unsigned char> &data)
{
    // Named locals keep the bytes alive during the conversions. The explicit lengths carry even a
    // NUL along, which archiveFileName turns into "_".
    const std::string surnames = id.getSurnames();
    const std::string prenames = id.getPrenames();
    const std::string cardNum = id.getFilteredCardNum();
    const QString name = archiveFileName(QString::fromUtf8(surnames.data(), qsizetype(surnames.size())),
                                         QString::fromUtf8(prenames.data(), qsizetype(prenames.size())),
                                         QString::fromUtf8(cardNum.data(), qsizetype(cardNum.size())),
                                         QDateTime::currentDateTime());
    archiveWriteFile(name, data);
    return name;
}

QFileInfoList archiveGetDddFiles()
{
    return getAllDDDfiles(archiveGetDirectory());
}

QFileInfoList extDirGetDDDFiles()
{
    const QString folder = QSettings().value("ext/watchList").toString();
    if (folder.isEmpty())
        return {};
    // Checked here so that a missing folder gives an empty list without the warning getAllDDDfiles
    // would log.
    const QDir dir(folder);
    if (!dir.exists())
        return {};
    return getAllDDDfiles(dir.absolutePath());
}
