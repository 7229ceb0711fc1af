// Four upload workers on the shared queue against one curl call at a time,
// the same files to the same loopback FTPS server, in one run.

#include "CertificateFetcher.h"
#include "Config.h"
#include "FtpConnection.h"
#include "FtpsServer.h"
#include "UploadAddress.h"
#include "UploadRun.h"

#include <QCoreApplication>
#include <QDate>
#include <QElapsedTimer>
#include <QPointer>
#include <QRandomGenerator>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>

namespace {

// Times the same upload load twice against one loopback server: first four worker threads draining
// a shared queue, then one transfer after another. Settings, home directory and server files live
// in a temporary directory, and the certificate is pinned before either clock starts. Errors of
// both halves go into one counter, which together with the two sent counts decides the exit
// status.
QStringList makeFiles(const QDir &dir, int count, int bytes)
{
    QStringList paths;
    dir.mkpath(".");
    for (int i = 0; i < count; ++i) {
        QByteArray data(bytes, Qt::Uninitialized);
        // The fill works in 4-byte words, so bytes must be a multiple of 4; the callers pass kb *
        // 1024, for example 26 * 1024 = 26624 bytes, or 6656 words.
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(data.data()), bytes / 4);
        // The index is padded to four digits, so 7 becomes 0007 and each file of a set has its own
        // name.
        const QString p = dir.filePath(QString("C_20250101_%1_Muster_Max.ddd").arg(i, 4, 10, QChar('0')));
        QFile f(p);
        if (!f.open(QIODevice::WriteOnly) || f.write(data) != data.size())
            qFatal("cannot write %s", qPrintable(p));
        paths << p;
    }
    return paths;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int count = argc > 1 ? QString(argv[1]).toInt() : 200;
    const int kb = argc > 2 ? QString(argv[2]).toInt() : 26;

    QTemporaryDir tmp;
    const QDir root(tmp.path());
    // The redirection has to come before the first QSettings object, or the bench would read and
    // write the user's own settings.
    qputenv("HOME", QFile::encodeName(tmp.path()));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(root.filePath("config")));
    qputenv("XDG_DATA_HOME", QFile::encodeName(root.filePath("share")));
    QCoreApplication::setOrganizationName("QWZ");
    QCoreApplication::setApplicationName("TessaPlon");
    QSettings::setDefaultFormat(QSettings::IniFormat);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, root.filePath("config"));
    qSetMessagePattern("");
    // Drops messages other than fatal ones and those containing "failed", and cuts the rest to 300
    // characters. qFatal still aborts after the handler returns.
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &msg) {
        if (type == QtFatalMsg || msg.contains("failed"))
            std::fprintf(stderr, "%s\n", qPrintable(msg.left(300)));
    });

    FtpsServer server(root.filePath("ftps"));
    const QString year = "Fahrerdaten_" + QDate::currentDate().toString("yyyy");
    server.addUser("bench", "bench-pass", "bench");
    QDir().mkpath(server.path("bench/" + year));
    if (!server.start()) {
        std::fprintf(stderr, "FTPS server did not start (run inside tools/isolate):\n%s\n", qPrintable(server.log()));
        return 1;
    }
    {
        // The braces end the object's life here, and its destructor writes pending changes out.
        QSettings s;
        s.setValue("upload/addr", "127.0.0.1");
        s.setValue("upload/user", "bench");
    }
    writeUploadPass("bench-pass");

    // Pin once beforehand (the login test pins what it logged in with), so
    // neither side pays for the certificate fetch.
    {
        CertificateFetcher fetcher("127.0.0.1");
        fetcher.testConnection("bench", "bench-pass");
    }
    if (!QFile::exists(CertificateFetcher::trustedCertificatePath())) {
        std::fprintf(stderr, "no certificate pinned\n");
        return 1;
    }

    // Four workers on one queue.
    const QStringList queued = makeFiles(QDir(root.filePath("queue")), count, kb * 1024);
    QFileInfoList infos;
    for (const QString &p : queued)
        infos << QFileInfo(p);
    int errors = 0;
    // Lives in the main thread, so errors signalled from worker threads are queued to it and the
    // plain int needs no lock.
    QObject context;
    QElapsedTimer clock;
    // Started after the files exist but before queueing, so thread start-up counts as part of the
    // queue's time.
    clock.start();
    enqueueUploads(infos);
    // A QPointer turns null when its thread object is destroyed, which is what the wait loop
    // tests.
    QList<QPointer<QThread>> threads;
    auto run = std::make_shared<UploadRun>();
    for (int i = 0; i < 4; ++i) {
        auto *w = new FtpConnection;
        w->setup(true);
        w->setRun(run);
        QObject::connect(w, &FtpConnection::error, &context, [&errors] { ++errors; });
        threads << QPointer<QThread>(FtpConnection::startInThread(w));
    }
    run.reset(); // the workers hold it
    for (;;) {
        bool all = true;
        for (const auto &t : threads)
            all = all && t.isNull();
        if (all)
            break;
        // Delivers the queued error signals; without it the counter would stay at zero during this
        // half.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    const qint64 queueMs = clock.elapsed();
    // Read before the second half, whose uploads reach the same server.
    const int queueSent = server.received().size();

    // One curl call at a time, the same files.
    const QStringList single = makeFiles(QDir(root.filePath("single")), count, kb * 1024);
    int singleSent = 0;
    // Restarted after the second set is written, so creating files is not timed.
    clock.restart();
    for (const QString &p : single) {
        CertificateFetcher fetcher("127.0.0.1");
        // The fetcher is destroyed at the end of each pass, so a result counts only if it is
        // signalled before the call below returns.
        QObject::connect(&fetcher, &CertificateFetcher::uploadSuccessful, [&singleSent] { ++singleSent; });
        QObject::connect(&fetcher, &CertificateFetcher::errorOccurred, [&errors] { ++errors; });
        // Both sets use the same local names; the prefix gives this one different remote names.
        fetcher.proceedWithFTPSConnection(uploadaddress::createURL("s_" + QFileInfo(p).fileName(), true), p,
                                          CertificateFetcher::trustedCertificatePath());
    }
    const qint64 singleMs = clock.elapsed();

    std::printf("files: %d of %d KB, errors: %d\n", count, kb, errors);
    std::printf("queue, 4 workers:      %6lld ms  (%d sent, %.1f files/s)\n", (long long)queueMs, queueSent,
                queueMs ? 1000.0 * queueSent / queueMs : 0.0);
    std::printf("one curl at a time:    %6lld ms  (%d sent, %.1f files/s)\n", (long long)singleMs, singleSent,
                singleMs ? 1000.0 * singleSent / singleMs : 0.0);
    // Above 1 the queue was faster: 12000 ms against 4000 ms prints 3.00.
    std::printf("ratio single / queue:  %.2f\n", queueMs ? double(singleMs) / double(queueMs) : 0.0);
    return errors == 0 && queueSent == count && singleSent == count ? 0 : 1;
}
