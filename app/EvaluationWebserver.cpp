#include "EvaluationWebserver.h"

#include "Archive.h"
#include "Config.h"
#include "Log.h"
#include "PrivateFiles.h"

#include <QDesktopServices>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QJsonObject>
#include <QMutex>
#include <QNetworkCookie>
#include <QSettings>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <QUuid>

#include <exception>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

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
        if (c == u'/' || c == u'\\' || c == u':')
            return false;
        if (c.unicode() < 0x20 || c.unicode() == 0x7f || c.category() == QChar::Other_Control)
            return false;
    }
    return true;
}

// The address as logged: never the query or the fragment, which carry codes.
QString loggable(const QUrl &url)
{
    return url.toString(QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo);
}

// Request lines are written once per text and minute, and at most
// `perMinute` different ones a minute: a browser reloading in a loop, or
// another local user sending requests by the thousand, cannot fill the log.
class RequestLog {
public:
    static constexpr int perMinute = 100;

    static bool due(const QString &line)
    {
        static RequestLog log;
        QMutexLocker lock(&log.mutex);
        const qint64 minute = log.clock.elapsed() / 60000;
        if (minute != log.minute) {
            log.minute = minute;
            log.lines.clear();
            log.full = false;
        }
        if (log.lines.contains(line))
            return false;
        if (log.lines.size() >= perMinute) {
            if (!log.full)
                qCWarning(evaluationWebserver) << "Too many requests: request lines left out for a minute";
            log.full = true;
            return false;
        }
        log.lines.insert(line);
        return true;
    }

private:
    RequestLog() { clock.start(); }
    QMutex mutex;
    QElapsedTimer clock;
    qint64 minute = 0;
    QSet<QString> lines;
    bool full = false;
};

// Header names compared without regard to case; empty when absent.
QByteArray headerValue(const QHttpServerRequest &request, const char *name)
{
    for (const auto &header : request.headers())
        if (header.first.compare(name, Qt::CaseInsensitive) == 0)
            return header.second;
    return {};
}

bool isPrivateDir(const QString &path)
{
    struct stat st;
    return lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISDIR(st.st_mode)
        && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

// Where the forwarding file goes: the user's runtime folder when it is the
// user's own and closed to others, else a 0700 folder of the program's own.
QString privateFolder()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (QDir::isAbsolutePath(runtime) && isPrivateDir(runtime))
        return runtime;
    const QString own = ensureDataDirExists(QStringLiteral("evaluation"), "Creating evaluation folder ",
                                            "Failed to create the evaluation folder!");
    if (!isPrivateDir(own))
        throw std::runtime_error("The evaluation folder is not private to this user: "
                                 + QFile::encodeName(own).toStdString());
    return own;
}

QString htmlEscaped(const QString &text)
{
    return text.toHtmlEscaped().replace(u'\'', QLatin1String("&#39;"));
}

// A 0600 file that sends the browser on to `page`. The address with its
// code lives in the file only, never on a command line.
std::unique_ptr<QTemporaryFile> writeForwardingFile(const QUrl &page)
{
    auto file = std::make_unique<QTemporaryFile>(QDir(privateFolder()).filePath(QStringLiteral("evaluation-XXXXXX.html")));
    if (!file->open())
        throw std::runtime_error("Cannot create the forwarding file: " + file->errorString().toStdString());
    const QString target = QString::fromLatin1(page.toEncoded());
    const QString html = QStringLiteral(
        "<!DOCTYPE html>\n<html lang=\"de\"><head><meta charset=\"utf-8\">"
        "<meta name=\"referrer\" content=\"no-referrer\">"
        "<meta http-equiv=\"refresh\" content=\"0; url=%1\"><title>Kestrova</title></head>\n"
        "<body><script>location.replace('%2');</script>"
        "<p><a href=\"%1\">Auswertung öffnen</a></p></body></html>\n")
        .arg(htmlEscaped(target), target);
    const QByteArray bytes = html.toUtf8();
    if (!PrivateFiles::tighten(file->handle()) || file->write(bytes) != bytes.size()
        || !file->flush())
        throw std::runtime_error("Cannot write the forwarding file: " + file->errorString().toStdString());
    file->close();
    return file;
}

} // namespace

// The page lives in a static library: its resources are registered by hand,
// which also keeps the linker from dropping them.
static void initEvaluationResources()
{
    static const bool done = [] {
        Q_INIT_RESOURCE(evaluation);
        return true;
    }();
    Q_UNUSED(done);
}

void EvaluationWebserver::Listener::incomingConnection(qintptr handle)
{
    auto *socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(handle)) {
        delete socket;
        return;
    }
    auto *idle = new QTimer(socket);
    idle->setSingleShot(true);
    idle->setInterval(idleTimeout);
    connect(idle, &QTimer::timeout, socket, [socket] { socket->abort(); });
    connect(socket, &QTcpSocket::bytesWritten, idle, qOverload<>(&QTimer::start));

    // Connected before the HTTP server's own slot, so it sees each piece
    // first. The server holds a read transaction open while a request is
    // incomplete: without one, a new request begins.
    auto received = std::make_shared<qint64>(0);
    connect(socket, &QTcpSocket::readyRead, socket, [socket, idle, received] {
        idle->start();
        if (!socket->isTransactionStarted())
            *received = 0;
        *received += socket->bytesAvailable();
        if (*received <= maxRequestBytes)
            return;
        if (RequestLog::due(QStringLiteral("oversized")))
            qCWarning(evaluationWebserver) << "Refused a request larger than 1 MiB";
        // The HTTP server gets no more of it; its own end-of-connection
        // handling frees what it holds.
        socket->disconnect(SIGNAL(readyRead()), nullptr, nullptr);
        socket->setReadBufferSize(1);
        socket->write("HTTP/1.1 413 Content Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        socket->disconnectFromHost();
    });
    idle->start();
    addPendingConnection(socket);
}

EvaluationWebserver::EvaluationWebserver(QObject *parent)
    : QObject(parent), server(this)
{
    initEvaluationResources();
    server.setMissingHandler([this](const QHttpServerRequest &request, QHttpServerResponder &&responder) {
        QHttpServerResponse response(StatusCode::InternalServerError);
        try {
            response = hostAllowed(request) ? dispatch(request) : QHttpServerResponse(StatusCode::Forbidden);
        } catch (const std::exception &e) {
            qCCritical(evaluationWebserver) << "Request failed:" << e.what();
        } catch (...) {
            qCCritical(evaluationWebserver) << "Request failed";
        }
        response.write(std::move(responder));
    });

    server.route("/favicon.ico", QHttpServerRequest::Method::AnyKnown, [this](const QHttpServerRequest &request) {
        if (!hostAllowed(request))
            return QHttpServerResponse(StatusCode::Forbidden);
        if (RequestLog::due(QStringLiteral("favicon")))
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

QString EvaluationWebserver::origin() const
{
    return QStringLiteral("http://127.0.0.1:") + QString::number(port);
}

// The one Host a page of ours names. Anything else is a page under a
// foreign name (DNS rebinding) or a client that did not come from us.
bool EvaluationWebserver::hostAllowed(const QHttpServerRequest &request) const
{
    const QByteArray wanted = QByteArrayLiteral("127.0.0.1:") + QByteArray::number(port);
    int hosts = 0;
    bool ok = false;
    for (const auto &header : request.headers()) {
        if (header.first.compare("host", Qt::CaseInsensitive) != 0)
            continue;
        ++hosts;
        ok = header.second.trimmed() == wanted;
    }
    if (hosts == 1 && ok)
        return true;
    const QString host = QString::fromLatin1(headerValue(request, "host").left(100));
    if (RequestLog::due(QStringLiteral("host ") + host))
        qCWarning(evaluationWebserver) << "Refused request for foreign host" << host;
    return false;
}

QHttpServerResponse EvaluationWebserver::dispatch(const QHttpServerRequest &request)
{
    const QString path = request.url().path(QUrl::FullyDecoded);
    if (path.startsWith(QLatin1String("/static/"))) {
        const QString rest = path.mid(int(qstrlen("/static")));
        if (RequestLog::due(QStringLiteral("static ") + rest))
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
        return handleLaunch(path.mid(int(qstrlen("/launch/"))), request);

    const QString address = loggable(request.url());
    if (RequestLog::due(QStringLiteral("missing ") + address))
        qCWarning(evaluationWebserver) << "Received request for missing route" << address;
    return QHttpServerResponse("<title>404</title>", StatusCode::NotFound);
}

QHttpServerResponse EvaluationWebserver::handleArchive(const QString &filename,
                                                       const QHttpServerRequest &request)
{
    if (RequestLog::due(QStringLiteral("archive ") + filename))
        qCDebug(evaluationWebserver) << "Request for file from archive:" << filename;
    const QString token = extract_cookie(request.headers(), QStringLiteral("token"));
    if (token.isEmpty() || !tokens.contains(token)) {
        if (RequestLog::due(QStringLiteral("no token ") + filename))
            qCWarning(evaluationWebserver) << "Request for file from archive without valid token:" << filename;
        return QHttpServerResponse(StatusCode::Forbidden);
    }

    QHttpServerResponse response(StatusCode::NotFound);
    if (isPlainFileName(filename)) {
        try {
            response = QHttpServerResponse::fromFile(QDir(archiveGetDirectory()).filePath(filename));
        } catch (const std::exception &e) {
            qCWarning(evaluationWebserver) << "Archive not available:" << e.what();
        }
    }
    response.clearHeaders();
    response.setHeader(QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/octet-stream"));
    return response;
}

QHttpServerResponse EvaluationWebserver::handleLaunch(const QString &code, const QHttpServerRequest &request)
{
    // Only our own page redeems a code; a browser names the page that asks.
    const QByteArray from = headerValue(request, "origin");
    if (!from.isEmpty() && from != origin().toLatin1()) {
        if (RequestLog::due(QStringLiteral("origin ") + QString::fromLatin1(from.left(100))))
            qCWarning(evaluationWebserver) << "Refused launch request from foreign origin"
                                           << QString::fromLatin1(from.left(100));
        return QHttpServerResponse(StatusCode::Forbidden);
    }
    // The code is a credential until used: it is never logged.
    const auto it = launches.find(code);
    if (code.isEmpty() || it == launches.end()) {
        if (RequestLog::due(QStringLiteral("launch code")))
            qCWarning(evaluationWebserver) << "Request for an unknown or used launch code";
        return QHttpServerResponse(StatusCode::NotFound);
    }
    const QJsonObject answer{
        {QStringLiteral("ddd"), it->second.filename},
        {QStringLiteral("dddParserApiKey"), it->second.apiKey},
    };
    const QByteArray cookie = QByteArrayLiteral("token=") + it->second.token.toLatin1()
        + QByteArrayLiteral("; HttpOnly; SameSite=Strict; Path=/");
    launches.erase(it); // and with it the forwarding file
    qCDebug(evaluationWebserver) << "Launch code redeemed";
    QHttpServerResponse response(answer);
    response.setHeader(QByteArrayLiteral("Cache-Control"), QByteArrayLiteral("no-store"));
    response.addHeader(QByteArrayLiteral("Set-Cookie"), cookie);
    return response;
}

QString EvaluationWebserver::extract_cookie(QHttpHeaders headers, const QString &name)
{
    for (const auto &header : headers) {
        if (header.first.compare("cookie", Qt::CaseInsensitive) != 0)
            continue;
        // Only the first Cookie header counts.
        const QStringList pieces = QString::fromLocal8Bit(header.second).split(u';', Qt::KeepEmptyParts);
        for (const QString &piece : pieces) {
            const QList<QNetworkCookie> cookies = QNetworkCookie::parseCookies(piece.toLocal8Bit());
            for (const QNetworkCookie &cookie : cookies) {
                const QString cookieName = QString::fromUtf8(cookie.name());
                if (RequestLog::due(QStringLiteral("cookie ") + cookieName))
                    qCDebug(evaluationWebserver) << "Cookie:" << cookieName;
                if (cookieName == name)
                    return QString::fromUtf8(cookie.value());
            }
        }
        return QString();
    }
    return QString();
}

void EvaluationWebserver::openDDDInBrowser(const QString &filename)
{
    try {
        // The address the server listens on: "localhost" would let the
        // browser try [::1] first, where anybody may listen on this port.
        QUrl page(QStringLiteral("http://127.0.0.1/static/index.html"));
        page.setPort(port);

        const QString token = QUuid::createUuid().toString(QUuid::WithoutBraces);
        tokens.insert(token);

        const QString key = QSettings().value(QStringLiteral("eval/dddParserApiKey")).toString();
        const QString code = QUuid::createUuid().toString(QUuid::WithoutBraces);
        QUrl withCode = page;
        withCode.setFragment(QStringLiteral("launch=") + code);
        std::unique_ptr<QTemporaryFile> file = writeForwardingFile(withCode);
        const QUrl forward = QUrl::fromLocalFile(file->fileName());
        launches[code] = Launch{token, filename, key, std::move(file)};

        qCDebug(evaluationWebserver) << "Opening" << loggable(page) << "in browser";
        if (!QDesktopServices::openUrl(forward))
            qCWarning(evaluationWebserver) << "Failed to open URL" << loggable(page) << "in browser!";
    } catch (const std::exception &e) {
        qCCritical(evaluationWebserver) << "Could not open the evaluation:" << e.what();
    } catch (...) {
        qCCritical(evaluationWebserver) << "Could not open the evaluation";
    }
}
