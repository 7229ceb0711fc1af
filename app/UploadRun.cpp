#include "UploadRun.h"

#include <QDebug>
#include <QFile>

UploadRun::~UploadRun()
{
    const qsizetype stay = kept + leftQueued;
    if (stay == 0)
        qInfo().noquote() << QString("no errors during upload: %1 files sent").arg(sent);
    else
        qInfo().noquote() << QString("upload ended: %1 files sent, %2 stay").arg(sent).arg(stay);
}

void UploadRun::fileSent()
{
    QMutexLocker lock(&mutex);
    ++sent;
}

void UploadRun::fileKept()
{
    QMutexLocker lock(&mutex);
    ++kept;
}

void UploadRun::stoppedWith(qsizetype entries)
{
    QMutexLocker lock(&mutex);
    leftQueued = qMax(leftQueued, entries);
}

ServerFailure UploadRun::fetchPinOnce(const QString &server, const std::function<ServerFailure()> &fetch)
{
    QMutexLocker lock(&mutex);
    while (fetching)
        fetchEnded.wait(&mutex);
    if (failedServer == server && fetchFailure.failed())
        return fetchFailure;
    if (QFile::exists(CertificateFetcher::trustedCertificatePath()))
        return ServerFailure();
    fetching = true;
    lock.unlock();
    ServerFailure failure = fetch();
    lock.relock();
    fetching = false;
    if (failure.failed()) {
        failedServer = server;
        fetchFailure = failure;
    }
    fetchEnded.wakeAll();
    return failure;
}
