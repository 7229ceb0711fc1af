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

namespace {

// Upper limit for one wait. The waits poll, so a quick start takes only as long as it needs.
constexpr int WAIT_MS = 20000;

QString programPath()
{
    return QDir(qEnvironmentVariable("QWZ_BUILD_DIR")).filePath("app/tessaplon");
}

} // namespace

// Each case starts the program with startProgram(), follows its output with saw() and ends it with
// stop(). The home folder below tmp is shared, and Qt Test runs the cases in the order they stand
// here. The refusal case must stay first, because it expects no log folder and a later start
// creates one.
class TestMain : public QObject {
    Q_OBJECT

    QTemporaryDir tmp;

    std::unique_ptr<QProcess> startProgram(const QStringList &args)
    {
        // Should a check fail and return early, the destructor of QProcess still kills the
        // program.
        auto p = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        const QString home = tmp.filePath("home");
        // Must exist before the start, since it is the working directory too.
        QDir().mkpath(home);
        env.insert("HOME", home);
        env.insert("XDG_CONFIG_HOME", home + "/config");
        env.insert("XDG_DATA_HOME", home + "/share");
        env.insert("QWZ_MIGRATION_SOURCE", home + "/legacy");
        // Killed at the end of each case: its leak report would only be noise.
        env.insert("ASAN_OPTIONS", "detect_leaks=0");
        p->setProcessEnvironment(env);
        p->setWorkingDirectory(home);
        // Brings standard error into the same stream, so that readAll() in saw() gets the log
        // output as well.
        p->setProcessChannelMode(QProcess::MergedChannels);
        p->start(programPath(), args);
        return p;
    }

    // Adds the new output to `out` and searches all of it, so a text that arrives in two reads is
    // still found, and a later call can look for something read earlier.
    static bool saw(QProcess &p, QByteArray &out, const QByteArray &what)
    {
        out += p.readAll();
        return out.contains(what);
    }

    static void stop(QProcess &p)
    {
        p.kill();
        // Waits until the process is really gone; the program of the next case could otherwise
        // find it as another instance.
        p.waitForFinished();
    }

    QString logDir() { return tmp.filePath("home/share/QWZ/TessaPlon/Logs"); }

private slots:
    void anotherInstanceRefusesTheStart()
    {
        // The copy differs from the program's name in case and ending and must still count as an
        // instance.
        const QString other = tmp.filePath("TESSAPLON-old-copy");
        QVERIFY(QFile::copy("/bin/sleep", other));
        QProcess instance;
        instance.start(other, {"60"});
        QVERIFY(instance.waitForStarted());

        std::unique_ptr<QProcess> p = startProgram({});
        QByteArray out;
        // Built after both starts, as it needs both process ids. With 12 and 15 it reads "Other
        // instances with pid:  12  found, current pid is:  15 , terminating!".
        const QByteArray expected = "Other instances with pid:  "
            + QByteArray::number(instance.processId()) + "  found, current pid is:  "
            + QByteArray::number(p->processId()) + " , terminating!";
        QTRY_VERIFY2_WITH_TIMEOUT(saw(*p, out, expected), out.constData(), WAIT_MS);
        // The box is up; nothing has reached a log file or the settings.
        QVERIFY(!saw(*p, out, "No other instances found"));
        QVERIFY(!QDir(logDir()).exists());
        QVERIFY(!QDir(tmp.filePath("home/config/QWZ")).exists());
        stop(*p);
        stop(instance);
    }

    void predecessorIsAwaited()
    {
        QProcess predecessor;
        predecessor.start("/bin/sleep", {"60"});
        QVERIFY(predecessor.waitForStarted());

        std::unique_ptr<QProcess> p = startProgram({QString::number(predecessor.processId())});
        QVERIFY(p->waitForStarted());
        QByteArray out;
        // Gives a program that does not wait the time to reach its check and betray itself.
        QTest::qWait(500);
        QVERIFY2(!saw(*p, out, "Checking for other open instances"), out.constData());

        predecessor.kill();
        // Also reaps the child: a killed process that nobody has reaped keeps its pid, and the
        // program could go on waiting for it.
        predecessor.waitForFinished();
        QTRY_VERIFY2_WITH_TIMEOUT(saw(*p, out, "No other instances found, continuing"),
                                  out.constData(), WAIT_MS);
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
        f.write("[bg]\nrun=true\ninterval=5\n[ext]\nautoUpload=false\n");
        // Closing flushes the settings, so the program finds them complete.
        f.close();
        std::unique_ptr<QProcess> p = startProgram({});
        QByteArray out;
        QTRY_VERIFY2_WITH_TIMEOUT(saw(*p, out, "Starting TessaPlon version:"), out.constData(), WAIT_MS);
        const qsizetype background =
            out.indexOf("Running in the background requested, not closing after window is closed");
        const qsizetype noWatch = out.indexOf("Not watching for changes");
        // indexOf() gives -1 for a missing text, so this one check covers presence and order: 40
        // and 120 pass, 40 and -1 fail.
        QVERIFY2(background >= 0 && noWatch > background, out.constData());
        // Later cases use the same home and would start with these settings.
        QVERIFY(QFile::remove(ini));
        stop(*p);
    }

    void lastArgumentThatIsNoNumberIsNoWait_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::newRow("autostart") << QStringList{"--autostart"};
        // Begins with digits but is no number as a whole, so it must not be taken for pid 12.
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
};

QTEST_GUILESS_MAIN(TestMain)
#include "test_main.moc"
