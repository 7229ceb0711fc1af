#pragma once

#include "BoundedDownload.h"

#include <QNetworkAccessManager>
#include <QObject>
#include <QSaveFile>
#include <QString>
#include <QUrl>

#include <memory>

class QNetworkReply;

// Fetches one address into a file, within the bounds it is given. The body
// goes to a temporary file beside the target and replaces the target only
// when a 2xx reply arrived whole, so the path handed out by fileWritten never
// holds a cut-off download or an error page. A download that fails, or
// brings no data, leaves no file.
class Downloader : public QObject {
    Q_OBJECT
public:
    explicit Downloader(QObject *parent = nullptr);
    ~Downloader() override;

    // Starts a download and returns at once; a download still running is
    // dropped and never reported.
    void startDownload(const QUrl &url, const QString &path, BoundedDownload::Limits limits);

signals:
    // Once per finished download, with the target's absolute path, whether
    // or not a file could be written there.
    void fileWritten(const QString &path);

private slots:
    void onDownloadFinished(QNetworkReply *reply);

private:
    void dropCurrent();

    QNetworkAccessManager manager;
    BoundedDownload download;
    QString targetPath;
    std::unique_ptr<QSaveFile> file;
};
