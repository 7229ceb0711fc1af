#include "Log.h"

#include "Config.h"
#include "PrivateFiles.h"

#include <QDateTime>
#include <QDir>
#include <QHash>

#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <unistd.h>

Q_LOGGING_CATEGORY(cardWatcher, "cardWatcher", QtInfoMsg)
Q_LOGGING_CATEGORY(trayIcon, "trayIcon")
Q_LOGGING_CATEGORY(evaluationWebserver, "evaluationWebserver")
Q_LOGGING_CATEGORY(downloader, "downloader")

QFile Log::logFile;
QMutex Log::logMutex;

namespace {

struct LastLine {
    QtMsgType type = QtDebugMsg;
    QString text;
};

// Last line per category, guarded by Log::logMutex.
QHash<QString, LastLine> &lastLines()
{
    static QHash<QString, LastLine> lines;
    return lines;
}

} // namespace

QString Log::ensureLogDirExists()
{
    return ensureDataDirExists("Logs", "Creating log directory ", "Failed to create log directory!");
}

QString Log::getLogDir()
{
    return ensureLogDirExists();
}

void Log::enableLogToFile()
{
    const QString dir = ensureLogDirExists();
    qInfo() << "logs are saved at: " << dir;
    {
        QMutexLocker lock(&logMutex);
        logFile.setFileName(QDir(dir).filePath(
            QDateTime::currentDateTime().toString("yyyyMMdd_hhmmss") + ".log"));
        // Drivers' names end up in the log: the file is the user's alone.
        const int fd = PrivateFiles::create(logFile.fileName(), O_APPEND);
        if (fd >= 0)
            close(fd);
        if (!logFile.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text))
            throw std::runtime_error("Failed to open log file: " + std::to_string(int(logFile.error())));
    }
    qInstallMessageHandler(msgOut);
}

namespace {

void brokenPipe(int)
{
}

} // namespace

void Log::ignoreBrokenPipe()
{
    // A handler rather than SIG_IGN: a caught signal is reset to its default
    // by exec, so curl and openssl keep theirs; an ignored one would be
    // inherited.
    struct sigaction sa {};
    sa.sa_handler = brokenPipe;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGPIPE, &sa, nullptr);
}

void Log::msgOut(QtMsgType type, const QMessageLogContext &context, const QString &msg)
{
    QMutexLocker lock(&logMutex);
    const QString category = QString::fromLatin1(context.category ? context.category : "default");

    // A warning that only repeats the previous line of its category adds
    // nothing; the next different line of the category re-arms it.
    auto &last = lastLines()[category];
    // Warnings A, A, B, A come out as A, B, A. Other levels are written even when they repeat.
    if (type == QtWarningMsg && last.type == QtWarningMsg && last.text == msg)
        return;
    last.type = type;
    last.text = msg;

    const QString line = QTime::currentTime().toString("hh:mm:ss") + " [" + category + "] "
        + qFormatLogMessage(type, context, msg) + '\n';

    const QByteArray local = line.toLocal8Bit();
    std::fwrite(local.constData(), 1, size_t(local.size()), stdout);
    std::fflush(stdout);

    if (logFile.isOpen()) {
        logFile.write(line.toUtf8());
        logFile.flush();
    }

    // The line is already flushed to both outputs, so it survives the abort.
    if (type == QtFatalMsg)
        std::abort();
}
