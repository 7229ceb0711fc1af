#pragma once

#include <QHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponse>
#include <QList>
#include <QObject>
#include <QPair>
#include <QSet>
#include <QString>
#include <QTcpServer>
#include <QTemporaryFile>

#include <map>
#include <memory>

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
// under a foreign host name that resolves to 127.0.0.1 gets 403.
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

    // A request (header and body) larger than this is answered 413 and its
    // connection closed.
    static constexpr qint64 maxRequestBytes = 1024 * 1024;

public slots:
    // Issues a token and opens the page for the archive file `filename` in
    // the default web browser. The browser gets a private file that forwards
    // to the page with a one-time launch code in the address's fragment;
    // the page redeems the code once at "/launch/" for the token (as an
    // HttpOnly cookie), the file name and the API key. Throws nothing.
    void openDDDInBrowser(const QString &filename);

public:
    QHttpServerResponse handleArchive(const QString &filename, const QHttpServerRequest &request);
    static QString extract_cookie(QHttpHeaders headers, const QString &name);

private:
    // The listening socket. Guards every connection itself, as Qt HTTP
    // Server 6.4 has no limits of its own: closes idle connections and
    // refuses oversized requests.
    class Listener : public QTcpServer {
    public:
        int idleTimeout = 30000;

    protected:
        void incomingConnection(qintptr handle) override;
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
    bool hostAllowed(const QHttpServerRequest &request) const;
    QString origin() const;

    QHttpServer server;
    Listener tcpServer;
    QSet<QString> tokens;
    quint16 port = 0;
    std::map<QString, Launch> launches;
};
