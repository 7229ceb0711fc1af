#include "Downloader.h"

#include <QDebug>
#include <QFileInfo>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <exception>

namespace {

// An HTTP error page is a whole reply too (its body is what the server
// meant to send); a transport error means the body may be cut off.
bool arrivedWhole(QNetworkReply *reply)
{
    const QNetworkReply::NetworkError error = reply->error();
    if (error == QNetworkReply::NoError)
        return true;
    if (!reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid())
        return false;
    return (error >= QNetworkReply::ContentAccessDenied && error <= QNetworkReply::UnknownContentError)
        || (error >= QNetworkReply::InternalServerError && error <= QNetworkReply::UnknownServerError)
        || error == QNetworkReply::ProtocolInvalidOperationError;
}

} // namespace

Downloader::Downloader(QObject *parent) : QObject(parent)
{
    connect(&manager, &QNetworkAccessManager::finished, this, &Downloader::onDownloadFinished);
}

Downloader::~Downloader()
{
    // No slot of ours may run while the manager tears down its replies.
    disconnect(&manager, nullptr, this, nullptr);
    dropCurrent();
}

void Downloader::dropCurrent()
{
    if (reply) {
        QNetworkReply *old = reply;
        reply = nullptr;
        disconnect(old, nullptr, this, nullptr);
        old->abort();
        old->deleteLater();
    }
    if (file) {
        file->cancelWriting();
        file.reset();  // removes the temporary file
    }
    writeFailed = false;
}

void Downloader::startDownload(const QUrl &url, const QString &path)
{
    dropCurrent();
    targetPath = QFileInfo(path).absoluteFilePath();
    reply = manager.get(QNetworkRequest(url));
    connect(reply, &QNetworkReply::readyRead, this, &Downloader::onReadyRead);
}

void Downloader::onReadyRead()
{
    try {
        if (reply && sender() == reply)
            writeAvailable();
    } catch (const std::exception &e) {
        writeFailed = true;
        qWarning() << "downloader:" << e.what();
    }
}

// The file is opened on the first data, so a reply without a body leaves
// nothing behind.
void Downloader::writeAvailable()
{
    const QByteArray data = reply->readAll();
    if (data.isEmpty())
        return;
    if (!file) {
        file = std::make_unique<QSaveFile>(targetPath);
        writeFailed = !file->open(QIODevice::WriteOnly);
    }
    if (writeFailed || file->write(data) != data.size()) {
        writeFailed = true;
        qInfo() << "downloader: could not write to file";
    }
}

void Downloader::onDownloadFinished(QNetworkReply *finished)
{
    try {
        if (finished != reply) {
            // A download that was dropped by a newer one.
            finished->deleteLater();
            return;
        }
        // Whatever is still buffered belongs to the file.
        if (finished->bytesAvailable() > 0)
            writeAvailable();
        reply = nullptr;
        finished->deleteLater();

        if (file) {
            // A QSaveFile that is not committed removes its temporary file.
            // A failed write was logged with its chunk already.
            if (!writeFailed) {
                if (!arrivedWhole(finished))
                    qWarning() << "downloader: download incomplete, file discarded:" << finished->errorString();
                else if (!file->commit())
                    qInfo() << "downloader: could not write to file";
            }
            file.reset();
        }
        writeFailed = false;
        qInfo() << "Downloader: download finished";
        emit fileWritten(targetPath);
    } catch (const std::exception &e) {
        qWarning() << "downloader:" << e.what();
    }
}
