/*
 * Sends messages through Qt's logging macros with the application's handler installed and checks
 * what arrives in the log file. The handler and its file are set up once in initTestCase, and the
 * tests then run in declaration order on that one growing file. LogTail hands each test the lines
 * added since the previous read, so a test has to collect what it logged or the next one will find
 * it. Two things need a second process: the end of a fatal message, for which the test binary
 * starts itself, and the signal state that a child program inherits.
 */
#include "Log.h"
#include "LogTail.h"
#include "TestHome.h"

#include <QProcess>
#include <QRegularExpression>

#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>
#include <QtTest>

// The handler is installed once per process, so this test drives one log
// file from start to end and looks at what each step added.
class TestLog : public QObject {
    Q_OBJECT

private:
    // Made in initTestCase and dropped in cleanupTestCase, so one home serves the whole run and
    // the open log file stays inside it.
    std::unique_ptr<TestHome> home;
    // Shared reading position of all tests; each call of newLines() consumes what it returns.
    LogTail tail;

    // The lines written since the last call.
    QStringList newLines() { return tail.newLines(); }

private slots:
    void initTestCase()
    {
        // The home has to exist before logging starts, because the log folder is expected below
        // it.
        home = std::make_unique<TestHome>("Jürgen Müller");
        // Qt puts "unknown" and 0 for function and line when a message carries no source context,
        // hence the "unknown(0): " in the lines expected below.
        qSetMessagePattern("%{function}(%{line}): %{message}");
        // Drivers' names end up in the log: private whatever the umask.
        const mode_t before = umask(0);
        // Under umask 0 the system removes no permission bits, so the 0600 and 0700 checked later
        // can come only from the logging code.
        Log::enableLogToFile();
        umask(before);
        QVERIFY(Log::logFile.isOpen());
    }
    void cleanupTestCase()
    {
        // Qt's own handler is put back before the home goes, so a late message no longer reaches
        // the handler that writes into it.
        qInstallMessageHandler(nullptr);
        home.reset();
    }

    // Has to stay the first test: its last check expects that nothing has been logged to the file
    // yet.
    void fileNamedAfterStartInLogDir()
    {
        const QFileInfo file(Log::logFile.fileName());
        QCOMPARE(file.absolutePath(), home->path("share/QWZ/TessaPlon/Logs"));
        QVERIFY(QRegularExpression("^\\d{8}_\\d{6}\\.log$").match(file.fileName()).hasMatch());
        struct stat st;
        QCOMPARE(stat(QFile::encodeName(file.absoluteFilePath()).constData(), &st), 0);
        // The mask 07777 keeps the setuid, setgid and sticky bits in the comparison, so a stray
        // special bit fails too.
        QCOMPARE(int(st.st_mode & 07777), 0600);
        // Checks the Logs folder and the folder above it; both have to be closed to other users.
        for (const QString &dir : {file.absolutePath(), QFileInfo(file.absolutePath()).absolutePath()}) {
            QCOMPARE(stat(QFile::encodeName(dir).constData(), &st), 0);
            QCOMPARE(int(st.st_mode & 07777), 0700);
        }
        // Lines before the handler reached the default output only.
        QVERIFY(newLines().isEmpty());
    }

    void lineLayout()
    {
        qCritical() << "Migration OK";
        const QStringList lines = newLines();
        QCOMPARE(lines.size(), 1);
        // Anchored at both ends, so nothing may precede the time or follow the text. Hours run
        // from 00 to 23: "23:59:59" matches, "24:00:00" does not.
        static const QRegularExpression layout(
            "^([01]\\d|2[0-3]):[0-5]\\d:[0-5]\\d \\[default\\] unknown\\(0\\): Migration OK$");
        QVERIFY2(layout.match(lines.first()).hasMatch(), qPrintable(lines.first()));
    }

    void streamedValuesAndUtf8()
    {
        // QDebug puts a space after each streamed item and quotes a QString but not a literal. The
        // literal already ends in a space, so two spaces stand before the quoted path in the
        // expected line.
        qCritical() << "Creating archive directory " << QString("/home/jürgen/Archiv") << 3 << true;
        const QStringList lines = newLines();
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines.first().endsWith(
                     "unknown(0): Creating archive directory  \"/home/jürgen/Archiv\" 3 true"),
                 qPrintable(lines.first()));
    }

    void categoriesAndLevels()
    {
        // Debug output of this category is expected to be dropped while its info output is kept:
        // six calls, five lines, and lines[0] is the info message.
        qCDebug(cardWatcher) << "debug of the card watcher";
        qCInfo(cardWatcher) << "info of the card watcher";
        qCDebug(trayIcon) << "tray";
        qCDebug(evaluationWebserver) << "web";
        qCDebug(downloader) << "dl";
        qDebug() << "plain";
        const QStringList lines = newLines();
        QCOMPARE(lines.size(), 5);
        QVERIFY(lines[0].contains(" [cardWatcher] unknown(0): info of the card watcher"));
        QVERIFY(lines[1].contains(" [trayIcon] unknown(0): tray"));
        QVERIFY(lines[2].contains(" [evaluationWebserver] unknown(0): web"));
        QVERIFY(lines[3].contains(" [downloader] unknown(0): dl"));
        QVERIFY(lines[4].contains(" [default] unknown(0): plain"));
    }

    void repeatedWarningWrittenOnce()
    {
        // Fifty equal warnings must leave one line. The whole test gives 1 for these, 1 for the
        // other category, 1 for the info line, 1 for the warning after it and 2 for the criticals,
        // six in all.
        for (int i = 0; i < 50; ++i)
            qCWarning(cardWatcher) << "PC/SC service not available";
        // Another category in between does not re-arm this one.
        qWarning() << "something else";
        qCWarning(cardWatcher) << "PC/SC service not available";
        // A different message of the same category ends the suppression, so the next warning is
        // written once more and the one after it is dropped.
        qCInfo(cardWatcher) << "Readers changed";
        qCWarning(cardWatcher) << "PC/SC service not available";
        qCWarning(cardWatcher) << "PC/SC service not available";
        // Repeated lines of other levels are all kept.
        qCritical() << "Uploading";
        qCritical() << "Uploading";
        const QStringList lines = newLines();
        QCOMPARE(lines.size(), 6);
        QVERIFY(lines[0].endsWith("[cardWatcher] unknown(0): PC/SC service not available"));
        QVERIFY(lines[1].endsWith("[default] unknown(0): something else"));
        QVERIFY(lines[2].endsWith("[cardWatcher] unknown(0): Readers changed"));
        QVERIFY(lines[3].endsWith("[cardWatcher] unknown(0): PC/SC service not available"));
        QVERIFY(lines[4].endsWith("Uploading"));
        QVERIFY(lines[5].endsWith("Uploading"));
    }

    // Run in a child process by fatalLineIsLast: logs and dies.
    void fatalChild()
    {
        // Without the variable, as in a normal run of all tests, this slot has to skip, or it
        // would abort the whole test program.
        if (qEnvironmentVariable("QWZ_LOG_FATAL_CHILD") != "1")
            QSKIP("only run as the child of fatalLineIsLast");
        // Written straight to standard error, past the log handler, so the file still receives
        // just the two lines the parent counts.
        std::fprintf(stderr, "LOGFILE:%s\n", QFile::encodeName(Log::logFile.fileName()).constData());
        qCritical() << "before";
        // qFatal aborts once the message is handled, so cleanupTestCase does not run here and the
        // parent has to remove the child's home.
        qFatal("Missing icon");
    }

    void fatalLineIsLast()
    {
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QWZ_LOG_FATAL_CHILD", "1");
        // The abort is the point of the child; its sanitizer report is not.
        env.insert("ASAN_OPTIONS", "detect_leaks=0:handle_abort=0");
        child.setProcessEnvironment(env);
        // Naming one slot makes QtTest run only that one, but initTestCase still runs first and
        // gives the child a log file of its own.
        child.start(QCoreApplication::applicationFilePath(), {"fatalChild"});
        QVERIFY(child.waitForFinished(60000));
        // Depending on the build, the abort shows as a crash or as a non-zero exit code; both are
        // accepted.
        QVERIFY(child.exitStatus() == QProcess::CrashExit || child.exitCode() != 0);
        const QString err = QString::fromLocal8Bit(child.readAllStandardError());
        const int at = err.indexOf("LOGFILE:");
        QVERIFY2(at >= 0, qPrintable(err));
        // Skips the 8 characters of "LOGFILE:" and cuts at the line end, since other output may
        // follow.
        const QString file = err.mid(at + 8).section('\n', 0, 0);
        const QStringList lines = QString::fromUtf8(readAll(file)).split('\n', Qt::SkipEmptyParts);
        // Checked before the recursive removal, which derives its folder from this path.
        QVERIFY(QFileInfo(file).absolutePath().endsWith("/Logs"));
        // Five levels up from Logs: TessaPlon, QWZ, share, the folder holding share, and the one
        // above that. Done before the comparisons, which leave the function when they fail; the
        // lines are already in memory.
        QDir(QDir::cleanPath(QFileInfo(file).absolutePath() + "/../../../../..")).removeRecursively();
        QCOMPARE(lines.size(), 2);
        QVERIFY(lines[0].endsWith("unknown(0): before"));
        QVERIFY(lines[1].endsWith("unknown(0): Missing icon"));
        // Standard output got the same line, last too.
        const QStringList out = QString::fromLocal8Bit(child.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
        QVERIFY(!out.isEmpty());
        QCOMPARE(out.last(), lines[1]);
    }

    // A standard output whose reader has gone: the line still reaches the
    // file and the program goes on; child programs get the default SIGPIPE.
    void brokenStandardOutput()
    {
        // SIGPIPE would otherwise end the process at the first write to the broken pipe.
        Log::ignoreBrokenPipe();
        int fds[2];
        QCOMPARE(pipe(fds), 0);
        // With the reading end closed, each write to the pipe fails.
        close(fds[0]);
        // Sends output still in the buffer to the real standard output before descriptor 1 is
        // exchanged.
        std::fflush(stdout);
        const int saved = dup(STDOUT_FILENO);
        QVERIFY(saved >= 0);
        QCOMPARE(dup2(fds[1], STDOUT_FILENO), STDOUT_FILENO);
        close(fds[1]);
        qCritical() << "nobody reads this";
        qCritical() << "nor this";
        // Forces the failing write while the pipe is still in place; otherwise the buffered lines
        // would go to the restored output.
        std::fflush(stdout);
        dup2(saved, STDOUT_FILENO);
        close(saved);
        // The error flag of a C stream stays set until cleared, and stdout is used again after
        // this test.
        std::clearerr(stdout);
        const QStringList lines = newLines();
        QCOMPARE(lines.size(), 2);
        QVERIFY(lines[1].endsWith("nor this"));

        // SIGPIPE is bit 12 of the masks in /proc/PID/status.
        const auto sigpipe = [](const QByteArray &status, const QByteArray &field) {
            for (const QByteArray &line : status.split('\n')) {
                // The mask is hexadecimal: 0000000000001000 shifted right by 12 leaves 1.
                if (line.startsWith(field + ":"))
                    return (line.mid(field.size() + 1).trimmed().toULongLong(nullptr, 16) >> 12) & 1;
            }
            // Neither 0 nor 1, so a field that is not found fails the comparisons.
            return 2ull;
        };
        const QByteArray own = readAll("/proc/self/status");
        // The signal has to be caught, not ignored: an ignored signal stays ignored in a started
        // program, while a caught one goes back to its default there.
        QCOMPARE(sigpipe(own, "SigIgn"), 0ull);
        QCOMPARE(sigpipe(own, "SigCgt"), 1ull);
        QProcess child;
        child.start("/bin/cat", {"/proc/self/status"});
        QVERIFY(child.waitForFinished(30000));
        const QByteArray status = child.readAllStandardOutput();
        QCOMPARE(sigpipe(status, "SigIgn"), 0ull);
        QCOMPARE(sigpipe(status, "SigCgt"), 0ull);
    }

    void linesFromThreadsDoNotInterleave()
    {
        QList<QThread *> threads;
        for (int t = 0; t < 4; ++t) {
            threads << QThread::create([t] {
                // noquote() keeps the quotes off the QString, which the pattern below does not
                // allow for.
                for (int i = 0; i < 200; ++i)
                    qCritical().noquote() << QString("thread %1 line %2 ").arg(t).arg(i) + QString(40, 'x');
            });
            threads.last()->start();
        }
        for (QThread *t : threads) {
            // A QThread must not be deleted while it runs, so each one is waited for first.
            QVERIFY(t->wait(30000));
            delete t;
        }
        const QStringList lines = newLines();
        // 4 threads with 200 lines each. The count alone would not show mixed text; the pattern
        // with exactly 40 x at the end does.
        QCOMPARE(lines.size(), 800);
        static const QRegularExpression one(
            "^\\d\\d:\\d\\d:\\d\\d \\[default\\] unknown\\(0\\): thread \\d line \\d+ x{40}$");
        for (const QString &l : lines)
            QVERIFY2(one.match(l).hasMatch(), qPrintable(l));
    }
};

// No widgets are needed, but an application object is: fatalLineIsLast asks it for the path of the
// program.
QTEST_GUILESS_MAIN(TestLog)
#include "test_Log.moc"
