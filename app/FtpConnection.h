#pragma once

#include <QFileInfoList>
#include <QMutex>
#include <QObject>
#include <QProcess>
#include <QString>

#include <atomic>
#include <memory>
#include <optional>

class CertificateFetcher;
class QThread;
class UploadRun;

// Files waiting to be sent, shared by every upload worker. Every access
// holds queueMutex.
extern QFileInfoList fileQueue;
extern QMutex queueMutex;

// Appends, in order, each of `files` whose absolute path is neither queued
// nor being sent by a worker right now (nor twice in `files`), and returns
// the entries it appended. Empty result: everything asked for is already on
// its way, so no new workers are needed for it. Takes queueMutex itself.
QFileInfoList enqueueUploads(const QFileInfoList &files);

// True while some running worker that has not been asked to stop will take
// further entries from the queue. False: entries left queued by a stopped
// run wait for new workers.
bool uploadQueueServed();

// Number of files a worker has taken from the queue and not finished yet.
int uploadsInProgress();

// A local file as a worker sees it: which file it is (device and inode)
// and its status (size, modification and status-change time).
struct FileState {
    bool exists = false;
    quint64 device = 0;
    quint64 inode = 0;
    qint64 size = -1;
    qint64 modifiedNs = -1;
    qint64 changedNs = -1;

    static FileState of(const QString &path);
};

// Why the file at `path`, sent as `taken` and now `now`, must stay: it was
// replaced or changed meanwhile, or curl (`sent`) or the server (`stored`,
// -1 when it did not say) counted other than all of its bytes. Empty when
// it may go.
QString whySentFileStays(const QString &path, const FileState &taken, const FileState &now, qint64 sent,
                         qint64 stored);

// One upload worker: takes files from fileQueue one at a time and sends
// each to the server folder of the current year, in a thread of its own.
//
// Start it with startInThread(); it and its thread delete themselves when
// its run has ended, whatever the outcome. To stop it later without keeping
// a pointer to it, keep its stopFlag() and call stopUpload(flag).
class FtpConnection : public QObject {
    Q_OBJECT
public:
    // Shared between the worker and whoever may stop it: setting it asks
    // the worker to end after the file it is sending; it may be set before
    // the run starts.
    using StopFlag = std::shared_ptr<std::atomic<bool>>;

    explicit FtpConnection(QObject *parent = nullptr);
    ~FtpConnection() override;

    // True: delete each local file once the server has confirmed it.
    void setup(bool removeAfterUpload);
    // The run this worker is part of, shared with the other workers its
    // producer starts with it. Without one, the worker is a run of its own.
    void setRun(std::shared_ptr<UploadRun> run);

    // Asks this worker to stop after its current file. Any thread.
    void stopUpload();
    StopFlag stopFlag() const { return stopRequested; }
    // Same, through a flag kept from stopFlag(): safe after the worker is gone.
    static void stopUpload(const StopFlag &flag);

    // Moves `worker` (made without parent, set up, signals connected) into
    // a new thread, runs process() there and starts the thread with the
    // caller's priority. The thread deletes itself after the run.
    static QThread *startInThread(FtpConnection *worker);

    // At program end, on the user-interface thread: stops every worker,
    // kills the programs they run, and waits up to `ms` for all threads
    // started by startInThread to end. True when all have ended.
    static bool stopAllAndWait(int ms);

    // Sends one file; an empty `url` means the usual address with the
    // yearly folder. Runs in the worker's thread. The file's state is taken
    // before the send; it is deleted after it only when still the same.
    void sendFile(const QString &localPath, const QString &fileName, const QString &url);
    void tryConnectWithSavedCertificate(const QString &url, const QString &localPath,
                                        CertificateFetcher &fetcher);
    // Creates the folder `name` in `parent` (no parents), for this user
    // alone (0700); true when it exists so.
    static bool createLocalDirectory(const QString &parent, QString name);

    // Moves a local file that curl cannot put into an address into the
    // folder "defekt" beside it. A file of that name already there is kept:
    // the local file goes only when both have the same content, else it
    // gets a free name. Returns where the file is now (empty when it could
    // not be moved and is still in place).
    static QString moveToDefekt(const QString &localPath);

public slots:
    void process();
    void uploadProcessDone(int exit_code, QProcess::ExitStatus exit_status);
    void uploadProcessFailed(QString err);

signals:
    void error(QString err);
    void done(QString path);
    void unuploadedFiles(int count, QString path);
    void finished();

private:
    // What the worker took: the file as it was then, and what the transfer
    // of it reported.
    struct Taken {
        QString path;
        FileState state;
        qint64 sent = -1;
        qint64 stored = -1;
    };
    // Why the file that was just sent must stay; empty when all of it
    // reached the server unchanged.
    QString whyNotWhole() const;

    std::optional<QString> currentFile;
    std::optional<Taken> taken;
    // Whether the file taken last was sent.
    bool takenSent = false;
    bool removeAfterUpload = false;
    StopFlag stopRequested;
    std::shared_ptr<UploadRun> run;
};
