// Serves the evaluation page for the browser tests, in portable mode below
// the working directory. Commands, one per line on standard input:
//   open NAME   opens NAME; prints "URL <address>" (the address the default
//               browser would get: the forwarding file)
//   replace     destroys the server and makes a new one, as the main window
//               does for each evaluation; prints "PORT <n>"
//   quit
// The API key of the parsing service comes from QWZ_TEST_API_KEY.

#include "Config.h"
#include "EvaluationWebserver.h"

#include <QDesktopServices>
#include <QGuiApplication>
#include <QSettings>
#include <QSocketNotifier>
#include <QTextStream>

#include <cstdio>
#include <memory>
#include <unistd.h>

class Browser : public QObject {
    Q_OBJECT
public slots:
    void openUrl(const QUrl &url)
    {
        std::printf("URL %s\n", url.toEncoded().constData());
        std::fflush(stdout);
    }
};

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    QCoreApplication::setOrganizationName("QWZ");
    QCoreApplication::setApplicationName("EvalHost");
    configureQSettings();
    QSettings().setValue("eval/dddParserApiKey", qEnvironmentVariable("QWZ_TEST_API_KEY"));

    Browser browser;
    QDesktopServices::setUrlHandler("file", &browser, "openUrl");
    QDesktopServices::setUrlHandler("http", &browser, "openUrl");

    auto server = std::make_unique<EvaluationWebserver>();
    std::printf("PORT %u\n", unsigned(server->getPort()));
    std::fflush(stdout);

    QByteArray pending;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char buf[4096];
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0) {
            app.quit();
            return;
        }
        pending.append(buf, n);
        qsizetype nl;
        while ((nl = pending.indexOf('\n')) >= 0) {
            const QString line = QString::fromUtf8(pending.left(nl));
            pending.remove(0, nl + 1);
            if (line.startsWith("open ")) {
                server->openDDDInBrowser(line.mid(5));
            } else if (line == "replace") {
                server.reset();
                server = std::make_unique<EvaluationWebserver>();
                std::printf("PORT %u\n", unsigned(server->getPort()));
                std::fflush(stdout);
            } else if (line == "quit") {
                app.quit();
            }
        }
    });
    const int rc = app.exec();
    server.reset();
    QDesktopServices::unsetUrlHandler("http");
    QDesktopServices::unsetUrlHandler("file");
    return rc;
}

#include "evaluation_host.moc"
