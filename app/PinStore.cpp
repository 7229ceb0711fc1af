#include "PinStore.h"

#include "PrivateFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QSaveFile>
#include <QStandardPaths>

namespace {

// Guards the pin file and pinChanges.
QMutex pinLock;
quint64 pinChanges = 0;

} // namespace

QString PinStore::path()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation))
        .filePath("trusted_certificate.pem");
}

quint64 PinStore::version()
{
    QMutexLocker lock(&pinLock);
    return pinChanges;
}

bool PinStore::pinFetched(const QString &pem, quint64 versionBeforeFetch)
{
    QMutexLocker lock(&pinLock);
    if (QFile::exists(path()))
        return true;
    // Dropped or set for another server while this fetch ran: what it
    // brought belongs to the server of before.
    if (pinChanges != versionBeforeFetch)
        return false;
    return saveTrustedCertificate(pem);
}

bool PinStore::setPin(const QString &pem)
{
    QMutexLocker lock(&pinLock);
    ++pinChanges;
    if (pem.isEmpty()) {
        const QString file = path();
        return !QFile::exists(file) || QFile::remove(file);
    }
    return saveTrustedCertificate(pem);
}

bool saveTrustedCertificate(const QString &pem)
{
    const QString path = PinStore::path();
    // The data folder, private like the rest of the program's folders.
    if (!PrivateFiles::makeFolder(QFileInfo(path).absolutePath()))
        return false;
    // Written beside and renamed into place: a transfer never reads half a pin.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text)
        || !PrivateFiles::tighten(file.handle()))
        return false;
    const QByteArray bytes = pem.toUtf8();
    if (file.write(bytes) != bytes.size())
        return false;
    return file.commit();
}
