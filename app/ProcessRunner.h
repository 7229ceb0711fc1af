#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <atomic>

// Runs one external program synchronously in the calling thread: starts
// it, feeds it its input, closes its input and waits for its end within
// the time limit, killing it when the limit runs out or a run is aborted.
class ProcessRunner {
public:
    using Abort = std::atomic<bool>;

    // How one run ended.
    struct Run {
        enum class End { Exited, Crashed, NotStarted, TimedOut, Aborted };
        End end;
        int exitCode = -1; // for Exited
        QString text;      // how it ended, for all but Exited
    };

    // `abort`, when given, ends this run as soon as it is set.
    static Run run(QProcess &p, const QString &program, const QStringList &args, const QByteArray &input,
                   const Abort *abort);

    // Limit of each run in ms (30000); tests shorten it.
    static void setTimeLimit(int ms);
    static int timeLimit();

    // While set, running programs are killed at once and new runs fail:
    // used when the program ends.
    static void setAbort(bool abort);
};
