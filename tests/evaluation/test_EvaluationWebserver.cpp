// The evaluation web server, spoken to over real TCP connections with
// hand-written HTTP requests, so paths and headers go out exactly as written.

#include "Config.h"
#include "EvaluationWebserver.h"
#include "refuse_sock_diag.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QFile>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkInterface>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QUrlQuery>

#include <algorithm>
#include <grp.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Tests EvaluationWebserver from the outside. request() writes a raw HTTP request to a local
// socket and parses the answer into a Reply. UrlCatcher is registered as the handler for http
// addresses, so what openDDDInBrowser() opens ends up in its list. openAndLaunch() takes the
// launch code from that address and posts it to /launch/, and the answer holds the token that the
// archive tests send back as a cookie. initTestCase() sets up the working folder, the settings,
// the address handler and the log collector that the tests share, and cleanupTestCase() takes both
// hooks away again.
struct Reply {
    int status = 0;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;

    // Ignores the case of the name and returns the first match. A missing header gives an empty
    // array, which request() relies on: a missing Content-Length is read as 0.
    QByteArray header(const QByteArray &name) const
    {
        for (const auto &h : headers)
            if (h.first.compare(name, Qt::CaseInsensitive) == 0)
                return h.second;
        return {};
    }
};

// Reads one answer from the socket, running the event loop (the server
// lives on this thread) until the whole answer is in; status -1 when none
// came.
Reply readReply(QTcpSocket &socket)
{
    QByteArray in;
    Reply reply;
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 10000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        in += socket.readAll();
        if (in.isEmpty() && socket.state() == QAbstractSocket::UnconnectedState)
            break;
        const qsizetype end = in.indexOf("\r\n\r\n");
        if (end < 0)
            continue;
        const QList<QByteArray> lines = in.left(end).split('\n');
        reply.status = lines.value(0).split(' ').value(1).toInt();
        reply.headers.clear();
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            const qsizetype colon = line.indexOf(':');
            reply.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
        }
        const qsizetype length = reply.header("Content-Length").toLongLong();
        if (in.size() - end - 4 >= length) {
            reply.body = in.mid(end + 4, length);
            return reply;
        }
    }
    reply.status = -1;
    return reply;
}

// Sends one request. Every request names the server as its Host, as the
// page's do, unless the extra headers bring a Host of their own ("Host:"
// alone: none at all).
Reply request(quint16 port, const QByteArray &method, const QByteArray &target,
              const QList<QByteArray> &extraHeaders = {})
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    QByteArray req = method + ' ' + target + " HTTP/1.1\r\n";
    bool ownHost = false;
    for (const QByteArray &h : extraHeaders)
        ownHost = ownHost || h.toLower().startsWith("host:");
    if (!ownHost)
        req += "Host: 127.0.0.1:" + QByteArray::number(port) + "\r\n";
    for (const QByteArray &h : extraHeaders)
        if (h.compare("Host:", Qt::CaseInsensitive) != 0)
            req += h + "\r\n";
    if (method == "POST")
        req += "Content-Length: 0\r\n";
    req += "\r\n";
    socket.write(req);
    return readReply(socket);
}

// Redeems a launch code as the page does: a POST that names the page's origin.
Reply launch(quint16 port, const QByteArray &code)
{
    return request(port, "POST", "/launch/" + code, {"Origin: http://127.0.0.1:" + QByteArray::number(port)});
}

// The token a launch answer hands to the page.
QString tokenOf(const Reply &r)
{
    return r.status == 200 ? QJsonDocument::fromJson(r.body).object().value("token").toString() : QString();
}

QByteArray bearer(const QString &token)
{
    return "Authorization: Bearer " + token.toLatin1();
}

int openFiles()
{
    return int(QDir("/proc/self/fd").entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).size());
}

// Runs the event loop (the server lives on this thread) until `done` holds
// or 10 s have passed; whether it holds then.
template<typename Done>
bool serveUntil(Done done, int milliseconds = 10000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < milliseconds)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

QByteArray pageRequest(quint16 port)
{
    return "GET /static/index.html HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) + "\r\n\r\n";
}

// Exit status of a child that could not become another user.
constexpr int couldNotDrop = 77;

// Runs `script` with /usr/bin/python3 as the user "nobody" (65534), with
// the port as its argument.
void startAsOtherUser(QProcess &process, const char *script, quint16 port)
{
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.setWorkingDirectory("/");
    process.setChildProcessModifier([] {
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
            _exit(couldNotDrop);
    });
    process.start("/usr/bin/python3", {"-c", script, QString::number(port)});
}

QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The launch code of a forwarding file, from the address it sends the
// browser to.
QByteArray launchCodeIn(const QString &file)
{
    const QRegularExpression re("location\\.replace\\('http://127\\.0\\.0\\.1:[0-9]+/static/index\\.html#launch=([0-9a-f-]{36})'\\)");
    return re.match(QString::fromUtf8(readFile(file))).captured(1).toLatin1();
}

// A resource that is missing gives a marker text, not an empty array, so it cannot match an empty
// body by accident.
QByteArray resource(const QString &name)
{
    QFile f(name);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

} // namespace

// Takes the place of the default browser.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    void openUrl(const QUrl &url) { urls.append(url); }
};

class TestEvaluationWebserver : public QObject {
    Q_OBJECT

    QTemporaryDir home;
    QTemporaryDir runtime;
    UrlCatcher catcher;
    QStringList logged;
    // The length is given because the data begins with a zero byte, where a plain string
    // constructor would stop. 24 covers the 5 leading bytes, the 18 characters of text and the
    // literal's closing zero.
    QByteArray dddBytes = QByteArray("\x00\x02\x00\x00\x19 driver card bytes", 24);

    // Opens a file and redeems the launch code as the page does.
    Reply openAndLaunch(EvaluationWebserver &server, const QString &name)
    {
        catcher.urls.clear();
        server.openDDDInBrowser(name);
        if (catcher.urls.size() != 1)
            return {};
        return launch(server.getPort(), launchCodeIn(catcher.urls.first().toLocalFile()));
    }

    QString openAndTakeToken(EvaluationWebserver &server, const QString &name)
    {
        return tokenOf(openAndLaunch(server, name));
    }

    void writeArchiveFile(const QString &name, const QByteArray &bytes)
    {
        QFile f(QDir(QDir::current().filePath("data/Archiv")).filePath(name));
        QVERIFY(QDir().mkpath(QDir::current().filePath("data/Archiv")));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }

    // A message handler is a plain function without an object, so collect() finds the running test
    // through this pointer.
    static TestEvaluationWebserver *self;
    static QtMessageHandler previous;
    static void collect(QtMsgType type, const QMessageLogContext &ctx, const QString &msg)
    {
        if (self)
            self->logged.append(msg);
        // Passed on to the handler that was there before, so the usual test output stays complete.
        previous(type, ctx, msg);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(home.isValid());
        QVERIFY(runtime.isValid());
        QVERIFY(QFile::setPermissions(runtime.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
        QVERIFY(QDir::setCurrent(home.path()));
        QFile marker(".portable");
        QVERIFY(marker.open(QIODevice::WriteOnly));
        marker.close();
        QCoreApplication::setOrganizationName("QWZ");
        QCoreApplication::setApplicationName("EvalServerTest");
        configureQSettings();
        QDesktopServices::setUrlHandler("file", &catcher, "openUrl");
        QDesktopServices::setUrlHandler("http", &catcher, "openUrl");
        self = this;
        previous = qInstallMessageHandler(collect);
    }

    void cleanupTestCase()
    {
        qInstallMessageHandler(previous);
        self = nullptr;
        QDesktopServices::unsetUrlHandler("http");
        QDesktopServices::unsetUrlHandler("file");
    }

    // Whatever a request holds, it adds a line of bounded length to the log,
    // and requests alike in their first characters add one line between
    // them. The first test: the request log has no lines of this minute yet.
    void longRequestTextIsCutInTheLog()
    {
        EvaluationWebserver server;
        const QByteArray port = QByteArray::number(server.getPort());
        catcher.urls.clear();
        server.openDDDInBrowser("a.ddd");
        const QByteArray code = launchCodeIn(catcher.urls.value(0).toLocalFile());
        logged.clear();
        for (int i = 0; i < 20; ++i) {
            const QByteArray tail = QByteArray(512 * 1024, 'p') + QByteArray::number(i);
            // Header values of a few segments reach the server library in
            // pieces, of which it keeps one: the log line is checked on
            // values that come whole.
            const QByteArray header = QByteArray(1000, 'p') + QByteArray::number(i);
            const QList<QPair<QByteArray, QList<QByteArray>>> requests{
                {"/static/" + tail, {}},
                {"/archive/" + tail, {}},
                {"/" + tail, {}},
                {"/static/index.html", {"Host: " + tail}},
                {"/static/index.html", {"Host: " + header}},
                {"/launch/" + code, {"Host: 127.0.0.1:" + port, "Origin: http://" + tail}},
                {"/launch/" + code, {"Host: 127.0.0.1:" + port, "Origin: http://" + header}},
            };
            for (const auto &[target, headers] : requests)
                QVERIFY(request(server.getPort(), "POST", target, headers).status >= 400);
        }
        qsizetype total = 0;
        for (const QString &line : logged) {
            QVERIFY2(line.size() < 2 * EvaluationWebserver::maxLoggedChars, qPrintable(line.left(400)));
            total += line.toUtf8().size();
        }
        QVERIFY2(total < 64 * 1024, qPrintable(QString::number(total)));
        const QString cut = "pppppppppp...[cut]\"";
        for (const QString &start : QStringList{"Serving static asset \"/p", "Request for file from archive: \"pp",
                                     "without valid token: \"pp", "missing route \"http://127.0.0.1:" + QString(port) + "/p",
                                     "foreign host \"pp", "page's origin: \"http://"}) {
            const auto count = std::count_if(logged.begin(), logged.end(), [&](const QString &line) {
                return line.contains(start) && line.endsWith(cut);
            });
            // Once a minute: twice when the minute turns meanwhile.
            QVERIFY2(count >= 1 && count <= 2, qPrintable(start + ": " + QString::number(count)));
        }
        // The code stays valid: none of these redeemed it.
        QCOMPARE(launch(server.getPort(), code).status, 200);
    }

    // resourceName selects the body check in staticRoutes(): a resource path stands for the
    // content of that resource, "404" for the small title page, and an empty string for an empty
    // body. An empty contentType skips the header check.
    void staticRoutes_data()
    {
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("resourceName"); // empty: body checked below
        QTest::addColumn<QByteArray>("contentType");
        QTest::newRow("page") << QByteArray("/static/index.html") << 200 << ":static/index.html" << QByteArray("text/html");
        QTest::newRow("query is no part of the path") << QByteArray("/static/index.html?x=1") << 200 << ":static/index.html" << QByteArray("text/html");
        // %2F is decoded before the lookup, so this finds js/main.js.
        QTest::newRow("encoded slash") << QByteArray("/static/js%2Fmain.js") << 200 << ":static/js/main.js" << QByteArray();
        QTest::newRow("d3") << QByteArray("/static/js/package/dist/d3.js") << 200 << ":static/js/package/dist/d3.js" << QByteArray();
        QTest::newRow("favicon") << QByteArray("/favicon.ico") << 200 << ":static/favicon.ico" << QByteArray();
        QTest::newRow("favicon below static") << QByteArray("/static/favicon.ico") << 200 << ":static/favicon.ico" << QByteArray();
        // There are two kinds of 404. A path below /static/ without a resource gets an empty body,
        // while a path that matches no route gets the title page.
        QTest::newRow("missing resource") << QByteArray("/static/nothing.js") << 404 << "" << QByteArray("application/x-empty");
        // Resolved, this path would be /static/index.html and give 200 as in the first row. The
        // 404 shows that dot segments are not resolved.
        QTest::newRow("dot-dot") << QByteArray("/static/../static/index.html") << 404 << "" << QByteArray("application/x-empty");
        QTest::newRow("encoded dot-dot") << QByteArray("/static/%2E%2E/static/index.html") << 404 << "" << QByteArray("application/x-empty");
        QTest::newRow("upper case") << QByteArray("/STATIC/index.html") << 404 << "404" << QByteArray();
        QTest::newRow("archive without slash") << QByteArray("/archive") << 404 << "404" << QByteArray();
        QTest::newRow("root") << QByteArray("/") << 404 << "404" << QByteArray();
    }

    void staticRoutes()
    {
        QFETCH(QByteArray, target);
        QFETCH(int, status);
        QFETCH(QString, resourceName);
        QFETCH(QByteArray, contentType);
        EvaluationWebserver server;
        QVERIFY(server.getPort() != 0);
        const Reply r = request(server.getPort(), "GET", target);
        QCOMPARE(r.status, status);
        if (resourceName == "404")
            QCOMPARE(r.body, QByteArray("<title>404</title>"));
        else if (resourceName.isEmpty())
            QCOMPARE(r.body, QByteArray());
        else
            QCOMPARE(r.body, resource(resourceName));
        if (!contentType.isEmpty())
            QCOMPARE(r.header("Content-Type"), contentType);
    }

    void listensOnLoopbackOnly()
    {
        EvaluationWebserver server;
        // Shows first that the server answers on this port, so a failed connection below is due to
        // the address.
        QCOMPARE(request(server.getPort(), "GET", "/static/index.html").status, 200);
        int tried = 0;
        for (const QHostAddress &address : QNetworkInterface::allAddresses()) {
            if (address.isLoopback() || address.protocol() != QAbstractSocket::IPv4Protocol)
                continue;
            ++tried;
            QTcpSocket socket;
            socket.connectToHost(address, server.getPort());
            // The system completes a TCP connection to a listening port even while this thread is
            // blocked, so a server listening on this address would be noticed without the event
            // loop.
            QVERIFY2(!socket.waitForConnected(2000), qPrintable(address.toString()));
        }
        // Without another IPv4 address the loop has checked nothing, and a pass would claim too
        // much.
        if (tried == 0)
            QSKIP("no address besides loopback");
    }

    void embeddedD3IsTheInstalledOne()
    {
        // Needs QWZ_SOURCE_DIR to name a source tree with its node modules installed. The resource
        // is called d3.js but holds the minified build.
        QFile d3(QDir(qEnvironmentVariable("QWZ_SOURCE_DIR")).filePath("node_modules/d3/dist/d3.min.js"));
        QVERIFY(d3.open(QIODevice::ReadOnly));
        EvaluationWebserver server;
        QCOMPARE(resource(":static/js/package/dist/d3.js"), d3.readAll());
    }

    void everyMethodIsAnswered()
    {
        EvaluationWebserver server;
        // A POST to these routes gets what a GET gets.
        QCOMPARE(request(server.getPort(), "POST", "/favicon.ico").body, resource(":static/favicon.ico"));
        QCOMPARE(request(server.getPort(), "POST", "/static/index.html").status, 200);
    }

    void openingHandsTheBrowserAPrivateFile()
    {
        const QString key = QString(128, u'k');
        QSettings().setValue("eval/dddParserApiKey", key);
        EvaluationWebserver server;
        const QByteArray port = QByteArray::number(server.getPort());
        catcher.urls.clear();
        const QString name = QString::fromUtf8("C_20240131_0812_Mü+ller & Co #1 %_Max_DF1.ddd");
        server.openDDDInBrowser(name);
        QCOMPARE(catcher.urls.size(), 1);
        // The browser's command line holds the path of a private file, and
        // only the file holds the address with the code.
        const QUrl url = catcher.urls.first();
        QVERIFY2(url.isLocalFile(), qPrintable(url.toString()));
        const QString file = url.toLocalFile();
        QCOMPARE(QFileInfo(file).dir().canonicalPath(), QDir(runtime.path()).canonicalPath());
        QVERIFY2(QRegularExpression("^evaluation-[A-Za-z0-9]+\\.html$").match(QFileInfo(file).fileName()).hasMatch(),
                 qPrintable(file));
        struct stat st;
        QCOMPARE(lstat(QFile::encodeName(file).constData(), &st), 0);
        QVERIFY(S_ISREG(st.st_mode));
        QCOMPARE(st.st_mode & 07777, mode_t(0600));
        const QByteArray html = readFile(file);
        const QByteArray code = launchCodeIn(file);
        const QRegularExpression uuid("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");
        QVERIFY2(uuid.match(QString::fromLatin1(code)).hasMatch(), html.constData());
        QVERIFY(html.contains("url=http://127.0.0.1:" + port + "/static/index.html#launch=" + code + "\""));
        QVERIFY(!html.contains(key.toLatin1()));
        QVERIFY(!url.toString().contains(QString::fromLatin1(code)));

        const Reply first = launch(server.getPort(), code);
        QCOMPARE(first.status, 200);
        QCOMPARE(first.header("Cache-Control"), QByteArray("no-store"));
        QVERIFY2(!QFile::exists(file), "the file goes once its code is used");
        // The token goes to the page alone: no cookie, which the browser
        // would send to every port of 127.0.0.1.
        QVERIFY(first.header("Set-Cookie").isEmpty());
        const QJsonObject answer = QJsonDocument::fromJson(first.body).object();
        QCOMPARE(answer.keys(), (QStringList{"ddd", "dddParserApiKey", "token"}));
        QVERIFY(uuid.match(answer.value("token").toString()).hasMatch());
        QCOMPARE(answer.value("ddd").toString(), name);
        QCOMPARE(answer.value("dddParserApiKey").toString(), key);
        const Reply again = launch(server.getPort(), code);
        QCOMPARE(again.status, 404);
        QCOMPARE(again.body, QByteArray());
        QCOMPARE(launch(server.getPort(), "").status, 404);

        QSettings().remove("eval/dddParserApiKey");
        const QJsonObject withoutKey = QJsonDocument::fromJson(openAndLaunch(server, "x.ddd").body).object();
        QVERIFY(withoutKey.contains("dddParserApiKey"));
        QCOMPARE(withoutKey.value("dddParserApiKey").toString(), QString());
    }

    void forwardingFileFolder_data()
    {
        QTest::addColumn<QString>("runtimeDir"); // "-": unset; "open": a folder others may read
        QTest::addColumn<bool>("inRuntimeDir");
        QTest::newRow("runtime folder") << "" << true;
        QTest::newRow("no runtime folder") << "-" << false;
        QTest::newRow("runtime folder open to others") << "open" << false;
    }

    void forwardingFileFolder()
    {
        QFETCH(QString, runtimeDir);
        QFETCH(bool, inRuntimeDir);
        QTemporaryDir open;
        if (runtimeDir == "-") {
            qunsetenv("XDG_RUNTIME_DIR");
        } else if (runtimeDir == "open") {
            QVERIFY(QFile::setPermissions(open.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                           | QFileDevice::ExeOwner | QFileDevice::ReadOther
                                                           | QFileDevice::ExeOther));
            qputenv("XDG_RUNTIME_DIR", QFile::encodeName(open.path()));
        }
        QString file;
        {
            EvaluationWebserver server;
            catcher.urls.clear();
            server.openDDDInBrowser("a.ddd");
            qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
            QCOMPARE(catcher.urls.size(), 1);
            file = catcher.urls.first().toLocalFile();
            const QString folder = QFileInfo(file).dir().canonicalPath();
            if (inRuntimeDir) {
                QCOMPARE(folder, QDir(runtime.path()).canonicalPath());
            } else {
                QCOMPARE(folder, QDir(home.filePath("data/evaluation")).canonicalPath());
                struct stat st;
                QCOMPARE(lstat(QFile::encodeName(folder).constData(), &st), 0);
                QCOMPARE(st.st_mode & 07777, mode_t(0700));
            }
            QVERIFY(!launchCodeIn(file).isEmpty());
        }
        QVERIFY2(!QFile::exists(file), "the file goes with its server");
    }

    void foreignHostIsRefused_data()
    {
        QTest::addColumn<QList<QByteArray>>("hostHeaders"); // "@" is the port
        QTest::addColumn<bool>("refused");
        QTest::newRow("own") << QList<QByteArray>{"Host: 127.0.0.1:@"} << false;
        QTest::newRow("header name in lower case") << QList<QByteArray>{"host: 127.0.0.1:@"} << false;
        QTest::newRow("localhost") << QList<QByteArray>{"Host: localhost:@"} << true;
        QTest::newRow("rebound name") << QList<QByteArray>{"Host: rebound.example:@"} << true;
        QTest::newRow("without port") << QList<QByteArray>{"Host: 127.0.0.1"} << true;
        QTest::newRow("other port") << QList<QByteArray>{"Host: 127.0.0.1:1"} << true;
        QTest::newRow("IPv6 loopback") << QList<QByteArray>{"Host: [::1]:@"} << true;
        QTest::newRow("none") << QList<QByteArray>{"Host:"} << true;
        QTest::newRow("two") << QList<QByteArray>{"Host: 127.0.0.1:@", "Host: rebound.example:@"} << true;
    }

    void foreignHostIsRefused()
    {
        QFETCH(QList<QByteArray>, hostHeaders);
        QFETCH(bool, refused);
        writeArchiveFile("a.ddd", "AAAA");
        EvaluationWebserver server;
        const quint16 port = server.getPort();
        for (QByteArray &h : hostHeaders)
            h.replace('@', QByteArray::number(port));
        const QString token = openAndTakeToken(server, "a.ddd");
        catcher.urls.clear();
        server.openDDDInBrowser("a.ddd");
        const QByteArray code = launchCodeIn(catcher.urls.value(0).toLocalFile());
        QVERIFY(!token.isEmpty() && !code.isEmpty());

        const QList<QPair<QByteArray, int>> routes{
            {"/favicon.ico", 200}, {"/static/index.html", 200}, {"/archive/a.ddd", 200},
            {"/launch/" + code, 200}, {"/nowhere", 404}};
        for (const auto &[target, status] : routes) {
            const Reply r = request(port, "POST", target,
                                    hostHeaders
                                        + QList<QByteArray>{bearer(token), "Origin: http://127.0.0.1:" + QByteArray::number(port)});
            QCOMPARE(r.status, refused ? 403 : status);
            if (refused)
                QCOMPARE(r.body, QByteArray());
        }
        // A refused launch leaves the code to the page.
        if (refused)
            QCOMPARE(launch(port, code).status, 200);
    }

    void launchRefusesForeignOrigin_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("origin"); // "@" is the port
        QTest::addColumn<int>("status");
        QTest::newRow("own page") << QByteArray("POST") << QByteArray("Origin: http://127.0.0.1:@") << 200;
        QTest::newRow("GET from own page") << QByteArray("GET") << QByteArray("Origin: http://127.0.0.1:@") << 403;
        QTest::newRow("no origin") << QByteArray("POST") << QByteArray() << 403;
        QTest::newRow("localhost") << QByteArray("POST") << QByteArray("Origin: http://localhost:@") << 403;
        QTest::newRow("other port") << QByteArray("POST") << QByteArray("Origin: http://127.0.0.1:1") << 403;
        QTest::newRow("foreign site") << QByteArray("POST") << QByteArray("Origin: https://rebound.example") << 403;
        QTest::newRow("opaque") << QByteArray("POST") << QByteArray("Origin: null") << 403;
    }

    void launchRefusesForeignOrigin()
    {
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, origin);
        QFETCH(int, status);
        EvaluationWebserver server;
        origin.replace('@', QByteArray::number(server.getPort()));
        catcher.urls.clear();
        server.openDDDInBrowser("a.ddd");
        const QByteArray code = launchCodeIn(catcher.urls.value(0).toLocalFile());
        const Reply r = request(server.getPort(), method, "/launch/" + code,
                                origin.isEmpty() ? QList<QByteArray>{} : QList<QByteArray>{origin});
        QCOMPARE(r.status, status);
        QCOMPARE(tokenOf(r).isEmpty(), status != 200);
        if (status != 200)
            QCOMPARE(launch(server.getPort(), code).status, 200);
    }

    void archiveTokenCases_data()
    {
        // "@": a token of this server; "%": of another server alive beside
        // it; "$": of the server this one replaced.
        QTest::addColumn<QList<QByteArray>>("headers");
        QTest::addColumn<int>("status");
        QTest::newRow("none") << QList<QByteArray>{} << 403;
        QTest::newRow("bearer") << QList<QByteArray>{"Authorization: Bearer @"} << 200;
        QTest::newRow("names in lower case") << QList<QByteArray>{"authorization: bearer @"} << 200;
        QTest::newRow("another scheme") << QList<QByteArray>{"Authorization: Basic @"} << 403;
        QTest::newRow("no scheme") << QList<QByteArray>{"Authorization: @"} << 403;
        QTest::newRow("two headers") << QList<QByteArray>{"Authorization: Bearer @", "Authorization: Bearer @"} << 403;
        QTest::newRow("empty token") << QList<QByteArray>{"Authorization: Bearer "} << 403;
        QTest::newRow("unknown token") << QList<QByteArray>{"Authorization: Bearer 00000000-0000-0000-0000-000000000000"} << 403;
        QTest::newRow("previous server") << QList<QByteArray>{"Authorization: Bearer $"} << 403;
        QTest::newRow("another server") << QList<QByteArray>{"Authorization: Bearer %"} << 403;
        QTest::newRow("cookie") << QList<QByteArray>{"Cookie: token=@"} << 403;
    }

    void archiveTokenCases()
    {
        QFETCH(QList<QByteArray>, headers);
        QFETCH(int, status);
        const QString name = "C_20240131_0812_Muster_Max_DF1.ddd";
        writeArchiveFile(name, dddBytes);
        auto previous = std::make_unique<EvaluationWebserver>();
        const QString previousToken = openAndTakeToken(*previous, name);
        previous.reset();
        EvaluationWebserver other;
        EvaluationWebserver server;
        const QString token = openAndTakeToken(server, name);
        const QString otherToken = openAndTakeToken(other, name);
        QVERIFY(!token.isEmpty() && !otherToken.isEmpty() && !previousToken.isEmpty());
        for (QByteArray &h : headers)
            h.replace('@', token.toLatin1()).replace('%', otherToken.toLatin1()).replace('$', previousToken.toLatin1());
        const Reply r = request(server.getPort(), "GET", "/archive/" + name.toLatin1(), headers);
        QCOMPARE(r.status, status);
        if (status == 200) {
            QCOMPARE(r.body, dddBytes);
            QCOMPARE(r.header("Content-Type"), QByteArray("application/octet-stream"));
        } else {
            QCOMPARE(r.body, QByteArray());
            QCOMPARE(r.header("Content-Type"), QByteArray("application/x-empty"));
        }
        QVERIFY(r.header("Set-Cookie").isEmpty());
    }

    // A page that reloads has its token only; the key comes from the server.
    void keyForAReloadingPage()
    {
        const QString key = QString(128, u'r');
        QSettings().setValue("eval/dddParserApiKey", key);
        QSettings().setValue("eval/dddParserApiKey", "an older key");
        EvaluationWebserver server;
        const QString token = openAndTakeToken(server, "a.ddd");
        // Read anew, as at every opening of the page.
        QSettings().setValue("eval/dddParserApiKey", key);
        const Reply r = request(server.getPort(), "GET", "/launch/key", {bearer(token)});
        QCOMPARE(r.status, 200);
        QCOMPARE(r.header("Cache-Control"), QByteArray("no-store"));
        QCOMPARE(QJsonDocument::fromJson(r.body).object().value("dddParserApiKey").toString(), key);
        for (const QList<QByteArray> &refused : QList<QList<QByteArray>>{
                 {}, {"Cookie: token=" + token.toLatin1()}, {bearer("00000000-0000-0000-0000-000000000000")}}) {
            const Reply no = request(server.getPort(), "GET", "/launch/key", refused);
            QCOMPARE(no.status, 403);
            QCOMPARE(no.body, QByteArray());
        }
        QSettings().remove("eval/dddParserApiKey");
    }

    // Scripts of the page's own files only, and connections only to its
    // server and the parsing service: on every answer.
    void everyAnswerCarriesThePolicy()
    {
        const QByteArray policy = "script-src 'self'; connect-src 'self' " QWZ_DDD_PARSER_URL
                                  "; object-src 'none'; base-uri 'none'";
        EvaluationWebserver server;
        for (const char *target : {"/static/index.html", "/favicon.ico", "/archive/a.ddd", "/nowhere"})
            QCOMPARE(request(server.getPort(), "GET", target).header("Content-Security-Policy"), policy);
        QCOMPARE(request(server.getPort(), "GET", "/static/index.html", {"Host: rebound.example"})
                     .header("Content-Security-Policy"),
                 policy);
        // The page itself holds no inline script or handler for it to stop.
        const QByteArray page = resource(":static/index.html");
        QVERIFY(!page.contains("<script>"));
        QVERIFY(!QRegularExpression("\\son[a-z]+=").match(QString::fromUtf8(page)).hasMatch());
    }

    void archiveNames_data()
    {
        QTest::addColumn<QByteArray>("encodedName");
        QTest::addColumn<int>("status");
        // Decodes to "C_Mü+ller & Co #1 %.ddd", the file that archiveNames() writes: %C3%BC is the
        // umlaut, %2B the plus, %20 a blank, %26 the ampersand, %23 the hash and %25 the percent
        // sign.
        QTest::newRow("umlaut and specials") << QByteArray("C_M%C3%BC%2Bller%20%26%20Co%20%231%20%25.ddd") << 200;
        // Decoded, this name leads out of the archive folder into a config folder beside it.
        QTest::newRow("encoded slash") << QByteArray("..%2Fconfig%2FEvalServerTest.ini") << 404;
        QTest::newRow("slash") << QByteArray("sub/x.ddd") << 404;
        QTest::newRow("backslash") << QByteArray("a%5Cb.ddd") << 404;
        QTest::newRow("drive colon") << QByteArray("C:x.ddd") << 404;
        QTest::newRow("dot") << QByteArray(".") << 404;
        QTest::newRow("dot-dot") << QByteArray("%2E%2E") << 404;
        QTest::newRow("empty") << QByteArray("") << 404;
        // The file exists without the line feed, so the 404 shows that the name is not trimmed to
        // fit. The next row does the same with a control character in front.
        QTest::newRow("line feed") << QByteArray("C_M%C3%BC%2Bller%20%26%20Co%20%231%20%25.ddd%0A") << 404;
        QTest::newRow("control character") << QByteArray("%01C_M%C3%BC%2Bller%20%26%20Co%20%231%20%25.ddd") << 404;
        QTest::newRow("missing file") << QByteArray("C_none.ddd") << 404;
    }

    void archiveNames()
    {
        QFETCH(QByteArray, encodedName);
        QFETCH(int, status);
        writeArchiveFile(QString::fromUtf8("C_Mü+ller & Co #1 %.ddd"), dddBytes);
        EvaluationWebserver server;
        const QString token = openAndTakeToken(server, "any.ddd");
        const Reply r = request(server.getPort(), "GET", "/archive/" + encodedName, {bearer(token)});
        QCOMPARE(r.status, status);
        QCOMPARE(r.body, status == 200 ? dddBytes : QByteArray());
        // One header of the answer's own, whatever the outcome.
        QCOMPARE(r.header("Content-Type"), QByteArray("application/octet-stream"));
        for (const auto &h : r.headers)
            QVERIFY2(h.first.compare("Content-Type", Qt::CaseInsensitive) == 0
                         || h.first.compare("Content-Length", Qt::CaseInsensitive) == 0
                         || h.first.compare("Content-Security-Policy", Qt::CaseInsensitive) == 0
                         || h.first.compare("Connection", Qt::CaseInsensitive) == 0,
                     h.first.constData());
    }

    void tokensOfOneServerAllStayValid()
    {
        writeArchiveFile("a.ddd", "AAAA");
        writeArchiveFile("b.ddd", "BBBB");
        EvaluationWebserver server;
        const QString t1 = openAndTakeToken(server, "a.ddd");
        const QString t2 = openAndTakeToken(server, "b.ddd");
        QVERIFY(t1 != t2);
        for (const QString &t : {t1, t2}) {
            QCOMPARE(request(server.getPort(), "GET", "/archive/a.ddd", {bearer(t)}).body, QByteArray("AAAA"));
            QCOMPARE(request(server.getPort(), "GET", "/archive/b.ddd", {bearer(t)}).body, QByteArray("BBBB"));
        }
    }

    void tokenOfAReplacedServerIsRefused()
    {
        writeArchiveFile("a.ddd", "AAAA");
        // As the main window does it: the old server goes before the new one comes.
        auto server = std::make_unique<EvaluationWebserver>();
        const QString old = openAndTakeToken(*server, "a.ddd");
        const quint16 oldPort = server->getPort();
        server.reset();
        server = std::make_unique<EvaluationWebserver>();
        QVERIFY(server->getPort() != 0);
        QCOMPARE(request(server->getPort(), "GET", "/archive/a.ddd", {bearer(old)}).status, 403);
        if (server->getPort() != oldPort) {
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, oldPort);
            QVERIFY(!probe.waitForConnected(2000));
        }
        const QString fresh = openAndTakeToken(*server, "a.ddd");
        QCOMPARE(request(server->getPort(), "GET", "/archive/a.ddd", {bearer(fresh)}).status, 200);
    }

    void extractBearer_data()
    {
        QTest::addColumn<QHttpHeaders>("headers");
        QTest::addColumn<QString>("expected");
        using H = QHttpHeaders;
        QTest::newRow("none") << H{} << QString();
        QTest::newRow("bearer") << H{{"Authorization", "Bearer abc"}} << "abc";
        QTest::newRow("names in other case") << H{{"AUTHORIZATION", "bEARER abc"}} << "abc";
        QTest::newRow("blanks around") << H{{"Authorization", " Bearer   abc "}} << "abc";
        QTest::newRow("another scheme") << H{{"Authorization", "Basic abc"}} << QString();
        QTest::newRow("scheme as prefix") << H{{"Authorization", "Bearerabc"}} << QString();
        QTest::newRow("no token") << H{{"Authorization", "Bearer"}} << QString();
        QTest::newRow("two headers") << H{{"Authorization", "Bearer abc"}, {"authorization", "Bearer abc"}} << QString();
        QTest::newRow("cookie") << H{{"Cookie", "token=abc"}} << QString();
    }

    void extractBearer()
    {
        QFETCH(QHttpHeaders, headers);
        QFETCH(QString, expected);
        QHttpHeaders all{{"Host", "localhost"}};
        all.append(headers);
        QCOMPARE(EvaluationWebserver::extract_bearer(all), expected);
    }

    void noSecretInTheLog()
    {
        const QString key = QString(128, u'z');
        QSettings().setValue("eval/dddParserApiKey", key);
        writeArchiveFile("a.ddd", "AAAA");
        logged.clear();
        EvaluationWebserver server;
        catcher.urls.clear();
        server.openDDDInBrowser("a.ddd");
        const QByteArray used = launchCodeIn(catcher.urls.value(0).toLocalFile());
        const QString token = tokenOf(launch(server.getPort(), used));
        QVERIFY(!token.isEmpty());
        launch(server.getPort(), used);
        request(server.getPort(), "GET", "/archive/a.ddd", {bearer(token)});
        request(server.getPort(), "GET", "/archive/a.ddd", {bearer(token + "x")});
        request(server.getPort(), "GET", "/launch/key", {bearer(token)});
        request(server.getPort(), "GET", "/nowhere-secret?token=" + token.toLatin1() + "&ddd-parser-api-key=" + key.toLatin1());
        request(server.getPort(), "GET", "/static/index.html", {"Host: rebound.example:" + QByteArray::number(server.getPort())});

        // No browser to be found: Qt's own warning names the file, never the code.
        QDesktopServices::unsetUrlHandler("file");
        QTemporaryDir emptyPath;
        const QByteArray path = qgetenv("PATH");
        const QByteArray browser = qgetenv("BROWSER");
        qputenv("PATH", QFile::encodeName(emptyPath.path()));
        qunsetenv("BROWSER");
        qunsetenv("DEFAULT_BROWSER");
        server.openDDDInBrowser("a.ddd");
        qputenv("PATH", path);
        if (!browser.isEmpty())
            qputenv("BROWSER", browser);
        QDesktopServices::setUrlHandler("file", &catcher, "openUrl");
        const QStringList left = QDir(runtime.path()).entryList({"evaluation-*.html"}, QDir::Files);
        QCOMPARE(left.size(), 1);
        const QByteArray code = launchCodeIn(QDir(runtime.path()).filePath(left.first()));
        QVERIFY(!code.isEmpty());

        QSettings().remove("eval/dddParserApiKey");
        const QString all = logged.join('\n');
        QVERIFY(all.contains("Opening \"http://127.0.0.1:" + QString::number(server.getPort()) + "/static/index.html\" in browser"));
        QVERIFY2(all.contains("Failed to open URL"), qPrintable(all));
        QVERIFY2(all.contains(left.first()), "Qt's own warning names the file");
        QVERIFY(all.contains("Received request for missing route"));
        QVERIFY(all.contains("Refused request for foreign host"));
        for (const QString &line : logged) {
            QVERIFY2(!line.contains(token), qPrintable(line));
            QVERIFY2(!line.contains(QString::fromLatin1(code)), qPrintable(line));
            QVERIFY2(!line.contains(QString::fromLatin1(used)), qPrintable(line));
            QVERIFY2(!line.contains(key), qPrintable(line));
        }
    }

    // Each request line once per minute: five alike give one line, or two
    // when a minute turns meanwhile; hundreds of different ones are cut off.
    void requestLinesDoNotFloodTheLog()
    {
        EvaluationWebserver server;
        logged.clear();
        for (int i = 0; i < 5; ++i) {
            QCOMPARE(request(server.getPort(), "GET", "/static/alike.js").status, 404);
            QCOMPARE(request(server.getPort(), "GET", "/archive/alike.ddd").status, 403);
        }
        const auto count = [this](const QString &text) {
            return int(std::count_if(logged.begin(), logged.end(), [&](const QString &l) { return l.contains(text); }));
        };
        QVERIFY(count("Serving static asset \"/alike.js\"") >= 1);
        QVERIFY(count("Serving static asset \"/alike.js\"") <= 2);
        QVERIFY(count("without valid token: \"alike.ddd\"") >= 1);
        QVERIFY(count("without valid token: \"alike.ddd\"") <= 2);

        logged.clear();
        for (int i = 0; i < 250; ++i)
            request(server.getPort(), "GET", "/flood-" + QByteArray::number(i));
        // At most two minutes' worth, whatever earlier requests of this minute left.
        QVERIFY2(count("Received request for missing route \"http://127.0.0.1:" + QString::number(server.getPort()) + "/flood-")
                     <= 2 * 100,
                 qPrintable(QString::number(count("/flood-"))));
        QVERIFY(count("Too many requests: request lines left out for a minute") <= 2);
        QCOMPARE(request(server.getPort(), "GET", "/static/index.html").status, 200);
    }

    void oversizedRequestsAreRefused_data()
    {
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<qint64>("bodySize");
        const QByteArray big = "X-Fill: " + QByteArray(EvaluationWebserver::maxRequestBytes + 1000, 'a') + "\r\n";
        QTest::newRow("header") << QByteArray("GET /static/index.html HTTP/1.1\r\nHost: @\r\n" + big + "\r\n") << qint64(0);
        QTest::newRow("body") << QByteArray("POST /static/index.html HTTP/1.1\r\nHost: @\r\nContent-Length: 3000000\r\n\r\n")
                              << qint64(3000000);
    }

    void oversizedRequestsAreRefused()
    {
        QFETCH(QByteArray, head);
        QFETCH(qint64, bodySize);
        EvaluationWebserver server;
        head.replace('@', "127.0.0.1:" + QByteArray::number(server.getPort()));
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, server.getPort());
        socket.write(head);
        socket.write(QByteArray(bodySize, 'b'));
        QByteArray in;
        QElapsedTimer timer;
        timer.start();
        while (socket.state() != QAbstractSocket::UnconnectedState && timer.elapsed() < 10000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            in += socket.readAll();
        }
        in += socket.readAll();
        QCOMPARE(socket.state(), QAbstractSocket::UnconnectedState);
        // The answer can be lost when the refused rest of the request makes
        // the close a reset; it is never the page.
        QVERIFY2(in.isEmpty() || in.startsWith("HTTP/1.1 413 "), in.left(200).constData());
        QCOMPARE(request(server.getPort(), "GET", "/static/index.html").status, 200);
    }

    void idleConnectionsAreClosed()
    {
        EvaluationWebserver server;
        server.setIdleTimeout(200);
        QTcpSocket silent;
        silent.connectToHost(QHostAddress::LocalHost, server.getPort());
        QTcpSocket keptAlive;
        keptAlive.connectToHost(QHostAddress::LocalHost, server.getPort());
        keptAlive.write("GET /static/index.html HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(server.getPort()) + "\r\n\r\n");
        QCOMPARE(readReply(keptAlive).status, 200);
        QElapsedTimer timer;
        timer.start();
        while ((silent.state() != QAbstractSocket::UnconnectedState || keptAlive.state() != QAbstractSocket::UnconnectedState)
               && timer.elapsed() < 10000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QCOMPARE(silent.state(), QAbstractSocket::UnconnectedState);
        QCOMPARE(keptAlive.state(), QAbstractSocket::UnconnectedState);
    }

    // The connections held at once are capped: one more closes the oldest
    // that has no request under way, and is itself closed when all have one.
    void connectionCap()
    {
        EvaluationWebserver server;
        server.setRequestTimeout(120000);
        const quint16 port = server.getPort();
        const auto served = [port](QTcpSocket &socket) {
            socket.write(pageRequest(port));
            return readReply(socket).status == 200;
        };
        const auto gone = [](QTcpSocket &socket) {
            return serveUntil([&] { return socket.state() == QAbstractSocket::UnconnectedState; });
        };
        const auto connect = [](std::vector<std::unique_ptr<QTcpSocket>> &all, quint16 port) {
            all.push_back(std::make_unique<QTcpSocket>());
            all.back()->connectToHost(QHostAddress::LocalHost, port);
            return all.back().get();
        };
        // Each served once, so each is known to the server: then idle.
        std::vector<std::unique_ptr<QTcpSocket>> sockets;
        for (int i = 0; i < EvaluationWebserver::maxConnections; ++i)
            QVERIFY2(served(*connect(sockets, port)), qPrintable(QString::number(i)));
        const auto open = [&sockets] {
            QCoreApplication::processEvents();
            return int(std::count_if(sockets.begin(), sockets.end(), [](const auto &s) {
                return s->state() == QAbstractSocket::ConnectedState;
            }));
        };

        QVERIFY(served(*connect(sockets, port)));
        QVERIFY(gone(*sockets[0]));
        QCOMPARE(open(), EvaluationWebserver::maxConnections);

        // A request under way on every connection: the new one goes at once.
        for (auto &s : sockets) {
            s->write("GET /static/index.html HTTP/1.1\r\n");
            s->flush();
        }
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        QTcpSocket *refused = connect(sockets, port);
        QVERIFY(gone(*refused));
        QCOMPARE(open(), EvaluationWebserver::maxConnections);

        // One request done: its connection is the one that makes room.
        sockets[5]->write("Host: 127.0.0.1:" + QByteArray::number(port) + "\r\n\r\n");
        QCOMPARE(readReply(*sockets[5]).status, 200);
        QVERIFY(served(*connect(sockets, port)));
        QVERIFY(gone(*sockets[5]));
        QCOMPARE(open(), EvaluationWebserver::maxConnections);
        for (size_t i = 1; i < sockets.size() - 1; ++i)
            QCOMPARE(sockets[i]->state() == QAbstractSocket::ConnectedState, i != 5 && sockets[i].get() != refused);
    }

    // 1100 idle connections from another program: the server's files stay
    // bounded, and once they close a page is answered and every file of
    // theirs is let go.
    void floodOfIdleConnections()
    {
        EvaluationWebserver server;
        QProcess flood;
        flood.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        flood.start("/usr/bin/python3", {"-c", R"(
import resource, socket, sys
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 4096), hard))
print('ready', flush=True)
sys.stdin.readline()
held = [socket.create_connection(('127.0.0.1', int(sys.argv[1]))) for _ in range(1100)]
print('open', flush=True)
sys.stdin.read()
)", QString::number(server.getPort())});
        QVERIFY(serveUntil([&] { return flood.canReadLine(); }));
        QCOMPARE(flood.readLine().trimmed(), QByteArray("ready"));
        const int before = openFiles(); // with the pipes to the flood
        flood.write("go\n");
        QVERIFY(serveUntil([&] { return flood.canReadLine(); }, 60000));
        QCOMPARE(flood.readLine().trimmed(), QByteArray("open"));
        const int during = openFiles();
        QVERIFY2(during - before <= EvaluationWebserver::maxConnections,
                 qPrintable(QString("%1 files before, %2 during").arg(before).arg(during)));
        // Meanwhile a page still gets in: in place of the oldest idle one.
        QCOMPARE(request(server.getPort(), "GET", "/static/index.html").status, 200);

        flood.closeWriteChannel();
        QVERIFY(serveUntil([&] { return flood.state() == QProcess::NotRunning; }));
        QCOMPARE(request(server.getPort(), "GET", "/static/index.html").status, 200);
        QVERIFY(serveUntil([&] { return openFiles() <= before + 1; }));
    }

    // Another user's connection is closed as it comes: not a byte of an
    // answer, though the same request of our own is served.
    void otherUsersConnectionIsClosedUnanswered()
    {
        EvaluationWebserver server;
        QProcess other;
        startAsOtherUser(other, R"(
import socket, sys
port = int(sys.argv[1])
s = socket.create_connection(('127.0.0.1', port))
got = b''
try:
    s.sendall(b'GET /static/index.html HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n' % port)
    while True:
        piece = s.recv(65536)
        if not piece:
            break
        got += piece
except (ConnectionResetError, BrokenPipeError):
    pass
print(len(got), flush=True)
)", server.getPort());
        QVERIFY(serveUntil([&] { return other.state() == QProcess::NotRunning; }, 60000));
        if (other.exitCode() == couldNotDrop)
            QSKIP("could not run a process as another user here");
        QCOMPARE(other.exitCode(), 0);
        QCOMPARE(other.readAllStandardOutput().trimmed(), QByteArray("0"));
        QCOMPARE(request(server.getPort(), "GET", "/static/index.html").status, 200);
    }

    // Another user holds partial request heads on as many connections as
    // the cap allows, and opens a new one for each that is closed: our own
    // requests are served all the same.
    void ownRequestsServedWhileAnotherUserHoldsPartialHeads()
    {
        EvaluationWebserver server;
        server.setRequestTimeout(120000);
        QProcess other;
        startAsOtherUser(other, R"(
import select, socket, sys
port = int(sys.argv[1])
head = b'GET /static/index.html HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n' % port
def opened():
    while True:
        s = socket.socket()
        try:
            s.settimeout(5)
            s.connect(('127.0.0.1', port))
            s.sendall(head)
            return s
        except OSError:
            s.close()
held = {}
poller = select.poll()
poller.register(sys.stdin, select.POLLIN)
def hold():
    s = opened()
    held[s.fileno()] = s
    poller.register(s, select.POLLIN)
for _ in range(128):
    hold()
print('ready', flush=True)
closed = 0
while True:
    for fd, _ in poller.poll():
        if fd == 0:
            sys.exit(0)
        poller.unregister(fd)
        held.pop(fd).close()
        closed += 1
        if closed % 128 == 0:
            print('closed', closed, flush=True)
        hold()
)", server.getPort());
        const auto line = [&](const QByteArray &wanted) {
            bool seen = false;
            serveUntil([&] {
                while (!seen && other.canReadLine())
                    seen = other.readLine().trimmed() == wanted;
                return seen || other.state() == QProcess::NotRunning;
            }, 60000);
            return seen;
        };
        if (!line("ready") && other.exitCode() == couldNotDrop)
            QSKIP("could not run a process as another user here");
        QVERIFY2(line("closed 256"), "the other user's connections were not closed");
        for (int i = 0; i < 40; ++i)
            QCOMPARE(request(server.getPort(), "GET", "/static/index.html").status, 200);
        QVERIFY(other.state() == QProcess::Running);
        other.write("stop\n");
        QVERIFY(serveUntil([&] { return other.state() == QProcess::NotRunning; }));
        QCOMPARE(other.exitCode(), 0);
    }

    // Where the system has no way to tell who holds a connection, the page
    // is served by the token alone, and the log says so once.
    void withoutOwnerLookupEveryConnectionIsServed()
    {
        QTemporaryDir work;
        QProcess host;
        host.setWorkingDirectory(work.path());
        host.setProcessChannelMode(QProcess::SeparateChannels);
        host.setChildProcessModifier([] {
            if (!refuseSockDiag())
                _exit(couldNotDrop);
        });
        host.start(qEnvironmentVariable("QWZ_EVAL_HOST"), {});
        QVERIFY(serveUntil([&] { return host.canReadLine() || host.state() == QProcess::NotRunning; }));
        if (host.state() == QProcess::NotRunning && host.exitCode() == couldNotDrop)
            QSKIP("cannot take the query from a process here");
        const QByteArray first = host.readLine().trimmed();
        QVERIFY2(first.startsWith("PORT "), first.constData());
        const quint16 port = quint16(first.mid(5).toUInt());
        QVERIFY(port != 0);
        for (int i = 0; i < 3; ++i)
            QCOMPARE(request(port, "GET", "/static/index.html").status, 200);
        host.closeWriteChannel();
        QVERIFY(serveUntil([&] { return host.state() == QProcess::NotRunning; }));
        QCOMPARE(host.exitCode(), 0);
        const QByteArray log = host.readAllStandardError();
        QCOMPARE(log.count("Cannot tell which user a connection comes from"), 1);
    }

    // The whole request must be in within the time limit of the connection
    // (or of its first byte on a kept-alive one), however it trickles in.
    void requestDeadline_data()
    {
        QTest::addColumn<QList<QByteArray>>("pieces"); // sent 300 ms apart
        QTest::addColumn<int>("pauseFirst");            // ms after a first request, -1: none
        QTest::addColumn<bool>("served");
        const QList<QByteArray> slow{"GET /static/index.html HTTP/1.1\r\n", "Host: @\r\n", "X-A: 1\r\n", "\r\n"};
        QList<QByteArray> trickle{"GET /static/index.html HTTP/1.1\r\n", "Host: @\r\n"};
        for (int i = 0; i < 200; ++i)
            trickle.append("X-Trickle: " + QByteArray::number(i) + "\r\n");
        QTest::newRow("slow but complete") << slow << -1 << true;
        QTest::newRow("trickled head") << trickle << -1 << false;
        QTest::newRow("kept alive past the limit, then slow") << slow << 4000 << true;
        QTest::newRow("kept alive, then trickled") << trickle << 0 << false;
        QList<QByteArray> pipelined = trickle;
        pipelined.first().prepend("GET /static/index.html HTTP/1.1\r\nHost: @\r\n\r\n");
        QTest::newRow("trickled right behind a request") << pipelined << -1 << false;
    }

    void requestDeadline()
    {
        QFETCH(QList<QByteArray>, pieces);
        QFETCH(int, pauseFirst);
        QFETCH(bool, served);
        EvaluationWebserver server;
        server.setRequestTimeout(3000);
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, server.getPort());
        if (pauseFirst >= 0) {
            socket.write(pageRequest(server.getPort()));
            QCOMPARE(readReply(socket).status, 200);
            serveUntil([] { return false; }, pauseFirst);
        }
        bool closed = false;
        for (QByteArray piece : pieces) {
            socket.write(piece.replace('@', "127.0.0.1:" + QByteArray::number(server.getPort())));
            closed = serveUntil([&] { return socket.state() == QAbstractSocket::UnconnectedState; }, 300);
            if (closed)
                break;
        }
        // Closed before the last piece (a minute's worth) was sent.
        QCOMPARE(closed, !served);
        if (served)
            QCOMPARE(readReply(socket).status, 200);
    }
};

TestEvaluationWebserver *TestEvaluationWebserver::self = nullptr;
QtMessageHandler TestEvaluationWebserver::previous = nullptr;

QTEST_MAIN(TestEvaluationWebserver)
#include "test_EvaluationWebserver.moc"
