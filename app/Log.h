#pragma once

#include <QFile>
#include <QLoggingCategory>
#include <QMutex>
#include <QString>

// Logging categories of the program; "default" is Qt's own.
Q_DECLARE_LOGGING_CATEGORY(cardWatcher)
Q_DECLARE_LOGGING_CATEGORY(trayIcon)
Q_DECLARE_LOGGING_CATEGORY(evaluationWebserver)
Q_DECLARE_LOGGING_CATEGORY(downloader)

// One log file per start; every line also goes to standard output:
//   hh:mm:ss [category] unknown(0): message
// (with the message pattern "%{function}(%{line}): %{message}" set by main).
//
// A warning identical to the previous line of its category (same level,
// same text) is written once: a reader poll that fails every 100 ms does not
// flood the log. Any other line of that category re-arms it.
class Log {
public:
    // Opens the log file of this start in the log directory and installs
    // msgOut as the message handler. Throws std::runtime_error when the
    // directory or the file cannot be made.
    static void enableLogToFile();

    // Absolute path of the log directory, created when missing.
    // Throws std::runtime_error("Failed to create log directory!").
    static QString getLogDir();
    static QString ensureLogDirExists();

    // A standard output whose reader went away must not end the program
    // (write errors are ignored): SIGPIPE does nothing, writes just fail.
    // Child processes start with the default disposition. Call once, early.
    static void ignoreBrokenPipe();

    // The message handler.
    static void msgOut(QtMsgType type, const QMessageLogContext &context, const QString &msg);

    static QFile logFile;
    static QMutex logMutex;
};
