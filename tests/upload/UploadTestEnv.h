#pragma once

#include "CertificateFetcher.h"
#include "Config.h"
#include "FtpConnection.h"
#include "FtpsServer.h"
#include "UploadRun.h"

#include <QCoreApplication>
#include <QDate>
#include <QDir>
#include <QFile>
#include <QMutex>
#include <QPointer>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

// Every message of every thread, while a LogCapture lives.
class LogCapture {
public:
    // The state is static, so one capture may live at a time: a nested one would get handler
    // itself as previous(), and a message would then call it without end. Old lines are dropped
    // here, not in the destructor.
    LogCapture()
    {
        QMutexLocker lock(&mutex());
        lines().clear();
        previous() = qInstallMessageHandler(&LogCapture::handler);
    }
    ~LogCapture() { qInstallMessageHandler(previous()); }
    static QStringList all()
    {
        QMutexLocker lock(&mutex());
        return lines();
    }

private:
    static void handler(QtMsgType type, const QMessageLogContext &ctx, const QString &msg)
    {
        {
            // Held for the append only: other threads need not wait for the previous handler, and
            // that handler could call all() without locking this non-recursive mutex twice.
            QMutexLocker lock(&mutex());
            lines() << msg;
        }
        if (previous())
            previous()(type, ctx, msg);
    }
    static QMutex &mutex()
    {
        static QMutex m;
        return m;
    }
    static QStringList &lines()
    {
        static QStringList l;
        return l;
    }
    static QtMessageHandler &previous()
    {
        static QtMessageHandler h = nullptr;
        return h;
    }
};

// A fresh user for one test: HOME, XDG folders, settings file and working
// directory in a temporary folder; `curl` and `openssl` on PATH are thin
// wrappers that record each run's arguments and then run the real program.
class UploadEnv {
public:
    UploadEnv()
    {
        QVERIFY2(tmp.isValid(), "no temporary folder");
        root = tmp.path();
        for (const char *d : {"work", "config", "share", "cache", "bin", "archive"})
            QDir().mkpath(path(d));
        qputenv("HOME", QFile::encodeName(root));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(path("config")));
        qputenv("XDG_DATA_HOME", QFile::encodeName(path("share")));
        qputenv("XDG_CACHE_HOME", QFile::encodeName(path("cache")));
        QCoreApplication::setOrganizationName("QWZ");
        QCoreApplication::setApplicationName("TessaPlon");
        QSettings::setDefaultFormat(QSettings::IniFormat);
        // Affects only QSettings objects created from here on, so a test must not make one before
        // its UploadEnv.
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, path("config"));
        QVERIFY(QDir::setCurrent(path("work")));
        oldPath = qgetenv("PATH");
        for (const char *program : {"curl", "openssl"}) {
            // Looked up while PATH is still the old one; with bin in front, a wrapper could be
            // found and would exec itself.
            const QString real = QStandardPaths::findExecutable(program);
            QVERIFY2(!real.isEmpty(), program);
            writeWrapper(program, real);
        }
        qputenv("PATH", QFile::encodeName(path("bin")) + ":" + oldPath);
        CertificateFetcher::setTimeLimit(30000);
    }
    ~UploadEnv()
    {
        qputenv("PATH", oldPath);
        // Members are destroyed after this body, so the process leaves the work folder before tmp
        // deletes it.
        QDir::setCurrent(QDir::tempPath());
        CertificateFetcher::setTimeLimit(30000);
        // The queue is global and outlives the test; entries left in it would reach the next one.
        QMutexLocker lock(&queueMutex);
        fileQueue.clear();
    }

    QString path(const QString &rel) const { return QDir(root).filePath(rel); }

    void configure(const QString &user, const QString &pass, const QString &addr = "127.0.0.1")
    {
        QSettings s;
        s.setValue("upload/addr", addr);
        s.setValue("upload/user", user);
        writeUploadPass(pass);
    }

    // Writes `content` to `rel` below the temporary folder; absolute path.
    QString makeFile(const QString &rel, const QByteArray &content)
    {
        // An existing file is overwritten. An empty result means that opening or writing failed.
        const QString p = path(rel);
        QDir().mkpath(QFileInfo(p).absolutePath());
        QFile f(p);
        if (!f.open(QIODevice::WriteOnly) || f.write(content) != content.size())
            return QString();
        return p;
    }

    // Each recorded run of `program` ("curl" or "openssl"): its arguments.
    QList<QStringList> runsOf(const QString &program) const
    {
        // A program that was never run has no such file, which gives an empty list. The run "curl
        // -s x" is stored as -s, 0x1f, x, 0x1f and read back as {"-s", "x"}. Empty arguments are
        // dropped, and an argument with a line break would look like two runs.
        QFile f(path("bin/" + program + ".runs"));
        QList<QStringList> runs;
        if (!f.open(QIODevice::ReadOnly))
            return runs;
        for (const QString &line : QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts))
            runs << line.split(QChar(0x1f), Qt::SkipEmptyParts);
        return runs;
    }

    // For each curl run: the folder given as --capath, and whether it
    // existed and was empty when curl started.
    QList<QPair<QString, bool>> capathsAtStart() const
    {
        QFile f(path("bin/curl.capath"));
        QList<QPair<QString, bool>> seen;
        if (!f.open(QIODevice::ReadOnly))
            return seen;
        for (const QString &line : QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts)) {
            const QStringList parts = line.split(QChar(0x1f));
            seen << qMakePair(parts.value(0), parts.value(1) == "empty");
        }
        return seen;
    }

    // A shell line that the curl wrapper runs before the real curl.
    void setCurlPrelude(const QString &shellLine)
    {
        writeWrapper("curl", QStandardPaths::findExecutable("curl", {QString::fromLocal8Bit(oldPath).split(':')}),
                     shellLine);
    }

    static QString pinPath() { return CertificateFetcher::trustedCertificatePath(); }
    static QString yearFolder() { return "Fahrerdaten_" + QDate::currentDate().toString("yyyy"); }

    QTemporaryDir tmp;
    QString root;

private:
    void writeWrapper(const QString &program, const QString &real, const QString &prelude = QString())
    {
        const QString wrapper = path("bin/" + program);
        QFile f(wrapper);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // One write per run, so that parallel runs do not mix their lines.
        // The --capath folder is looked at here, while it must still exist.
        f.write(QString("#!/bin/sh\nline=$(printf '%s\\037' \"$@\")\n"
                        "printf '%s\\n' \"$line\" >> '%1'\n"
                        "prev=\nfor a in \"$@\"; do\n"
                        "  if [ \"$prev\" = --capath ]; then\n"
                        "    if [ -d \"$a\" ] && [ -z \"$(ls -A \"$a\")\" ]; then s=empty; else s=other; fi\n"
                        "    printf '%s\\037%s\\n' \"$a\" \"$s\" >> '%3'\n"
                        "  fi\n  prev=$a\ndone\n"
                        "%4\n"
                        "exec '%2' \"$@\"\n")
                    .arg(wrapper + ".runs", real, wrapper + ".capath", prelude)
                    .toUtf8());
        f.close();
        QVERIFY(f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }

    QByteArray oldPath;
};

// Workers of one run started like a producer does, their signals
// collected on the test's thread.
class WorkerRun {
public:
    void start(int workers, bool removeAfterUpload)
    {
        const auto run = std::make_shared<UploadRun>();
        for (int i = 0; i < workers; ++i) {
            auto *w = new FtpConnection;
            w->setup(removeAfterUpload);
            w->setRun(run);
            QObject::connect(w, &FtpConnection::error, &context, [this](const QString &e) { errors << e; });
            QObject::connect(w, &FtpConnection::done, &context, [this](const QString &p) { done << p; });
            QObject::connect(w, &FtpConnection::finished, &context, [this] { ++finished; });
            QObject::connect(w, &FtpConnection::unuploadedFiles, &context,
                             [this](int n, const QString &p) { unuploaded << qMakePair(n, p); });
            threads << QPointer<QThread>(FtpConnection::startInThread(w));
        }
    }

    // Until every worker thread has ended and deleted itself.
    bool wait(int ms = 90000)
    {
        QDeadlineTimer deadline(ms);
        for (;;) {
            bool all = true;
            for (const auto &t : std::as_const(threads))
                all = all && t.isNull();
            if (all)
                return true;
            if (deadline.hasExpired())
                return false;
            // Runs the event loop, which delivers the workers' queued signals and deferred
            // deletes; a plain sleep would leave the lists unfilled.
            QTest::qWait(10);
        }
    }

    QObject context;
    QList<QPointer<QThread>> threads;
    QStringList errors;
    QStringList done;
    int finished = 0;
    QList<QPair<int, QString>> unuploaded;
};

inline void queueFiles(const QStringList &paths)
{
    // The file details are read before locking, and the whole batch is added under one lock. No
    // worker is started here.
    QFileInfoList files;
    for (const QString &p : paths)
        files << QFileInfo(p);
    QMutexLocker lock(&queueMutex);
    fileQueue << files;
}

inline QByteArray readFile(const QString &path)
{
    // A missing file and an empty one both give an empty array, so compare with non-empty content
    // where the difference matters.
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The usual server of these tests: user bob, password "secret", with his
// yearly folder, and the program configured to log in as him.
inline bool startServerForBob(FtpsServer &server, UploadEnv &env)
{
    // The account and its folder exist before the server accepts logins. On failure the settings
    // stay untouched, and the caller can print server.log().
    server.addUser("bob", "secret", "bob");
    QDir().mkpath(server.path("bob/" + UploadEnv::yearFolder()));
    if (!server.start())
        return false;
    env.configure("bob", "secret");
    return true;
}
