#pragma once

#include <QHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponse>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QTcpServer>
#include <QTemporaryFile>

#include <map>
#include <memory>
#include <vector>

// Qt 6.4 hands request headers out as a list of name/value pairs; later
// versions have a class of their own for it.
using QHttpHeaders = QList<QPair<QByteArray, QByteArray>>;

// Local HTTP server of the evaluation page. Listens on 127.0.0.1 only, on a
// port the system picks. Serves the embedded page below "/static/" and, to a
// browser holding a token this object issued, the files of the archive below
// "/archive/". A new object is made for every evaluation, so destroying the
// old one closes its port and ends its tokens.
//
// Only requests naming "127.0.0.1:PORT" as their Host are answered: a page
// under a foreign host name that resolves to 127.0.0.1 gets 403. The token
// travels in the page's "Authorization: Bearer" header only, never in a
// cookie: a browser would send a cookie to every other port of 127.0.0.1 too.
//
// A connection whose other end no process of this user holds is closed as
// it comes, unread: other users of the machine can reach the port too.
class EvaluationWebserver : public QObject {
    Q_OBJECT

public:
    explicit EvaluationWebserver(QObject *parent = nullptr);
    ~EvaluationWebserver() override;

    // The port listened on; 0 when listening failed.
    quint16 getPort() const { return port; }

    // Connections that neither send nor receive for this long are closed
    // (30 s unless changed; tests shorten it).
    void setIdleTimeout(int milliseconds) { tcpServer.idleTimeout = milliseconds; }

    // A request must have arrived whole this long after the connection was
    // made, or, on a kept-alive connection, after its first byte; else the
    // connection is closed (10 s unless changed; tests shorten it).
    void setRequestTimeout(int milliseconds) { tcpServer.requestTimeout = milliseconds; }

    // A request (header and body) larger than this is answered 413 and its
    // connection closed.
    static constexpr qint64 maxRequestBytes = 1024 * 1024;

    // Connections held at once. One beyond it closes the oldest connection
    // that has no request under way, or is itself closed when all have one:
    // every connection is a file descriptor of the whole program.
    static constexpr int maxConnections = 128;

    // Request text (path, Host, Origin, file name) is cut to this many
    // characters before it goes into a log line.
    static constexpr int maxLoggedChars = 200;

public slots:
    // Issues a token and opens the page for the archive file `filename` in
    // the default web browser. The browser gets a private file that forwards
    // to the page with a one-time launch code in the address's fragment;
    // the page redeems the code once with a POST to "/launch/" for the token,
    // the file name and the API key. Throws nothing.
    void openDDDInBrowser(const QString &filename);

public:
    QHttpServerResponse handleArchive(const QString &filename, const QHttpServerRequest &request);
    // The token of the request's one "Authorization: Bearer" header; empty
    // when there is none, more than one, or one of another scheme.
    static QString extract_bearer(QHttpHeaders headers);

private:
    // The listening socket. Guards every connection itself, as Qt HTTP
    // Server 6.4 has no limits of its own: caps the connections held at
    // once, closes idle and slow connections and refuses oversized requests.
    class Listener : public QTcpServer {
    public:
        int idleTimeout = 30000;
        int requestTimeout = 10000;

    protected:
        void incomingConnection(qintptr handle) override;

    private:
        bool makeRoom();
        std::vector<QPointer<QTcpSocket>> connections; // oldest first
    };

    // What one opening hands to its page, and the forwarding file the
    // browser was given: removed once the code is redeemed or the server
    // goes.
    struct Launch {
        QString token;
        QString filename;
        QString apiKey;
        std::unique_ptr<QTemporaryFile> file;
    };

    QHttpServerResponse dispatch(const QHttpServerRequest &request);
    QHttpServerResponse handleLaunch(const QString &code, const QHttpServerRequest &request);
    QHttpServerResponse handleKey(const QHttpServerRequest &request);
    bool hostAllowed(const QHttpServerRequest &request) const;
    bool authorised(const QHttpServerRequest &request) const;
    QString origin() const;

    QHttpServer server;
    Listener tcpServer;
    QSet<QString> tokens;
    quint16 port = 0;
    std::map<QString, Launch> launches;
};
