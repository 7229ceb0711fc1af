/*
 * Reads /proc to list the calling user's processes, to tell which of two started first, and to
 * wait until one ends. A process may vanish between two reads, so the helpers turn a missing or
 * malformed file into an empty value, '?', -1 or nullopt, and enumerate() skips such an entry. The
 * listing is therefore a series of separate looks, not one snapshot.
 */
#include "ProcessList.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

namespace {

QByteArray readProcFile(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

// Process state letter from /proc/PID/stat; the name field in brackets may
// itself hold blanks and brackets, so the state follows the last ')'.
char processState(const QString &procDir)
{
    const QByteArray stat = readProcFile(procDir + "/stat");
    const int close = stat.lastIndexOf(')');
    // In "42 (a) b) S 1" the last ')' is at index 8 and the state 'S' at index 10, past one blank.
    if (close < 0 || close + 2 >= stat.size())
        return '?';
    return stat.at(close + 2);
}

// Start time from /proc/PID/stat, in clock ticks since boot: the 22nd field,
// the 20th after the name.
std::optional<unsigned long long> startTime(uint32_t pid)
{
    const QByteArray stat = readProcFile(QStringLiteral("/proc/%1/stat").arg(pid));
    const int close = stat.lastIndexOf(')');
    if (close < 0)
        return std::nullopt;
    bool ok = false;
    // The cut text begins with field 3, the state, so field 22 has index 19. On a shorter line
    // value() yields an empty array, whose conversion fails and clears `ok`.
    const unsigned long long ticks = stat.mid(close + 2).split(' ').value(19).toULongLong(&ok);
    if (!ok)
        return std::nullopt;
    return ticks;
}

// Real user id from /proc/PID/status; -1 when it cannot be read.
long long processUid(const QString &procDir)
{
    const QByteArray status = readProcFile(procDir + "/status");
    for (const QByteArray &line : status.split('\n')) {
        if (!line.startsWith("Uid:"))
            continue;
        // The line lists several ids separated by tabs; simplified() turns these into single
        // blanks, and the first id is the real one.
        const QList<QByteArray> fields = line.mid(4).simplified().split(' ');
        bool ok = false;
        const long long uid = fields.value(0).toLongLong(&ok);
        return ok ? uid : -1;
    }
    return -1;
}

QString processName(const QString &procDir)
{
    QString target = QFile::symLinkTarget(procDir + "/exe");
    if (!target.isEmpty()) {
        // A running program whose file was replaced (an update) still counts.
        const QString deleted = QStringLiteral(" (deleted)");
        if (target.endsWith(deleted))
            target.chop(deleted.size());
        return QFileInfo(target).fileName();
    }
    // The kernel cuts comm to 15 characters, so a long program name may differ from the one the
    // link gives.
    return QString::fromLocal8Bit(readProcFile(procDir + "/comm")).trimmed();
}

} // namespace

QList<QProcessInfo> QProcessInfo::enumerate(bool withWindowTitles)
{
    Q_UNUSED(withWindowTitles);
    QList<QProcessInfo> list;
    const long long ownUid = static_cast<long long>(getuid());
    const QDir proc(QStringLiteral("/proc"));
    const QStringList entries = proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::NoSort);
    for (const QString &entry : entries) {
        bool ok = false;
        const uint pid = entry.toUInt(&ok, 10);
        if (!ok)
            continue;
        const QString dir = proc.filePath(entry);
        // An unreadable uid is -1, which cannot equal the widened, non-negative own uid, so that
        // process is skipped too.
        if (processUid(dir) != ownUid)
            continue;
        const char state = processState(dir);
        if (state == 'Z' || state == 'X' || state == '?')
            continue;
        const QString name = processName(dir);
        if (name.isEmpty())
            continue;
        QProcessInfo info;
        info.setPid(pid);
        info.setName(name);
        list.append(info);
    }
    return list;
}

bool startedBefore(uint32_t a, uint32_t b)
{
    const auto startA = startTime(a);
    if (!startA)
        return false;
    const auto startB = startTime(b);
    if (!startB)
        return true;
    // With equal ticks, pids 41 and 42 give true for (41, 42) and false for (42, 41), so two
    // processes asking about each other reach opposite answers.
    return *startA != *startB ? *startA < *startB : a < b;
}

void waitForProcessEnd(uint32_t pid)
{
    using namespace std::chrono_literals;
    for (;;) {
        const int fd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
        if (fd < 0)
            return;
        pollfd p{fd, POLLIN, 0};
        // A zero timeout makes this a mere look: 0 means still running. A zombie already makes the
        // descriptor readable, so the wait does not depend on the parent reaping it.
        const int ready = poll(&p, 1, 0);
        ::close(fd);
        if (ready != 0)
            return; // ended (readable) or cannot be watched
        std::this_thread::sleep_for(100ms);
    }
}
