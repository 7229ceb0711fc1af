/*
 * Serves the evaluation page and the archive file it shows over a local HTTP server.
 * openDDDInBrowser registers a token and a launch code, then starts the browser with the code in
 * the address. Requests come in through dispatch, which picks the handler by path prefix:
 * handleLaunch trades the code for the token, and handleArchive wants that token back as a cookie.
 * The sets of tokens and launches are the state these steps share, and both live as long as the
 * object.
 */
#include "EvaluationWebserver.h"

#include "Archive.h"
#include "Log.h"

#include <QDesktopServices>
#include <QDir>
#include <QHostAddress>
#include <QJsonObject>
#include <QNetworkCookie>
#include <QSettings>
#include <QUrl>
#include <QUuid>

#include <exception>

namespace {

using StatusCode = QHttpServerResponder::StatusCode;

// A bare file name inside the archive: nothing that leaves the folder or
// confuses the file system, and no control characters, which no archive name
// ever holds.
bool isPlainFileName(const QString &name)
{
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return false;
    for (const QChar c : name) {
        // Refusing the colon rules out Windows drive prefixes such as "C:x" and named streams,
        // which contain no slash.
        if (c == u'/' || c == u'\\' || c == u':')
            return false;
        if (c.unicode() < 0x20 || c.unicode() == 0x7f || c.category() == QChar::Other_Control)
            return false;
    }
    return true;
}

// The address as logged: never the query, which carries the token and the key.
QString loggable(const QUrl &url)
{
    return url.toString(QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo);
}

} // namespace

// The page lives in a static library: its resources are registered by hand,
// which also keeps the linker from dropping them.
static void initEvaluationResources()
{
    // The static local runs the registration once, however many servers are made. Q_INIT_RESOURCE
    // does not work inside a namespace, hence a function outside the unnamed one above.
    static const bool done = [] {
        Q_INIT_RESOURCE(evaluation);
        return true;
    }();
    Q_UNUSED(done);
}

EvaluationWebserver::EvaluationWebserver(QObject *parent)
    : QObject(parent), server(this)
{
    initEvaluationResources();
    server.setMissingHandler([this](const QHttpServerRequest &request, QHttpServerResponder &&responder) {
        // The only route is the favicon, so other paths arrive in this handler. The response
        // starts as a 500 and is replaced when dispatch returns, so a request whose handling
        // throws is still answered.
        QHttpServerResponse response(StatusCode::InternalServerError);
        try {
            response = dispatch(request);
        } catch (const std::exception &e) {
            qCCritical(evaluationWebserver) << "Request failed:" << e.what();
        } catch (...) {
            qCCritical(evaluationWebserver) << "Request failed";
        }
        response.write(std::move(responder));
    });

    server.route("/favicon.ico", QHttpServerRequest::Method::AnyKnown, [] {
        qCDebug(evaluationWebserver) << "Serving favicon";
        return QHttpServerResponse::fromFile(QStringLiteral(":static/favicon.ico"));
    });

    if (tcpServer.listen(QHostAddress::LocalHost, 0)) {
        port = tcpServer.serverPort();
        server.bind(&tcpServer);
    } else {
        qCCritical(evaluationWebserver) << "Could not start webserver";
    }
}

EvaluationWebserver::~EvaluationWebserver() = default;

QHttpServerResponse EvaluationWebserver::dispatch(const QHttpServerRequest &request)
{
    // Decoding comes before the checks, so they see what the file system would see:
    // "/archive/a%2Fb.ddd" gives the name "a/b.ddd", which isPlainFileName refuses.
    const QString path = request.url().path(QUrl::FullyDecoded);
    if (path.startsWith(QLatin1String("/static/"))) {
        // The slash after "/static" is kept: "/static/index.html" gives "/index.html".
        const QString rest = path.mid(int(qstrlen("/static")));
        qCDebug(evaluationWebserver) << "Serving static asset" << rest;
        // The resource system would resolve ".." to the resources of the
        // rest of the program.
        if (rest.split(u'/').contains(QLatin1String("..")))
            return QHttpServerResponse(StatusCode::NotFound);
        return QHttpServerResponse::fromFile(QStringLiteral(":static/") + rest);
    }
    if (path.startsWith(QLatin1String("/archive/")))
        return handleArchive(path.mid(int(qstrlen("/archive/"))), request);
    if (path.startsWith(QLatin1String("/launch/")))
        return handleLaunch(path.mid(int(qstrlen("/launch/"))));

    qCWarning(evaluationWebserver) << "Received request for missing route" << loggable(request.url());
    return QHttpServerResponse("<title>404</title>", StatusCode::NotFound);
}

QHttpServerResponse EvaluationWebserver::handleArchive(const QString &filename,
                                                       const QHttpServerRequest &request)
{
    qCDebug(evaluationWebserver) << "Request for file from archive:" << filename;
    const QString token = extract_cookie(request.headers(), QStringLiteral("token"));
    // The token is checked before the name, so a request without one gets 403 whether or not the
    // file exists.
    if (token.isEmpty() || !tokens.contains(token)) {
        qCWarning(evaluationWebserver) << "Request for file from archive without valid token:"
                                       << filename;
        return QHttpServerResponse(StatusCode::Forbidden);
    }

    // The 404 stands for a refused name and for an archive folder that cannot be had.
    QHttpServerResponse response(StatusCode::NotFound);
    if (isPlainFileName(filename)) {
        try {
            response = QHttpServerResponse::fromFile(QDir(archiveGetDirectory()).filePath(filename));
        } catch (const std::exception &e) {
            qCWarning(evaluationWebserver) << "Archive not available:" << e.what();
        }
    }
    // fromFile sets a content type guessed from the file; it is dropped so that archive files go
    // out as plain bytes.
    response.clearHeaders();
    response.setHeader(QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/octet-stream"));
    return response;
}

QHttpServerResponse EvaluationWebserver::handleLaunch(const QString &code)
{
    // The code is a credential until used: it is never logged.
    const auto it = launches.constFind(code);
    if (code.isEmpty() || it == launches.constEnd()) {
        qCWarning(evaluationWebserver) << "Request for an unknown or used launch code";
        return QHttpServerResponse(StatusCode::NotFound);
    }
    // The values are copied out before the erase, which invalidates the iterator. Erasing makes
    // the code work once: a second request with it gets 404.
    const QJsonObject answer{
        {QStringLiteral("token"), it->token},
        {QStringLiteral("ddd"), it->filename},
        {QStringLiteral("dddParserApiKey"), it->apiKey},
    };
    launches.erase(it);
    qCDebug(evaluationWebserver) << "Launch code redeemed";
    QHttpServerResponse response(answer);
    // Keeps the token and the API key out of the browser's cache.
    response.setHeader(QByteArrayLiteral("Cache-Control"), QByteArrayLiteral("no-store"));
    return response;
}

QString EvaluationWebserver::extract_cookie(QHttpHeaders headers, const QString &name)
{
    for (const auto &header : headers) {
        if (header.first.compare("cookie", Qt::CaseInsensitive) != 0)
            continue;
        // Only the first Cookie header counts.
        const QStringList pieces = QString::fromLocal8Bit(header.second).split(u';', Qt::KeepEmptyParts);
        // parseCookies expects the Set-Cookie form, where whatever follows the first semicolon is
        // an attribute. Given "a=1; token=xyz" whole, it would find only the cookie a; split,
        // "a=1" and " token=xyz" are parsed one by one and the token is found.
        for (const QString &piece : pieces) {
            const QList<QNetworkCookie> cookies = QNetworkCookie::parseCookies(piece.toLocal8Bit());
            for (const QNetworkCookie &cookie : cookies) {
                qCDebug(evaluationWebserver) << "Cookie:" << cookie.name();
                if (QString::fromUtf8(cookie.name()) == name)
                    return QString::fromUtf8(cookie.value());
            }
        }
        return QString();
    }
    // An empty result means no such cookie or one without a value; handleArchive refuses both.
    return QString();
}

void EvaluationWebserver::openDDDInBrowser(const QString &filename)
{
    try {
        QUrl url(QStringLiteral("http://localhost/static/index.html"));
        url.setPort(port);

        const QString token = QUuid::createUuid().toString(QUuid::WithoutBraces);
        tokens.insert(token);

        const QString key = QSettings().value(QStringLiteral("eval/dddParserApiKey")).toString();
        const QString code = QUuid::createUuid().toString(QUuid::WithoutBraces);
        // Stored before the browser starts, so the code is known when the page asks for it. A UUID
        // without braces holds only hex digits and hyphens and needs no escaping in the query or
        // in the "/launch/" path.
        launches.insert(code, Launch{token, filename, key});
        url.setQuery(QStringLiteral("launch=") + code);

        qCDebug(evaluationWebserver) << "Opening" << loggable(url) << "in browser";
        if (!QDesktopServices::openUrl(url))
            qCWarning(evaluationWebserver) << "Failed to open URL" << loggable(url) << "in browser!";
    } catch (const std::exception &e) {
        qCCritical(evaluationWebserver) << "Could not open the evaluation:" << e.what();
    } catch (...) {
        qCCritical(evaluationWebserver) << "Could not open the evaluation";
    }
}
