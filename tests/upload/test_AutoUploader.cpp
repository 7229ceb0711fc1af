// The watched folder against the FTPS test server; runs inside
// tools/isolate (port 21).

#include "AutoUploader.h"
#include "FtpsServer.h"
#include "UploadTestEnv.h"

#include <QCryptographicHash>
#include <QProcess>
#include <QSaveFile>
#include <QTimer>
#include <QtTest>

namespace {

// How other programs usually write: a temporary file renamed into place.
void writeAtomically(const QString &path, const QByteArray &data)
{
    QSaveFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    QCOMPARE(f.write(data), data.size());
    // Until the commit the target keeps its old content or stays absent, so a folder scan cannot
    // meet half of the data.
    QVERIFY(f.commit());
}

int sentHashes()
{
    // The map is keyed by the SHA-256 of the content, so equal files count once under any name.
    // Without an entry the result is 0.
    return int(QSettings().value("bg/uploadedHashes").toMap().size());
}

// Needs a living LogCapture; otherwise it counts lines left from an earlier one. Without text, the
// prefix alone decides.
int linesWith(const QString &start, const QString &text = QString())
{
    int n = 0;
    for (const QString &l : LogCapture::all())
        n += l.startsWith(start) && l.contains(text);
    return n;
}

// Repeats are kept, so a file sent twice is listed twice.
QStringList receivedNames(const FtpsServer &server)
{
    QStringList names;
    for (const QString &p : server.received())
        names << QFileInfo(p).fileName();
    return names;
}

} // namespace

class TestAutoUploader : public QObject {
    Q_OBJECT
private slots:
    void init() { AutoUploader::setSettleTime(150); }
    void cleanup()
    {
        AutoUploader::setSettleTime(2000);
        AutoUploader::setMaxSettleDelay(10000);
    }
    void newContentIsSentOnce();
    void busyFolderIsStillScanned();
    void goneStagedFileIsForgotten();
    void fileBeingWrittenWaits();
    void changeDuringTransferIsNotRecorded();
    void fileLeftQueuedByStoppedRunIsSent();
};

void TestAutoUploader::newContentIsSentOnce()
{
    // Locals are destroyed in reverse order: the uploader and server go first, and env, whose
    // folder they use, goes last.
    UploadEnv env;
    LogCapture log;
    FtpsServer server(env.path("ftps"));
    QVERIFY2(startServerForBob(server, env), qPrintable(server.log()));
    const QString watched = env.path("watched");
    QDir().mkpath(watched);
    QSettings().setValue("ext/autoUpload", true);
    QSettings().setValue("ext/watchList", watched);
    const QDir w(watched);

    AutoUploader uploader;
    uploader.forceRescan();

    // A new file: sent once, kept, its content recorded.
    writeAtomically(w.filePath("a.ddd"), "one");
    QTRY_COMPARE_WITH_TIMEOUT(sentHashes(), 1, 30000);
    QCOMPARE(receivedNames(server), QStringList{"a.ddd"});

    // A copy under another name: its content was sent already.
    QVERIFY(QFile::copy(w.filePath("a.ddd"), w.filePath("b.ddd")));
    const QString hashedB = "Hashed file \"" + w.filePath("b.ddd") + "\"";
    QTRY_VERIFY_WITH_TIMEOUT(linesWith(hashedB) > 0, 30000);
    const QStringList lines = LogCapture::all();
    // A list search with an expression must match the whole line, hence the trailing ".*" for
    // whatever follows the name; the path is escaped because its dots would match any character.
    // The verdict on b.ddd has to be the very next line.
    const qsizetype at = lines.indexOf(QRegularExpression("^" + QRegularExpression::escape(hashedB) + ".*"));
    QCOMPARE(lines.value(at + 1), QString("File is old, not uploading"));

    // Changed content under the same name: sent again.
    writeAtomically(w.filePath("a.ddd"), "two");
    // Two hashes stand for "one" and "two"; the copy b.ddd added none.
    QTRY_COMPARE_WITH_TIMEOUT(sentHashes(), 2, 30000);
    QCOMPARE(readFile(server.path("bob/" + UploadEnv::yearFolder() + "/a.ddd")), QByteArray("two"));

    // Which names count as download files.
    writeAtomically(w.filePath("y.ddd.bak"), "bak");
    writeAtomically(w.filePath(".hidden.ddd"), "hidden");
    QVERIFY(w.mkdir("sub.ddd"));
    writeAtomically(w.filePath("X.DDD"), "upper");
    // Only X.DDD may raise the count from 2 to 3, which shows that the suffix is matched in any
    // case and that the directory, the .bak file and the hidden file are passed over.
    QTRY_COMPARE_WITH_TIMEOUT(sentHashes(), 3, 30000);
    // Two more full scans after that: nothing else is taken later.
    const int scans = linesWith("Checking newness of");
    writeAtomically(w.filePath("notes.txt"), "n");
    QTRY_VERIFY_WITH_TIMEOUT(linesWith("Checking newness of") >= scans + 1, 30000);
    QFile::remove(w.filePath("notes.txt"));
    QTRY_VERIFY_WITH_TIMEOUT(linesWith("Checking newness of") >= scans + 2, 30000);
    QTRY_COMPARE_WITH_TIMEOUT(uploadsInProgress(), 0, 30000);

    // a.ddd appears twice, for "one" and for "two"; b.ddd is missing because its content was
    // known.
    QCOMPARE(receivedNames(server), (QStringList{"a.ddd", "a.ddd", "X.DDD"}));
    QCOMPARE(linesWith("Hashed file", "y.ddd.bak") + linesWith("Hashed file", ".hidden.ddd"), 0);
    // The watched files stay where they are.
    for (const char *name : {"a.ddd", "b.ddd", "X.DDD", "y.ddd.bak", ".hidden.ddd"})
        QVERIFY2(QFile::exists(w.filePath(name)), name);
}

void TestAutoUploader::busyFolderIsStillScanned()
{
    UploadEnv env;
    LogCapture log;
    const QString watched = env.path("watched");
    QDir().mkpath(watched);
    QSettings().setValue("ext/autoUpload", true);
    QSettings().setValue("ext/watchList", watched);
    AutoUploader::setSettleTime(400);
    AutoUploader::setMaxSettleDelay(1000);

    AutoUploader uploader;
    // The folder changes every 100 ms for four times the longest wait, so
    // it is never quiet for the settle time.
    const QDir w(watched);
    QTimer writer;
    int steps = 0;
    bool busy = true;
    connect(&writer, &QTimer::timeout, this, [&] {
        QFile::remove(w.filePath(QString("n%1.txt").arg(steps - 1)));
        writeAtomically(w.filePath(QString("n%1.txt").arg(steps)), "x");
        if (++steps == 40) {
            writer.stop();
            busy = false;
        }
    });
    writer.start(100);
    QTRY_VERIFY_WITH_TIMEOUT(linesWith("Checking newness of") > 0 || !busy, 30000);
    QVERIFY2(busy, "not scanned while the folder kept changing");
}

void TestAutoUploader::goneStagedFileIsForgotten()
{
    UploadEnv env;
    LogCapture log;
    FtpsServer server(env.path("ftps"));
    server.addUser("bob", "secret", "bob", "elr"); // no STOR anywhere
    QDir().mkpath(server.path("bob/" + UploadEnv::yearFolder()));
    QVERIFY2(server.start(), qPrintable(server.log()));
    env.configure("bob", "secret");
    const QString watched = env.path("watched");
    QDir().mkpath(watched);
    QSettings().setValue("ext/autoUpload", true);
    QSettings().setValue("ext/watchList", watched);
    const QDir w(watched);

    AutoUploader uploader;
    uploader.forceRescan();
    writeAtomically(w.filePath("a.ddd"), "one");
    QTRY_VERIFY_WITH_TIMEOUT(linesWith("Error occurred:", "a.ddd") > 0, 30000);
    QTRY_COMPARE_WITH_TIMEOUT(uploadsInProgress(), 0, 30000);

    // The failed file stays staged until it is gone; then it is dropped
    // instead of being queued for ever.
    QVERIFY(QFile::remove(w.filePath("a.ddd")));
    writeAtomically(w.filePath("b.ddd"), "two");
    QTRY_VERIFY_WITH_TIMEOUT(linesWith("Error occurred:", "b.ddd") > 0, 30000);
    QTRY_COMPARE_WITH_TIMEOUT(uploadsInProgress(), 0, 30000);
    QCOMPARE(linesWith("Somehow trying to access file"), 0);
    QCOMPARE(sentHashes(), 0);
    QVERIFY(server.received().isEmpty());
}

void TestAutoUploader::fileBeingWrittenWaits()
{
    UploadEnv env;
    FtpsServer server(env.path("ftps"));
    QVERIFY2(startServerForBob(server, env), qPrintable(server.log()));
    const QString watched = env.path("watched");
    QDir().mkpath(watched);
    QSettings().setValue("ext/autoUpload", true);
    QSettings().setValue("ext/watchList", watched);
    // Eight times the 50 ms between two writes, so the file does not come to rest before the
    // writer closes it.
    AutoUploader::setSettleTime(400);

    AutoUploader uploader;
    uploader.forceRescan();
    // A slow writer: a few bytes every 50 ms for two seconds, far more
    // often than the folder is looked at.
    QFile file(QDir(watched).filePath("slow.ddd"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    QByteArray written;
    QTimer writer;
    int steps = 0;
    connect(&writer, &QTimer::timeout, this, [&] {
        const QByteArray chunk = QByteArray::number(steps) + ";";
        file.write(chunk);
        // Without the flush the bytes would stay in QFile's buffer, and the file on disk would
        // look unchanged between steps.
        file.flush();
        written += chunk;
        // The chunks run from "0;" to "39;", 110 bytes in all: ten of two bytes and thirty of
        // three.
        if (++steps == 40) {
            writer.stop();
            file.close();
        }
    });
    writer.start(50);
    QTRY_VERIFY_WITH_TIMEOUT(!file.isOpen(), 30000);
    QTRY_COMPARE_WITH_TIMEOUT(sentHashes(), 1, 30000);
    QTRY_COMPARE_WITH_TIMEOUT(uploadsInProgress(), 0, 30000);

    // Sending too early would show up here as a second transfer, or below as content cut short.
    QCOMPARE(server.received().size(), 1);
    QCOMPARE(readFile(server.path("bob/" + UploadEnv::yearFolder() + "/slow.ddd")), written);
}

void TestAutoUploader::changeDuringTransferIsNotRecorded()
{
    UploadEnv env;
    LogCapture log;
    FtpsServer server(env.path("ftps"));
    server.setHanging(); // the transfer stays on its way
    QVERIFY2(server.start(), qPrintable(server.log()));
    env.configure("bob", "secret");
    // openssl does not create missing folders. The call goes through the wrapper on PATH, and
    // -nodes leaves the key without a passphrase, so nothing prompts.
    QDir().mkpath(QFileInfo(UploadEnv::pinPath()).absolutePath());
    QProcess openssl;
    openssl.start("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                              env.path("pin.key"), "-out", UploadEnv::pinPath(), "-days", "2",
                              "-subj", "/CN=127.0.0.1"});
    QVERIFY(openssl.waitForFinished(30000) && openssl.exitCode() == 0);
    // Above the 30-second waits below; ~UploadEnv sets it back to 30000.
    CertificateFetcher::setTimeLimit(60000);
    const QString watched = env.path("watched");
    QDir().mkpath(watched);
    QSettings().setValue("ext/autoUpload", true);
    QSettings().setValue("ext/watchList", watched);
    const QString a = QDir(watched).filePath("a.ddd");

    AutoUploader uploader;
    uploader.forceRescan();
    writeAtomically(a, "one");
    // "one" must already be on its way before the rewrite, or the transfer could pick up "two".
    QTRY_COMPARE_WITH_TIMEOUT(uploadsInProgress(), 1, 30000);

    // Rewritten while "one" is being sent: scanned and staged again, not
    // queued a second time.
    writeAtomically(a, "two");
    QTRY_COMPARE_WITH_TIMEOUT(linesWith("File is new, staging for upload"), 2, 30000);

    // The transfer that took "one" is confirmed: "two" has not been sent.
    uploader.on_FtpUploaded(a);
    const QStringList recorded = QSettings().value("bg/uploadedHashes").toMap().keys();
    // The recorded hash must belong to the content that was sent, though the file now holds "two".
    // Hashing the file at this point would mark "two" as sent, and it would be skipped later.
    QCOMPARE(recorded, QStringList{QString::fromLatin1(
                           QCryptographicHash::hash("one", QCryptographicHash::Sha256).toHex())});
    // The hanging transfer is stopped while the server and the temporary folder still exist.
    QVERIFY(FtpConnection::stopAllAndWait(30000));
}

void TestAutoUploader::fileLeftQueuedByStoppedRunIsSent()
{
    UploadEnv env;
    FtpsServer server(env.path("ftps"));
    QVERIFY2(startServerForBob(server, env), qPrintable(server.log()));
    const QString watched = env.path("watched");
    QDir().mkpath(watched);
    QSettings().setValue("ext/autoUpload", true);
    QSettings().setValue("ext/watchList", watched);
    // The file is there before the uploader, so the rescan has to find it without any change in
    // the folder.
    const QString a = QDir(watched).filePath("a.ddd");
    writeAtomically(a, "one");
    // A main-window run that was stopped left it queued, with no worker.
    queueFiles({a});

    AutoUploader uploader;
    uploader.forceRescan();
    QTRY_COMPARE_WITH_TIMEOUT(sentHashes(), 1, 30000);
    QTRY_COMPARE_WITH_TIMEOUT(uploadsInProgress(), 0, 30000);
    // The file is both queued already and found by the scan, yet it must arrive exactly once.
    QCOMPARE(receivedNames(server), QStringList{"a.ddd"});
    QVERIFY(QFile::exists(a));
}

// Creates a QCoreApplication, which gives the event loop these tests need without a display. The
// .moc include below is required because a Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestAutoUploader)
#include "test_AutoUploader.moc"
