/*
 * Runs Downloader against a local HTTPS server and checks what ends up at the target path, in the
 * log and in the fileWritten signal. The signal comes once for a download that is left to end,
 * with or without a file, so it tells nothing about success by itself. One server, started before
 * the first case, serves them all; the cases set the routes they need and download into temporary
 * folders of their own. A _data function gives the rows, and the function it is named after runs
 * once for each.
 */
#include "Downloader.h"
#include "HttpsTestServer.h"
#include "MessageLog.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

using Route = HttpsTestServer::Route;
using Limits = BoundedDownload::Limits;

namespace {

// Far beyond what any case here needs: only the cases about the bounds meet
// them.
const Limits ROOMY{16 * 1024 * 1024, 20000, 60000};

} // namespace

// Lets a Limits travel in a QVariant, which addColumn<Limits> and QFETCH need. The macro has to
// stand outside the unnamed namespace and before the first use.
Q_DECLARE_METATYPE(Limits)

class TestDownloader : public QObject {
    Q_OBJECT
private:
    HttpsTestServer server;

    // An unreadable file gives the same empty result as an empty one, so only a comparison with a
    // non-empty body also proves that the file is there.
    static QByteArray fileContent(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // Waits for the one fileWritten of a download, then a little more, so
    // that a second, wrong signal would be seen too.
    static void waitForSignal(QSignalSpy &spy)
    {
        QTRY_VERIFY_WITH_TIMEOUT(spy.size() >= 1, 20000);
        QTest::qWait(50);
        QCOMPARE(spy.size(), 1);
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(server.start(), qPrintable(server.errorText()));
        HttpsTestServer::trustInThisProcess(server.certificate());
    }

    void writesTheBody_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<qint64>("maxSize");
        QByteArray big(300000, '\0');
        // The pattern must not repeat every 256 bytes: i * 7 alone would give byte 256 the value
        // 0, as byte 0, but i / 251 adds 1. A 256-byte block lost or doubled on the way thus shows
        // in the comparison.
        for (int i = 0; i < big.size(); ++i)
            big[i] = char(i * 7 + i / 251);
        QTest::newRow("200, several chunks") << 200 << big << ROOMY.maxSize;
        // The cap is inclusive: 300000 bytes pass under a cap of 300000, while further down 100000
        // bytes must fail under 99999.
        QTest::newRow("exactly the cap") << 200 << big << qint64(big.size());
        QTest::newRow("206 partial content") << 206 << QByteArray("part") << ROOMY.maxSize;
    }
    void writesTheBody()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(qint64, maxSize);
        server.setRoute("/body", Route{status, body});
        QTemporaryDir dir;
        const QString path = dir.filePath("tool");
        Downloader downloader;
        QSignalSpy spy(&downloader, &Downloader::fileWritten);
        downloader.startDownload(server.url("/body"), path, Limits{maxSize, ROOMY.stallMs, ROOMY.totalMs});
        waitForSignal(spy);
        QCOMPARE(spy.at(0).at(0).toString(), path);
        QCOMPARE(fileContent(path), body);
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"tool"});
    }

    // No data, a body cut off on the way, an error page, or a bound met: no
    // file at the path (and no temporary left beside it), the reason in the
    // log, and still the one signal.
    void noWholeBodyLeavesNoFile_data()
    {
        QTest::addColumn<QString>("what");
        QTest::addColumn<Limits>("limits");
        QTest::addColumn<QString>("reason");  // what the log line holds
        QTest::newRow("empty body") << "empty" << ROOMY << "";
        QTest::newRow("connection refused") << "refused" << ROOMY << "Connection refused";
        QTest::newRow("untrusted certificate") << "untrusted" << ROOMY << "SSL handshake failed";
        QTest::newRow("cut off") << "cut" << ROOMY << "download failed, nothing kept:";
        QTest::newRow("404 page") << "404" << ROOMY << "Not Found";
        QTest::newRow("redirect to http") << "to-http" << ROOMY << "Insecure redirect";
        // The body is held back and the stall limit is far off: only the
        // announced size can end this one.
        QTest::newRow("announced one byte over the cap")
            << "announced" << Limits{99999, 60000, 0} << "larger than 99999 bytes";
        // The last number is the total time. Rows with 0 there must end by size or by stall, so 0
        // must not act as a deadline that has already passed.
        QTest::newRow("endless body") << "endless" << Limits{300000, 20000, 0} << "larger than 300000 bytes";
        QTest::newRow("stalled body") << "stalled" << Limits{ROOMY.maxSize, 500, 0} << "no data for 500 ms";
        QTest::newRow("silent server") << "silent" << Limits{ROOMY.maxSize, 500, 0} << "no data for 500 ms";
        // Same route as the stalled body, but here the stall limit of 60000 ms lies far behind the
        // total of 1000 ms, so the total has to end it.
        QTest::newRow("whole transfer too long")
            << "stalled" << Limits{ROOMY.maxSize, 60000, 1000} << "not done within 1000 ms";
    }
    void noWholeBodyLeavesNoFile()
    {
        QFETCH(QString, what);
        QFETCH(Limits, limits);
        QFETCH(QString, reason);
        // Declared outside its branch because it must still serve while the download runs. Its
        // certificate is not handed to trustInThisProcess.
        HttpsTestServer untrusted;
        QUrl url;
        if (what == "empty") {
            server.setRoute("/empty", Route{200, QByteArray()});
            url = server.url("/empty");
        } else if (what == "refused") {
            // Listening on a port the system picks and then closing gives a number where nothing
            // answers. The port has to be read before close().
            QTcpServer probe;
            QVERIFY(probe.listen(QHostAddress::LocalHost));
            url = QUrl(QString("https://127.0.0.1:%1/x").arg(probe.serverPort()));
            probe.close();
        } else if (what == "untrusted") {
            QVERIFY2(untrusted.start(), qPrintable(untrusted.errorText()));
            untrusted.setRoute("/x", Route{200, "secret tool"});
            url = untrusted.url("/x");
        } else if (what == "cut") {
            Route route{200, QByteArray(100000, 'x')};
            route.dropAfter = 40000;
            server.setRoute("/cut", route);
            url = server.url("/cut");
        } else if (what == "to-http") {
            Route route{302, QByteArray()};
            route.headers["Location"] = QString("http://127.0.0.1:%1/plain").arg(server.port());
            server.setRoute("/to-http", route);
            url = server.url("/to-http");
        } else if (what == "404") {
            server.setRoute("/gone", Route{404, "<html>not here</html>"});
            url = server.url("/gone");
        } else {
            // Serves announced, stalled, silent and endless. stallAfter is set for the first two
            // only, as 0 has a meaning of its own: the body is held back from its first byte.
            Route route{200, QByteArray(100000, 'x')};
            if (what == "announced" || what == "stalled")
                route.stallAfter = what == "announced" ? 0 : 1000;
            route.silent = what == "silent";
            route.endless = what == "endless";
            server.setRoute("/" + what, route);
            url = server.url("/" + what);
        }
        QTemporaryDir dir;
        const QString path = dir.filePath("tool");
        MessageLog log;
        Downloader downloader;
        QSignalSpy spy(&downloader, &Downloader::fileWritten);
        downloader.startDownload(url, path, limits);
        waitForSignal(spy);
        QCOMPARE(spy.at(0).at(0).toString(), path);
        QVERIFY(!QFile::exists(path));
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList());
        const QStringList failed = MessageLog::lines().filter("downloader: download failed");
        // A row without a reason wants no failure line at all: an answer with an empty body leaves
        // no file, yet is not logged as a failed download.
        if (reason.isEmpty()) {
            QCOMPARE(failed, QStringList());
        } else {
            QCOMPARE(failed.size(), 1);
            QVERIFY2(failed[0].contains(reason), qPrintable(failed[0]));
        }
    }

    // A second start drops the first download: it is never written nor
    // reported, even when its data comes later.
    void secondDownloadDropsTheFirst()
    {
        QTemporaryDir dir;
        const QString release = dir.filePath("release");
        Route slow{200, QByteArray(50000, 'a')};
        slow.stallAfter = 1000;
        slow.releaseFile = release;
        server.setRoute("/first", slow);
        server.setRoute("/second", Route{200, "second body"});
        const QString path = dir.filePath("tool");

        Downloader downloader;
        QSignalSpy spy(&downloader, &Downloader::fileWritten);
        downloader.startDownload(server.url("/first"), path, ROOMY);
        // Without this wait the second start could drop the first download before its request
        // reached the server, and late data would never be tried.
        QTRY_VERIFY_WITH_TIMEOUT(server.requests().contains("GET /first"), 20000);
        QTest::qWait(100);  // let the first bytes arrive
        downloader.startDownload(server.url("/second"), path, ROOMY);
        // Creating the file lets the held body of /first go on, now that the second download has
        // taken over. Both have the same target path, so the content at the end tells which one
        // was written.
        QFile(release).open(QIODevice::WriteOnly);
        waitForSignal(spy);
        QTest::qWait(300);
        QCOMPARE(spy.size(), 1);
        QCOMPARE(fileContent(path), QByteArray("second body"));
    }

    // The server answers normally here and only the writing fails, as missing/folder is never
    // created. That has a log line of its own, and the signal must still come, or whoever waits
    // for it would wait for ever.
    void unwritableTargetStillSignals()
    {
        server.setRoute("/body", Route{200, "data"});
        QTemporaryDir dir;
        const QString path = dir.filePath("missing/folder/tool");
        Downloader downloader;
        MessageLog log;
        QSignalSpy spy(&downloader, &Downloader::fileWritten);
        downloader.startDownload(server.url("/body"), path, ROOMY);
        waitForSignal(spy);
        QVERIFY(!QFile::exists(path));
        QCOMPARE(MessageLog::lines().filter("downloader: could not write to file").size(), 1);
    }
};

// A QCoreApplication is enough, as nothing here opens a window. The moc include has to follow the
// class, because its Q_OBJECT stands in a .cpp file.
QTEST_GUILESS_MAIN(TestDownloader)
#include "test_downloader.moc"
