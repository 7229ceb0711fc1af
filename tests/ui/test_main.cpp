// Start-up of the real program: the single-instance rule and the wait for
// a predecessor, with real processes. Runs in its own pid namespace, so only
// the processes of this test are seen.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Runs the built program as a child process under a temporary home and judges it by its output,
// its log and the files it leaves. Most cases start it with startProgram, poll its output through
// saw and end it with stop. They share one home directory, so what one case leaves there is seen
// by the next. The case with the broken pipe builds its own home and process, because it needs a
// different standard output and untouched folders.
constexpr int WAIT_MS = 20000;

// QWZ_BUILD_DIR has to name the build tree; without it the path becomes a relative one.
QString programPath()
{
    return QDir(qEnvironmentVariable("QWZ_BUILD_DIR")).filePath("app/tessaplon");
}

} // namespace

class TestMain : public QObject {
    Q_OBJECT

    QTemporaryDir tmp;

    std::unique_ptr<QProcess> startProgram(const QStringList &args)
    {
        // The caller owns the process. If a failed check leaves a case early, the QProcess
        // destructor still kills the program.
        auto p = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        const QString home = tmp.filePath("home");
        // The working directory set below must exist, or the start fails.
        QDir().mkpath(home);
        env.insert("HOME", home);
        env.insert("XDG_CONFIG_HOME", home + "/config");
        env.insert("XDG_DATA_HOME", home + "/share");
        env.insert("QWZ_MIGRATION_SOURCE", home + "/legacy");
        // Killed at the end of each case: its leak report would only be noise.
        env.insert("ASAN_OPTIONS", "detect_leaks=0");
        p->setProcessEnvironment(env);
        p->setWorkingDirectory(home);
        // Messages on standard error then arrive in the same readAll() as those on standard
        // output.
        p->setProcessChannelMode(QProcess::MergedChannels);
        p->start(programPath(), args);
        return p;
    }

    static bool saw(QProcess &p, QByteArray &out, const QByteArray &what)
    {
        // readAll() drains the process, so the text is gathered in out: a message split over two
        // reads is still found, and later calls can search earlier output. Use the same buffer for
        // as long as one process is watched.
        out += p.readAll();
        return out.contains(what);
    }

    static void stop(QProcess &p)
    {
        p.kill();
        // Reaps the process, so its pid is gone from the process list before the next start.
        p.waitForFinished();
    }

    // Lies below the XDG_DATA_HOME that startProgram sets; the two have to change together.
    QString logDir() { return tmp.filePath("home/share/QWZ/TessaPlon/Logs"); }

private slots:
    void anotherInstanceRefusesTheStart()
    {
        // A mere copy of sleep: the file name alone, in other letter case and with a suffix, has
        // to make it count as an instance.
        const QString other = tmp.filePath("TESSAPLON-old-copy");
        QVERIFY(QFile::copy("/bin/sleep", other));
        QProcess instance;
        instance.start(other, {"60"});
        QVERIFY(instance.waitForStarted());

        std::unique_ptr<QProcess> p = startProgram({});
        QByteArray out;
        const QByteArray expected = "Other instances with pid:  "
            + QByteArray::number(instance.processId()) + "  found, current pid is:  "
            + QByteArray::number(p->processId()) + " , terminating!";
        QTRY_VERIFY2_WITH_TIMEOUT(saw(*p, out, expected), out.constData(), WAIT_MS);
        // The box is up; nothing has reached a log file or the settings.
        QVERIFY(!saw(*p, out, "No other instances found"));
        // Depends on this case running first. Qt Test runs the slots in the order of declaration,
        // and the later cases let the program create these folders in the shared home.
        QVERIFY(!QDir(logDir()).exists());
        QVERIFY(!QDir(tmp.filePath("home/config/QWZ")).exists());
        stop(*p);
        stop(instance);
    }

    // Started at the same moment (autostart and a click meeting at log-in),
    // the earlier of two runs and the later gives way, every time.
    void twoStartsAtOnceLeaveOne()
    {
        // The outcome depends on timing, so one good run would prove little.
        for (int run = 0; run < 20; ++run) {
            std::unique_ptr<QProcess> a = startProgram({});
            std::unique_ptr<QProcess> b = startProgram({});
            QVERIFY(a->waitForStarted() && b->waitForStarted());
            QByteArray outA, outB;
            // Either message settles a run. The second search still sees what the first one read,
            // since both use the same buffer.
            const auto decided = [](QProcess &p, QByteArray &out) {
                return saw(p, out, "No other instances found, continuing") || saw(p, out, ", terminating!");
            };
            QTRY_VERIFY2_WITH_TIMEOUT(decided(*a, outA) && decided(*b, outB), (outA + outB).constData(), WAIT_MS);
            const bool aRuns = outA.contains("No other instances found");
            // Exactly one may go on: two runs that both continue compare true with true, two that
            // both give way compare false with false, and either fails here.
            QVERIFY2(aRuns != outB.contains("No other instances found"), (outA + "\n----\n" + outB).constData());
            QProcess &runs = aRuns ? *a : *b;
            QProcess &refused = aRuns ? *b : *a;
            QByteArray &runsOut = aRuns ? outA : outB;
            // The refused run must name the pid of the one that goes on, then its own.
            const QByteArray refusal = "Other instances with pid:  " + QByteArray::number(runs.processId())
                + "  found, current pid is:  " + QByteArray::number(refused.processId()) + " , terminating!";
            QVERIFY2((aRuns ? outB : outA).contains(refusal), (aRuns ? outB : outA).constData());
            QTRY_VERIFY2_WITH_TIMEOUT(saw(runs, runsOut, "Starting TessaPlon version:"), runsOut.constData(),
                                      WAIT_MS);
            QCOMPARE(runs.state(), QProcess::Running);
            QCOMPARE(refused.state(), QProcess::Running); // its box is up
            stop(*a);
            stop(*b);
        }
    }

    void predecessorIsAwaited()
    {
        QProcess predecessor;
        predecessor.start("/bin/sleep", {"60"});
        QVERIFY(predecessor.waitForStarted());

        // A number as the last argument is the pid to wait for. The awaited process is a plain
        // sleep, so the pid alone counts, not the name.
        std::unique_ptr<QProcess> p = startProgram({QString::number(predecessor.processId())});
        QVERIFY(p->waitForStarted());
        QByteArray out;
        // The wait has to come before the check for other instances, so half a second must pass
        // without that check's message.
        QTest::qWait(500);
        QVERIFY2(!saw(*p, out, "Checking for other open instances"), out.constData());

        predecessor.kill();
        predecessor.waitForFinished();
        QTRY_VERIFY2_WITH_TIMEOUT(saw(*p, out, "No other instances found, continuing"),
                                  out.constData(), WAIT_MS);
        // The version is spelled out here and has to follow the program's; the other cases match
        // only the text before it.
        QTRY_VERIFY2_WITH_TIMEOUT(saw(*p, out, "Starting TessaPlon version:  4.21"),
                                  out.constData(), WAIT_MS);
        QVERIFY(QDir(logDir()).exists());
        stop(*p);
    }

    void startUpOptionsAreLoggedInOrder()
    {
        const QString ini = tmp.filePath("home/config/QWZ/TessaPlon.ini");
        QDir().mkpath(QFileInfo(ini).absolutePath());
        QFile f(ini);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // run=true is to yield the background message and autoUpload=false the one about not
        // watching, both looked up below.
        f.write("[bg]\nrun=true\ninterval=5\n[ext]\nautoUpload=false\n");
        f.close();
        std::unique_ptr<QProcess> p = startProgram({});
        QByteArray out;
        QTRY_VERIFY2_WITH_TIMEOUT(saw(*p, out, "Starting TessaPlon version:"), out.constData(), WAIT_MS);
        // There is no polling here: both messages have to be in the output by the time the version
        // line is seen.
        const qsizetype background =
            out.indexOf("Running in the background requested, not closing after window is closed");
        const qsizetype noWatch = out.indexOf("Not watching for changes");
        // indexOf gives -1 for missing text, so the second comparison fails for an absent message
        // as well as for a wrong order.
        QVERIFY2(background >= 0 && noWatch > background, out.constData());
        // The home is shared, so the settings must not reach the cases that follow.
        QVERIFY(QFile::remove(ini));
        stop(*p);
    }

    void lastArgumentThatIsNoNumberIsNoWait_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::newRow("autostart") << QStringList{"--autostart"};
        // The argument counts as a number only as a whole; taking its leading digits would mean a
        // wait for process 12.
        QTest::newRow("number with letters") << QStringList{"12ab"};
    }

    void lastArgumentThatIsNoNumberIsNoWait()
    {
        QFETCH(QStringList, args);
        std::unique_ptr<QProcess> p = startProgram(args);
        QByteArray out;
        QTRY_VERIFY2_WITH_TIMEOUT(saw(*p, out, "No other instances found, continuing"),
                                  out.constData(), WAIT_MS);
        stop(*p);
    }

    // Its standard output piped to a reader that goes away mid-start (the
    // legacy migration's lines fill the pipe first): the program goes on.
    // Started under umask 000, its own folders and files stay private.
    void brokenStandardOutputAndPrivateModes()
    {
        // A fresh home, so the folders whose modes are checked below are made by this run and the
        // legacy files stay out of the other cases.
        QTemporaryDir own;
        const QString home = own.filePath("home");
        for (int i = 0; i < 200; ++i) {
            // The number is padded to three digits, so 7 gives C_007.ddd and the last file is
            // C_199.ddd.
            QFile f(home + QString("/legacy/Archiv/C_%1.ddd").arg(i, 3, 10, QChar('0')));
            QVERIFY(QDir().mkpath(QFileInfo(f).absolutePath()));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("ddd");
        }
        // O_CLOEXEC matters most for the read end: a program that inherited it would itself be a
        // reader of its pipe, and closing the end here would break nothing.
        int fds[2];
        // The program's only copy of the pipe is its standard output.
        QCOMPARE(pipe2(fds, O_CLOEXEC), 0);
        // Shrinks the pipe from the usual 64 KiB so that the migration's lines can fill it. The
        // call returns the capacity actually set, or -1.
        QVERIFY(fcntl(fds[0], F_SETPIPE_SZ, 4096) > 0);

        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home);
        env.insert("XDG_CONFIG_HOME", home + "/config");
        env.insert("XDG_DATA_HOME", home + "/share");
        env.insert("QWZ_MIGRATION_SOURCE", home + "/legacy");
        env.insert("ASAN_OPTIONS", "detect_leaks=0");
        p.setProcessEnvironment(env);
        p.setWorkingDirectory(home);
        const int writeEnd = fds[1];
        // Runs in the child between fork and exec, after QProcess has set up its channels, so dup2
        // replaces the standard output. The duplicate does not carry the close-on-exec flag and
        // survives the exec. With the umask cleared, private modes can only come from the program
        // itself.
        p.setChildProcessModifier([writeEnd] {
            dup2(writeEnd, STDOUT_FILENO);
            umask(0);
        });
        p.start(programPath(), {});
        QVERIFY(p.waitForStarted());
        close(fds[1]);
        const QString logs = home + "/share/QWZ/TessaPlon/Logs";
        // Standard output goes unread here, so progress is followed in the log file. Until there
        // is one the result is empty and the polling goes on.
        const auto logText = [&logs] {
            const QStringList files = QDir(logs).entryList({"*.log"});
            QFile f(logs + "/" + files.value(0));
            return files.isEmpty() || !f.open(QIODevice::ReadOnly) ? QByteArray() : f.readAll();
        };
        // The reader goes away while most of the migration's lines are still to come.
        QTRY_VERIFY_WITH_TIMEOUT(logText().contains("C_005.ddd"), WAIT_MS);
        // Nothing has been read from the pipe, so a writer blocked on it wakes up with a broken
        // pipe, and later writes meet the same error.
        close(fds[0]);
        QTRY_VERIFY2_WITH_TIMEOUT(logText().contains("Migration OK"),
                                  (p.readAllStandardError() + logText().right(2000)).constData(), WAIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(logText().contains("Starting TessaPlon version:"), WAIT_MS);
        QCOMPARE(p.state(), QProcess::Running);
        // A handler, not "ignore": its children start with the default.
        QFile status(QString("/proc/%1/status").arg(p.processId()));
        QVERIFY(status.open(QIODevice::ReadOnly));
        const QByteArray st = status.readAll();
        // Ignored signals stay ignored across an exec, while handlers fall back to the default. An
        // ignored SIGPIPE, signal 13, would show as 0000000000001000. The mask must be all zero,
        // so the test itself must not be started with any signal ignored.
        QVERIFY2(st.contains("SigIgn:\t0000000000000000"), st.constData());

        const auto modeOf = [](const QString &path) {
            // A missing path gives -1, which matches no expected mode. The mask keeps the setuid,
            // setgid and sticky bits, so a stray one fails the comparison too.
            struct stat s;
            return lstat(QFile::encodeName(path).constData(), &s) == 0 ? int(s.st_mode & 07777) : -1;
        };
        const QString data = home + "/share/QWZ/TessaPlon";
        // Under umask 0 a folder created with the usual default would come out as 0777 and a file
        // as 0666, so 0700 and 0600 have to be asked for.
        for (const QString &dir : {data, data + "/Archiv", logs, home + "/config/QWZ", home + "/config/QWZ/TessaPlon"})
            QVERIFY2(modeOf(dir) == 0700, qPrintable(dir + " " + QString::number(modeOf(dir), 8)));
        // The first and the last of the 200 migrated files stand for the rest; the logs are added
        // by listing, as their names are not fixed here.
        QStringList files = {home + "/config/QWZ/TessaPlon.ini", data + "/Archiv/C_000.ddd", data + "/Archiv/C_199.ddd"};
        for (const QString &log : QDir(logs).entryList({"*.log"}))
            files << logs + "/" + log;
        for (const QString &file : files)
            QVERIFY2(modeOf(file) == 0600, qPrintable(file + " " + QString::number(modeOf(file), 8)));
        stop(p);
    }
};

QTEST_GUILESS_MAIN(TestMain)
#include "test_main.moc"
