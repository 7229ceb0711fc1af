#include "FtpConnection.h"

#include "CertificateFetcher.h"
#include "Config.h"
#include "UploadAddress.h"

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

#include <exception>
#include <stdexcept>

QFileInfoList fileQueue;
QMutex queueMutex;

namespace {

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

// The certificate fetch of a run that found none: the run's other files
// fail at once with the same text instead of costing a time limit each.
// "Run" is the time during which any worker is inside process(); the next
// run tries again. Guarded by fetchFailureMutex.
QMutex fetchFailureMutex;
int workersInRun = 0;
QString fetchFailedServer;
QString fetchFailedText;

// curl's own last word on a failure ("curl: (67) Access denied: 530"), or
// else the last line of the text.
QString finalErrorLine(const QString &text)
{
    const QStringList lines = text.split('\n', Qt::SkipEmptyParts);
    for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
        if (it->trimmed().startsWith("curl: ("))
            return it->trimmed();
    }
    return lines.isEmpty() ? text : lines.last().trimmed();
}

int curlExitCode(const QString &line)
{
    if (!line.startsWith("curl: ("))
        return -1;
    const qsizetype close = line.indexOf(')');
    bool ok = false;
    const int code = line.mid(7, close - 7).toInt(&ok);
    return ok ? code : -1;
}

// What the user is told about a failed file: the cause in a short German
// line where it is known, then curl's final error line. The whole
// transcript has been logged before.
QString readableUploadError(const QString &err)
{
    static const QString unreachable = "Keine Verbindung zum Server. \nPrüfen sie Ihre Internetverbindung.";
    if (err == QLatin1String(FETCH_FAILED_TEXT))
        return "Das Zertifikat des Servers konnte nicht abgerufen werden: der Server ist nicht erreichbar "
               "oder bietet keine verschlüsselte Verbindung (TLS) an.\n" + err;
    if (err == QLatin1String(PIN_REFUSED_TEXT))
        return "Der Server hat ein anderes Zertifikat vorgelegt als das gespeicherte; die Verbindung wurde "
               "abgelehnt.\n" + err;
    if (err == QLatin1String("Process operation timed out"))
        return unreachable + "\n" + err;
    const QString line = finalErrorLine(err);
    QString cause;
    switch (curlExitCode(line)) {
    case 67:
        cause = "Der Server hat die Anmeldung abgelehnt. Bitte prüfen Sie Nutzername und Passwort im "
                "Fenster Einstellungen.";
        break;
    case 6:
    case 7:
    case 28:
        cause = unreachable;
        break;
    case 64:
        cause = "Der Server bietet keine verschlüsselte Verbindung (TLS) an.";
        break;
    case 9:
    case 78:
        cause = "Der Server verweigert den Zugriff.";
        break;
    case 25:
    case 70:
        cause = line.contains(": 452") || line.contains(": 552") || curlExitCode(line) == 70
            ? QString("Der Speicherplatz auf dem Server ist voll.")
            : QString("Der Server verweigert den Zugriff.");
        break;
    case 18:
    case 52:
    case 55:
    case 56:
        cause = "Die Verbindung zum Server wurde unterbrochen.";
        break;
    default:
        break;
    }
    return cause.isEmpty() ? line : cause + "\n" + line;
}

bool contains(const QString &text, std::initializer_list<const char *> needles)
{
    for (const char *n : needles) {
        if (text.contains(QLatin1String(n)))
            return true;
    }
    return false;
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

void FtpConnection::process()
{
    std::optional<QString> remembered;
    {
        QMutexLocker lock(&queueMutex);
        takers.append(stopRequested);
    }
    // Every failure of a file is reported through error(): counted, so the
    // end of the run does not claim there were none.
    int failedFiles = 0;
    const auto counting = connect(this, &FtpConnection::error, this, [&failedFiles] { ++failedFiles; },
                                  Qt::DirectConnection);
    {
        QMutexLocker lock(&fetchFailureMutex);
        ++workersInRun;
    }
    for (;;) {
        QFileInfo entry;
        {
            // Leaving is decided under the lock that producers read takers
            // under: none of them counts on a worker that has decided to go.
            QMutexLocker lock(&queueMutex);
            if (stopRequested->load() || fileQueue.isEmpty()) {
                takers.removeOne(stopRequested);
                break;
            }
            entry = fileQueue.takeFirst();
            ++beingSent[entry.absoluteFilePath()];
        }
        const QString path = entry.absoluteFilePath();
        try {
            // Looked at on disk now: the entry may be older than the file.
            if (QFile::exists(path)) {
                taken = takenNow(path);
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
        taken.reset();
        QMutexLocker lock(&queueMutex);
        if (--beingSent[path] <= 0)
            beingSent.remove(path);
    }
    disconnect(counting);
    {
        QMutexLocker lock(&queueMutex);
        if (fileQueue.isEmpty()) {
            if (remembered) {
                emit error(*remembered);
            } else {
                if (failedFiles > 0)
                    qInfo() << "upload ended with" << failedFiles << "failed files";
                else
                    qInfo() << "no errors during upload";
                emit finished();
            }
        }
    }
    {
        QMutexLocker lock(&fetchFailureMutex);
        if (--workersInRun == 0) {
            fetchFailedServer.clear();
            fetchFailedText.clear();
        }
    }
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
    const bool withYearFolder = url.isEmpty();
    const QString address = withYearFolder ? uploadaddress::createURL(fileName, true) : url;
    const QSettings settings;
    const QString server = settings.value("upload/addr").toString();
    const QString user = settings.value("upload/user").toString();
    const QString pass = readUploadPass();

    CertificateFetcher fetcher(server);
    const QString pinned = CertificateFetcher::trustedCertificatePath();
    // Exceptions are carried out of the handlers and rethrown here, so they
    // do not unwind through the fetcher's signal emission.
    std::exception_ptr failure;

    connect(&fetcher, &CertificateFetcher::certificateFetched, &fetcher,
            [](const QString &pem) { saveTrustedCertificate(pem); }, Qt::DirectConnection);
    connect(&fetcher, &CertificateFetcher::errorOccurred, &fetcher, [&](const QString &err) {
        try {
            qDebug() << "Error occurred:" << err << "for file: " << localPath
                     << ", used url: " << uploadaddress::urlWithoutPassword(address);
            // curl refused to make an address of this file's name (exit 3;
            // the brace/bracket texts come from globbing, which is off).
            if (contains(err, {"unmatched close brace/bracket in URL",
                               "URL using bad/illegal format or missing URL",
                               "unmatched brace in URL", "curl: (3) "})) {
                if (fetcher.testConnection(user, pass)) {
                    moveToDefekt(localPath);
                } else {
                    qCritical() << "FTP login details dont match our records! user: " << user;
                    uploadProcessFailed("Login details are wrong, please check username and password "
                                        "for your account in the Settings.");
                }
            } else if (err.contains("Server denied you to change to the given directory") && withYearFolder) {
                sendFile(localPath, fileName, uploadaddress::createURL(fileName, false));
            } else {
                uploadProcessFailed(readableUploadError(err));
            }
        } catch (...) {
            failure = std::current_exception();
        }
    }, Qt::DirectConnection);
    connect(&fetcher, &CertificateFetcher::uploadSuccessful, this,
            [this, &fetcher, &localPath](int code, QProcess::ExitStatus status) {
                if (!taken || taken->path != localPath)
                    taken = takenNow(localPath);
                taken->sent = fetcher.sentBytes();
                taken->stored = fetcher.storedBytes();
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
    {
        // Workers starting together: the first fetches and stores the pin,
        // the others find it stored.
        QMutexLocker lock(&CertificateFetcher::pinMutex());
        if (!QFile::exists(pinned)) {
            QString failedBefore;
            {
                QMutexLocker failureLock(&fetchFailureMutex);
                if (fetchFailedServer == fetcher.serverAddress())
                    failedBefore = fetchFailedText;
            }
            if (!failedBefore.isEmpty()) {
                qInfo() << "The certificate fetch failed earlier in this run, not trying again for"
                        << localPath;
                emit fetcher.errorOccurred(failedBefore);
                return;
            }
            bool fetched = false;
            QString failure;
            const auto c = connect(&fetcher, &CertificateFetcher::certificateFetched, &fetcher,
                                   [&fetched] { fetched = true; }, Qt::DirectConnection);
            const auto e = connect(&fetcher, &CertificateFetcher::errorOccurred, &fetcher,
                                   [&failure](const QString &text) { failure = text; }, Qt::DirectConnection);
            fetcher.fetchFTPSCertificate();
            disconnect(c);
            disconnect(e);
            if (!fetched) {
                if (failure == QLatin1String(FETCH_FAILED_TEXT)) {
                    QMutexLocker failureLock(&fetchFailureMutex);
                    if (workersInRun > 0) {
                        fetchFailedServer = fetcher.serverAddress();
                        fetchFailedText = failure;
                    }
                }
                return; // reported through errorOccurred
            }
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
    emit done(path);
}

FtpConnection::Taken FtpConnection::takenNow(const QString &path)
{
    const QFileInfo info(path);
    Taken t;
    t.path = path;
    if (info.exists()) {
        t.size = info.size();
        t.modifiedMs = info.lastModified().toMSecsSinceEpoch();
    }
    return t;
}

QString FtpConnection::whyNotWhole() const
{
    if (!currentFile || !taken || taken->path != *currentFile)
        return "no record of " + (currentFile ? *currentFile : QString()) + " as it was taken";
    const QString &path = taken->path;
    const Taken now = takenNow(path);
    if (now.size != taken->size || now.modifiedMs != taken->modifiedMs)
        return "the file " + path + " changed while it was sent; it stays for the next upload";
    if (taken->sent != taken->size)
        return QString("curl sent %1 of the %2 bytes of %3; the file stays for the next upload")
            .arg(taken->sent).arg(taken->size).arg(path);
    if (taken->stored >= 0 && taken->stored != taken->size)
        return QString("the server stored %1 of the %2 bytes of %3; the file stays for the next upload")
            .arg(taken->stored).arg(taken->size).arg(path);
    if (taken->stored < 0)
        qInfo() << "The server did not report the size of" << path << "; relying on the bytes curl sent";
    return QString();
}

void FtpConnection::uploadProcessFailed(QString err)
{
    qCritical() << "uploading files failed:" << err;
    emit error("uploading files failed: " + err);
}

bool FtpConnection::createLocalDirectory(const QString &parent, QString name)
{
    const QString path = QDir(parent).filePath(name);
    if (!QFileInfo(path).isDir())
        QDir().mkdir(path);
    return QFileInfo(path).isDir();
}

QString FtpConnection::moveToDefekt(const QString &localPath)
{
    const QFileInfo file(localPath);
    const QDir parent = file.absoluteDir();
    createLocalDirectory(parent.absolutePath(), "defekt");
    const QDir defekt(parent.filePath("defekt"));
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
