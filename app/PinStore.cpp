#include "PinStore.h"

#include "PrivateFiles.h"

#include <QDebug>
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

// Stores `pem` as the pinned certificate, atomically, creating its folder.
// False when it could not be stored. Called with pinLock held only.
bool saveTrustedCertificate(const QString &pem)
{
    const QString path = PinStore::path();
    // The data folder, private like the rest of the program's folders.
    if (!PrivateFiles::makeFolder(QFileInfo(path).absolutePath()))
        return false;
    // Written beside and renamed into place: a transfer never reads half a pin.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text) || !PrivateFiles::tighten(file.handle()))
        return false;
    const QByteArray bytes = pem.toUtf8();
    if (file.write(bytes) != bytes.size())
        return false;
    return file.commit();
}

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
    // The saved server changed, or the pin was set or dropped, while this
    // fetch ran: what it brought may belong to the server of before.
    if (pinChanges != versionBeforeFetch)
        return false;
    return saveTrustedCertificate(pem);
}

void PinStore::takeOver(bool serverChanged, const QString &tested, const QString &server)
{
    QMutexLocker lock(&pinLock);
    const QString file = path();
    const bool pinned = QFile::exists(file);
    if (serverChanged)
        ++pinChanges;
    if (!serverChanged && (pinned || tested.isEmpty()))
        return;
    if (!tested.isEmpty()) {
        ++pinChanges;
        if (saveTrustedCertificate(tested)) {
            qCritical() << "Pinned the certificate of the tested server" << server;
            return;
        }
        qCritical() << "Cannot store the certificate of the tested server" << file;
    }
    // The old pin belongs to the server of before.
    if (serverChanged && QFile::exists(file)) {
        if (QFile::remove(file))
            qCritical() << "Server changed, removed pinned certificate";
        else
            qCritical() << "Server changed, cannot remove pinned certificate" << file;
    }
}
