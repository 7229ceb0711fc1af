/*
 * Drives the real settings dialog through its widgets, found by object name, and checks the INI
 * file, autostart, the restart request and the pinned server certificate. The simple tests store
 * settings without a password, because a complete login makes the dialog test the connection as
 * soon as it opens. Tests that need a server start FtpsServer on loopback addresses and skip
 * themselves unless they run isolated. Some put a wrapper script for curl first on PATH, to learn
 * its process id or to hold it at a known point. Launcher, time limit, PATH and message handler
 * are process-wide, so each change is undone before the next test.
 */
#include "Autostart.h"
#include "CertificateFetcher.h"
#include "Config.h"
#include "FtpConnection.h"
#include "DataProtection.h"
#include "FtpsServer.h"
#include "Settings.h"
#include "TestHome.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QMessageBox>
#include <QTimer>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QSslCertificate>
#include <QStandardPaths>
#include <QtTest>

#include <csignal>
#include <sys/types.h>
#include <sys/stat.h>

namespace {

// Global because a Qt message handler is a plain function and cannot carry an object with it.
// Tests clear it before they install the handler.
QStringList messages;

void captureMessages(QtMsgType, const QMessageLogContext &, const QString &msg)
{
    messages << msg;
}

// Finds a widget by type and object name. A wrong name or type ends the program through qFatal, so
// callers use the result without checking it.
template <class W> W *child(QWidget &d, const char *name)
{
    W *w = d.findChild<W *>(name);
    if (!w)
        qFatal("no widget %s", name);
    return w;
}

// Asked from the fetcher at each call, since the path belongs to the home of the current test.
QString pinnedCertificate()
{
    return CertificateFetcher::trustedCertificatePath();
}

// A process that still runs (not merely waits to be reaped).
bool running(qint64 pid)
{
    // Signal 0 sends nothing and merely tells whether the process exists. Values of 0 and below
    // are sorted out first, because kill() takes them as groups of processes.
    if (pid <= 0 || ::kill(pid_t(pid), 0) != 0)
        return false;
    const QByteArray stat = readAll(QString("/proc/%1/stat").arg(pid));
    // The program name stands in parentheses and may contain one itself, so the last one counts.
    // In "42 (curl) S 1" it is at index 8, and the state letter S follows at index 10. Z marks a
    // process that has ended and waits to be reaped.
    const qsizetype close = stat.lastIndexOf(')');
    return close > 0 && stat.mid(close + 2, 1) != "Z";
}

// The variable has to be set by whoever starts the test inside its own network namespace; without
// it the server tests skip.
bool needsIsolation()
{
    return qEnvironmentVariable("QWZ_ISOLATED") != "1";
}

// First line of the status text after a failed login test; the cause follows on the next line.
const QString NO_CONNECTION = "status: keine Verbindung!\n";

// `program` on PATH as a wrapper that appends its pid to `pids` and then
// runs the real one; PATH and the time limit come back at the end of the
// scope.
class RecordingPath {
public:
    // Has to be built before the program to be recorded is started, as a running process keeps the
    // PATH it was given.
    RecordingPath(const QString &bin, const QString &program, const QString &pids)
    {
        QDir().mkpath(bin);
        // The shell writes its own pid and then exec replaces it with the real program under the
        // same pid, so the recorded number is that of the program. The real path is looked up
        // while PATH is still unchanged; otherwise the wrapper would find and start itself.
        writeFile(bin + "/" + program, QString("#!/bin/sh\necho $$ >> '%1'\nexec '%2' \"$@\"\n")
                                           .arg(pids, QStandardPaths::findExecutable(program))
                                           .toUtf8());
        // The script needs the execute bit to be found and started through PATH.
        QFile::setPermissions(bin + "/" + program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // The folder goes in front, so the wrapper is found before the real program.
        qputenv("PATH", QFile::encodeName(bin) + ":" + path);
    }
    // Runs also when a failed check leaves the test early, so neither the wrapper nor a shortened
    // time limit reaches the next test.
    ~RecordingPath()
    {
        qputenv("PATH", path);
        CertificateFetcher::setTimeLimit(30000);
    }

private:
    // Initialised before the constructor's body runs, so it holds PATH as it was before the
    // wrapper was added.
    QByteArray path = qgetenv("PATH");
};

} // namespace

class TestSettings : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TestHome> home;
    // Filled by the launcher set in init(), so a restart request is recorded and no second program
    // starts.
    QList<QPair<QString, QStringList>> launches;

    // Every key set, the login incomplete (no password) so that opening the
    // dialog runs no login test.
    void storeKnownSettings(const QVariant &interval, bool run)
    {
        QSettings s;
        s.setValue("upload/addr", "ftp.alt.example");
        s.setValue("upload/user", "alt");
        s.setValue("upload/uploadOnStart", false);
        s.setValue("bg/run", run);
        s.setValue("bg/autoStart", false);
        // An invalid QVariant leaves the key out altogether, which is the row "missing" of
        // okWritesEveryKey.
        if (interval.isValid())
            s.setValue("bg/interval", interval);
        s.setValue("ext/autoUpload", false);
        s.setValue("ext/watchList", home->path("watch"));
        // Writes the file now, so a test can read its bytes and compare them later.
        s.sync();
    }

    // Several rounds, because an event handled in one may queue another for the next.
    void turnEventLoop()
    {
        for (int i = 0; i < 3; ++i)
            QCoreApplication::processEvents();
    }

private slots:
    void init()
    {
        home = std::make_unique<TestHome>();
        launches.clear();
        // Returning true tells the caller that the program was started.
        Settings::setLauncher([this](const QString &program, const QStringList &args) {
            launches.append({program, args});
            return true;
        });
    }
    void cleanup()
    {
        // The launcher refers to this object and its list, so it is removed at the end of each
        // test.
        Settings::setLauncher({});
        home.reset();
    }

    void cancelWritesNothing()
    {
        storeKnownSettings(15, false);
        // Compares the raw file and not single keys, so an added or reordered key is noticed as
        // well.
        const QByteArray before = readAll(home->iniPath());
        {
            // The inner scope destroys the dialog before the checks, so writes made while it
            // closes are caught too.
            Settings d;
            child<QLineEdit>(d, "uploadEditServer")->setText("ftp.neu.example");
            child<QLineEdit>(d, "uploadEditPass")->setText("neu");
            child<QCheckBox>(d, "bgRunCheckBox")->setChecked(true);
            child<QCheckBox>(d, "bgAutostartCheckBox")->setChecked(true);
            child<QCheckBox>(d, "extAutouploadCheckBox")->setChecked(true);
            child<QComboBox>(d, "sendInterval_combo")->setCurrentText("60");
            // Escape goes through the same reject path as a user closing the dialog without
            // saving.
            QTest::keyClick(&d, Qt::Key_Escape);
            QCOMPARE(d.result(), int(QDialog::Rejected));
        }
        // Gives a queued restart or write the chance to run before the test claims that there was
        // none.
        turnEventLoop();
        QSettings().sync();
        QCOMPARE(readAll(home->iniPath()), before);
        QVERIFY(!Autostart().isAutostart());
        QVERIFY(launches.isEmpty());
    }

    void dialogShowsStoredValues()
    {
        // The login has no password, so the status label shows "keine Daten" and not a running
        // test.
        storeKnownSettings(15, true);
        QSettings().setValue("ext/autoUpload", true);
        Settings d;
        QCOMPARE(d.windowTitle(), QString("Einstellungen"));
        QCOMPARE(child<QLineEdit>(d, "uploadEditServer")->text(), QString("ftp.alt.example"));
        QCOMPARE(child<QLabel>(d, "lbl_statusConnection")->text(), QString("Status: keine Daten"));
        QCOMPARE(child<QComboBox>(d, "sendInterval_combo")->count(), 12);
        QCOMPARE(child<QComboBox>(d, "sendInterval_combo")->currentText(), QString("15"));
        QVERIFY(child<QComboBox>(d, "sendInterval_combo")->isEnabled());
        QCOMPARE(child<QLineEdit>(d, "extDir_pathInput")->text(), home->path("watch"));

        // Dependent widgets follow their check boxes.
        child<QCheckBox>(d, "bgRunCheckBox")->setChecked(false);
        // The widgets have to follow at once, without OK.
        QVERIFY(!child<QComboBox>(d, "sendInterval_combo")->isEnabled());
        child<QCheckBox>(d, "extAutouploadCheckBox")->setChecked(false);
        QVERIFY(!child<QLineEdit>(d, "extDir_pathInput")->isEnabled());
        QVERIFY(!child<QPushButton>(d, "extDir_Btn")->isEnabled());

        // Incomplete login data: no test runs.
        child<QLineEdit>(d, "uploadEditUser")->clear();
        QTest::mouseClick(child<QPushButton>(d, "pB_testCon"), Qt::LeftButton);
        QCOMPARE(child<QLabel>(d, "lbl_statusConnection")->text(), QString("Bitte füllen Sie alle Felder aus!"));
        QCOMPARE(child<QLabel>(d, "lbl_statusConnection")->styleSheet(), QString("color: red;"));
    }

    // No login test without all three fields; a server of blanks is none.
    void incompleteLoginIsNotTested_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("pass");
        // Spaces and a tab look filled in but have to count as an empty server name.
        QTest::newRow("server of blanks") << " \t " << "fahrer" << "Geheim";
        QTest::newRow("user empty") << "ftp.example" << "" << "Geheim";
        QTest::newRow("password empty") << "ftp.example" << "fahrer" << "";
    }
    void incompleteLoginIsNotTested()
    {
        QFETCH(QString, server);
        QFETCH(QString, user);
        QFETCH(QString, pass);
        storeKnownSettings(5, false);
        // Stored as an earlier version may have left it: opening runs no test.
        QSettings().setValue("upload/addr", server);
        QSettings().setValue("upload/user", user);
        writeUploadPass(pass);
        Settings d;
        QCOMPARE(child<QLabel>(d, "lbl_statusConnection")->text(), QString("Status: keine Daten"));
        QTest::mouseClick(child<QPushButton>(d, "pB_testCon"), Qt::LeftButton);
        QCOMPARE(child<QLabel>(d, "lbl_statusConnection")->text(), QString("Bitte füllen Sie alle Felder aus!"));
        QCOMPARE(child<QLabel>(d, "lbl_statusConnection")->styleSheet(), QString("color: red;"));
        // A pin would show that a server had been contacted after all.
        QVERIFY(!QFileInfo::exists(pinnedCertificate()));
    }

    void okWritesEveryKey_data()
    {
        QTest::addColumn<QVariant>("storedInterval");
        QTest::addColumn<int>("savedInterval");
        // No stored value shows the default, and the dialog saves 5.
        QTest::newRow("missing") << QVariant() << 5;
        // 7 and 61 are not among the choices of the combo box, so they are replaced by 5 as well.
        QTest::newRow("7") << QVariant(7) << 5;
        QTest::newRow("61") << QVariant(61) << 5;
        QTest::newRow("15") << QVariant(15) << 15;
        // An INI file gives numbers back as text, so "60" has to select the entry 60.
        QTest::newRow("60") << QVariant("60") << 60;
    }
    void okWritesEveryKey()
    {
        QFETCH(QVariant, storedInterval);
        QFETCH(int, savedInterval);
        storeKnownSettings(storedInterval, false);
        {
            Settings d;
            // Blanks around the server name are to be removed before saving.
            child<QLineEdit>(d, "uploadEditServer")->setText("  ftp.neu.example \t");
            child<QLineEdit>(d, "uploadEditUser")->setText("fahrer");
            // The umlaut, the semicolon and the quotes are characters that a text format could
            // damage or take as separators.
            child<QLineEdit>(d, "uploadEditPass")->setText("Pässwort;\"x\"");
            child<QCheckBox>(d, "uploadOnStartCheckBox")->setChecked(true);
            child<QCheckBox>(d, "bgAutostartCheckBox")->setChecked(true);
            child<QCheckBox>(d, "extAutouploadCheckBox")->setChecked(true);
            QTest::mouseClick(child<QDialogButtonBox>(d, "buttonBox")->button(QDialogButtonBox::Ok), Qt::LeftButton);
            QCOMPARE(d.result(), int(QDialog::Accepted));
        }
        // Runs pending events first, so that a wrongly requested restart would be in the list.
        turnEventLoop();
        QSettings().sync();
        // Read through a second QSettings opened by path, so the check covers what is in the file
        // itself.
        QSettings s(home->iniPath(), QSettings::IniFormat);
        QCOMPARE(s.value("upload/addr").toString(), QString("ftp.neu.example"));
        QCOMPARE(s.value("upload/user").toString(), QString("fahrer"));
        QCOMPARE(s.value("upload/pass").typeId(), int(QMetaType::QByteArray));
        QCOMPARE(readUploadPass(), QString("Pässwort;\"x\""));
        // The bytes are the UTF-8 form of "Pässw": the password must not be readable in the file.
        QVERIFY(!readAll(home->iniPath()).contains("P\xc3\xa4ssw"));
        QCOMPARE(s.value("upload/uploadOnStart").toBool(), true);
        QCOMPARE(s.value("bg/autoStart").toBool(), true);
        QCOMPARE(s.value("bg/run").toBool(), false);
        QCOMPARE(s.value("bg/interval").toInt(), savedInterval);
        QCOMPARE(s.value("ext/autoUpload").toBool(), true);
        // Keys that the user did not touch have to keep their stored values.
        QCOMPARE(s.value("ext/watchList").toString(), home->path("watch"));
        QVERIFY(Autostart().isAutostart());
        // Without background mode, closing the last window ends the program.
        QVERIFY(QApplication::quitOnLastWindowClosed());
        QVERIFY(launches.isEmpty());
    }

    void autostartRemovedOnOk()
    {
        storeKnownSettings(5, false);
        // Autostart is on while the stored setting says off. OK has to bring the system in line
        // with the unchecked box.
        Autostart().setAutostart(true);
        {
            Settings d;
            d.accept();
        }
        QVERIFY(!Autostart().isAutostart());
    }

    void restartWhenBackgroundModeChanges_data()
    {
        QTest::addColumn<bool>("run");
        QTest::newRow("switched on") << true;
        QTest::newRow("switched off") << false;
    }
    void restartWhenBackgroundModeChanges()
    {
        QFETCH(bool, run);
        // Stores the opposite of the wanted mode, so that setting the check box is a change.
        storeKnownSettings(5, !run);
        {
            Settings d;
            child<QCheckBox>(d, "bgRunCheckBox")->setChecked(run);
            d.accept();
            // Started only from the event loop, once the dialog is done.
            QVERIFY(launches.isEmpty());
        }
        QCOMPARE(QSettings().value("bg/run").toBool(), run);
        // With background mode on, the program has to live on without a window, so the two values
        // are opposite.
        QCOMPARE(QApplication::quitOnLastWindowClosed(), !run);
        // Runs the event loop until the queued start happens.
        QTRY_COMPARE(launches.size(), 1);
        const QStringList args = QCoreApplication::arguments();
        QCOMPARE(launches[0].first, args.first());
        // The new instance gets the old arguments without the program name, and behind them the
        // pid of the running process.
        QCOMPARE(launches[0].second, args.mid(1) << QString::number(QCoreApplication::applicationPid()));
        // A few more rounds show that the start is requested just once.
        turnEventLoop();
        QCOMPARE(launches.size(), 1);
    }

    void passwordLoggedOnlyRedacted()
    {
        storeKnownSettings(5, false);
        const QString secret = "Streng-Geheim-4711";
        messages.clear();
        // The previous handler is kept and put back after the dialog is gone, so messages from its
        // destructor are captured too.
        const QtMessageHandler old = qInstallMessageHandler(captureMessages);
        {
            Settings d;
            child<QLineEdit>(d, "uploadEditPass")->setText(secret);
            d.accept();
        }
        qInstallMessageHandler(old);
        QVERIFY(messages.contains("Upload addr: \"ftp.alt.example\""));
        // Searching for "assword" without regard to case finds both spellings; the redacted line
        // has to be the only one.
        QCOMPARE(messages.filter("assword", Qt::CaseInsensitive), QStringList{"Upload password: <redacted>"});
        QCOMPARE(messages.filter(secret).size(), 0);
        // A part of the password would already give it away, so the first word is searched for on
        // its own.
        QCOMPARE(messages.filter("Streng").size(), 0);
    }

    void pinDroppedWhenServerChanges_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("accept");
        QTest::addColumn<bool>("pinKept");
        QTest::newRow("other server, OK") << "ftp.neu.example" << true << false;
        // Blanks are removed before the comparison, so this is still the saved server and its pin
        // stays.
        QTest::newRow("same server with blanks, OK") << " ftp.alt.example " << true << true;
        QTest::newRow("other server, Cancel") << "ftp.neu.example" << false << true;
    }
    void pinDroppedWhenServerChanges()
    {
        QFETCH(QString, typed);
        QFETCH(bool, accept);
        QFETCH(bool, pinKept);
        storeKnownSettings(5, false);
        // The content is no usable certificate, which does not matter here: the stored login is
        // incomplete, so no connection is made, and the test looks only at whether the file
        // exists.
        writeFile(pinnedCertificate(), "-----BEGIN CERTIFICATE-----\n");
        {
            Settings d;
            child<QLineEdit>(d, "uploadEditServer")->setText(typed);
            accept ? d.accept() : d.reject();
        }
        QCOMPARE(QFileInfo::exists(pinnedCertificate()), pinKept);
    }

    void unusableKeyKeepsPasswordOutOfTheFile()
    {
        storeKnownSettings(5, false);
        // Makes the key file exist, so that its mode can be changed next.
        writeUploadPass("alt");
        // A key that others can read is not used, so saving the new password has to fail.
        QCOMPARE(chmod(QFile::encodeName(DataProtection::keyFilePath()).constData(), 0644), 0);
        QString boxText;
        // The message box blocks accept() in an event loop of its own. The timer is set beforehand
        // and fires in that loop, where it notes the text and closes the box. Without a box the
        // text stays empty and the check below fails.
        QTimer::singleShot(0, [&boxText] {
            if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
                boxText = box->windowTitle() + "|" + box->text();
                box->accept();
            }
        });
        {
            Settings d;
            child<QLineEdit>(d, "uploadEditPass")->setText("Ganz-Neu-0815");
            child<QCheckBox>(d, "extAutouploadCheckBox")->setChecked(true);
            d.accept();
        }
        QVERIFY2(boxText.startsWith("Schwerwiegender Fehler!|Das Passwort konnte nicht gespeichert werden"),
                 qPrintable(boxText));
        QSettings().sync();
        // Looks for the beginning of the new password, so a shortened copy would be found as well.
        QVERIFY(!readAll(home->iniPath()).contains("Ganz-Neu"));
        // The other tabs are saved all the same.
        QCOMPARE(QSettings().value("ext/autoUpload").toBool(), true);
    }

    // An INI that cannot be written: said in German, nothing claimed saved,
    // no restart into the old settings, the dialog stays open.
    void unwritableIniIsReported_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("read-only folder") << "read-only";
        QTest::newRow("INI path is a folder") << "folder";
    }
    void unwritableIniIsReported()
    {
        QFETCH(QString, how);
        const QString folder = QFileInfo(home->iniPath()).absolutePath();
        if (how == "read-only") {
            // File permissions do not hold root back, so the write would succeed and the row would
            // prove nothing.
            if (geteuid() == 0)
                QSKIP("root writes into a read-only folder");
            storeKnownSettings(5, false);
            // In a folder without write permission no file can be created or replaced, though the
            // stored settings can still be read.
            QCOMPARE(chmod(QFile::encodeName(folder).constData(), 0500), 0);
        } else {
            // A folder stands where the INI file should be, so it can be neither read nor written
            // as a file.
            QVERIFY(QDir().mkpath(home->iniPath()));
        }
        QString boxText;
        // Has to be set before accept(), which does not return until the box is closed.
        QTimer::singleShot(0, [&boxText] {
            if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
                boxText = box->windowTitle() + "|" + box->text();
                box->accept();
            }
        });
        messages.clear();
        const QtMessageHandler old = qInstallMessageHandler(captureMessages);
        // Taken out of the scope, because the dialog is gone when the checks are made.
        int result = -1;
        {
            Settings d;
            child<QLineEdit>(d, "uploadEditServer")->setText("ftp.neu.example");
            child<QLineEdit>(d, "uploadEditPass")->setText("neu");
            child<QCheckBox>(d, "bgRunCheckBox")->setChecked(true);
            d.accept();
            result = d.result();
        }
        turnEventLoop();
        qInstallMessageHandler(old);
        // Given back before the first check, as a failed check leaves the function and a read-only
        // folder would hinder the removal of the home.
        chmod(QFile::encodeName(folder).constData(), 0700);
        QVERIFY2(boxText.startsWith("Schwerwiegender Fehler!|Die Einstellungen konnten nicht gespeichert werden."),
                 qPrintable(boxText));
        QVERIFY(boxText.contains(home->iniPath()));
        // Rejected is also the value of a dialog that has not finished: accept() gave up before
        // closing it.
        QCOMPARE(result, int(QDialog::Rejected));
        QCOMPARE(messages.filter(QRegularExpression("settings saved|accepted settings dialog")), QStringList());
        // A restart would come up with the old settings, although the check box for background
        // mode was changed.
        QVERIFY(launches.isEmpty());
    }

    void folderChooser()
    {
        storeKnownSettings(5, false);
        // The button for the folder is enabled only with automatic upload on; a click on a
        // disabled button does nothing.
        QSettings().setValue("ext/autoUpload", true);
        QVERIFY(QDir().mkpath(home->path("watch")));
        const auto choose = [](const QString &dir) {
            // The click on the button does not return while the folder dialog is open, so the
            // answer is queued before the click.
            QTimer::singleShot(0, [dir] {
                auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
                QVERIFY(dialog);
                dialog->setDirectory(dir);
                // accept() is protected in QFileDialog, so it is called by name through the
                // meta-object system.
                QMetaObject::invokeMethod(dialog, "accept");
            });
        };
        Settings d;
        messages.clear();
        const QtMessageHandler old = qInstallMessageHandler(captureMessages);
        // First choice: the folder that is already stored, which has to be recognised and not
        // added a second time.
        choose(home->path("watch"));
        QTest::mouseClick(child<QPushButton>(d, "extDir_Btn"), Qt::LeftButton);
        QVERIFY(messages.contains("Watch directory \"" + home->path("watch")
                                  + "\" already exists in list, not adding again"));
        choose(home->root);
        QTest::mouseClick(child<QPushButton>(d, "extDir_Btn"), Qt::LeftButton);
        qInstallMessageHandler(old);
        // The new choice shows in the field at once, but the stored value changes only with OK.
        QCOMPARE(child<QLineEdit>(d, "extDir_pathInput")->text(), home->root);
        QCOMPARE(QSettings().value("ext/watchList").toString(), home->path("watch"));
        d.accept();
        QCOMPARE(QSettings().value("ext/watchList").toString(), home->root);
    }

    // Needs port 21: runs inside tools/isolate (see CMakeLists.txt).
    void loginTestAgainstFtpsServer()
    {
        if (needsIsolation())
            QSKIP("needs its own network namespace (tools/isolate)");
        FtpsServer ftpd(home->path("ftp"));
        ftpd.addUser("fahrer", "Geheim-42", "fahrer");
        // The server has to be running before the dialog is built, since the stored login is
        // complete and tested immediately.
        QVERIFY2(ftpd.start(), qPrintable(ftpd.log()));

        QSettings().setValue("upload/addr", "127.0.0.1");
        QSettings().setValue("upload/user", "fahrer");
        writeUploadPass("Geheim-42");
        QVERIFY(!QFileInfo::exists(pinnedCertificate()));
        {
            // Complete login data: tested as the dialog opens, against the
            // server's certificate, which is pinned only on OK.
            Settings d;
            QLabel *status = child<QLabel>(d, "lbl_statusConnection");
            // Checked right after construction: the constructor returns while the test is still
            // under way.
            QCOMPARE(status->text(), QString("Verbindung testen ..."));
            QTRY_COMPARE_WITH_TIMEOUT(status->text(), QString("status: Verbindung erfolgreich hergestellt!"), 30000);
            QCOMPARE(status->styleSheet(), QString("color: green;"));
            QVERIFY(!QFileInfo::exists(pinnedCertificate()));

            // The login test uses what is typed in the fields, not the stored password.
            child<QLineEdit>(d, "uploadEditPass")->setText("falsch");
            QTest::mouseClick(child<QPushButton>(d, "pB_testCon"), Qt::LeftButton);
            QCOMPARE(status->text(), QString("Verbindung testen ..."));
            QTRY_COMPARE_WITH_TIMEOUT(status->text(), NO_CONNECTION + "Der Server hat die Anmeldung abgelehnt: "
                                                      "Nutzername oder Passwort stimmt nicht.", 30000);
            QCOMPARE(status->styleSheet(), QString("color: red;"));

            // The login has to succeed again after the refusal, so that OK pins the certificate of
            // a working test.
            child<QLineEdit>(d, "uploadEditPass")->setText("Geheim-42");
            QTest::mouseClick(child<QPushButton>(d, "pB_testCon"), Qt::LeftButton);
            QTRY_COMPARE_WITH_TIMEOUT(status->text(), QString("status: Verbindung erfolgreich hergestellt!"), 30000);
            d.accept();
        }
        // Compared as certificates and not as bytes, so the layout of the two files does not
        // matter.
        QCOMPARE(QSslCertificate::fromPath(pinnedCertificate()), QSslCertificate::fromPath(ftpd.certPath()));
    }

    // The saved server A and another one, B, each with a certificate of its
    // own. The login test of B runs against B's certificate, which becomes
    // the pin only with OK; Cancel leaves A and its pin as they were.
    void pinBelongsToItsServer_data()
    {
        QTest::addColumn<bool>("pinnedBefore");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("ok");
        // The column names the server whose certificate has to be in the pin file at the end. In
        // each row with OK that is the typed server, with Cancel it is the state from before.
        QTest::addColumn<QString>("pinAfter"); // "A", "B" or "" (none)
        QTest::newRow("other server, Cancel") << true << "127.0.0.2" << false << "A";
        QTest::newRow("other server, OK") << true << "127.0.0.2" << true << "B";
        QTest::newRow("nothing pinned, other server, Cancel") << false << "127.0.0.2" << false << "";
        QTest::newRow("nothing pinned, other server, OK") << false << "127.0.0.2" << true << "B";
        QTest::newRow("nothing pinned, saved server, Cancel") << false << "127.0.0.1" << false << "";
        QTest::newRow("nothing pinned, saved server, OK") << false << "127.0.0.1" << true << "A";
    }
    void pinBelongsToItsServer()
    {
        QFETCH(bool, pinnedBefore);
        QFETCH(QString, typed);
        QFETCH(bool, ok);
        QFETCH(QString, pinAfter);
        if (needsIsolation())
            QSKIP("needs its own network namespace (tools/isolate)");
        FtpsServer a(home->path("ftp-a"));
        FtpsServer b(home->path("ftp-b"));
        // Both servers use the same port, so the second one needs another loopback address.
        b.setHost("127.0.0.2");
        for (FtpsServer *server : {&a, &b}) {
            server->addUser("fahrer", "Geheim-42", "fahrer");
            QVERIFY2(server->start(), qPrintable(server->log()));
        }
        QSettings().setValue("upload/addr", "127.0.0.1");
        QSettings().setValue("upload/user", "fahrer");
        writeUploadPass("Geheim-42");
        // Where nothing is pinned, the first login test has to work without a stored certificate.
        if (pinnedBefore)
            writeFile(pinnedCertificate(), readAll(a.certPath()));
        {
            Settings d;
            QLabel *status = child<QLabel>(d, "lbl_statusConnection");
            // The test started by opening the dialog has to finish first. Otherwise its success
            // text could be taken for the result of the click below.
            QTRY_COMPARE_WITH_TIMEOUT(status->text(), QString("status: Verbindung erfolgreich hergestellt!"), 30000);
            child<QLineEdit>(d, "uploadEditServer")->setText(typed);
            QTest::mouseClick(child<QPushButton>(d, "pB_testCon"), Qt::LeftButton);
            QTRY_COMPARE_WITH_TIMEOUT(status->text(), QString("status: Verbindung erfolgreich hergestellt!"), 30000);
            // Nothing stored before OK.
            QCOMPARE(readAll(pinnedCertificate()), pinnedBefore ? readAll(a.certPath()) : QByteArray());
            ok ? d.accept() : d.reject();
        }
        const QString saved = QSettings().value("upload/addr").toString();
        QCOMPARE(saved, ok ? typed : QString("127.0.0.1"));
        // Read after the dialog is destroyed, so a write during closing would be seen.
        const QList<QSslCertificate> pin = QSslCertificate::fromPath(pinnedCertificate());
        if (pinAfter.isEmpty())
            QVERIFY(!QFileInfo::exists(pinnedCertificate()));
        else
            QCOMPARE(pin, QSslCertificate::fromPath((pinAfter == "A" ? a : b).certPath()));
        // Logging in to the saved server works, as every upload does.
        CertificateFetcher upload(saved);
        // Whatever the row left behind, address and pin have to fit together. In the rows that end
        // without a pin the login has to work without one.
        QVERIFY(upload.testConnection("fahrer", "Geheim-42"));
    }

    // A server that takes the connection and never answers: the dialog
    // keeps handling input while the test runs, and closing it ends the test.
    void hangingServerLeavesDialogUsable()
    {
        if (needsIsolation())
            QSKIP("needs its own network namespace (tools/isolate)");
        FtpsServer ftpd(home->path("ftp"));
        ftpd.setHanging();
        QVERIFY2(ftpd.start(), qPrintable(ftpd.log()));
        // curl, which asks the server first, telling its pid.
        const QString pids = home->path("curl.pids");
        // In place before the dialog opens, since opening it starts curl.
        RecordingPath recording(home->path("bin"), "curl", pids);
        QSettings().setValue("upload/addr", "127.0.0.1");
        QSettings().setValue("upload/user", "fahrer");
        writeUploadPass("Geheim-42");

        qint64 pid = 0;
        {
            Settings d;
            d.show();
            QLabel *status = child<QLabel>(d, "lbl_statusConnection");
            QCOMPARE(status->text(), QString("Verbindung testen ..."));
            // An empty style sheet means that the label keeps the colours of the desktop theme.
            QCOMPARE(status->styleSheet(), QString()); // readable, not white on white
            // Polled until the wrapper has written the pid; before that the text is empty and
            // converts to 0. It works for a single recorded pid: two lines would not convert to a
            // number either.
            QTRY_VERIFY_WITH_TIMEOUT((pid = readAll(pids).trimmed().toLongLong()) > 0 && running(pid), 10000);
            // Typing, delivered through the event loop while curl waits.
            QLineEdit *user = child<QLineEdit>(d, "uploadEditUser");
            user->setFocus();
            // Posted and not sent directly, so the letter arrives only if the event loop keeps
            // turning. Qt takes over the event object and deletes it.
            QCoreApplication::postEvent(user, new QKeyEvent(QEvent::KeyPress, Qt::Key_X, Qt::NoModifier, "x"));
            QTRY_COMPARE_WITH_TIMEOUT(user->text(), QString("fahrerx"), 10000);
            // curl is still waiting at this point, so the typing was handled during the test and
            // not after it.
            QVERIFY(running(pid));
            QCOMPARE(status->text(), QString("Verbindung testen ..."));
            QTest::keyClick(&d, Qt::Key_Escape);
            QVERIFY(!d.isVisible());
            // Closing the dialog has to end curl itself, long before the normal time limit of
            // 30000.
            QTRY_VERIFY_WITH_TIMEOUT(!running(pid), 10000);
        }
        {
            // Left alone, the test fails at the time limit.
            CertificateFetcher::setTimeLimit(1000);
            Settings d;
            // The limit was cut to 1000 for this part, so the answer comes well inside the 20000
            // allowed here. The destructor of the recording sets the normal limit again.
            QTRY_COMPARE_WITH_TIMEOUT(child<QLabel>(d, "lbl_statusConnection")->text(),
                                      NO_CONNECTION + "Der Server ist nicht erreichbar.", 20000);
        }
        // Neither the cancelled test nor the one that ran out of time may leave a pin.
        QVERIFY(!QFileInfo::exists(pinnedCertificate()));
    }

    // Each way a login can fail, as a new user meets it: typed into the
    // dialog and tested with the button. The saved server is 127.0.0.1.
    void loginTestNamesTheCause_data()
    {
        // "", "tls", "plain", "silent", "c1" (made out to that name), "expired" or "future" (not valid yet)
        QTest::addColumn<QString>("server");
        // Empty for no stored pin, "other" for a foreign certificate, "server's" for a copy of the
        // one the server presents.
        QTest::addColumn<QString>("pin");    // "", "other" or "server's"
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("pass");
        QTest::addColumn<QString>("cause"); // %1 and %2: the server certificate's validity
        const QString unreachable = "Der Server ist nicht erreichbar.";
        const QString refused = "Der Server hat die Anmeldung abgelehnt: Nutzername oder Passwort stimmt nicht.";
        // Used by two rows: the wrong name has to be reported whether or not the certificate is
        // pinned.
        const QString c1 = QString::fromUtf8("Das Zertifikat des Servers ist nicht auf „127.0.0.1“ ausgestellt, "
                                             "sondern auf: c1");
        QTest::newRow("unreachable address") << "" << "" << "10.255.255.1" << "fahrer" << "Geheim-42" << unreachable;
        // Names ending in .invalid are reserved and do not resolve, so this fails at the name
        // lookup.
        QTest::newRow("unknown name") << "" << "" << "ftp.nirgends.invalid" << "fahrer" << "Geheim-42" << unreachable;
        QTest::newRow("silent server") << "silent" << "" << "127.0.0.1" << "fahrer" << "Geheim-42" << unreachable;
        QTest::newRow("plain server without TLS") << "plain" << "" << "127.0.0.1" << "fahrer" << "Geheim-42"
                                                  << "Der Server bietet keine verschlüsselte Verbindung (TLS) an.";
        // A wrong password and a wrong user give the same text, so the message does not tell which
        // of the two was wrong.
        QTest::newRow("wrong password") << "tls" << "" << "127.0.0.1" << "fahrer" << "falsch" << refused;
        QTest::newRow("wrong user") << "tls" << "" << "127.0.0.1" << "niemand" << "Geheim-42" << refused;
        QTest::newRow("certificate changed after pinning")
            << "tls" << "other" << "127.0.0.1" << "fahrer" << "Geheim-42"
            << "Der Server hat ein anderes Zertifikat vorgelegt als das gespeicherte; die Verbindung wurde abgelehnt.";
        QTest::newRow("name not in the certificate") << "c1" << "" << "127.0.0.1" << "fahrer" << "Geheim-42" << c1;
        QTest::newRow("name not in the pinned certificate")
            << "c1" << "server's" << "127.0.0.1" << "fahrer" << "Geheim-42" << c1;
        // The placeholders are filled in by the test, since the certificate is made anew for each
        // run.
        const QString expired = "Das Zertifikat des Servers ist abgelaufen (gültig vom %1 bis %2).";
        QTest::newRow("expired certificate") << "expired" << "" << "127.0.0.1" << "fahrer" << "Geheim-42" << expired;
        QTest::newRow("expired pinned certificate")
            << "expired" << "server's" << "127.0.0.1" << "fahrer" << "Geheim-42" << expired;
        QTest::newRow("certificate not valid yet")
            << "future" << "" << "127.0.0.1" << "fahrer" << "Geheim-42"
            << "Das Zertifikat des Servers ist erst ab %1 gültig (bis %2).";
    }
    void loginTestNamesTheCause()
    {
        QFETCH(QString, server);
        QFETCH(QString, pin);
        QFETCH(QString, typed);
        QFETCH(QString, user);
        QFETCH(QString, pass);
        QFETCH(QString, cause);
        if (needsIsolation())
            QSKIP("needs its own network namespace (tools/isolate)");
        FtpsServer ftpd(home->path("ftp"));
        ftpd.addUser("fahrer", "Geheim-42", "fahrer");
        if (server == "plain")
            ftpd.setPlain();
        else if (server == "silent")
            ftpd.setHanging();
        else if (server == "c1")
            ftpd.setCertificateName("c1");
        else if (server == "expired")
            ftpd.setCertificateValidity(-30, -2);
        else if (server == "future")
            ftpd.setCertificateValidity(2, 30);
        // An empty name starts no server; those rows depend on an address or name that does not
        // answer.
        if (!server.isEmpty())
            QVERIFY2(ftpd.start(), qPrintable(ftpd.log()));
        if (cause.contains("%1")) {
            // Read after the start, when the server's certificate exists.
            const QSslCertificate served = QSslCertificate::fromPath(ftpd.certPath()).value(0);
            // Local time to the minute, the same form as in the dialog's message.
            const auto time = [](const QDateTime &t) { return t.toLocalTime().toString("dd.MM.yyyy HH:mm"); };
            cause = cause.arg(time(served.effectiveDate()), time(served.expiryDate()));
        }
        // The folder has to exist before a certificate can be written into it.
        QDir().mkpath(QFileInfo(pinnedCertificate()).absolutePath());
        if (pin == "other")
            QVERIFY(FtpsServer::makeOtherCertificate(pinnedCertificate(), home->path("other.key")));
        else if (pin == "server's")
            writeFile(pinnedCertificate(), readAll(ftpd.certPath()));
        // No password stored: opening the dialog tests nothing.
        QSettings().setValue("upload/addr", "127.0.0.1");
        QSettings().setValue("upload/user", "fahrer");
        // A failed check returns from the function at once; the destructor still sets the normal
        // limit. Declared before the dialog, so it runs after the dialog is gone.
        struct RestoreLimit {
            ~RestoreLimit() { CertificateFetcher::setTimeLimit(30000); }
        } restore;
        // Keeps the wait for the silent server short.
        if (server == "silent")
            CertificateFetcher::setTimeLimit(1500);

        Settings d;
        child<QLineEdit>(d, "uploadEditServer")->setText(typed);
        child<QLineEdit>(d, "uploadEditUser")->setText(user);
        child<QLineEdit>(d, "uploadEditPass")->setText(pass);
        QTest::mouseClick(child<QPushButton>(d, "pB_testCon"), Qt::LeftButton);
        QLabel *status = child<QLabel>(d, "lbl_statusConnection");
        // The expected text contains the cause in full, so a general failure message would not do.
        QTRY_COMPARE_WITH_TIMEOUT(status->text(), NO_CONNECTION + cause, 30000);
        QCOMPARE(status->styleSheet(), QString("color: red;"));
        // The password must not appear in the error text.
        QVERIFY(!status->text().contains(pass));

        // OK after the failed test pins nothing: a pin of the saved server
        // stays as it was, none comes where there was none.
        const QByteArray pinBefore = readAll(pinnedCertificate());
        // OK saves the typed login although its test failed.
        QTest::mouseClick(child<QDialogButtonBox>(d, "buttonBox")->button(QDialogButtonBox::Ok), Qt::LeftButton);
        QCOMPARE(d.result(), int(QDialog::Accepted));
        // A pin survives only if there was one and the server stays the same. For "unreachable
        // address" there was none, so none may exist; for "certificate changed after pinning" the
        // foreign one stays.
        QCOMPARE(QFileInfo::exists(pinnedCertificate()), !pin.isEmpty() && typed == "127.0.0.1");
        if (typed == "127.0.0.1")
            QCOMPARE(readAll(pinnedCertificate()), pinBefore);
    }

    // An upload that found no pin fetches the saved server's certificate;
    // meanwhile the user enters another server, untested, and presses OK.
    // The fetch then ends and its login goes through, yet what it brought
    // belongs to the server of before and must not become the pin.
    void okWithAnotherServerEndsEarlierFetchesRightToPin()
    {
        if (needsIsolation())
            QSKIP("needs its own network namespace (tools/isolate)");
        FtpsServer before(home->path("ftp-before"));
        before.addUser("fahrer", "Geheim-42", "fahrer");
        QVERIFY2(before.start(), qPrintable(before.log()));
        // This server is saved when the upload starts, and its certificate is the one that must
        // not be pinned later.
        QSettings().setValue("upload/addr", "127.0.0.1");
        QSettings().setValue("upload/user", "fahrer");
        writeUploadPass("Geheim-42");
        // The first curl (the upload's) waits at a gate until the test
        // opens it; every later one runs at once.
        const QString bin = home->path("bin"), gate = home->path("gate"), pids = home->path("curl.pids");
        QDir().mkpath(bin);
        // A named pipe serves as the gate: the script's read blocks on it until the test writes a
        // line.
        QCOMPARE(::mkfifo(QFile::encodeName(gate).constData(), 0600), 0);
        // mkdir succeeds for exactly one caller, so the first curl takes the gate, notes its pid
        // and waits. Later ones find the folder there and go straight on to the real curl. Since
        // exec keeps the pid, it stays valid after the wait.
        writeFile(bin + "/curl", QString("#!/bin/sh\nif mkdir '%1.taken' 2>/dev/null; then\n"
                                         "  echo $$ >> '%2'\n  read line < '%1'\nfi\nexec '%3' \"$@\"\n")
                                     .arg(gate, pids, QStandardPaths::findExecutable("curl"))
                                     .toUtf8());
        QFile::setPermissions(bin + "/curl", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        const QByteArray path = qgetenv("PATH");
        // The curl path in the script was looked up before this change, so the wrapper does not
        // call itself.
        qputenv("PATH", QFile::encodeName(bin) + ":" + path);
        // The gate, not the time limit, decides when the fetch goes on.
        CertificateFetcher::setTimeLimit(300000);
        // Keeps a copy of the old PATH and restores it together with the time limit, even when a
        // check ends the test early.
        struct Restore {
            QByteArray path;
            ~Restore()
            {
                qputenv("PATH", path);
                CertificateFetcher::setTimeLimit(30000);
            }
        } restore{path};

        writeFile(home->path("a.ddd"), "A");
        // The upload needs a file in the queue; an empty result would mean that nothing was taken.
        QVERIFY(!enqueueUploads({QFileInfo(home->path("a.ddd"))}).isEmpty());
        auto *worker = new FtpConnection;
        worker->setup(false);
        QStringList errors;
        // Gives the lambda a home in the test's thread. The worker's signal is therefore queued,
        // and the error list is changed only while this thread runs its event loop.
        QObject context;
        connect(worker, &FtpConnection::error, &context, [&errors](const QString &e) { errors << e; });
        // Becomes null when the thread object is deleted, which is how the test notices the end of
        // the upload.
        QPointer<QThread> thread = FtpConnection::startInThread(worker);
        qint64 pid = 0;
        // The dialog is opened only after the upload's curl has taken the gate. Otherwise the
        // dialog's own curl could be the first and wait there.
        QTRY_VERIFY_WITH_TIMEOUT((pid = readAll(pids).trimmed().toLongLong()) > 0 && running(pid), 30000);

        {
            Settings d;
            // The test as the dialog opens, of the saved server, may finish.
            QTRY_COMPARE_WITH_TIMEOUT(child<QLabel>(d, "lbl_statusConnection")->text(),
                                      QString("status: Verbindung erfolgreich hergestellt!"), 60000);
            // Changes the address without a new test. The dialog now holds a certificate of the
            // old server, which must not be pinned for the new one.
            child<QLineEdit>(d, "uploadEditServer")->setText("127.0.0.2");
            QTest::mouseClick(child<QDialogButtonBox>(d, "buttonBox")->button(QDialogButtonBox::Ok), Qt::LeftButton);
            QCOMPARE(d.result(), int(QDialog::Accepted));
        }
        QVERIFY(!QFileInfo::exists(pinnedCertificate()));
        QVERIFY(running(pid)); // the upload's fetch has not gone on yet

        QFile open(gate);
        // Opening a pipe for writing waits for a reader; the script is that reader, and the check
        // above showed that it still runs.
        QVERIFY(open.open(QIODevice::WriteOnly));
        QCOMPARE(open.write("go\n"), qint64(3));
        open.close();
        // Keeps the event loop turning, so the queued error signal is delivered while the upload
        // ends.
        QTRY_VERIFY_WITH_TIMEOUT(thread.isNull(), 120000);

        // Its login went through (else it would say so), but it pinned nothing.
        QCOMPARE(errors, QStringList{"uploading files failed: Die Serveradresse wurde während des Sendens geändert. "
                                     "Die Datei bleibt im Archiv und wird beim nächsten Senden übertragen."});
        QVERIFY(!QFileInfo::exists(pinnedCertificate()));
        // The file was not sent, so the source has to be still there.
        QVERIFY(QFile::exists(home->path("a.ddd")));
        QCOMPARE(QSettings().value("upload/addr").toString(), QString("127.0.0.2"));
        // The queue is shared by the whole process and guarded by this mutex. What this upload
        // left in it must not be sent by a later test.
        QMutexLocker lock(&queueMutex);
        fileQueue.clear();
    }

    // OK while an upload fetches the server's certificate: nothing the
    // upload holds during its network work may keep the window waiting.
    void okAnswersDuringUploadsCertificateFetch()
    {
        if (needsIsolation())
            QSKIP("needs its own network namespace (tools/isolate)");
        // The saved server never answers; the one typed into the dialog does.
        FtpsServer silent(home->path("ftp-silent"));
        // Holds the upload in its certificate fetch for as long as the test needs.
        silent.setHanging();
        FtpsServer other(home->path("ftp-other"));
        other.setHost("127.0.0.2");
        other.addUser("fahrer", "Geheim-42", "fahrer");
        QVERIFY2(silent.start(), qPrintable(silent.log()));
        QVERIFY2(other.start(), qPrintable(other.log()));
        QSettings().setValue("upload/addr", "127.0.0.1");
        QSettings().setValue("upload/user", "fahrer");
        writeUploadPass("Geheim-42");
        const QString pids = home->path("curl.pids");
        RecordingPath recording(home->path("bin"), "curl", pids);

        // An upload run that finds no pin and starts fetching one.
        writeFile(home->path("a.ddd"), "A");
        QVERIFY(!enqueueUploads({QFileInfo(home->path("a.ddd"))}).isEmpty());
        auto *worker = new FtpConnection;
        worker->setup(false);
        QPointer<QThread> thread = FtpConnection::startInThread(worker);
        qint64 pid = 0;
        // Read while the upload's curl is the only one recorded. The dialog's login tests add
        // further lines to the file, so the number is kept in pid and not read again.
        QTRY_VERIFY_WITH_TIMEOUT((pid = readAll(pids).trimmed().toLongLong()) > 0 && running(pid), 10000);

        {
            Settings d;
            // Opening the dialog starts a test of the silent server; the click below has to
            // replace it with a test of the typed one.
            child<QLineEdit>(d, "uploadEditServer")->setText("127.0.0.2");
            QTest::mouseClick(child<QPushButton>(d, "pB_testCon"), Qt::LeftButton);
            QTRY_COMPARE_WITH_TIMEOUT(child<QLabel>(d, "lbl_statusConnection")->text(),
                                      QString("status: Verbindung erfolgreich hergestellt!"), 30000);
            QVERIFY(running(pid)); // the upload still fetches
            QTest::mouseClick(child<QDialogButtonBox>(d, "buttonBox")->button(QDialogButtonBox::Ok), Qt::LeftButton);
            QCOMPARE(d.result(), int(QDialog::Accepted));
            // The server never answers: had OK waited for the fetch, its
            // curl would have ended by its time limit first.
            QVERIFY(running(pid));
        }
        // The pin has to be that of the server just saved, although the fetch for the old one is
        // still open.
        QCOMPARE(QSslCertificate::fromPath(pinnedCertificate()), QSslCertificate::fromPath(other.certPath()));
        // Ends the upload that waits for the silent server; without this it would run on into the
        // next test.
        QVERIFY(FtpConnection::stopAllAndWait(10000));
        QTRY_VERIFY_WITH_TIMEOUT(thread.isNull(), 10000);
        // Taken after the upload has stopped, so nothing adds to the queue or reads it while it is
        // emptied.
        QMutexLocker lock(&queueMutex);
        fileQueue.clear();
    }
};

// Widgets need a QApplication, so this test cannot use the variant without a GUI.
QTEST_MAIN(TestSettings)
#include "test_Settings.moc"
