#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QProcess>
#include <QSslCertificate>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>

// A local HTTPS server for tests (tests/https/https_server.py, run by
// /usr/bin/python3), with a certificate made when it starts. Routes can be
// changed while it runs; it is stopped by its pid when this object goes.
//
//   HttpsTestServer server;
//   QVERIFY2(server.start(), qPrintable(server.errorText()));
//   HttpsTestServer::trustInThisProcess(server.certificate());
//   server.setRoute("/a.txt", {200, "hello"});
//   QUrl url = server.url("/a.txt");
class HttpsTestServer {
public:
    struct Route {
        Route(int status = 200, QByteArray body = {}) : status(status), body(std::move(body)) {}
        int status = 200;
        QByteArray body;
        QMap<QString, QString> headers;
        int stallAfter = -1;  // send this many bytes, then hold the connection
        QString releaseFile;  // ... until this file exists, then send the rest
        int dropAfter = -1;   // send this many bytes, then close the connection
        QString file;         // body read from this file, streamed (in place of body)
        bool silent = false;  // read the request, never answer
        bool endless = false; // body repeated for ever, without Content-Length
    };

    HttpsTestServer();
    ~HttpsTestServer();
    HttpsTestServer(const HttpsTestServer &) = delete;
    HttpsTestServer &operator=(const HttpsTestServer &) = delete;

    // Starts the server and waits until it listens. False with errorText()
    // when it could not.
    bool start();
    QString errorText() const { return error; }

    void setRoute(const QString &path, const Route &route);
    void removeRoute(const QString &path);

    QUrl url(const QString &path) const;
    quint16 port() const { return listenPort; }
    QSslCertificate certificate() const;

    // Paths requested so far, in order ("GET /a.txt").
    QStringList requests();

    // Adds the certificate to the CAs that this process trusts for TLS;
    // certificate verification itself stays on.
    static void trustInThisProcess(const QSslCertificate &certificate);

private:
    void writeRoutes();
    void readOutput();

    QTemporaryDir dir;
    QProcess process;
    QMap<QString, Route> routes;
    QStringList requestLines;
    QByteArray pending;
    quint16 listenPort = 0;
    QString error;
};
