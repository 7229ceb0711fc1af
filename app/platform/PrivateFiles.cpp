/*
 * Makes folders and files with modes 0700 and 0600 and corrects the mode of existing ones. Both
 * file creators open first and then hand the descriptor to tighten(int), so the mode is checked on
 * the file that was opened, not on whatever bears its name later. A failure is reported through
 * errno, which is why cleanup after one saves and restores it.
 */
#include "PrivateFiles.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QStringList>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr mode_t FOLDER_MODE = 0700;
constexpr mode_t FILE_MODE = 0600;

QString errnoText()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

} // namespace

bool PrivateFiles::makeFolder(const QString &path)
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
        // EEXIST counts as success: another process may make the folder between stat and mkdir.
        // Parent folders that already exist keep their mode.
        if (stat(p.constData(), &st) != 0 && mkdir(p.constData(), FOLDER_MODE) != 0 && errno != EEXIST)
            return false;
    }
    const QByteArray p = QFile::encodeName(clean);
    struct stat st;
    if (stat(p.constData(), &st) != 0)
        return false;
    if (!S_ISDIR(st.st_mode)) {
        // stat succeeded here, so errno has to be set by hand for the caller.
        errno = ENOTDIR;
        return false;
    }
    // The mask takes in the setuid, setgid and sticky bits, so 02700 counts as different from
    // 0700.
    if ((st.st_mode & 07777) != FOLDER_MODE && chmod(p.constData(), FOLDER_MODE) != 0)
        qWarning() << "Cannot make folder private:" << clean << errnoText();
    return true;
}

int PrivateFiles::create(const QString &path, int flags)
{
    const int fd = open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, FILE_MODE);
    if (fd < 0)
        return -1;
    // The umask may have taken our own rights; an existing file keeps its mode.
    if (!tighten(fd)) {
        const int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

int PrivateFiles::createUnique(QByteArray &nameTemplate)
{
    const int fd = mkostemp(nameTemplate.data(), O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (!tighten(fd)) {
        const int e = errno;
        close(fd);
        // The name was made by this very call, so removing it loses no earlier file; create()
        // cannot assume that.
        unlink(nameTemplate.constData());
        errno = e;
        return -1;
    }
    return fd;
}

bool PrivateFiles::tighten(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return false;
    return (st.st_mode & 07777) == FILE_MODE || fchmod(fd, FILE_MODE) == 0;
}

void PrivateFiles::tighten(const QString &path)
{
    const QByteArray p = QFile::encodeName(path);
    struct stat st;
    if (lstat(p.constData(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) != FILE_MODE
        && chmod(p.constData(), FILE_MODE) != 0)
        qWarning() << "Cannot make file private:" << path << errnoText();
}
