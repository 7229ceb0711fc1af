#include "Settings.h"
#include "ui_settings.h"

#include "Autostart.h"
#include "CertificateFetcher.h"
#include "PinStore.h"
#include "Config.h"
#include "Log.h"

#include <QApplication>
#include <QDebug>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QProcess>
#include <QSettings>
#include <QTimer>
#include <QUrl>

// These texts are both the entries shown and what the stored interval is compared with, so each
// has to be a plain decimal number.
const QStringList intervall_list = {"5", "10", "15", "20", "25", "30", "35", "40", "45", "50", "55", "60"};

namespace {

// Holds the replacement for QProcess::startDetached; it is empty until setLauncher is called, and
// restartApp then uses startDetached.
Settings::Launcher &launcher()
{
    static Settings::Launcher l;
    return l;
}

// Starts the program anew with its arguments plus our pid, which the
// successor waits for, then quits. Runs from the event loop, after accept
// has returned and every tab is saved.
void restartApp()
{
    qInfo() << "restarting App.";
    QStringList args = QCoreApplication::arguments();
    // The first argument is the program itself and is taken off the list. Called as "app" with pid
    // 4711, the successor is started as "app" with the single argument "4711".
    const QString program = args.isEmpty() ? QCoreApplication::applicationFilePath() : args.takeFirst();
    args << QString::number(QCoreApplication::applicationPid());
    // Copied into the lambda, so a setLauncher call before the timer fires doesn't change this
    // restart.
    const Settings::Launcher start = launcher();
    QTimer::singleShot(0, qApp, [program, args, start] {
        try {
            const bool started = start ? start(program, args) : QProcess::startDetached(program, args);
            if (!started)
                qCritical() << "Failed to start" << program;
        } catch (const std::exception &e) {
            // Caught here because exceptions must not pass through Qt's event loop.
            qCritical() << "Failed to start" << program << e.what();
        }
        QCoreApplication::quit();
    });
}

} // namespace

void Settings::setLauncher(Launcher l)
{
    launcher() = std::move(l);
}

Settings::Settings(QWidget *parent)
    : QDialog(parent)
    , ui(new Ui_Settings)
{
    ui->setupUi(this);
    setWindowTitle("Einstellungen");
    QSettings settings;

    connect(ui->extAutouploadCheckBox, &QCheckBox::stateChanged, this,
            &Settings::extAutouploadCheckBox_stateChanged);
    connect(ui->bgRunCheckBox, &QCheckBox::stateChanged, this, &Settings::bgRunCheckBox_stateChanged);
    connect(ui->extDir_Btn, &QPushButton::clicked, this, &Settings::open_extDir);

    ui->uploadEditServer->setText(settings.value("upload/addr").toString());
    ui->uploadEditUser->setText(settings.value("upload/user").toString());
    ui->uploadEditPass->setText(readUploadPass());
    ui->uploadOnStartCheckBox->setChecked(settings.value("upload/uploadOnStart", false).toBool());

    ui->lbl_statusConnection->setText("Status: keine Daten");

    const bool run = settings.value("bg/run", false).toBool();
    ui->bgRunCheckBox->setChecked(run);
    ui->bgAutostartCheckBox->setChecked(settings.value("bg/autoStart", false).toBool());

    ui->sendInterval_combo->addItems(intervall_list);
    ui->sendInterval_combo->setEnabled(run);
    const int interval = intervall_list.indexOf(settings.value("bg/interval").toString());
    ui->sendInterval_combo->setCurrentIndex(interval < 0 ? 0 : interval);

    const bool autoUpload = settings.value("ext/autoUpload", false).toBool();
    ui->extAutouploadCheckBox->setChecked(autoUpload);
    ui->extDir_pathInput->setEnabled(autoUpload);
    ui->extDir_Btn->setEnabled(autoUpload);

    watchDir = settings.value("ext/watchList").toString();
    ui->extDir_pathInput->setText(watchDir);

    connect(ui->confDir_Btn, &QPushButton::clicked, this, &Settings::open_confDir);
    connect(ui->LogDir_btn, &QPushButton::clicked, this, &Settings::open_logDir);

    // The server is stored trimmed; blanks alone are no server.
    if (!ui->uploadEditServer->text().trimmed().isEmpty() && !ui->uploadEditUser->text().isEmpty()
        && !ui->uploadEditPass->text().isEmpty())
        testConnection(ui->uploadEditUser->text(), ui->uploadEditPass->text(), ui->uploadEditServer->text());

    connect(ui->pB_testCon, &QPushButton::clicked, this, &Settings::test_ftp_con);
    // Closing the dialog ends a login test still running.
    connect(this, &QDialog::finished, this, &Settings::stopLoginTest);
}

Settings::~Settings()
{
    stopLoginTest();
    delete ui;
}

void Settings::accept()
{
    try {
        save_uploadTab();
        save_backgroundTab();
        save_extDirTab();
        qInfo() << "accepted settings dialog";
    } catch (const SettingsWriteError &e) {
        // Nothing may look saved that is not in the file: the dialog stays
        // open with what the user entered.
        qCritical() << "Saving the settings failed:" << e.what();
        QMessageBox::critical(this, "Schwerwiegender Fehler!",
                              "Die Einstellungen konnten nicht gespeichert werden.\n"
                              "Die Einstellungsdatei ist nicht beschreibbar:\n" + e.iniPath);
        return;
    } catch (const std::exception &e) {
        qCritical() << "Saving the settings failed:" << e.what();
        QMessageBox::critical(this, "Schwerwiegender Fehler!", QString::fromUtf8(e.what()));
    }
    QDialog::accept();
}

void Settings::save_uploadTab()
{
    // A blank copied along with the address would break every upload.
    const QString addr = ui->uploadEditServer->text().trimmed();
    const QString user = ui->uploadEditUser->text();
    const QString pass = ui->uploadEditPass->text();
    const bool onStart = ui->uploadOnStartCheckBox->isChecked();

    qCritical() << "Upload addr:" << addr;
    qCritical() << "Upload user:" << user;
    qCritical() << "Upload password: <redacted>";
    qCritical() << "Upload on start:" << onStart;

    QSettings settings;
    const QString previousAddr = settings.value("upload/addr").toString();
    settings.setValue("upload/addr", addr);
    settings.setValue("upload/user", user);
    settings.setValue("upload/uploadOnStart", onStart);
    syncSettings(settings);

    // After the address is written: an upload that reads the pin's version
    // after this change reads the new address too.
    takeOverPin(addr, previousAddr);

    try {
        writeUploadPass(pass);
    } catch (const SettingsWriteError &) {
        throw;
    } catch (const std::exception &e) {
        qCritical() << "Upload password could not be stored:" << e.what();
        QMessageBox::critical(this, "Schwerwiegender Fehler!",
                              "Das Passwort konnte nicht gespeichert werden:\n" + QString::fromUtf8(e.what()));
        return;
    }
    qCritical() << "Upload settings saved";
}

void Settings::save_backgroundTab()
{
    const bool autostart = ui->bgAutostartCheckBox->isChecked();
    const bool run = ui->bgRunCheckBox->isChecked();
    bool ok = false;
    int interval = ui->sendInterval_combo->currentText().toInt(&ok, 10);
    if (!ok)
        interval = 0;

    qCritical() << "Autostart:" << autostart;
    qCritical() << "Run in background:" << run;
    qCritical() << "run in background every " << interval << "minutes.";

    QSettings settings;
    const bool previousRun = settings.value("bg/run", false).toBool();
    settings.setValue("bg/autoStart", autostart);
    settings.setValue("bg/run", run);
    settings.setValue("bg/interval", interval);
    syncSettings(settings);

    QApplication::setQuitOnLastWindowClosed(!run);
    if (run != previousRun)
        restartApp();
    Autostart().setAutostart(autostart);
    qCritical() << "Background run settings saved";
}

void Settings::save_extDirTab()
{
    const bool autoUpload = ui->extAutouploadCheckBox->isChecked();
    qCritical() << "Auto upload from external directories:" << autoUpload;
    QSettings settings;
    settings.setValue("ext/autoUpload", autoUpload);
    settings.setValue("ext/watchList", watchDir);
    syncSettings(settings);
    qCritical() << "External data source settings saved";
    qCritical() << "Saving autoupload watch list:" << watchDir;
}

// The pin belongs to the saved server. On OK with another server (or
// none pinned yet), the certificate that a successful login test fetched
// from that server becomes the pin; a new server that was not tested is
// pinned at its first successful login instead of every upload failing
// against the old pin.
void Settings::takeOverPin(const QString &addr, const QString &previousAddr)
{
    PinStore::takeOver(addr != previousAddr, testedServer == addr ? testedCertificate : QString(), addr);
}

void Settings::stopLoginTest()
{
    if (loginTest) {
        CertificateFetcher *test = loginTest;
        loginTest = nullptr;
        test->disconnect(this);
        delete test; // ends the programs it runs
    }
}

void Settings::testConnection(const QString &user, const QString &pass, const QString &server)
{
    stopLoginTest();
    if (user.isEmpty() || pass.isEmpty())
        return;
    const QString host = server.trimmed();
    // Shown for as long as the test runs: in the dialog's own text colour,
    // white would vanish on its light background.
    ui->lbl_statusConnection->setStyleSheet(QString());
    ui->lbl_statusConnection->setText("Verbindung testen ...");
    auto *fetcher = new CertificateFetcher(host, this);
    loginTest = fetcher;
    connect(fetcher, &CertificateFetcher::connectionStatus, this, [this, fetcher, host](const bool &status) {
        // The last test's word counts: a certificate only a failed login
        // was tried with is never taken over on OK.
        testedServer = host;
        testedCertificate = fetcher->fetchedCertificate();
        if (status) {
            ui->lbl_statusConnection->setStyleSheet("color: green;");
            ui->lbl_statusConnection->setText("status: Verbindung erfolgreich hergestellt!");
        } else {
            ui->lbl_statusConnection->setStyleSheet("color: red;");
            ui->lbl_statusConnection->setText("status: keine Verbindung!\n" + fetcher->lastFailure().headline());
        }
        if (loginTest == fetcher)
            loginTest = nullptr;
        fetcher->deleteLater();
    });
    // The saved server's pin is trusted; any other server is tested
    // against the certificate it shows now.
    fetcher->startConnectionTest(user, pass, host == QSettings().value("upload/addr").toString().trimmed());
}

void Settings::test_ftp_con()
{
    try {
        ui->lbl_statusConnection->setStyleSheet("color: white;");
        ui->lbl_statusConnection->setText("Verbindung testen ...");
        const QString server = ui->uploadEditServer->text().trimmed();
        const QString user = ui->uploadEditUser->text();
        const QString pass = ui->uploadEditPass->text();
        if (!server.isEmpty() && !user.isEmpty() && !pass.isEmpty()) {
            testConnection(user, pass, server);
        } else {
            ui->lbl_statusConnection->setStyleSheet("color: red;");
            ui->lbl_statusConnection->setText("Bitte füllen Sie alle Felder aus!");
        }
    } catch (const std::exception &e) {
        qCritical() << "Login test failed:" << e.what();
        ui->lbl_statusConnection->setStyleSheet("color: red;");
        ui->lbl_statusConnection->setText("status: keine Verbindung!\n" + QString::fromUtf8(e.what()));
    }
}

// A partially checked state matches neither branch and leaves the list as it is.
void Settings::bgRunCheckBox_stateChanged(int state)
{
    if (state == Qt::Unchecked)
        ui->sendInterval_combo->setEnabled(false);
    else if (state == Qt::Checked)
        ui->sendInterval_combo->setEnabled(true);
}

void Settings::extAutouploadCheckBox_stateChanged(int state)
{
    if (state == Qt::Unchecked || state == Qt::Checked) {
        ui->extDir_pathInput->setEnabled(state == Qt::Checked);
        ui->extDir_Btn->setEnabled(state == Qt::Checked);
    }
}

// Changes only watchDir and the field showing it; the setting itself is written by save_extDirTab,
// so cancelling the dialog drops the choice.
void Settings::open_extDir()
{
    const QString start = QFileInfo(ui->extDir_pathInput->text()).absoluteFilePath();
    const QString chosen = QFileDialog::getExistingDirectory(this, QString(), start, QFileDialog::ShowDirsOnly);
    // An empty result means the user cancelled the selection, and the previous folder stays.
    if (chosen.isEmpty())
        return;
    qCritical() << "User selected watch directory" << chosen;
    if (chosen == watchDir) {
        qCritical() << "Watch directory" << chosen << "already exists in list, not adding again";
        return;
    }
    watchDir = chosen;
    ui->extDir_pathInput->setText(watchDir);
}

void Settings::open_logDir()
{
    try {
        QDesktopServices::openUrl(QUrl::fromLocalFile(Log::getLogDir()));
    } catch (const std::exception &e) {
        qCritical() << "Cannot open the log folder:" << e.what();
    }
}

void Settings::open_confDir()
{
    // A default QSettings object names the file that the settings are kept in. It may not exist as
    // long as nothing has been stored, hence the test before opening it.
    const QFileInfo file(QSettings().fileName());
    if (file.exists())
        QDesktopServices::openUrl(QUrl::fromLocalFile(file.absoluteFilePath()));
    else
        qDebug() << "Settings file does not exist:" << file.absoluteFilePath();
}
