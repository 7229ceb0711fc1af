#include "Autostart.h"
#include "CertificateFetcher.h"
#include "Config.h"
#include "DataProtection.h"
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
#include <QStandardPaths>
#include <QtTest>

#include <sys/stat.h>

namespace {

QStringList messages;

void captureMessages(QtMsgType, const QMessageLogContext &, const QString &msg)
{
    messages << msg;
}

template <class W> W *child(QWidget &d, const char *name)
{
    W *w = d.findChild<W *>(name);
    if (!w)
        qFatal("no widget %s", name);
    return w;
}

QString pinnedCertificate()
{
    return CertificateFetcher::trustedCertificatePath();
}

} // namespace

class TestSettings : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TestHome> home;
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
        if (interval.isValid())
            s.setValue("bg/interval", interval);
        s.setValue("ext/autoUpload", false);
        s.setValue("ext/watchList", home->path("watch"));
        s.sync();
    }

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
        Settings::setLauncher([this](const QString &program, const QStringList &args) {
            launches.append({program, args});
            return true;
        });
    }
    void cleanup()
    {
        Settings::setLauncher({});
        home.reset();
    }

    void cancelWritesNothing()
    {
        storeKnownSettings(15, false);
        const QByteArray before = readAll(home->iniPath());
        {
            Settings d;
            child<QLineEdit>(d, "uploadEditServer")->setText("ftp.neu.example");
            child<QLineEdit>(d, "uploadEditPass")->setText("neu");
            child<QCheckBox>(d, "bgRunCheckBox")->setChecked(true);
            child<QCheckBox>(d, "bgAutostartCheckBox")->setChecked(true);
            child<QCheckBox>(d, "extAutouploadCheckBox")->setChecked(true);
            child<QComboBox>(d, "sendInterval_combo")->setCurrentText("60");
            QTest::keyClick(&d, Qt::Key_Escape);
            QCOMPARE(d.result(), int(QDialog::Rejected));
        }
        turnEventLoop();
        QSettings().sync();
        QCOMPARE(readAll(home->iniPath()), before);
        QVERIFY(!Autostart().isAutostart());
        QVERIFY(launches.isEmpty());
    }

    void dialogShowsStoredValues()
    {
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
        QVERIFY(!QFileInfo::exists(pinnedCertificate()));
    }

    void okWritesEveryKey_data()
    {
        QTest::addColumn<QVariant>("storedInterval");
        QTest::addColumn<int>("savedInterval");
        QTest::newRow("missing") << QVariant() << 5;
        QTest::newRow("7") << QVariant(7) << 5;
        QTest::newRow("61") << QVariant(61) << 5;
        QTest::newRow("15") << QVariant(15) << 15;
        QTest::newRow("60") << QVariant("60") << 60;
    }
    void okWritesEveryKey()
    {
        QFETCH(QVariant, storedInterval);
        QFETCH(int, savedInterval);
        storeKnownSettings(storedInterval, false);
        {
            Settings d;
            child<QLineEdit>(d, "uploadEditServer")->setText("  ftp.neu.example \t");
            child<QLineEdit>(d, "uploadEditUser")->setText("fahrer");
            child<QLineEdit>(d, "uploadEditPass")->setText("Pässwort;\"x\"");
            child<QCheckBox>(d, "uploadOnStartCheckBox")->setChecked(true);
            child<QCheckBox>(d, "bgAutostartCheckBox")->setChecked(true);
            child<QCheckBox>(d, "extAutouploadCheckBox")->setChecked(true);
            QTest::mouseClick(child<QDialogButtonBox>(d, "buttonBox")->button(QDialogButtonBox::Ok), Qt::LeftButton);
            QCOMPARE(d.result(), int(QDialog::Accepted));
        }
        turnEventLoop();
        QSettings().sync();
        QSettings s(home->iniPath(), QSettings::IniFormat);
        QCOMPARE(s.value("upload/addr").toString(), QString("ftp.neu.example"));
        QCOMPARE(s.value("upload/user").toString(), QString("fahrer"));
        QCOMPARE(s.value("upload/pass").typeId(), int(QMetaType::QByteArray));
        QCOMPARE(readUploadPass(), QString("Pässwort;\"x\""));
        QVERIFY(!readAll(home->iniPath()).contains("P\xc3\xa4ssw"));
        QCOMPARE(s.value("upload/uploadOnStart").toBool(), true);
        QCOMPARE(s.value("bg/autoStart").toBool(), true);
        QCOMPARE(s.value("bg/run").toBool(), false);
        QCOMPARE(s.value("bg/interval").toInt(), savedInterval);
        QCOMPARE(s.value("ext/autoUpload").toBool(), true);
        QCOMPARE(s.value("ext/watchList").toString(), home->path("watch"));
        QVERIFY(Autostart().isAutostart());
        QVERIFY(QApplication::quitOnLastWindowClosed());
        QVERIFY(launches.isEmpty());
    }

    void autostartRemovedOnOk()
    {
        storeKnownSettings(5, false);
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
        storeKnownSettings(5, !run);
        {
            Settings d;
            child<QCheckBox>(d, "bgRunCheckBox")->setChecked(run);
            d.accept();
            // Started only from the event loop, once the dialog is done.
            QVERIFY(launches.isEmpty());
        }
        QCOMPARE(QSettings().value("bg/run").toBool(), run);
        QCOMPARE(QApplication::quitOnLastWindowClosed(), !run);
        QTRY_COMPARE(launches.size(), 1);
        const QStringList args = QCoreApplication::arguments();
        QCOMPARE(launches[0].first, args.first());
        QCOMPARE(launches[0].second, args.mid(1) << QString::number(QCoreApplication::applicationPid()));
        turnEventLoop();
        QCOMPARE(launches.size(), 1);
    }

    void passwordLoggedOnlyRedacted()
    {
        storeKnownSettings(5, false);
        const QString secret = "Streng-Geheim-4711";
        messages.clear();
        const QtMessageHandler old = qInstallMessageHandler(captureMessages);
        {
            Settings d;
            child<QLineEdit>(d, "uploadEditPass")->setText(secret);
            d.accept();
        }
        qInstallMessageHandler(old);
        QVERIFY(messages.contains("Upload addr: \"ftp.alt.example\""));
        QCOMPARE(messages.filter("assword", Qt::CaseInsensitive), QStringList{"Upload password: <redacted>"});
        QCOMPARE(messages.filter(secret).size(), 0);
        QCOMPARE(messages.filter("Streng").size(), 0);
    }

    void pinDroppedWhenServerChanges_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("accept");
        QTest::addColumn<bool>("pinKept");
        QTest::newRow("other server, OK") << "ftp.neu.example" << true << false;
        QTest::newRow("same server with blanks, OK") << " ftp.alt.example " << true << true;
        QTest::newRow("other server, Cancel") << "ftp.neu.example" << false << true;
    }
    void pinDroppedWhenServerChanges()
    {
        QFETCH(QString, typed);
        QFETCH(bool, accept);
        QFETCH(bool, pinKept);
        storeKnownSettings(5, false);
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
        writeUploadPass("alt");
        QCOMPARE(chmod(QFile::encodeName(DataProtection::keyFilePath()).constData(), 0644), 0);
        QString boxText;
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
            if (geteuid() == 0)
                QSKIP("root writes into a read-only folder");
            storeKnownSettings(5, false);
            QCOMPARE(chmod(QFile::encodeName(folder).constData(), 0500), 0);
        } else {
            QVERIFY(QDir().mkpath(home->iniPath()));
        }
        QString boxText;
        QTimer::singleShot(0, [&boxText] {
            if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
                boxText = box->windowTitle() + "|" + box->text();
                box->accept();
            }
        });
        messages.clear();
        const QtMessageHandler old = qInstallMessageHandler(captureMessages);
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
        chmod(QFile::encodeName(folder).constData(), 0700);
        QVERIFY2(boxText.startsWith("Schwerwiegender Fehler!|Die Einstellungen konnten nicht gespeichert werden."),
                 qPrintable(boxText));
        QVERIFY(boxText.contains(home->iniPath()));
        QCOMPARE(result, int(QDialog::Rejected));
        QCOMPARE(messages.filter(QRegularExpression("settings saved|accepted settings dialog")), QStringList());
        QVERIFY(launches.isEmpty());
    }

    void folderChooser()
    {
        storeKnownSettings(5, false);
        QSettings().setValue("ext/autoUpload", true);
        QVERIFY(QDir().mkpath(home->path("watch")));
        const auto choose = [](const QString &dir) {
            QTimer::singleShot(0, [dir] {
                auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
                QVERIFY(dialog);
                dialog->setDirectory(dir);
                QMetaObject::invokeMethod(dialog, "accept");
            });
        };
        Settings d;
        messages.clear();
        const QtMessageHandler old = qInstallMessageHandler(captureMessages);
        choose(home->path("watch"));
        QTest::mouseClick(child<QPushButton>(d, "extDir_Btn"), Qt::LeftButton);
        QVERIFY(messages.contains("Watch directory \"" + home->path("watch")
                                  + "\" already exists in list, not adding again"));
        choose(home->root);
        QTest::mouseClick(child<QPushButton>(d, "extDir_Btn"), Qt::LeftButton);
        qInstallMessageHandler(old);
        QCOMPARE(child<QLineEdit>(d, "extDir_pathInput")->text(), home->root);
        QCOMPARE(QSettings().value("ext/watchList").toString(), home->path("watch"));
        d.accept();
        QCOMPARE(QSettings().value("ext/watchList").toString(), home->root);
    }

    // Needs port 21: runs inside tools/isolate (see CMakeLists.txt).
    void loginTestAgainstFtpsServer()
    {
        if (qEnvironmentVariable("QWZ_ISOLATED") != "1")
            QSKIP("needs its own network namespace (tools/isolate)");
        const QString server = qEnvironmentVariable("QWZ_SOURCE_DIR") + "/tests/ftps/ftps_server.py";
        QVERIFY(QDir().mkpath(home->path("ftp/fahrer")));
        QProcess ftpd;
        ftpd.setProcessChannelMode(QProcess::ForwardedChannels);
        ftpd.start("/usr/bin/python3", {server, "--root", home->path("ftp"), "--cert", home->path("cert.pem"),
                                        "--user", "fahrer:Geheim-42:fahrer", "--ready", home->path("ready")});
        QVERIFY(ftpd.waitForStarted(10000));
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(home->path("ready")), 30000);

        QSettings().setValue("upload/addr", "127.0.0.1");
        QSettings().setValue("upload/user", "fahrer");
        writeUploadPass("Geheim-42");
        QVERIFY(!QFileInfo::exists(pinnedCertificate()));
        {
            // Complete login data: tested while the dialog is built; the
            // first test pins the server's certificate.
            Settings d;
            QCOMPARE(child<QLabel>(d, "lbl_statusConnection")->text(),
                     QString("status: Verbindung erfolgreich hergestellt!"));
            QCOMPARE(child<QLabel>(d, "lbl_statusConnection")->styleSheet(), QString("color: green;"));
            QVERIFY(readAll(pinnedCertificate()).contains("-----BEGIN CERTIFICATE-----"));

            child<QLineEdit>(d, "uploadEditPass")->setText("falsch");
            QTest::mouseClick(child<QPushButton>(d, "pB_testCon"), Qt::LeftButton);
            QCOMPARE(child<QLabel>(d, "lbl_statusConnection")->text(), QString("status: keine Verbindung!"));
            QCOMPARE(child<QLabel>(d, "lbl_statusConnection")->styleSheet(), QString("color: red;"));

            child<QLineEdit>(d, "uploadEditPass")->setText("Geheim-42");
            QTest::mouseClick(child<QPushButton>(d, "pB_testCon"), Qt::LeftButton);
            QCOMPARE(child<QLabel>(d, "lbl_statusConnection")->text(),
                     QString("status: Verbindung erfolgreich hergestellt!"));
        }
        ftpd.terminate();
        QVERIFY(ftpd.waitForFinished(10000));
    }
};

QTEST_MAIN(TestSettings)
#include "test_Settings.moc"
