/*
 * Tests the desktop entry that starts the program at login: the quoting of its Exec line, the
 * place of the file, and switching it on and off. The quoting is checked three ways: against
 * expected text, by desktop-file-validate, and by letting gio launch a real script through an
 * entry. Each test runs in its own TestHome, so the autostart folder of the real user is not
 * touched.
 */
#include "Autostart.h"
#include "TestHome.h"

#include <QProcess>
#include <QtTest>

class TestAutostart : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TestHome> home;

    // Returns the raw text after the first "Exec=", with its escapes still in place, or an empty
    // string if there is no such line.
    static QString execLine(const QString &entry)
    {
        for (const QString &line : entry.split('\n'))
            if (line.startsWith("Exec="))
                return line.mid(5);
        return {};
    }

private slots:
    void init() { home = std::make_unique<TestHome>(); }
    void cleanup() { home.reset(); }

    void execQuoting_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("exec");
        // Two layers of escaping apply: quoting inside Exec puts a backslash before the dollar,
        // and the string format of desktop files then doubles each backslash. The file thus holds
        // two backslashes before "$".
        QTest::newRow("blank and dollar") << "/opt/Tessa Plon/$HOME/prog"
                                          << "\"/opt/Tessa Plon/\\\\$HOME/prog\" --autostart";
        QTest::newRow("quote, backslash, backtick, percent")
            << "/opt/a\"b\\c`d%e" << "\"/opt/a\\\\\"b\\\\\\\\c\\\\`d%%e\" --autostart";
        QTest::newRow("umlauts") << "/home/jürgen/prog" << "\"/home/jürgen/prog\" --autostart";
    }
    void execQuoting()
    {
        QFETCH(QString, program);
        QFETCH(QString, exec);
        const QString entry = Autostart::desktopEntry(program);
        QCOMPARE(execLine(entry), exec);

        const QString file = home->path("check.desktop");
        writeFile(file, entry.toUtf8());
        QProcess validate;
        // The tool must be installed: if it cannot be started, waitForFinished() returns false and
        // the test fails.
        validate.start("desktop-file-validate", {file});
        QVERIFY(validate.waitForFinished(30000));
        QVERIFY2(validate.exitCode() == 0, validate.readAll().constData());
    }

    // A desktop launcher starts exactly this program with "--autostart".
    void launcherRunsExactlyThisProgram()
    {
        if (QStandardPaths::findExecutable("gio").isEmpty())
            QSKIP("gio is not installed");
        // The blank, the dollar, the backticks and the quotes in the next line would each change
        // the path if one layer of escaping were missing. HOME is set in the test, so an expansion
        // of $HOME would show.
        const QString dir = home->path("Tessa Plon $HOME `x`");
        const QString program = QDir(dir).filePath("run \"me\"");
        const QString out = home->path("argv");
        // The script writes its own path and then each argument on a line of its own, so split or
        // additional arguments become visible in the output file.
        writeFile(program, QString("#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done > '%1'\n")
                               .arg(out).toUtf8());
        QVERIFY(QFile::setPermissions(program, QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                   | QFileDevice::ExeOwner));
        const QString entry = home->path("launch.desktop");
        writeFile(entry, Autostart::desktopEntry(program).toUtf8());
        QProcess gio;
        gio.start("gio", {"launch", entry});
        QVERIFY(gio.waitForFinished(30000));
        QVERIFY2(gio.exitCode() == 0, gio.readAllStandardError().constData());
        // gio may return before the script has finished, and the output file exists before its
        // last line is written. Waiting for that last line avoids comparing half of the output.
        QTRY_VERIFY_WITH_TIMEOUT(readAll(out).endsWith("--autostart\n"), 20000);
        QCOMPARE(QString::fromUtf8(readAll(out)), program + "\n--autostart\n");
    }

    void writeAndRemove()
    {
        Autostart a;
        const QString file = home->path("config/autostart/TessaPlon.desktop");
        QCOMPARE(Autostart::entryPath(), file);
        // Warnings count as failures in the whole test, so removing an entry that does not exist
        // must really be silent.
        QTest::failOnWarning(QRegularExpression(".*"));
        QVERIFY(!a.isAutostart());
        a.setAutostart(false); // missing entry: silent
        QVERIFY(!QFileInfo::exists(file));

        // An entry of a copy in another folder is replaced by this one.
        writeFile(file, Autostart::desktopEntry("/old/place/prog").toUtf8());
        a.setAutostart(true);
        QVERIFY(a.isAutostart());
        QCOMPARE(QString::fromUtf8(readAll(file)),
                 Autostart::desktopEntry(QCoreApplication::applicationFilePath()));
        QCOMPARE(a.appPath(), "\"" + QCoreApplication::applicationFilePath() + "\" --autostart");
        QCOMPARE(a.appName(), QString("TessaPlon"));

        a.setAutostart(false);
        QVERIFY(!a.isAutostart());
        QVERIFY(!QFileInfo::exists(file));
    }

    void withoutXdgConfigHome()
    {
        // Without the variable the XDG default applies, which is .config below HOME. The next
        // TestHome sets the variable again, so other tests are not affected.
        qunsetenv("XDG_CONFIG_HOME");
        QCOMPARE(Autostart::entryPath(), home->path(".config/autostart/TessaPlon.desktop"));
        Autostart().setAutostart(true);
        QVERIFY(QFileInfo::exists(home->path(".config/autostart/TessaPlon.desktop")));
    }
};

QTEST_GUILESS_MAIN(TestAutostart)
#include "test_Autostart.moc"
