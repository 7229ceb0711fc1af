#include "EvaluationWebserver.h"

#include "Archive.h"
#include "Config.h"
#include "Log.h"
#include "PrivateFiles.h"
#include "SocketOwner.h"

#include <QDesktopServices>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QJsonObject>
#include <QMutex>
#include <QSettings>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <QUuid>

#include <algorithm>
#include <exception>
#include <memory>
#include <stdexcept>
#include <utility>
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
        // Refusing the colon rules out Windows drive prefixes such as "C:x" and named streams,
        // which contain no slash.
        if (c == u'/' || c == u'\\' || c == u':')
            return false;
        if (c.unicode() < 0x20 || c.unicode() == 0x7f || c.category() == QChar::Other_Control)
            return false;
    }
    return true;
}

// Request text as it goes into a log line, and as the request log tells
// lines apart: cut short, so a request cannot add more than a line's worth.
QString clipped(const QString &text)
{
    if (text.size() <= EvaluationWebserver::maxLoggedChars)
        return text;
    return text.left(EvaluationWebserver::maxLoggedChars) + QStringLiteral("...[cut]");
}

QString clipped(const QByteArray &latin1)
{
    return clipped(QString::fromLatin1(latin1.left(EvaluationWebserver::maxLoggedChars + 1)));
}

// The address as logged: never the query or the fragment, which carry codes.
QString loggable(const QUrl &url)
{
    return clipped(url.toString(QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo));
}

// What the page may run and reach: its own scripts only, and no server but
// its own and the parsing service. The token sits within the page's reach.
const QByteArray contentSecurityPolicy = QByteArrayLiteral("script-src 'self'; connect-src 'self' ")
    + QByteArrayLiteral(QWZ_DDD_PARSER_URL) + QByteArrayLiteral("; object-src 'none'; base-uri 'none'");

QHttpServerResponse withPolicy(QHttpServerResponse &&response)
{
    response.addHeader(QByteArrayLiteral("Content-Security-Policy"), contentSecurityPolicy);
    return std::move(response);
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
    // The static local runs the registration once, however many servers are made. Q_INIT_RESOURCE
    // does not work inside a namespace, hence a function outside the unnamed one above.
    static const bool done = [] {
        Q_INIT_RESOURCE(evaluation);
        return true;
    }();
    Q_UNUSED(done);
}

// A connection with no request under way: nothing of a request read yet, and
// no answer waiting to go out.
static bool idleConnection(const QTcpSocket *socket)
{
    return socket->state() == QAbstractSocket::ConnectedState && !socket->isTransactionStarted()
        && socket->bytesToWrite() == 0;
}

// Frees a place for one more connection: closes the oldest idle one when all
// places are taken. False when every connection has a request under way.
bool EvaluationWebserver::Listener::makeRoom()
{
    std::erase_if(connections, [](const QPointer<QTcpSocket> &s) {
        return !s || s->state() == QAbstractSocket::UnconnectedState;
    });
    if (connections.size() < size_t(maxConnections))
        return true;
    const auto oldest = std::find_if(connections.begin(), connections.end(),
                                     [](const QPointer<QTcpSocket> &s) { return idleConnection(s); });
    if (oldest == connections.end())
        return false;
    QPointer<QTcpSocket> socket = *oldest;
    connections.erase(oldest);
    if (RequestLog::due(QStringLiteral("evicted")))
        qCDebug(evaluationWebserver) << "Connection limit reached: closing the oldest idle connection";
    socket->abort();
    return true;
}

// Whether the other end of a new connection is held by our own user. The
// token keeps other users' connections from the archive, but a connection
// that is let in takes a place below the cap: another user could hold them
// all. Where the system cannot tell, the token alone has to do.
static bool fromOwnUser(int fd)
{
    switch (SocketOwner::peerUser(fd)) {
    case SocketOwner::PeerUser::Own:
        return true;
    case SocketOwner::PeerUser::Unknowable: {
        static bool told = false;
        if (!std::exchange(told, true))
            qCWarning(evaluationWebserver)
                << "Cannot tell which user a connection comes from here: serving every connection, guarded by the token alone";
        return true;
    }
    case SocketOwner::PeerUser::Other:
        break;
    }
    if (RequestLog::due(QStringLiteral("other user")))
        qCWarning(evaluationWebserver) << "Closed a connection that no process of this user holds";
    return false;
}

void EvaluationWebserver::Listener::incomingConnection(qintptr handle)
{
    // Nothing of it is read or answered, and it takes no place.
    if (!fromOwnUser(int(handle))) {
        ::close(int(handle));
        return;
    }
    if (!makeRoom()) {
        if (RequestLog::due(QStringLiteral("refused connection")))
            qCWarning(evaluationWebserver) << "Refused a connection: all" << maxConnections
                                           << "connections have a request under way";
        ::close(int(handle));
        return;
    }
    auto *socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(handle)) {
        delete socket;
        return;
    }
    connections.emplace_back(socket);

    auto *idle = new QTimer(socket);
    idle->setSingleShot(true);
    idle->setInterval(idleTimeout);
    connect(idle, &QTimer::timeout, socket, [socket] { socket->abort(); });

    // Unlike the idle timer, no piece that arrives restarts it: a request
    // trickled in byte by byte ends as surely as one that never comes.
    auto *deadline = new QTimer(socket);
    deadline->setSingleShot(true);
    deadline->setInterval(requestTimeout);
    connect(deadline, &QTimer::timeout, socket, [socket] {
        // A connection that never began a request is no news: browsers open
        // some ahead of time.
        if (socket->isTransactionStarted() && RequestLog::due(QStringLiteral("slow request")))
            qCWarning(evaluationWebserver) << "Closed a connection whose request did not arrive in time";
        socket->abort();
    });
    // The server writes its answer once it has the whole request. One sent
    // right behind it is under way already and keeps the time it has left.
    connect(socket, &QTcpSocket::bytesWritten, idle, [socket, idle, deadline] {
        idle->start();
        if (!socket->isTransactionStarted())
            deadline->stop();
    });

    // Connected before the HTTP server's own slot, so it sees each piece
    // first. The server holds a read transaction open while a request is
    // incomplete: without one, a new request begins.
    auto received = std::make_shared<qint64>(0);
    connect(socket, &QTcpSocket::readyRead, socket, [socket, idle, deadline, received] {
        idle->start();
        if (!socket->isTransactionStarted()) {
            *received = 0;
            if (!deadline->isActive())
                deadline->start();
        }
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
    deadline->start();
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
        withPolicy(std::move(response)).write(std::move(responder));
    });

    server.route("/favicon.ico", QHttpServerRequest::Method::AnyKnown, [this](const QHttpServerRequest &request) {
        if (!hostAllowed(request))
            return withPolicy(QHttpServerResponse(StatusCode::Forbidden));
        if (RequestLog::due(QStringLiteral("favicon")))
            qCDebug(evaluationWebserver) << "Serving favicon";
        return withPolicy(QHttpServerResponse::fromFile(QStringLiteral(":static/favicon.ico")));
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
    const QString host = clipped(headerValue(request, "host"));
    if (RequestLog::due(QStringLiteral("host ") + host))
        qCWarning(evaluationWebserver) << "Refused request for foreign host" << host;
    return false;
}

QHttpServerResponse EvaluationWebserver::dispatch(const QHttpServerRequest &request)
{
    const QString path = request.url().path(QUrl::FullyDecoded);
    if (path.startsWith(QLatin1String("/static/"))) {
        const QString rest = path.mid(int(qstrlen("/static")));
        const QString logged = clipped(rest);
        if (RequestLog::due(QStringLiteral("static ") + logged))
            qCDebug(evaluationWebserver) << "Serving static asset" << logged;
        // The resource system would resolve ".." to the resources of the
        // rest of the program.
        if (rest.split(u'/').contains(QLatin1String("..")))
            return QHttpServerResponse(StatusCode::NotFound);
        return QHttpServerResponse::fromFile(QStringLiteral(":static/") + rest);
    }
    if (path.startsWith(QLatin1String("/archive/")))
        return handleArchive(path.mid(int(qstrlen("/archive/"))), request);
    if (path == QLatin1String("/launch/key"))
        return handleKey(request);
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
    const QString logged = clipped(filename);
    if (RequestLog::due(QStringLiteral("archive ") + logged))
        qCDebug(evaluationWebserver) << "Request for file from archive:" << logged;
    if (!authorised(request)) {
        if (RequestLog::due(QStringLiteral("no token ") + logged))
            qCWarning(evaluationWebserver) << "Request for file from archive without valid token:" << logged;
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
    // Only our own page redeems a code: a browser names the page that sends
    // a POST, and a request that names none came from no page of ours.
    const QByteArray from = headerValue(request, "origin");
    if (request.method() != QHttpServerRequest::Method::Post || from != origin().toLatin1()) {
        const QString logged = clipped(from);
        if (RequestLog::due(QStringLiteral("origin ") + logged))
            qCWarning(evaluationWebserver) << "Refused launch request that is no POST from the page's origin:"
                                           << logged;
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
        {QStringLiteral("token"), it->second.token},
        {QStringLiteral("ddd"), it->second.filename},
        {QStringLiteral("dddParserApiKey"), it->second.apiKey},
    };
    launches.erase(it); // and with it the forwarding file
    qCDebug(evaluationWebserver) << "Launch code redeemed";
    QHttpServerResponse response(answer);
    response.setHeader(QByteArrayLiteral("Cache-Control"), QByteArrayLiteral("no-store"));
    return response;
}

// The API key for a page that reloads: the page keeps the key in no storage
// of the browser, whoever serves its origin next would read it there.
QHttpServerResponse EvaluationWebserver::handleKey(const QHttpServerRequest &request)
{
    if (!authorised(request)) {
        if (RequestLog::due(QStringLiteral("key without token")))
            qCWarning(evaluationWebserver) << "Request for the API key without valid token";
        return QHttpServerResponse(StatusCode::Forbidden);
    }
    const QJsonObject answer{
        {QStringLiteral("dddParserApiKey"), QSettings().value(QStringLiteral("eval/dddParserApiKey")).toString()},
    };
    QHttpServerResponse response(answer);
    response.setHeader(QByteArrayLiteral("Cache-Control"), QByteArrayLiteral("no-store"));
    return response;
}

bool EvaluationWebserver::authorised(const QHttpServerRequest &request) const
{
    const QString token = extract_bearer(request.headers());
    return !token.isEmpty() && tokens.contains(token);
}

QString EvaluationWebserver::extract_bearer(QHttpHeaders headers)
{
    QByteArray value;
    int found = 0;
    for (const auto &header : headers) {
        if (header.first.compare("authorization", Qt::CaseInsensitive) == 0) {
            value = header.second.trimmed();
            ++found;
        }
    }
    // Two headers are no answer: which one would count is anybody's guess.
    if (found != 1)
        return QString();
    const qsizetype blank = value.indexOf(' ');
    if (blank <= 0 || value.left(blank).compare("Bearer", Qt::CaseInsensitive) != 0)
        return QString();
    return QString::fromLatin1(value.mid(blank + 1).trimmed());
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
