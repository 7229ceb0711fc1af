// The process list of the single-instance rule and the predecessor wait,
// with real processes.

#include "ProcessList.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Checks process listing, start-order comparison and waiting against real child processes, which
// the cases start, kill and reap themselves. The helper here scans a fresh enumeration for one pid
// and hands out the name only on a match; the listing cases use it both ways, to show presence and
// absence. The remaining cases call startedBefore and waitForProcessEnd directly. Programs that
// need a chosen name are copies of sleep in a temporary directory that the cases share.
bool listed(uint32_t pid, QString *name = nullptr)
{
    for (const QProcessInfo &p : QProcessInfo::enumerate(false)) {
        if (p.pid() == pid) {
            if (name)
                *name = p.name();
            return true;
        }
    }
    return false;
}

} // namespace

class TestProcessList : public QObject {
    Q_OBJECT

    QTemporaryDir tmp;

    // A harmless program under a name of our choosing.
    QString copyOfSleep(const QString &name)
    {
        const QString path = tmp.filePath(name);
        // QFile::copy never overwrites, so an existing copy is reused. The copy takes over the
        // permissions of the source and is therefore executable.
        if (!QFile::exists(path))
            QFile::copy("/bin/sleep", path);
        return path;
    }

private slots:
    void namesAreExecutableBaseNames()
    {
        QProcess other;
        other.start(copyOfSleep("xTessaPlon-copy"), {"30"});
        QVERIFY(other.waitForStarted());
        QString name;
        QVERIFY(listed(uint32_t(other.processId()), &name));
        QCOMPARE(name, QString("xTessaPlon-copy"));
        // The enumeration includes the calling process, so a caller looking for others has to skip
        // its own pid. This name has 19 characters, more than the 15 the kernel keeps in comm.
        QVERIFY(listed(uint32_t(getpid()), &name));
        QCOMPARE(name, QString("test_ui_ProcessList"));
        other.kill();
        other.waitForFinished();
    }

    void zombiesAreLeftOut()
    {
        const pid_t child = fork();
        if (child == 0)
            _exit(0);
        QVERIFY(child > 0);
        // Not reaped: it has ended but keeps its /proc entry as a zombie.
        siginfo_t info{};
        // Blocks until the child has ended; WNOWAIT leaves it unreaped, which is what keeps the
        // zombie there for the checks below.
        QVERIFY(waitid(P_PID, id_t(child), &info, WEXITED | WNOWAIT) == 0);
        QVERIFY(QFile::exists(QString("/proc/%1").arg(child)));
        QVERIFY(!listed(uint32_t(child)));
        waitpid(child, nullptr, 0);
    }

    void otherUsersAreLeftOut()
    {
        if (getuid() != 0)
            QSKIP("needs root to run a process as another user");
        const QString program = copyOfSleep("tessaplon-of-nobody");
        // The other user must be able to reach the program.
        QFile::setPermissions(tmp.path(), QFile::permissions(tmp.path()) | QFile::ExeOther
                                              | QFile::ReadOther);
        // A successful exec closes the write end through O_CLOEXEC, so the parent reads end of
        // file without the program's help.
        int ready[2];
        QVERIFY(pipe2(ready, O_CLOEXEC) == 0);
        const pid_t child = fork();
        if (child == 0) {
            // The group is switched before the user: once setuid has given up root, setgid would
            // be refused.
            close(ready[0]);
            // One byte says it failed; the pipe closing at the exec says it ran.
            if (setgid(65534) != 0 || setuid(65534) != 0) {
                (void)!write(ready[1], "u", 1);
                // _exit rather than exit, so the forked copy neither flushes the parent's buffered
                // output nor runs its exit handlers.
                _exit(3);
            }
            const QByteArray path = QFile::encodeName(program);
            execl(path.constData(), "tessaplon-of-nobody", "30", nullptr);
            (void)!write(ready[1], "e", 1);
            _exit(4);
        }
        // With this copy still open, the read below would never see end of file.
        close(ready[1]);
        char c = 0;
        // Returns 0 after the exec, or 1 with 'u' or 'e' in c. On a read error c stays 0 and the
        // check for 'u' fails.
        const ssize_t got = read(ready[0], &c, 1);
        close(ready[0]);
        if (got != 0) {
            waitpid(child, nullptr, 0);
            QVERIFY2(c == 'u', "the program could not be started");
            // A user namespace maps no other user to switch to.
            QSKIP("could not run a process as another user here");
        }
        QFile comm(QString("/proc/%1/comm").arg(child));
        QVERIFY(comm.open(QIODevice::ReadOnly));
        // comm holds at most 15 characters, so the 19 of "tessaplon-of-nobody" are cut to
        // "tessaplon-of-no".
        QCOMPARE(comm.readAll().trimmed(), QByteArray("tessaplon-of-no")); // running, not exited
        QVERIFY(!listed(uint32_t(child)));
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }

    void startOrder()
    {
        QProcess later;
        later.start("/bin/sleep", {"30"});
        QVERIFY(later.waitForStarted());
        const uint32_t own = uint32_t(getpid());
        // Kept in a variable because processId() returns 0 once the process has finished, and the
        // pid is still needed after that.
        const uint32_t other = uint32_t(later.processId());
        QVERIFY(startedBefore(own, other));
        QVERIFY(!startedBefore(other, own));
        QVERIFY(!startedBefore(own, own));
        later.kill();
        later.waitForFinished();
        // Ended: nothing to compare with, so it never counts as earlier,
        // and whatever is compared with it does.
        QVERIFY(!startedBefore(other, own));
        QVERIFY(startedBefore(own, other));
    }

    void waitEndsWithTheProcess()
    {
        QProcess other;
        other.start("/bin/sleep", {"30"});
        QVERIFY(other.waitForStarted());
        std::atomic<bool> done{false};
        std::thread waiter([&] {
            waitForProcessEnd(uint32_t(other.processId()));
            done = true;
        });
        QTest::qWait(300);
        QVERIFY(!done);
        other.kill();
        // The polling also runs the event loop, through which QProcess reaps the killed child.
        QTRY_VERIFY(done);
        waiter.join();
        other.waitForFinished();
    }

    void waitForNoProcessReturnsAtOnce_data()
    {
        QTest::addColumn<qlonglong>("pid");
        QTest::newRow("zero") << 0LL;
        // As a signed 32-bit pid_t this is -16, and system calls such as kill take negative values
        // for process groups.
        QTest::newRow("beyond pid_t") << 0xfffffff0LL;
        // 1073741808 lies above the highest pid limit of Linux, 4194304, so no process can have
        // it.
        QTest::newRow("free id") << qlonglong(0x3ffffff0);
    }

    void waitForNoProcessReturnsAtOnce()
    {
        QFETCH(qlonglong, pid);
        std::atomic<bool> done{false};
        std::thread waiter([&] {
            waitForProcessEnd(uint32_t(pid));
            done = true;
        });
        QTRY_VERIFY(done);
        waiter.join();
    }
};

QTEST_GUILESS_MAIN(TestProcessList)
#include "test_ProcessList.moc"
