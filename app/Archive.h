#pragma once

#include <QDateTime>
#include <QFileInfoList>
#include <QString>

#include <vector>

namespace qwzcard {
class DriverID;
}

// Absolute path of the archive directory ("Archiv"), created when missing.
// Throws std::runtime_error("Failed to create archive!").
QString archiveGetDirectory();

// Name of an archive file written at the local time `when`:
// "C_yyyyMMdd_hhmm_<surnames>_<first names>_<card number>.ddd", the names
// as UTF-8 text, the card number already filtered; blanks and characters a
// file name cannot hold become "_".
QString archiveFileName(const QString &surnames, const QString &prenames,
                        const QString &filteredCardNum, const QDateTime &when);

// Writes `data` into the archive under `fileName` (no folder), replacing a
// file of that name atomically. Throws std::runtime_error when any step
// fails; on a normal return the file is complete on disk.
void archiveWriteFile(const QString &fileName, const std::vector<unsigned char> &data);

// Writes a card download into the archive under the name of the driver and
// the current local time; returns the file name (without folder).
// Throws std::runtime_error when the file could not be written completely.
QString archiveWriteData(const qwzcard::DriverID &id, const std::vector<unsigned char> &data);

// The ".ddd" files (any letter case, any entry type) directly in the archive
// directory, unsorted.
QFileInfoList archiveGetDddFiles();

// The ".ddd" files of the watched folder "ext/watchList"; empty when none is
// configured or it does not exist.
QFileInfoList extDirGetDDDFiles();
