#pragma once

#include <QByteArray>
#include <QString>

// Folders and files only this user may use (0700 and 0600, whatever the
// umask): the program's data, log, keys, pin and settings live in them.
class PrivateFiles {
public:
    // Makes `path` a folder only this user may enter: missing folders on
    // the way are created 0700, and the folder itself is set to 0700 when
    // its mode differs. False with errno set when it cannot be made or is
    // no folder; one whose mode cannot be set is only warned about.
    static bool makeFolder(const QString &path);

    // Opens `path` for writing, created 0600 from its first byte when
    // missing (an existing file is tightened); -1 with errno set on
    // failure. `flags` are added to O_WRONLY | O_CREAT | O_CLOEXEC.
    static int create(const QString &path, int flags);

    // Creates a new 0600 file under a unique name: the trailing "XXXXXX" of
    // `nameTemplate` is replaced in place. -1 with errno set on failure.
    static int createUnique(QByteArray &nameTemplate);

    // Sets the open file `fd` to 0600; false with errno set when it cannot.
    static bool tighten(int fd);

    // Sets the regular file `path` to 0600 when its mode differs; a link
    // or anything else is left alone. Warns when it cannot.
    static void tighten(const QString &path);
};
