#include "FtpConnection.h"

#include "CertificateFetcher.h"
#include "PinStore.h"
#include "PrivateFiles.h"
#include "Config.h"
#include "UploadAddress.h"
#include "UploadRun.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QPointer>
#include <QSet>
#include <QSettings>
#include <QThread>
#include <QWaitCondition>

#include <curl/curl.h>
#include <sys/stat.h>

#include <exception>
#include <stdexcept>

QFileInfoList fileQueue;
QMutex queueMutex;

namespace {

const char *const SERVER_CHANGED_TEXT =
    "Die Serveradresse wurde während des Sendens geändert. Die Datei bleibt im Archiv und wird beim nächsten Senden übertragen.";

// Paths taken from the queue and not finished yet, with how many workers
// hold each. Guarded by queueMutex.
QHash<QString, int> beingSent;

// Stop flags of the workers inside their sending loop, which take further
// entries unless stopped. Guarded by queueMutex.
QList<FtpConnection::StopFlag> takers;

// Every live worker's stop flag, and the number of worker threads running.
QMutex registryMutex;
QHash<const FtpConnection *, FtpConnection::StopFlag> liveWorkers;
int runningThreads = 0;
QWaitCondition threadsEnded;
// The worker threads not deleted yet. They live on the user-interface
// thread, which is also the only one that deletes them.
QList<QPointer<QThread>> workerThreads;

QByteArray sha256Of(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&f);
    return hash.result();
}

// "<name>_<n>.<suffix>" with the smallest n that is free in `folder`.
QString freeName(const QDir &folder, const QFileInfo &file)
{
    const QString base = file.completeBaseName();
    const QString suffix = file.suffix().isEmpty() ? QString() : "." + file.suffix();
    for (int n = 1;; ++n) {
        const QString candidate = folder.filePath(QString("%1_%2%3").arg(base).arg(n).arg(suffix));
        if (!QFileInfo::exists(candidate))
            return candidate;
    }
}

} // namespace

QFileInfoList enqueueUploads(const QFileInfoList &files)
{
    QFileInfoList added;
    QMutexLocker lock(&queueMutex);
    QSet<QString> known;
    for (const QFileInfo &queued : std::as_const(fileQueue))
        known.insert(queued.absoluteFilePath());
    for (auto it = beingSent.cbegin(); it != beingSent.cend(); ++it)
        known.insert(it.key());
    for (const QFileInfo &file : files) {
        const QString path = file.absoluteFilePath();
        if (known.contains(path))
            continue;
        known.insert(path);
        fileQueue.append(file);
        added.append(file);
    }
    return added;
}

bool uploadQueueServed()
{
    QMutexLocker lock(&queueMutex);
    for (const FtpConnection::StopFlag &flag : std::as_const(takers)) {
        if (!flag->load())
            return true;
    }
    return false;
}

int uploadsInProgress()
{
    QMutexLocker lock(&queueMutex);
    int n = 0;
    for (int count : std::as_const(beingSent))
        n += count;
    return n;
}

FtpConnection::FtpConnection(QObject *parent)
    : QObject(parent), stopRequested(std::make_shared<std::atomic<bool>>(false))
{
    QMutexLocker lock(&registryMutex);
    liveWorkers.insert(this, stopRequested);
}

FtpConnection::~FtpConnection()
{
    QMutexLocker lock(&registryMutex);
    liveWorkers.remove(this);
}

void FtpConnection::setup(bool remove)
{
    removeAfterUpload = remove;
}

void FtpConnection::stopUpload()
{
    stopUpload(stopRequested);
}

void FtpConnection::stopUpload(const StopFlag &flag)
{
    qInfo() << "received signal, to stop upload.";
    if (flag)
        flag->store(true);
}

QThread *FtpConnection::startInThread(FtpConnection *worker)
{
    auto *thread = new QThread;
    worker->moveToThread(thread);
    connect(thread, &QThread::started, worker, &FtpConnection::process);
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    connect(thread, &QThread::finished, thread, [] {
        QMutexLocker lock(&registryMutex);
        --runningThreads;
        threadsEnded.wakeAll();
    }, Qt::DirectConnection);
    {
        QMutexLocker lock(&registryMutex);
        ++runningThreads;
        workerThreads.removeIf([](const QPointer<QThread> &t) { return t.isNull(); });
        workerThreads.append(thread);
    }
    thread->start(QThread::InheritPriority);
    return thread;
}

bool FtpConnection::stopAllAndWait(int ms)
{
    const QDeadlineTimer deadline(ms);
    QMutexLocker lock(&registryMutex);
    for (const StopFlag &flag : std::as_const(liveWorkers))
        flag->store(true);
    // A transfer can take the whole time limit: cut it off.
    CertificateFetcher::setAbort(true);
    while (runningThreads > 0) {
        if (!threadsEnded.wait(&registryMutex, deadline))
            break;
    }
    bool allEnded = runningThreads == 0;
    const QList<QPointer<QThread>> threads = workerThreads;
    lock.unlock();
    // "finished" comes before a thread's last work (deleting its worker,
    // which takes registryMutex): the program may end only after that.
    for (const QPointer<QThread> &t : threads) {
        if (allEnded && t && !t->wait(deadline))
            allEnded = false;
    }
    if (allEnded)
        CertificateFetcher::setAbort(false);
    return allEnded;
}

void FtpConnection::setRun(std::shared_ptr<UploadRun> r)
{
    run = std::move(r);
}

void FtpConnection::process()
{
    if (!run)
        run = std::make_shared<UploadRun>();
    std::optional<QString> remembered;
    {
        QMutexLocker lock(&queueMutex);
        takers.append(stopRequested);
    }
    for (;;) {
        QFileInfo entry;
        {
            // Leaving is decided under the lock that producers read takers
            // under: none of them counts on a worker that has decided to go.
            QMutexLocker lock(&queueMutex);
            if (stopRequested->load() || fileQueue.isEmpty()) {
                takers.removeOne(stopRequested);
                if (!fileQueue.isEmpty())
                    run->stoppedWith(fileQueue.size());
                break;
            }
            entry = fileQueue.takeFirst();
            ++beingSent[entry.absoluteFilePath()];
        }
        const QString path = entry.absoluteFilePath();
        takenSent = false;
        try {
            // Looked at on disk now: the entry may be older than the file.
            if (QFile::exists(path)) {
                taken = Taken{path, FileState::of(path)};
                sendFile(path, entry.fileName(), QString());
            } else {
                qCritical() << "Somehow trying to access file, that is not present on disk: " << path;
                remembered = "Trying to access file that is not present on disk: " + path
                    + "\n\nTry to rename it and the retry uploading.";
            }
        } catch (const std::exception &e) {
            const QString text = QString::fromUtf8(e.what());
            emit error(text);
            remembered = text;
        } catch (...) {
            const QString text = "Unknown error while uploading " + path;
            emit error(text);
            remembered = text;
        }
        takenSent ? run->fileSent() : run->fileKept();
        taken.reset();
        QMutexLocker lock(&queueMutex);
        if (--beingSent[path] <= 0)
            beingSent.remove(path);
    }
    {
        QMutexLocker lock(&queueMutex);
        if (fileQueue.isEmpty()) {
            if (remembered)
                emit error(*remembered);
            else
                emit finished();
        }
    }
    // The last worker of the run to let go of it writes the run's end line.
    run.reset();
    deleteLater();
    // Called straight on the main thread (not through startInThread), the
    // run must not end the application's event loop.
    if (thread() != QCoreApplication::instance()->thread())
        thread()->quit();
}

void FtpConnection::sendFile(const QString &localPath, const QString &fileName, const QString &url)
{
    if (!uploadConfigExists()) {
        emit error("FTP not configured");
        return;
    }
    currentFile = localPath;
    // The file as it is before its send, unless the run took it already
    // (or this is the retry of the same file): only a file whose state
    // before the send is known may be deleted after it.
    const bool ownRecord = !taken || taken->path != localPath;
    if (ownRecord)
        taken = Taken{localPath, FileState::of(localPath)};
    struct DropRecord {
        std::optional<Taken> &taken;
        bool own;
        ~DropRecord()
        {
            if (own)
                taken.reset();
        }
    } dropRecord{taken, ownRecord};
    const bool withYearFolder = url.isEmpty();
    const QString address = withYearFolder ? uploadaddress::createURL(fileName, true) : url;
    // Taken before the server is read: a change of the saved server from
    // here on ends this upload's right to pin what it fetches.
    const quint64 pinVersion = PinStore::version();
    const QSettings settings;
    const QString server = settings.value("upload/addr").toString();
    const QString user = settings.value("upload/user").toString();
    const QString pass = readUploadPass();

    CertificateFetcher fetcher(server);
    fetcher.setPinVersion(pinVersion);
    // Exceptions are carried out of the handlers and rethrown here, so they
    // do not unwind through the fetcher's signal emission.
    std::exception_ptr failure;

    connect(&fetcher, &CertificateFetcher::errorOccurred, &fetcher, [&](const QString &err) {
        try {
            const ServerFailure why = fetcher.lastFailure();
            qDebug() << "Error occurred:" << err << "for file: " << localPath
                     << ", used url: " << uploadaddress::urlWithoutPassword(address);
            if (why.curlExit == CURLE_URL_MALFORMAT) {
                // curl makes no address of this file's name: when the login
                // works, the name is at fault.
                if (fetcher.testConnection(user, pass)) {
                    moveToDefekt(localPath);
                } else {
                    if (fetcher.lastFailure().cause == ServerFailure::Cause::LoginRefused)
                        qCritical() << "FTP login details dont match our records! user: " << user;
                    uploadProcessFailed(fetcher.lastFailure().userText());
                }
            } else if (why.curlExit == CURLE_REMOTE_ACCESS_DENIED && withYearFolder) {
                // No yearly folder to change into: the login folder then.
                sendFile(localPath, fileName, uploadaddress::createURL(fileName, false));
            } else {
                uploadProcessFailed(why.userText());
            }
        } catch (...) {
            failure = std::current_exception();
        }
    }, Qt::DirectConnection);
    connect(&fetcher, &CertificateFetcher::uploadSuccessful, this,
            [this, &fetcher, &localPath](int code, QProcess::ExitStatus status) {
                // A state taken now would pass every check: without the
                // one from before the send, the file stays (whyNotWhole).
                if (taken && taken->path == localPath) {
                    taken->sent = fetcher.sentBytes();
                    taken->stored = fetcher.storedBytes();
                }
                uploadProcessDone(code, status);
            }, Qt::DirectConnection);

    tryConnectWithSavedCertificate(address, localPath, fetcher);
    if (failure)
        std::rethrow_exception(failure);
}

void FtpConnection::tryConnectWithSavedCertificate(const QString &url, const QString &localPath,
                                                   CertificateFetcher &fetcher)
{
    const QString pinned = CertificateFetcher::trustedCertificatePath();
    if (!QFile::exists(pinned)) {
        // Workers of one run starting together: the first fetches and
        // pins, the others wait for it; after a failed fetch the run's
        // other files fail at once instead of costing a time limit each.
        if (!run)
            run = std::make_shared<UploadRun>();
        bool fetchedHere = false;
        const ServerFailure failed = run->fetchPinOnce(fetcher.serverAddress(), [&fetcher, &fetchedHere] {
            fetchedHere = true;
            // The login test pins what the server shows only once the
            // login with it has gone through: a certificate that curl
            // refuses, or one of a server that refuses the login, never
            // becomes the pin.
            if (fetcher.testConnection(QSettings().value("upload/user").toString(), readUploadPass()))
                return ServerFailure();
            return fetcher.lastFailure();
        });
        if (failed.failed()) {
            if (!fetchedHere)
                qInfo() << "The certificate fetch failed earlier in this run, not trying again for"
                        << localPath;
            uploadProcessFailed(failed.userText());
            return;
        }
        // The user saved another server while this one was asked: what it
        // showed was not pinned, and the file waits for the next run.
        if (!QFile::exists(pinned) && QSettings().value("upload/addr").toString() != fetcher.serverAddress()) {
            qInfo() << "The server address changed during the upload, not sending" << localPath << "to"
                    << fetcher.serverAddress();
            uploadProcessFailed(SERVER_CHANGED_TEXT);
            return;
        }
    }
    // A pin that could not be stored is reported by the transfer.
    fetcher.proceedWithFTPSConnection(url, localPath, pinned);
}

void FtpConnection::uploadProcessDone(int exit_code, QProcess::ExitStatus exit_status)
{
    if (!currentFile)
        return;
    const QString path = *currentFile;
    if (exit_code != 0 || exit_status != QProcess::NormalExit) {
        currentFile.reset();
        uploadProcessFailed("curl did not end normally for " + path);
        return;
    }
    const QString why = whyNotWhole();
    if (!why.isEmpty()) {
        // Kept where it is: the next run sends it again.
        currentFile.reset();
        uploadProcessFailed(why);
        return;
    }
    if (removeAfterUpload && !QFile::remove(path)) {
        emit error("Failed to remove file " + path);
        currentFile.reset();
        return;
    }
    const QDir folder = QFileInfo(path).absoluteDir();
    const QDir defekt(folder.absolutePath() + "/defekt");
    if (defekt.exists() && folder.entryList().count() == 3) {
        const int inDefekt = int(defekt.entryList().count());
        if (inDefekt > 2)
            emit unuploadedFiles(inDefekt - 2, defekt.absolutePath());
    }
    currentFile.reset();
    takenSent = true;
    emit done(path);
}

FileState FileState::of(const QString &path)
{
    FileState f;
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return f;
    f.exists = true;
    f.device = quint64(st.st_dev);
    f.inode = quint64(st.st_ino);
    f.size = qint64(st.st_size);
    f.modifiedNs = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    f.changedNs = qint64(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return f;
}

QString whySentFileStays(const QString &path, const FileState &taken, const FileState &now, qint64 sent,
                         qint64 stored)
{
    // A file renamed over it (a new download of the same name, a copy that
    // keeps times) is another file, whatever its size and times say.
    if (!now.exists)
        return "the file " + path + " went away while it was sent";
    if (now.device != taken.device || now.inode != taken.inode)
        return "the file " + path + " was replaced while it was sent; it stays for the next upload";
    // Any write, and any setting back of the modification time, moves the
    // status-change time on.
    if (now.size != taken.size || now.modifiedNs != taken.modifiedNs || now.changedNs != taken.changedNs)
        return "the file " + path + " changed while it was sent; it stays for the next upload";
    if (sent != taken.size)
        return QString("curl sent %1 of the %2 bytes of %3; the file stays for the next upload")
            .arg(sent).arg(taken.size).arg(path);
    if (stored >= 0 && stored != taken.size)
        return QString("the server stored %1 of the %2 bytes of %3; the file stays for the next upload")
            .arg(stored).arg(taken.size).arg(path);
    return QString();
}

QString FtpConnection::whyNotWhole() const
{
    if (!currentFile || !taken || taken->path != *currentFile)
        return "no record of " + (currentFile ? *currentFile : QString()) + " as it was taken";
    const QString &path = taken->path;
    const QString why = whySentFileStays(path, taken->state, FileState::of(path), taken->sent, taken->stored);
    if (why.isEmpty() && taken->stored < 0)
        qInfo() << "The server did not report the size of" << path << "; relying on the bytes curl sent";
    return why;
}

void FtpConnection::uploadProcessFailed(QString err)
{
    qCritical() << "uploading files failed:" << err;
    emit error("uploading files failed: " + err);
}

bool FtpConnection::createLocalDirectory(const QString &parent, QString name)
{
    // No parents: a folder that went away is not made anew here. The
    // folder holds drivers' files, so it is the user's alone.
    if (!QFileInfo(parent).isDir())
        return false;
    return PrivateFiles::makeFolder(QDir(parent).filePath(name));
}

QString FtpConnection::moveToDefekt(const QString &localPath)
{
    const QFileInfo file(localPath);
    const QDir parent = file.absoluteDir();
    const QDir defekt(parent.filePath("defekt"));
    if (!createLocalDirectory(parent.absolutePath(), "defekt")) {
        qInfo() << "failed renaming: " << localPath << "to" << defekt.filePath(file.fileName())
                << ", the folder cannot be made";
        return QString();
    }
    QString destination = defekt.filePath(file.fileName());
    if (QFileInfo::exists(destination)) {
        const QByteArray here = sha256Of(localPath);
        if (!here.isEmpty() && here == sha256Of(destination)) {
            qInfo() << "File already exists at destination. File in Archiv/ will be deleted.";
            QFile::remove(localPath);
            return destination;
        }
        // Another file of the same name was set aside earlier: keep both.
        destination = freeName(defekt, file);
    }
    if (QFile::rename(localPath, destination)) {
        qInfo() << "renamed file successfully to: " << destination << ", because curl could not upload it.";
        return destination;
    }
    qInfo() << "failed renaming: " << localPath << "to" << destination;
    return QString();
}
