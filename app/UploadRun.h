#pragma once

#include "CertificateFetcher.h"

#include <QMutex>
#include <QString>
#include <QWaitCondition>

#include <functional>

// What the workers of one upload run share. The producer makes it and
// hands it to each worker it starts; it ends when the last of them lets go
// of it, with one log line of the run's result: how many files were sent
// and how many stay.
class UploadRun {
public:
    UploadRun() = default;
    ~UploadRun();
    UploadRun(const UploadRun &) = delete;
    UploadRun &operator=(const UploadRun &) = delete;

    // The outcome of each file a worker took.
    void fileSent();
    void fileKept();
    // A worker stopped while `entries` were still queued: they stay too.
    void stoppedWith(qsizetype entries);

    // The run's one look for a missing pin: `fetch` runs for `server` unless
    // another worker of the run is at it (then this waits for its end and
    // takes its result), the pin is there by now, or a fetch from `server`
    // failed earlier in the run. Returns the failure, Cause::None when the
    // pin is there or was fetched.
    ServerFailure fetchPinOnce(const QString &server, const std::function<ServerFailure()> &fetch);

private:
    QMutex mutex;
    QWaitCondition fetchEnded;
    bool fetching = false;
    QString failedServer;
    ServerFailure fetchFailure;
    int sent = 0;
    int kept = 0;
    qsizetype leftQueued = 0;
};
