/*
 * Runs a Python HTTPS server as a child process and steers it through two channels: a routes.json
 * in a temporary folder, which holds the answers to give, and the child's standard output, whose
 * PORT and REQUEST lines tell the port and the requests seen. A route change rewrites the whole
 * file from the map kept here. start() must succeed before url() and certificate() are of use,
 * since the port and the certificate come from the child.
 */
#include "HttpsTestServer.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QSslConfiguration>

#ifndef QWZ_HTTPS_SERVER_SCRIPT
#error "QWZ_HTTPS_SERVER_SCRIPT must name https_server.py"
#endif

HttpsTestServer::HttpsTestServer() = default;

HttpsTestServer::~HttpsTestServer()
{
    // The child is ended here, while the temporary folder still exists: members are destroyed
    // after this body. A child that has not gone 5 seconds after its input closed is killed.
    if (process.state() != QProcess::NotRunning) {
        process.closeWriteChannel();  // the server ends on EOF
        if (!process.waitForFinished(5000)) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
}

bool HttpsTestServer::start()
{
    if (!dir.isValid()) {
        error = QStringLiteral("no temporary folder");
        return false;
    }
    // Written before the child starts, so that the file named by --routes exists even when no
    // route was set.
    writeRoutes();
    process.setProgram(QStringLiteral("/usr/bin/python3"));
    process.setArguments({QStringLiteral(QWZ_HTTPS_SERVER_SCRIPT),
                          QStringLiteral("--cert-dir"), dir.filePath(QStringLiteral("cert")),
                          QStringLiteral("--routes"), dir.filePath(QStringLiteral("routes.json"))});
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QObject::connect(&process, &QProcess::readyReadStandardOutput, [this] { readOutput(); });
    process.start();
    if (!process.waitForStarted(10000)) {
        error = process.errorString();
        return false;
    }
    // Waits for the PORT line without needing an event loop. waitForReadyRead() also returns false
    // on a timeout, so only a child that has ended leaves the loop early. The connected handler
    // may have taken the output already; readOutput() then finds nothing new.
    QDeadlineTimer deadline(30000);
    while (listenPort == 0 && !deadline.hasExpired()) {
        if (!process.waitForReadyRead(int(deadline.remainingTime()))) {
            if (process.state() == QProcess::NotRunning)
                break;
            continue;
        }
        readOutput();
    }
    if (listenPort == 0) {
        error = QStringLiteral("the HTTPS test server did not start");
        return false;
    }
    return true;
}

// Output can arrive cut at any byte, so a line is decoded only once its newline is here; "REQUEST
// GET /a" without one stays in pending for the next call.
void HttpsTestServer::readOutput()
{
    pending += process.readAllStandardOutput();
    qsizetype end;
    while ((end = pending.indexOf('\n')) >= 0) {
        const QString line = QString::fromUtf8(pending.left(end));
        pending.remove(0, end + 1);
        if (line.startsWith(QLatin1String("PORT ")))
            listenPort = quint16(line.mid(5).toUInt());
        else if (line.startsWith(QLatin1String("REQUEST ")))
            requestLines << line.mid(8);
    }
}

void HttpsTestServer::setRoute(const QString &path, const Route &route)
{
    routes.insert(path, route);
    writeRoutes();
}

void HttpsTestServer::removeRoute(const QString &path)
{
    routes.remove(path);
    writeRoutes();
}

void HttpsTestServer::writeRoutes()
{
    QJsonObject all;
    for (auto it = routes.cbegin(); it != routes.cend(); ++it) {
        QJsonObject route;
        route.insert(QStringLiteral("status"), it->status);
        // A file wins over a body. The body goes as base64, since JSON strings hold text and a
        // body may be any bytes.
        if (it->file.isEmpty())
            route.insert(QStringLiteral("body_b64"), QString::fromLatin1(it->body.toBase64()));
        else
            route.insert(QStringLiteral("file"), it->file);
        QJsonObject headers;
        for (auto h = it->headers.cbegin(); h != it->headers.cend(); ++h)
            headers.insert(h.key(), h.value());
        route.insert(QStringLiteral("headers"), headers);
        // 0 counts as set and is written; only a negative value leaves the key out.
        if (it->stallAfter >= 0)
            route.insert(QStringLiteral("stall_after"), it->stallAfter);
        if (!it->releaseFile.isEmpty())
            route.insert(QStringLiteral("release_file"), it->releaseFile);
        if (it->dropAfter >= 0)
            route.insert(QStringLiteral("drop_after"), it->dropAfter);
        if (it->silent)
            route.insert(QStringLiteral("silent"), true);
        if (it->endless)
            route.insert(QStringLiteral("endless"), true);
        all.insert(it.key(), route);
    }
    // Replaced in one step: the server reads the file at every request.
    QSaveFile file(dir.filePath(QStringLiteral("routes.json")));
    if (file.open(QIODevice::WriteOnly)) {
        file.write(QJsonDocument(all).toJson());
        file.commit();
    }
}

QUrl HttpsTestServer::url(const QString &path) const
{
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    url.setHost(QStringLiteral("127.0.0.1"));
    url.setPort(listenPort);
    url.setPath(path);
    return url;
}

QSslCertificate HttpsTestServer::certificate() const
{
    const QList<QSslCertificate> certs =
        QSslCertificate::fromPath(QDir(dir.path()).filePath(QStringLiteral("cert/cert.pem")));
    return certs.isEmpty() ? QSslCertificate() : certs.first();
}

QStringList HttpsTestServer::requests()
{
    if (process.bytesAvailable() > 0)
        readOutput();
    return requestLines;
}

void HttpsTestServer::trustInThisProcess(const QSslCertificate &certificate)
{
    // The default applies to connections made later, so this belongs before the first request. The
    // contains() check keeps repeated calls from adding the certificate twice.
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    QList<QSslCertificate> cas = config.caCertificates();
    if (!cas.contains(certificate))
        cas.append(certificate);
    config.setCaCertificates(cas);
    QSslConfiguration::setDefaultConfiguration(config);
}
