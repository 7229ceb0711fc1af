#include "ProcessRunner.h"

#include <QDeadlineTimer>

namespace {

std::atomic<int> limitMs{30000};
std::atomic<bool> abortRuns{false};

const char *const STOPPED_TEXT = "Stopped because the program is ending.";
const char *const TIMED_OUT_TEXT = "Process operation timed out";

bool aborted(const ProcessRunner::Abort *abort)
{
    return abortRuns || (abort && abort->load());
}

// Kills a program whose outcome no longer counts.
void killProcess(QProcess &p)
{
    p.disconnect();
    p.kill();
    p.waitForFinished(5000);
}

} // namespace

ProcessRunner::Run ProcessRunner::run(QProcess &p, const QString &program, const QStringList &args,
                                      const QByteArray &input, const Abort *abort)
{
    if (aborted(abort))
        return {Run::End::Aborted, -1, STOPPED_TEXT};
    const QDeadlineTimer deadline(limitMs.load());
    p.start(program, args, QIODevice::ReadWrite);
    if (!p.waitForStarted(int(qMax<qint64>(1, deadline.remainingTime())))) {
        if (p.state() == QProcess::NotRunning)
            return {Run::End::NotStarted, -1, p.errorString()};
        killProcess(p);
        return {Run::End::TimedOut, -1, TIMED_OUT_TEXT};
    }
    p.write(input);
    p.closeWriteChannel();
    // The abort flags are polled while it runs.
    while (p.state() != QProcess::NotRunning) {
        if (aborted(abort)) {
            killProcess(p);
            return {Run::End::Aborted, -1, STOPPED_TEXT};
        }
        if (deadline.hasExpired()) {
            killProcess(p);
            return {Run::End::TimedOut, -1, TIMED_OUT_TEXT};
        }
        p.waitForFinished(int(qBound(qint64(1), deadline.remainingTime(), qint64(100))));
    }
    // Killed by a signal or crashed: never a success, whatever the code.
    if (p.exitStatus() != QProcess::NormalExit)
        return {Run::End::Crashed, -1, p.errorString()};
    return {Run::End::Exited, p.exitCode(), QString()};
}

void ProcessRunner::setTimeLimit(int ms)
{
    limitMs = ms;
}

int ProcessRunner::timeLimit()
{
    return limitMs;
}

void ProcessRunner::setAbort(bool abort)
{
    abortRuns = abort;
}
