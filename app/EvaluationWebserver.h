#pragma once

#include <QHash>
#include <QHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponse>
#include <QList>
#include <QObject>
#include <QPair>
#include <QSet>
#include <QString>
#include <QTcpServer>

// Qt 6.4 hands request headers out as a list of name/value pairs; later
// versions have a class of their own for it.
using QHttpHeaders = QList<QPair<QByteArray, QByteArray>>;

// Local HTTP server of the evaluation page. Listens on 127.0.0.1 only, on a
// port the system picks. Serves the embedded page below "/static/" and, to a
// browser holding a token this object issued, the files of the archive below
// "/archive/". A new object is made for every evaluation, so destroying the
// old one closes its port and ends its tokens.
class EvaluationWebserver : public QObject {
    Q_OBJECT

public:
    explicit EvaluationWebserver(QObject *parent = nullptr);
    ~EvaluationWebserver() override;

    // The port listened on; 0 when listening failed.
    quint16 getPort() const { return port; }

public slots:
    // Issues a token and opens the page for the archive file `filename` in
    // the default web browser. The page redeems the launch code of its
    // address once at "/launch/" for the token, the file name and the API
    // key. Throws nothing.
    void openDDDInBrowser(const QString &filename);

public:
    QHttpServerResponse handleArchive(const QString &filename, const QHttpServerRequest &request);
    static QString extract_cookie(QHttpHeaders headers, const QString &name);

private:
    // What one opening hands to its page. The browser is started with an
    // address that holds only a one-time launch code: the token and the API
    // key would otherwise sit on the browser's command line, readable by
    // every local user.
    struct Launch {
        QString token;
        QString filename;
        QString apiKey;
    };

    QHttpServerResponse dispatch(const QHttpServerRequest &request);
    QHttpServerResponse handleLaunch(const QString &code);

    QHttpServer server;
    QTcpServer tcpServer;
    QSet<QString> tokens;
    quint16 port = 0;
    QHash<QString, Launch> launches;
};
