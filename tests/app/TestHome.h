/*
 * Gives a test its own profile on disk, plus small helpers to read and write files in it. The
 * constructor changes process-wide state (environment, working directory, application names,
 * QSettings path), so the TestHome made last is the one in force. It has to exist before the
 * tested code looks up a path or opens a QSettings.
 */
#pragma once

#include <QCoreApplication>
#include <QDir>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

// A fresh user for one test: HOME, the XDG folders, the working directory
// and the legacy migration folder all point into one temporary folder.
class TestHome {
public:
    explicit TestHome(const QString &subName = "home")
    {
        QVERIFY2(tmp.isValid(), "no temporary folder");
        // Everything else is built by path() from root, so root must be set first.
        root = QDir(tmp.path()).filePath(subName);
        QDir().mkpath(root);
        QDir().mkpath(path("work"));
        qputenv("HOME", QFile::encodeName(root));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(path("config")));
        qputenv("XDG_DATA_HOME", QFile::encodeName(path("share")));
        qputenv("XDG_CACHE_HOME", QFile::encodeName(path("cache")));
        qputenv("QWZ_MIGRATION_SOURCE", QFile::encodeName(path("legacy")));
        QCoreApplication::setOrganizationName("QWZ");
        QCoreApplication::setApplicationName("TessaPlon");
        // Qt reads the user-scope default only once per process.
        QSettings::setDefaultFormat(QSettings::IniFormat);
        // Set explicitly for each home, or a later test would go on using the settings folder of
        // an earlier one.
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, path("config"));
        QVERIFY(QDir::setCurrent(path("work")));
    }
    // Leaves the folder before tmp, which is destroyed after this body, deletes it.
    ~TestHome() { QDir::setCurrent(QDir::tempPath()); }

    QString path(const QString &rel) const { return QDir(root).filePath(rel); }
    // Qt builds this name from the path set above, then organization and application name.
    QString iniPath() const { return path("config/QWZ/TessaPlon.ini"); }

    QTemporaryDir tmp;
    QString root;
};

// A file that is missing or cannot be opened gives the same empty result as an empty file.
inline QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Makes missing parent folders and replaces old content, so tests can name nested paths directly.
inline void writeFile(const QString &path, const QByteArray &data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(data), data.size());
}
