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
// A folder is scanned once its changes have settled for settleTime(); a
// file is taken once its size and modification time are the same on two
// scans in a row, so a file still being written waits.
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

public slots:
    // Schedules a scan of `path` after the settle time (restarted by each
    // further change).
    void on_dirChanged(const QString &path);
    void on_FtpUploaded(QString path);
    void on_FtpFailed(QString err);

private:
    struct Seen {
        qint64 size;
        qint64 modifiedMs;
        bool operator==(const Seen &o) const { return size == o.size && modifiedMs == o.modifiedMs; }
    };

    void scan(const QString &folder);
    void forgetGoneFiles();

    QFileSystemWatcher watcher;
    QFileInfoList staged;
    QList<QByteArray> digests;
    QHash<QString, QTimer *> settleTimers;
    QHash<QString, Seen> lastSeen;
};
