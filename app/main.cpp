#include "Config.h"
#include "Log.h"
#include "MainWindow.h"
#include "ProcessList.h"
#include "QtTranslation.h"
#include "TrayIcon.h"

#ifdef QWZ_HAVE_AUTOUPLOADER
#include "AutoUploader.h"
#endif

#include <QApplication>
#include <QDebug>
#include <QIcon>
#include <QMessageBox>
#include <QSettings>
#include <QStringList>

#include <cstdio>
#include <exception>
#include <optional>

#include <unistd.h>

#ifndef QWZ_ORGANIZATION_DOMAIN
#define QWZ_ORGANIZATION_DOMAIN "qwz-software.de"
#endif

namespace {

// The restart after the settings dialog passes the old process id last.
void waitForPredecessor(const QStringList &args)
{
    if (args.size() <= 1)
        return;
    bool ok = false;
    const qlonglong id = args.last().toLongLong(&ok, 10);
    if (ok)
        waitForProcessEnd(static_cast<uint32_t>(id));
}

void refuseSecondInstance()
{
    qInfo() << "Checking for other open instances";
    const uint32_t own = static_cast<uint32_t>(getpid());
    for (const QProcessInfo &process : QProcessInfo::enumerate(false)) {
        // Two started at once see each other: only the one started first
        // counts, so the earlier runs and the later gives way.
        if (!process.name().contains(QStringLiteral("tessaplon"), Qt::CaseInsensitive)
            || process.pid() == own || !startedBefore(process.pid(), own))
            continue;
        qCritical() << "Other instances with pid: " << process.pid()
                    << " found, current pid is: " << own << ", terminating!";
        QMessageBox box(QMessageBox::Critical, QStringLiteral("Fehler"),
                        QStringLiteral("Tessaplon läuft bereits!\n"
                                       "Bitte nutzen Sie die bereits offene Instanz!"),
                        QMessageBox::Ok);
        box.exec();
        std::fflush(nullptr);
        _exit(1);
    }
    qInfo() << "No other instances found, continuing";
}

} // namespace

int main(int argc, char *argv[])
{
    Log::ignoreBrokenPipe();
    qputenv("QT_AUTO_SCREEN_SCALE_FACTOR", "1");
    QApplication app(argc, argv);

    waitForPredecessor(app.arguments());
    refuseSecondInstance();

    qSetMessagePattern(QStringLiteral("%{function}(%{line}): %{message}"));
    QCoreApplication::setOrganizationName(QStringLiteral("QWZ"));
    QCoreApplication::setOrganizationDomain(QStringLiteral(QWZ_ORGANIZATION_DOMAIN));
    QCoreApplication::setApplicationName(QStringLiteral("TessaPlon"));

    try {
        Log::enableLogToFile();
        configureQSettings();
    } catch (const std::exception &e) {
        // Without its log and settings the program cannot keep its promises
        // (downloads kept, uploads recorded): tell the user and stop.
        std::fprintf(stderr, "%s\n", e.what());
        QMessageBox::critical(nullptr, QStringLiteral("Schwerwiegender Fehler!"),
                              QString::fromUtf8(e.what()));
        return 1;
    }
    installQtTranslation();

    int exitCode = 0;
    {
        QSettings settings;

        std::optional<TrayIcon> trayIcon;
        if (settings.value("bg/run", false).toBool()) {
            trayIcon.emplace();
            qCritical() << "Running in the background requested, not closing after window is closed";
            QApplication::setQuitOnLastWindowClosed(false);
        } else {
            qCritical() << "Not going to run in the background";
        }

#ifdef QWZ_HAVE_AUTOUPLOADER
        std::optional<AutoUploader> autoUploader;
        if (settings.value("ext/autoUpload", false).toBool()) {
            qCritical() << "Automatic external directory upload requested, watching for changes";
            autoUploader.emplace();
            autoUploader->forceRescan();
        } else {
            qCritical() << "Not watching for changes";
        }
#else
        qCritical() << "Not watching for changes";
#endif

        std::optional<QIcon> windowIcon(QIcon(QStringLiteral(":/icons/img/png/logo_256x256.png")));
        QApplication::setWindowIcon(*windowIcon);

        auto *window = new MainWindow();
        theMainWindow = window;
        window->show();

        exitCode = QApplication::exec();

        // Quitting ends the upload workers (bounded wait) and lets go of a
        // held card before its reader's context.
        window->shutdown();
        delete window;
        theMainWindow = nullptr;
        windowIcon.reset();
#ifdef QWZ_HAVE_AUTOUPLOADER
        autoUploader.reset();
#endif
        trayIcon.reset();
    }
    return exitCode;
}
