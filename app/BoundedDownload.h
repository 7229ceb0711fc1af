#pragma once

#include <QFileDevice>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

class QNetworkAccessManager;
class QUrl;

// One GET whose body goes to a file as it arrives, within bounds: a size
// cap (a larger announced size is refused before the body), a bounded read
// buffer on the network side, and time limits. The file belongs to the
// caller, who decides what a whole download becomes (checked, committed) and
// removes the file of one that is not.
//
// The caller keeps the manager's finished signal and hands each finished
// reply to finish(); it also deletes every reply it is handed there.
class BoundedDownload : public QObject {
    Q_OBJECT
public:
    struct Limits {
        qint64 maxSize = 0;  // bytes
        int stallMs = 0;     // without data for this long the download has failed
        int totalMs = 0;     // the whole transfer; 0: no limit
    };

    enum class Outcome {
        Complete,     // all of a 2xx body is in the file
        TooLarge,     // announced or sent more than maxSize; aborted
        TimedOut,     // stalled, or longer than totalMs; aborted
        WriteFailed,  // the file took no more (errorText() says why); aborted
        Failed,       // no connection, cut off, refused redirect, HTTP error
    };

    explicit BoundedDownload(QObject *parent = nullptr);
    ~BoundedDownload() override;

    // Sends the GET through `manager` (a redirect may not leave https) and
    // streams the body into `file`, which is opened for writing on the first
    // data when it is not open yet, and must outlive the download. A download
    // still running is dropped first.
    QNetworkReply *start(QNetworkAccessManager &manager, const QUrl &url, QFileDevice &file, Limits limits);

    // The reply of the running download, or null.
    QNetworkReply *reply() const { return current; }

    // Ends the running download; it is never reported.
    void drop();

    // With a reply the manager reports finished: false when it is not the
    // running download (none, or one dropped). Otherwise what is still
    // buffered goes to the file, the download is over and outcome() says how.
    bool finish(QNetworkReply *finished);

    Outcome outcome() const { return result; }
    // For a log line: why it failed.
    QString errorText() const;
    qint64 maxSize() const { return limits.maxSize; }

private:
    void refuseOversized();
    void store();
    void stop(Outcome why);

    QPointer<QNetworkReply> current;
    QPointer<QFileDevice> file;
    Limits limits;
    QTimer totalTimer;
    qint64 received = 0;
    Outcome result = Outcome::Failed;
    bool stopped = false;  // aborted by us, for the reason in result
    QString reason;  // the file's or the reply's error text
};
