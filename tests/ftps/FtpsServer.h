#pragma once

// Starts tests/ftps/ftps_server.py (explicit TLS on control and data
// channel, pyftpdlib) for one test and stops it by its pid. The address has
// no port, so it listens on 127.0.0.1:21: run the test through tools/isolate.
//
//   FtpsServer server(tmp.filePath("ftps"));
//   server.addUser("bob", "secret", "bob");          // home root()/bob
//   server.addPerm("bob", "bob/Fahrerdaten_2026", "elr");   // no STOR there
//   QVERIFY2(server.start(), qPrintable(server.log()));
//   ... server.received() lists the absolute paths of the stored files.

#include <QByteArray>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QThread>
#include <QUrl>

#ifndef QWZ_SOURCE_DIR_FALLBACK
#define QWZ_SOURCE_DIR_FALLBACK ""
#endif

class FtpsServer {
public:
    // `dir` is made and holds the server's files: root/, server.pem (made
    // at start unless setCertificate was called), received.txt, server.log.
    explicit FtpsServer(const QString &dir) : base(dir)
    {
        QDir().mkpath(rootPath());
    }
    ~FtpsServer() { stop(); }
    FtpsServer(const FtpsServer &) = delete;
    FtpsServer &operator=(const FtpsServer &) = delete;

    QString rootPath() const { return QDir(base).filePath("root"); }
    QString path(const QString &rel) const { return QDir(rootPath()).filePath(rel); }
    QString certPath() const { return cert.isEmpty() ? QDir(base).filePath("server.pem") : cert; }

    void addUser(const QString &name, const QString &password, const QString &home,
                 const QString &perm = "elradfmw")
    {
        QDir().mkpath(path(home));
        extra << "--user" << QStringList{enc(name), enc(password), enc(home), enc(perm)}.join(':');
    }
    void addPerm(const QString &name, const QString &relPath, const QString &perm)
    {
        extra << "--perm" << QStringList{enc(name), enc(relPath), enc(perm)}.join(':');
    }
    // Presents this certificate (chain) and key instead of a self-signed one.
    void setCertificate(const QString &certFile, const QString &keyFile)
    {
        cert = certFile;
        key = keyFile;
    }
    // The self-signed certificate made at start carries this common name
    // only, no alternative names.
    void setCertificateName(const QString &name) { extra << "--cert-name" << name; }
    // The self-signed certificate made at start is valid from `fromDays` to
    // `toDays` days from now (-1 to 30 unless set): in the past for an
    // expired one, in the future for one not valid yet.
    void setCertificateValidity(int fromDays, int toDays)
    {
        // One argument: a value starting with "-" would pass for an option.
        extra << QString("--cert-valid=%1:%2").arg(fromDays).arg(toDays);
    }
    void setHost(const QString &address) { extra << "--host" << address; } // port 21 there
    void setPlain() { extra << "--plain"; }   // plain FTP, no TLS at all
    void setHanging() { extra << "--hang"; }  // takes connections, never answers
    // Keeps only the first `bytes` of every upload, drops the rest and still
    // answers 226.
    void setStoreOnly(qint64 bytes) { extra << "--store-only" << QString::number(bytes); }
    // Answers every upload that arrived whole with `reply` (for example
    // "452 Insufficient storage space.") instead of 226.
    void setReplyAfterStore(const QString &reply) { extra << "--reply-after-store" << reply; }

    bool start()
    {
        const QString ready = QDir(base).filePath("ready");
        QFile::remove(ready);
        QStringList args{scriptPath(), "--root", rootPath(), "--cert", certPath(),
                         "--received", receivedPath(), "--ready", ready};
        if (!key.isEmpty())
            args << "--key" << key;
        args << extra;
        proc.setProcessChannelMode(QProcess::MergedChannels);
        proc.setStandardOutputFile(logPath());
        proc.start("/usr/bin/python3", args);
        if (!proc.waitForStarted(10000))
            return false;
        const QDeadlineTimer deadline(20000);
        while (!QFile::exists(ready)) {
            if (proc.state() == QProcess::NotRunning || deadline.hasExpired())
                return false;
            QThread::msleep(20);
        }
        return true;
    }

    void stop()
    {
        if (proc.state() == QProcess::NotRunning)
            return;
        proc.terminate(); // SIGTERM to its own pid
        if (!proc.waitForFinished(5000)) {
            proc.kill();
            proc.waitForFinished(5000);
        }
    }

    qint64 pid() const { return proc.processId(); }

    // Absolute paths of the files stored so far, one per completed STOR.
    QStringList received() const
    {
        QFile f(receivedPath());
        if (!f.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
    }

    QString log() const
    {
        QFile f(logPath());
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

    // Writes a self-signed certificate for 127.0.0.1, other than any
    // server's, with openssl; true when it did.
    static bool makeOtherCertificate(const QString &certFile, const QString &keyFile)
    {
        QProcess p;
        p.start("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", keyFile, "-out", certFile,
                            "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
        return p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    }

    static QString scriptPath()
    {
        return QDir(qEnvironmentVariable("QWZ_SOURCE_DIR", QStringLiteral(QWZ_SOURCE_DIR_FALLBACK)))
            .filePath("tests/ftps/ftps_server.py");
    }

private:
    static QString enc(const QString &s) { return QString::fromLatin1(QUrl::toPercentEncoding(s)); }
    QString receivedPath() const { return QDir(base).filePath("received.txt"); }
    QString logPath() const { return QDir(base).filePath("server.log"); }

    QString base;
    QString cert;
    QString key;
    QStringList extra;
    QProcess proc;
};
