// The evaluation web server, spoken to over real TCP connections with
// hand-written HTTP requests, so paths and headers go out exactly as written.

#include "Config.h"
#include "EvaluationWebserver.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkInterface>
#include <QRegularExpression>
#include <QSettings>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QUrlQuery>

#include <memory>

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

// Sends one request and runs the event loop (the server lives on this
// thread) until the whole answer is in.
Reply request(quint16 port, const QByteArray &method, const QByteArray &target,
              const QList<QByteArray> &extraHeaders = {})
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    QByteArray req = method + ' ' + target + " HTTP/1.1\r\nHost: localhost\r\n";
    for (const QByteArray &h : extraHeaders)
        req += h + "\r\n";
    // No test sends a body, so a POST states a length of 0 and the server need not wait for more.
    if (method == "POST")
        req += "Content-Length: 0\r\n";
    req += "\r\n";
    // The connection is not up yet at this point. The socket buffers the request and sends it
    // while the loop below processes events.
    socket.write(req);

    QByteArray in;
    Reply reply;
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 10000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        in += socket.readAll();
        const qsizetype end = in.indexOf("\r\n\r\n");
        if (end < 0)
            continue;
        // For a status line such as "HTTP/1.1 404 Not Found" the piece at index 1 is 404. A
        // malformed line gives 0, as value() returns an empty piece instead of failing.
        const QList<QByteArray> lines = in.left(end).split('\n');
        reply.status = lines.value(0).split(' ').value(1).toInt();
        // The head is parsed again on every turn until the body is complete, so the headers of the
        // turn before have to go.
        reply.headers.clear();
        for (qsizetype i = 1; i < lines.size(); ++i) {
            // Splitting at the line feed leaves a carriage return at the end of each line, which
            // trimmed() removes.
            const QByteArray line = lines[i].trimmed();
            const qsizetype colon = line.indexOf(':');
            reply.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
        }
        const qsizetype length = reply.header("Content-Length").toLongLong();
        // The four bytes are the blank line between head and body. With end at 100 and a length of
        // 24, the answer is complete at 128 bytes and the body starts at 104. Going by the length
        // means that the server need not close the connection.
        if (in.size() - end - 4 >= length) {
            reply.body = in.mid(end + 4, length);
            return reply;
        }
    }
    // Time is up. No HTTP status is negative, so a caller that compares the status fails.
    reply.status = -1;
    return reply;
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

// The tests share catcher and logged, which are filled by callbacks. Whoever reads them clears
// them first, so that nothing from an earlier test is counted.
class TestEvaluationWebserver : public QObject {
    Q_OBJECT

    QTemporaryDir home;
    UrlCatcher catcher;
    QStringList logged;
    // The length is given because the data begins with a zero byte, where a plain string
    // constructor would stop. 24 covers the 5 leading bytes, the 18 characters of text and the
    // literal's closing zero.
    QByteArray dddBytes = QByteArray("\x00\x02\x00\x00\x19 driver card bytes", 24);

    // Opens a file and redeems the launch code as the page does.
    QJsonObject openAndLaunch(EvaluationWebserver &server, const QString &name)
    {
        catcher.urls.clear();
        server.openDDDInBrowser(name);
        // The address must have arrived by the time openDDDInBrowser() returns, as no events are
        // processed in between. Any failure here or below gives an empty object, and with it an
        // empty token.
        if (catcher.urls.size() != 1)
            return {};
        const QString code = QUrlQuery(catcher.urls.first()).queryItemValue("launch");
        const Reply r = request(server.getPort(), "POST", "/launch/" + code.toLatin1());
        if (r.status != 200 || r.header("Content-Type") != "application/json")
            return {};
        return QJsonDocument::fromJson(r.body).object();
    }

    QString openAndTakeToken(EvaluationWebserver &server, const QString &name)
    {
        return openAndLaunch(server, name).value("token").toString();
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
        QVERIFY(QDir::setCurrent(home.path()));
        QFile marker(".portable");
        QVERIFY(marker.open(QIODevice::WriteOnly));
        marker.close();
        QCoreApplication::setOrganizationName("QWZ");
        QCoreApplication::setApplicationName("EvalServerTest");
        configureQSettings();
        // Qt calls the slot by this name, so openUrl must stay a slot that takes one QUrl.
        QDesktopServices::setUrlHandler("http", &catcher, "openUrl");
        // Set before the handler is installed, so that collect() records from the first message
        // on.
        self = this;
        previous = qInstallMessageHandler(collect);
    }

    void cleanupTestCase()
    {
        // The old handler comes back first. After that collect() is no longer called and self can
        // be cleared.
        qInstallMessageHandler(previous);
        self = nullptr;
        QDesktopServices::unsetUrlHandler("http");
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

    void openingBuildsThePageAddress()
    {
        const QString key = QString(128, u'k');
        QSettings().setValue("eval/dddParserApiKey", key);
        EvaluationWebserver server;
        catcher.urls.clear();
        // Holds characters that have a meaning of their own in an address, such as +, &, # and %,
        // and an umlaut. The name must come back unchanged in the launch answer.
        const QString name = QString::fromUtf8("C_20240131_0812_Mü+ller & Co #1 %_Max_DF1.ddd");
        server.openDDDInBrowser(name);
        QCOMPARE(catcher.urls.size(), 1);
        const QUrl url = catcher.urls.first();
        QCOMPARE(url.scheme(), QString("http"));
        QCOMPARE(url.host(), QString("localhost"));
        QCOMPARE(url.port(), int(server.getPort()));
        QCOMPARE(url.path(), QString("/static/index.html"));
        // Only a one-time code goes to the browser's command line.
        const QRegularExpression uuid("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");
        const QString query = url.query(QUrl::FullyEncoded);
        // "launch=" has 7 characters, so mid(7) is the code. As the pattern is anchored at both
        // ends, a further query parameter would make it fail.
        QVERIFY2(query.startsWith("launch=") && uuid.match(query.mid(7)).hasMatch(), qPrintable(query));
        QVERIFY(!url.toString().contains(key));

        const QByteArray code = query.mid(7).toLatin1();
        const Reply first = request(server.getPort(), "POST", "/launch/" + code);
        QCOMPARE(first.status, 200);
        QCOMPARE(first.header("Cache-Control"), QByteArray("no-store"));
        const QJsonObject launch = QJsonDocument::fromJson(first.body).object();
        QVERIFY(uuid.match(launch.value("token").toString()).hasMatch());
        QVERIFY(!query.contains(launch.value("token").toString()));
        QCOMPARE(launch.value("ddd").toString(), name);
        QCOMPARE(launch.value("dddParserApiKey").toString(), key);
        // The first request has used up the code, so the same code now gets a 404 without a body.
        const Reply again = request(server.getPort(), "POST", "/launch/" + code);
        QCOMPARE(again.status, 404);
        QCOMPARE(again.body, QByteArray());
        QCOMPARE(request(server.getPort(), "POST", "/launch/").status, 404);

        QSettings().remove("eval/dddParserApiKey");
        const QJsonObject withoutKey = openAndLaunch(server, "x.ddd");
        // Checked separately, because value() gives an empty string for a missing key too. The
        // page gets the key even when no setting exists.
        QVERIFY(withoutKey.contains("dddParserApiKey"));
        QCOMPARE(withoutKey.value("dddParserApiKey").toString(), QString());
    }

    // The token is only known at run time, so @ marks its place and archiveTokenCases() fills it
    // in.
    void archiveTokenCases_data()
    {
        QTest::addColumn<QList<QByteArray>>("cookieHeaders");
        QTest::addColumn<int>("status");
        QTest::newRow("no cookie") << QList<QByteArray>{} << 403;
        QTest::newRow("token") << QList<QByteArray>{"Cookie: token=@"} << 200;
        QTest::newRow("lower-case header name") << QList<QByteArray>{"cookie: token=@"} << 200;
        QTest::newRow("after another cookie") << QList<QByteArray>{"Cookie: a=1; token=@"} << 200;
        QTest::newRow("name with other case") << QList<QByteArray>{"Cookie: Token=@"} << 403;
        QTest::newRow("unknown token") << QList<QByteArray>{"Cookie: token=00000000-0000-0000-0000-000000000000"} << 403;
        QTest::newRow("empty token") << QList<QByteArray>{"Cookie: token="} << 403;
        // Only the first Cookie header is looked at, so a token in the second one does not count.
        QTest::newRow("only in second header") << QList<QByteArray>{"Cookie: a=1", "Cookie: token=@"} << 403;
    }

    void archiveTokenCases()
    {
        QFETCH(QList<QByteArray>, cookieHeaders);
        QFETCH(int, status);
        writeArchiveFile("C_20240131_0812_Muster_Max_DF1.ddd", dddBytes);
        EvaluationWebserver server;
        const QString token = openAndTakeToken(server, "C_20240131_0812_Muster_Max_DF1.ddd");
        // With an empty token the rows that expect 403 would pass for the wrong reason.
        QVERIFY(!token.isEmpty());
        for (QByteArray &h : cookieHeaders)
            h.replace('@', token.toLatin1());
        const Reply r = request(server.getPort(), "GET", "/archive/C_20240131_0812_Muster_Max_DF1.ddd", cookieHeaders);
        QCOMPARE(r.status, status);
        if (status == 200) {
            QCOMPARE(r.body, dddBytes);
            QCOMPARE(r.header("Content-Type"), QByteArray("application/octet-stream"));
        } else {
            QCOMPARE(r.body, QByteArray());
            QCOMPARE(r.header("Content-Type"), QByteArray("application/x-empty"));
        }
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
        // No file of this name is written. Opening works without it, and the token is good for
        // other names in the archive.
        const QString token = openAndTakeToken(server, "any.ddd");
        const Reply r = request(server.getPort(), "GET", "/archive/" + encodedName,
                                {"Cookie: token=" + token.toLatin1()});
        QCOMPARE(r.status, status);
        // Once the token is accepted, a refused name and a missing file get the same answer: 404
        // and an empty body.
        QCOMPARE(r.body, status == 200 ? dddBytes : QByteArray());
        // One header of the answer's own, whatever the outcome.
        QCOMPARE(r.header("Content-Type"), QByteArray("application/octet-stream"));
        for (const auto &h : r.headers)
            QVERIFY2(h.first.compare("Content-Type", Qt::CaseInsensitive) == 0
                         || h.first.compare("Content-Length", Qt::CaseInsensitive) == 0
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
        // Each token reads both files, so a token is not tied to the file it was issued for, and a
        // later launch does not cancel an earlier one.
        for (const QString &t : {t1, t2}) {
            QCOMPARE(request(server.getPort(), "GET", "/archive/a.ddd", {"Cookie: token=" + t.toLatin1()}).body, QByteArray("AAAA"));
            QCOMPARE(request(server.getPort(), "GET", "/archive/b.ddd", {"Cookie: token=" + t.toLatin1()}).body, QByteArray("BBBB"));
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
        QCOMPARE(request(server->getPort(), "GET", "/archive/a.ddd", {"Cookie: token=" + old.toLatin1()}).status, 403);
        // The new server may have been given the old port again. A connection would then reach the
        // new server and say nothing about the old one.
        if (server->getPort() != oldPort) {
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, oldPort);
            QVERIFY(!probe.waitForConnected(2000));
        }
        const QString fresh = openAndTakeToken(*server, "a.ddd");
        QCOMPARE(request(server->getPort(), "GET", "/archive/a.ddd", {"Cookie: token=" + fresh.toLatin1()}).status, 200);
    }

    void extractCookie_data()
    {
        QTest::addColumn<QList<QByteArray>>("values");
        QTest::addColumn<QString>("expected");
        // QString() equals an empty string in QCOMPARE, so this row accepts either as "not found".
        QTest::newRow("none") << QList<QByteArray>{} << QString();
        QTest::newRow("single") << QList<QByteArray>{"token=abc"} << "abc";
        QTest::newRow("blank after separator") << QList<QByteArray>{"a=1; token=abc; b=2"} << "abc";
        QTest::newRow("first of two") << QList<QByteArray>{"token=first; token=second"} << "first";
        QTest::newRow("empty pieces") << QList<QByteArray>{";;token=abc;"} << "abc";
        QTest::newRow("second header ignored") << QList<QByteArray>{"x=1", "token=abc"} << QString();
        QTest::newRow("utf-8 value") << QList<QByteArray>{"token=\xc3\xbc"} << QString::fromUtf8("ü");
    }

    void extractCookie()
    {
        QFETCH(QList<QByteArray>, values);
        QFETCH(QString, expected);
        // Starts with another header, so the cookie has to be found by its name and not by its
        // position.
        QHttpHeaders headers{{"Host", "localhost"}};
        for (const QByteArray &v : values)
            headers.append({"Cookie", v});
        QCOMPARE(EvaluationWebserver::extract_cookie(headers, "token"), expected);
    }

    void noSecretInTheLog()
    {
        const QString key = QString(128, u'z');
        QSettings().setValue("eval/dddParserApiKey", key);
        writeArchiveFile("a.ddd", "AAAA");
        // Cleared before the server is made, so messages from its construction are searched as
        // well.
        logged.clear();
        EvaluationWebserver server;
        catcher.urls.clear();
        server.openDDDInBrowser("a.ddd");
        const QByteArray code = QUrlQuery(catcher.urls.value(0)).queryItemValue("launch").toLatin1();
        const QString token = QJsonDocument::fromJson(request(server.getPort(), "POST", "/launch/" + code).body)
                                  .object().value("token").toString();
        // contains() is true for an empty string, so with an empty token the search below would
        // fail on any line.
        QVERIFY(!token.isEmpty());
        // This and the next requests also take the failure paths: a used code, a wrong token, and
        // an unknown route with both secrets in its query.
        request(server.getPort(), "POST", "/launch/" + code);
        request(server.getPort(), "GET", "/archive/a.ddd", {"Cookie: token=" + token.toLatin1()});
        request(server.getPort(), "GET", "/archive/a.ddd", {"Cookie: token=" + token.toLatin1() + "x"});
        request(server.getPort(), "GET", "/nowhere?token=" + token.toLatin1() + "&ddd-parser-api-key=" + key.toLatin1());
        QSettings().remove("eval/dddParserApiKey");
        // Proves that messages were collected at all. With an empty log the loop below would pass
        // without checking anything.
        QVERIFY(logged.join('\n').contains("Opening"));
        QVERIFY(logged.join('\n').contains("Received request for missing route"));
        for (const QString &line : logged) {
            QVERIFY2(!line.contains(token), qPrintable(line));
            QVERIFY2(!line.contains(QString::fromLatin1(code)), qPrintable(line));
            QVERIFY2(!line.contains(key), qPrintable(line));
        }
    }
};

TestEvaluationWebserver *TestEvaluationWebserver::self = nullptr;
QtMessageHandler TestEvaluationWebserver::previous = nullptr;

QTEST_MAIN(TestEvaluationWebserver)
#include "test_EvaluationWebserver.moc"
