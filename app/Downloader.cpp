#include "Downloader.h"

#include <QDebug>
#include <QFileInfo>
#include <QNetworkReply>

#include <exception>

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
    download.drop();
    if (file) {
        file->cancelWriting();
        file.reset();  // removes the temporary file
    }
}

void Downloader::startDownload(const QUrl &url, const QString &path, BoundedDownload::Limits limits)
{
    dropCurrent();
    targetPath = QFileInfo(path).absoluteFilePath();
    // Opened on the first data, so a reply without a body leaves nothing.
    file = std::make_unique<QSaveFile>(targetPath);
    download.start(manager, url, *file, limits);
}

void Downloader::onDownloadFinished(QNetworkReply *finished)
{
    try {
        finished->deleteLater();
        // What is still buffered goes to the file.
        if (!download.finish(finished))
            return;  // a download dropped by a newer one
        switch (download.outcome()) {
        case BoundedDownload::Outcome::Complete:
            // No data, no file.
            if (file->isOpen() && !file->commit())
                qInfo() << "downloader: could not write to file";
            break;
        case BoundedDownload::Outcome::WriteFailed:
            qInfo().noquote() << "downloader: could not write to file" << download.errorText();
            break;
        default:
            qWarning().noquote() << "downloader: download failed, nothing kept:" << download.errorText();
            break;
        }
        file.reset();  // uncommitted, it removes its temporary file
        qInfo() << "Downloader: download finished";
        emit fileWritten(targetPath);
    } catch (const std::exception &e) {
        qWarning() << "downloader:" << e.what();
    }
}
