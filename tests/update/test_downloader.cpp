/*
 * Runs Downloader against a local HTTPS server and checks what its user relies on: a download that
 * is not dropped ends in one fileWritten with the requested path, and a file is there only if a
 * whole, non-empty body came. A case sets a route on the shared server, starts a download, waits
 * in waitForSignal() and then looks at a folder of its own. initTestCase() has to come first,
 * because the server's certificate must be trusted before a transfer can succeed.
 */
#include "Downloader.h"
#include "HttpsTestServer.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

using Route = HttpsTestServer::Route;

class TestDownloader : public QObject {
    Q_OBJECT
private:
    HttpsTestServer server;

    // Gives empty bytes for a missing file too, so the cases compare it only with bodies that are
    // not empty.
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

    // A body is written whatever the status: the consumer judges it.
    void writesTheBody_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QByteArray big(300000, '\0');
        // The second term breaks the 256-byte period of the first, so lost or swapped chunks show:
        // byte 0 is 0, while byte 256 is 1792 + 1, cut to 1.
        for (int i = 0; i < big.size(); ++i)
            big[i] = char(i * 7 + i / 251);
        QTest::newRow("200, several chunks") << 200 << big;
        QTest::newRow("404 page") << 404 << QByteArray("<html>not here</html>");
    }
    void writesTheBody()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        server.setRoute("/body", Route{status, body});
        QTemporaryDir dir;
        const QString path = dir.filePath("tool");
        Downloader downloader;
        QSignalSpy spy(&downloader, &Downloader::fileWritten);
        downloader.startDownload(server.url("/body"), path);
        waitForSignal(spy);
        QCOMPARE(spy.at(0).at(0).toString(), path);
        QCOMPARE(fileContent(path), body);
        // Hidden files are listed too, so a temporary with a leading dot would be noticed.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"tool"});
    }

    // No data, or a body cut off on the way: no file at the path (and no
    // temporary left beside it), and still the one signal.
    void noWholeBodyLeavesNoFile_data()
    {
        QTest::addColumn<QString>("what");
        QTest::newRow("empty body") << "empty";
        QTest::newRow("connection refused") << "refused";
        QTest::newRow("untrusted certificate") << "untrusted";
        QTest::newRow("cut off") << "cut";
    }
    void noWholeBodyLeavesNoFile()
    {
        QFETCH(QString, what);
        // Declared out here so that it lives until the download has ended; only one row starts it.
        HttpsTestServer untrusted;
        QUrl url;
        if (what == "empty") {
            server.setRoute("/empty", Route{200, QByteArray()});
            url = server.url("/empty");
        } else if (what == "refused") {
            // Listening finds a free port and closing leaves nobody behind it. The port is read
            // before close(), after which it would be 0.
            QTcpServer probe;
            QVERIFY(probe.listen(QHostAddress::LocalHost));
            url = QUrl(QString("https://127.0.0.1:%1/x").arg(probe.serverPort()));
            probe.close();
        } else if (what == "untrusted") {
            QVERIFY2(untrusted.start(), qPrintable(untrusted.errorText()));
            // This server's certificate is never added to the trusted ones, so the handshake has
            // to fail before the body is sent.
            untrusted.setRoute("/x", Route{200, "secret tool"});
            url = untrusted.url("/x");
        } else {
            Route route{200, QByteArray(100000, 'x')};
            // Leaves Downloader with 40000 of 100000 bytes in hand, which must not end up in a
            // file.
            route.dropAfter = 40000;
            server.setRoute("/cut", route);
            url = server.url("/cut");
        }
        QTemporaryDir dir;
        const QString path = dir.filePath("tool");
        Downloader downloader;
        QSignalSpy spy(&downloader, &Downloader::fileWritten);
        downloader.startDownload(url, path);
        waitForSignal(spy);
        QCOMPARE(spy.at(0).at(0).toString(), path);
        QVERIFY(!QFile::exists(path));
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList());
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
        // Both downloads have the same target, so a late write of the first would replace the
        // second body.
        downloader.startDownload(server.url("/first"), path);
        // Without this wait the second start could come before the first request has left.
        QTRY_VERIFY_WITH_TIMEOUT(server.requests().contains("GET /first"), 20000);
        QTest::qWait(100);  // let the first bytes arrive
        downloader.startDownload(server.url("/second"), path);
        // Opening for writing creates the file, and its mere existence lets the server send the
        // rest.
        QFile(release).open(QIODevice::WriteOnly);
        waitForSignal(spy);
        // The released data of the first download needs time to arrive; only then does the count
        // prove that it was dropped.
        QTest::qWait(300);
        QCOMPARE(spy.size(), 1);
        QCOMPARE(fileContent(path), QByteArray("second body"));
    }

    // QSaveFile or not, nothing can be created in a folder that does not exist. The signal must
    // come all the same, or the consumer would wait for ever.
    void unwritableTargetStillSignals()
    {
        server.setRoute("/body", Route{200, "data"});
        QTemporaryDir dir;
        const QString path = dir.filePath("missing/folder/tool");
        Downloader downloader;
        QSignalSpy spy(&downloader, &Downloader::fileWritten);
        downloader.startDownload(server.url("/body"), path);
        waitForSignal(spy);
        QVERIFY(!QFile::exists(path));
    }
};

QTEST_GUILESS_MAIN(TestDownloader)
#include "test_downloader.moc"
