#include "AutoUploader.h"

#include "FtpConnection.h"
#include "UploadRun.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QSettings>
#include <QTimer>
#include <QVariantMap>

#include <atomic>
#include <exception>

namespace {

std::atomic<int> settleMs{2000};
std::atomic<int> maxDelayMs{10000};

qint64 monotonicMs()
{
    static const QElapsedTimer clock = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return clock.elapsed();
}

// A file's size and modification time, and since when it has been seen so.
struct Look {
    qint64 size;
    qint64 modifiedMs;
    qint64 sinceMs;
};

// The last look at each file, shared by every caller of settledFiles.
QHash<QString, Look> &looks()
{
    static QHash<QString, Look> l;
    return l;
}

bool lookSettled(const QString &path)
{
    const QFileInfo file(path);
    if (!file.exists()) {
        looks().remove(path);
        return false;
    }
    const qint64 size = file.size();
    const qint64 modified = file.lastModified().toMSecsSinceEpoch();
    const qint64 now = monotonicMs();
    const auto earlier = looks().constFind(path);
    if (earlier != looks().cend()) {
        if (earlier->size == size && earlier->modifiedMs == modified)
            return now - earlier->sinceMs >= settleMs;
        // Changed since the last look: it waits the whole time from now.
        looks().insert(path, {size, modified, now});
        return false;
    }
    looks().insert(path, {size, modified, now});
    // Never looked at before: untouched for long enough counts. A time in
    // the future (another machine's clock) does not.
    const qint64 age = QDateTime::currentMSecsSinceEpoch() - modified;
    return age >= settleMs;
}

QByteArray sha256OfFile(const QString &path)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    QFile f(path);
    // A file that cannot be opened counts as empty content.
    if (f.open(QIODevice::ReadOnly))
        hash.addData(&f);
    return hash.result();
}

// A value stored as one plain string comes back as a list of one, a missing value as an empty
// list.
QStringList watchList()
{
    return QSettings().value("ext/watchList").toStringList();
}

// The keys are the hex digests; only their presence is tested, the stored value is not looked at.
QVariantMap uploadedHashes()
{
    return QSettings().value("bg/uploadedHashes").toMap();
}

} // namespace

AutoUploader::AutoUploader(QObject *parent) : QObject(parent)
{
    if (!QSettings().value("ext/autoUpload").toBool())
        qCritical() << "Attempt to construct AutoUploader despite setting not being set! This is a bug.";
    connect(&watcher, &QFileSystemWatcher::directoryChanged, this, &AutoUploader::on_dirChanged);
    refreshWatchedPaths();
}

void AutoUploader::setSettleTime(int ms)
{
    settleMs = ms;
}

int AutoUploader::settleTime()
{
    return settleMs;
}

void AutoUploader::setMaxSettleDelay(int ms)
{
    maxDelayMs = ms;
}

int AutoUploader::maxSettleDelay()
{
    return maxDelayMs;
}

QFileInfoList AutoUploader::settledFiles(const QFileInfoList &files)
{
    QFileInfoList settled;
    for (const QFileInfo &file : files) {
        if (lookSettled(file.absoluteFilePath()))
            settled.append(file);
    }
    return settled;
}

void AutoUploader::refreshWatchedPaths()
{
    qCritical() << "Refreshing list of watched paths";
    const QStringList watched = watcher.directories();
    if (!watched.isEmpty())
        watcher.removePaths(watched);
    for (const QString &folder : watchList()) {
        if (folder.isEmpty())
            continue;
        qCritical() << "Watching directory" << folder;
        if (!watcher.addPath(folder))
            qCritical() << "Watching directory" << folder << "failed!";
    }
}

// Goes through the settle timers too, so the scan comes settleTime() ms later, not during this
// call.
void AutoUploader::forceRescan()
{
    qCritical() << "Force-rescanning all watched paths";
    for (const QString &folder : watchList()) {
        if (folder.isEmpty())
            continue;
        qCritical() << "Force-rescanning" << folder;
        on_dirChanged(folder);
    }
}

void AutoUploader::on_dirChanged(const QString &path)
{
    // A copy in progress changes the folder many times: wait until it is quiet.
    QTimer *&timer = settleTimers[path];
    if (!timer) {
        timer = new QTimer(this);
        timer->setSingleShot(true);
        timer->setTimerType(Qt::PreciseTimer);
        connect(timer, &QTimer::timeout, this, [this, path] {
            burstStarts.remove(path);
            try {
                scan(path);
            } catch (const std::exception &e) {
                qCritical() << "Scanning" << path << "failed:" << e.what();
            } catch (...) {
                qCritical() << "Scanning" << path << "failed";
            }
        });
    }
    // Each change restarts the wait, but not beyond the burst's limit.
    const qint64 now = monotonicMs();
    if (!timer->isActive())
        burstStarts.insert(path, now);
    const qint64 left = burstStarts.value(path, now) + maxDelayMs.load() - now;
    timer->start(int(qBound(qint64(0), left, qint64(settleMs.load()))));
}

void AutoUploader::scan(const QString &folder)
{
    const QVariantMap sent = uploadedHashes();
    forgetGoneFiles();

    const QDir dir(folder);
    const QFileInfoList files = dir.entryInfoList(QDir::Files, QDir::Name | QDir::IgnoreCase);
    qCritical() << "Checking newness of" << files.size() << "files";

    bool unsettled = false;
    QSet<QString> present;
    for (const QFileInfo &file : files) {
        if (!file.fileName().endsWith(".ddd", Qt::CaseInsensitive))
            continue;
        const QString path = file.absoluteFilePath();
        present.insert(path);
        if (settledFiles({file}).isEmpty()) {
            // Still being written, or seen for the first time: look again.
            unsettled = true;
            continue;
        }
        const QByteArray digest = sha256OfFile(path);
        qCritical() << "Hashed file" << path << "hash" << digest;
        if (sent.contains(QString::fromLatin1(digest.toHex()))) {
            qCritical() << "File is old, not uploading";
            continue;
        }
        qCritical() << "File is new, staging for upload";
        bool isStaged = false;
        for (const QFileInfo &s : std::as_const(staged))
            isStaged = isStaged || s.absoluteFilePath() == path;
        if (!isStaged) {
            staged.append(file);
            digests.append(digest);
        }
    }
    // Files gone from the folder start anew when they come back.
    for (auto it = looks().begin(); it != looks().end();) {
        if (QFileInfo(it.key()).absolutePath() == dir.absolutePath() && !present.contains(it.key()))
            it = looks().erase(it);
        else
            ++it;
    }
    if (unsettled)
        on_dirChanged(folder);
    if (!staged.isEmpty())
        upload();
}

void AutoUploader::forgetGoneFiles()
{
    // Backwards, so that a removal shifts only entries already checked.
    for (int i = staged.size() - 1; i >= 0; --i) {
        if (!QFile::exists(staged.at(i).absoluteFilePath())) {
            staged.removeAt(i);
            digests.removeAt(i);
        }
    }
}

void AutoUploader::upload()
{
    forgetGoneFiles();
    const QVariantMap sent = uploadedHashes();
    QList<QByteArray> current(staged.size());
    for (int i = staged.size() - 1; i >= 0; --i) {
        current[i] = sha256OfFile(staged.at(i).absoluteFilePath());
        if (sent.contains(QString::fromLatin1(current.at(i).toHex()))) {
            staged.removeAt(i);
            digests.removeAt(i);
            current.removeAt(i);
        }
    }
    const QFileInfoList added = enqueueUploads(staged);
    // The digest recorded after the upload is that of the content queued
    // now. A file that was on its way already keeps the digest it was queued
    // with: the content changed under a running transfer is not known to
    // have reached the server, so it is sent once more rather than never.
    QSet<QString> queuedNow;
    for (const QFileInfo &file : added)
        queuedNow.insert(file.absoluteFilePath());
    for (int i = 0; i < staged.size(); ++i) {
        if (queuedNow.contains(staged.at(i).absoluteFilePath()))
            digests[i] = current.at(i);
    }
    // Already on its way, unless it was left queued by a stopped run with
    // nobody left to take it.
    if (added.isEmpty() && (staged.isEmpty() || uploadQueueServed()))
        return;
    const auto run = std::make_shared<UploadRun>();
    for (int i = 0; i < 2; ++i) {
        auto *worker = new FtpConnection;
        connect(worker, &FtpConnection::done, this, &AutoUploader::on_FtpUploaded);
        connect(worker, &FtpConnection::error, this, &AutoUploader::on_FtpFailed);
        worker->setup(false);
        worker->setRun(run);
        FtpConnection::startInThread(worker);
    }
}

void AutoUploader::on_FtpUploaded(QString path)
{
    qCritical() << "FTP upload of" << path << "succeeded!";
    for (int i = 0; i < staged.size(); ++i) {
        if (staged.at(i).absoluteFilePath() != path)
            continue;
        // Read anew so that digests stored since the upload began are kept. The key is the
        // content, not the path: the same content under another name counts as sent.
        QVariantMap sent = uploadedHashes();
        sent.insert(QString::fromLatin1(digests.at(i).toHex()), true);
        QSettings().setValue("bg/uploadedHashes", sent);
        staged.removeAt(i);
        digests.removeAt(i);
        return;
    }
}

void AutoUploader::on_FtpFailed(QString err)
{
    qCritical() << "FTP upload failed:" << err;
}
