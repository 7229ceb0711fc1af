#pragma once

#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <QSaveFile>
#include <QString>
#include <QUrl>

#include <memory>

class QNetworkReply;

// Fetches one address into a file. The body goes to a temporary file beside
// the target and replaces the target only when the reply arrived whole, so
// the path handed out by fileWritten never holds a cut-off download. A reply
// without any data leaves no file.
class Downloader : public QObject {
    Q_OBJECT
public:
    explicit Downloader(QObject *parent = nullptr);
    ~Downloader() override;

    // Starts a download and returns at once; a download still running is
    // dropped and never reported.
    void startDownload(const QUrl &url, const QString &path);

signals:
    // Once per finished download, with the target's absolute path, whether
    // or not a file could be written there.
    void fileWritten(const QString &path);

private slots:
    void onReadyRead();
    void onDownloadFinished(QNetworkReply *reply);

private:
    void dropCurrent();
    void writeAvailable();

    QNetworkAccessManager manager;
    QPointer<QNetworkReply> reply;
    QString targetPath;
    std::unique_ptr<QSaveFile> file;
    bool writeFailed = false;
};
