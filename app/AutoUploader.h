#pragma once

#include <QByteArray>
#include <QFileInfoList>
#include <QFileSystemWatcher>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

class QTimer;

// Sends the ".ddd" files of the watched folders ("ext/watchList") whose
// content was not sent before ("bg/uploadedHashes", SHA-256 in hex), with
// two workers that keep the local files. Lives on the user-interface thread.
//
// A folder is scanned once its changes have settled for settleTime(), or
// maxSettleDelay() after the first change of a burst; a file is taken once
// its size and modification time have stayed the same for settleTime()
// (settledFiles), so a file still being written waits.
class AutoUploader : public QObject {
    Q_OBJECT
public:
    explicit AutoUploader(QObject *parent = nullptr);

    // Queues the staged files not already queued or being sent and, when
    // any were added, starts two workers for them.
    void upload();
    void refreshWatchedPaths();
    void forceRescan();

    // Quiet time before a scan, in ms (2000); tests shorten it.
    static void setSettleTime(int ms);
    static int settleTime();
    // Longest wait from the first change of a burst to its scan, in ms
    // (10000): a folder that never stays quiet is still scanned.
    static void setMaxSettleDelay(int ms);
    static int maxSettleDelay();

    // Those of `files` whose size and modification time have stayed the
    // same for settleTime(): unchanged since a look at least that long ago,
    // or, at the first look, last modified that long ago. Every call is a
    // look. The window's upload runs use it for the watched folder too.
    // User-interface thread only.
    static QFileInfoList settledFiles(const QFileInfoList &files);

public slots:
    // Schedules a scan of `path` after the settle time (restarted by each
    // further change).
    void on_dirChanged(const QString &path);
    void on_FtpUploaded(QString path);
    void on_FtpFailed(QString err);

private:
    void scan(const QString &folder);
    void forgetGoneFiles();

    QFileSystemWatcher watcher;
    QFileInfoList staged;
    QList<QByteArray> digests;
    QHash<QString, QTimer *> settleTimers;
    // When the pending burst of each folder began (monotonic ms).
    QHash<QString, qint64> burstStarts;
};
