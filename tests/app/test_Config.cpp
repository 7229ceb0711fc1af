#include "Archive.h"
#include "Config.h"
#include "DataProtection.h"
#include "Log.h"
#include "TestHome.h"

#include <QSettings>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

QStringList warnings;

void captureWarnings(QtMsgType type, const QMessageLogContext &, const QString &msg)
{
    if (type == QtWarningMsg)
        warnings << msg;
}

} // namespace

class TestConfig : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TestHome> home;

    // The value as stored, still protected. Comparing it before and after a write shows whether
    // the write changed it.
    static QByteArray storedPassBlob()
    {
        return QSettings().value("upload/pass").toByteArray();
    }

private slots:
    void init() { home = std::make_unique<TestHome>(); }
    void cleanup() { home.reset(); }

    void normalModePaths()
    {
        // A marker beside the program, or anywhere but the working
        // directory, does not make the program portable.
        writeFile(home->path(".portable"), "");
        QVERIFY(!isPortable());
        configureQSettings();
        QCOMPARE(ensureConfigDirExists(), home->path("config/QWZ/TessaPlon"));
        QCOMPARE(getConfDir(), home->path("config/QWZ/TessaPlon"));
        QCOMPARE(archiveGetDirectory(), home->path("share/QWZ/TessaPlon/Archiv"));
        QCOMPARE(Log::getLogDir(), home->path("share/QWZ/TessaPlon/Logs"));
        QSettings s;
        QCOMPARE(s.fileName(), home->iniPath());
        // Normal mode must not leave folders of the portable layout in the working directory.
        QVERIFY(!QDir(home->path("work/config")).exists());
        QVERIFY(!QDir(home->path("work/data")).exists());
    }

    void portableModePaths()
    {
        // Only the presence of the marker counts, so the content is arbitrary here and empty in
        // another test.
        writeFile(home->path("work/.portable"), "whatever");
        QVERIFY(isPortable());
        configureQSettings();
        QCOMPARE(ensureConfigDirExists(), home->path("work/config"));
        QCOMPARE(archiveGetDirectory(), home->path("work/data/Archiv"));
        QCOMPARE(Log::getLogDir(), home->path("work/data/Logs"));
        {
            QSettings s;
            QCOMPARE(s.fileName(), home->path("work/config/QWZ/TessaPlon.ini"));
            s.setValue("bg/run", true);
        }
        QVERIFY(QFileInfo::exists(home->path("work/config/QWZ/TessaPlon.ini")));
        // Marker gone: the next use is in normal mode again, nothing cached.
        QVERIFY(QFile::remove(home->path("work/.portable")));
        QVERIFY(!isPortable());
        QCOMPARE(archiveGetDirectory(), home->path("share/QWZ/TessaPlon/Archiv"));
    }

    // With the folder name taken by a plain file, both calls must throw instead of going on with
    // settings that cannot be saved.
    void configDirCannotBeMade()
    {
        writeFile(home->path("work/.portable"), "");
        writeFile(home->path("work/config"), "a file where the folder belongs");
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, ensureConfigDirExists());
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, configureQSettings());
    }

    void passwordRoundTrip_data()
    {
        QTest::addColumn<QString>("pass");
        // An empty password is stored in protected form as well, so the byte array check below
        // holds for this row too.
        QTest::newRow("empty") << QString();
        QTest::newRow("ascii") << QString("Geheim123");
        QTest::newRow("umlauts and euro") << QString("Pässwörd-ÄÖÜß-€");
        // Characters that have a meaning in INI files, including a line break followed by
        // something like a section header; they must come back unchanged.
        QTest::newRow("ini syntax") << QString("a;b,c=d\"e\\f\n[g]");
    }
    void passwordRoundTrip()
    {
        QFETCH(QString, pass);
        writeUploadPass(pass);
        QCOMPARE(readUploadPass(), pass);
        QSettings().sync();

        // A fresh look at the file: a byte array, never the clear text.
        const QByteArray ini = readAll(home->iniPath());
        // QSettings marks byte arrays with this prefix in INI files, so it shows that the value
        // was not saved as plain text.
        QVERIFY(ini.contains("@ByteArray("));
        // Skipped for the empty password, because every byte array contains the empty one and the
        // check would always fail.
        if (!pass.isEmpty()) {
            QVERIFY(!ini.contains(pass.toUtf8()));
            QVERIFY(!ini.contains(pass.toLatin1()));
        }
        QSettings fresh(home->iniPath(), QSettings::IniFormat);
        QCOMPARE(fresh.value("upload/pass").typeId(), int(QMetaType::QByteArray));

        // Two writes of one password give different blobs (fresh nonce).
        const QByteArray first = storedPassBlob();
        writeUploadPass(pass);
        QVERIFY(storedPassBlob() != first);
        QCOMPARE(readUploadPass(), pass);
    }

    void legacyClearPasswordReadAsIs()
    {
        writeFile(home->iniPath(), "[upload]\naddr=ftp.example.org\nuser=fahrer\npass=alt-Pässwort\n");
        QCOMPARE(readUploadPass(), QString("alt-Pässwort"));
        // The first read protects it: the file no longer shows it.
        QVERIFY(!readAll(home->iniPath()).contains("alt-P"));
        QVERIFY(readAll(home->iniPath()).contains("@ByteArray("));
        QCOMPARE(storedPassBlob().at(0), char(1));
        QVERIFY(uploadConfigExists());
        // Saving again keeps the protected form.
        writeUploadPass(readUploadPass());
        QSettings().sync();
        QVERIFY(!readAll(home->iniPath()).contains("alt-P"));
        QCOMPARE(readUploadPass(), QString("alt-Pässwort"));
    }

    void unreadableBlobReadsEmpty_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::newRow("bit flipped in the text") << "flip-text";
        QTest::newRow("bit flipped in the tag") << "flip-tag";
        QTest::newRow("truncated") << "truncate";
        QTest::newRow("foreign key file") << "foreign-key";
        QTest::newRow("key file deleted") << "no-key";
        QTest::newRow("key file readable by others") << "key-0644";
        QTest::newRow("key folder open to others") << "dir-0755";
        QTest::newRow("key file is a symlink") << "key-symlink";
        QTest::newRow("key file of another user") << "key-chown";
        QTest::newRow("key path is a FIFO") << "key-fifo";
        QTest::newRow("key path is a folder") << "key-folder";
        QTest::newRow("key path links to a device") << "key-device";
    }
    void unreadableBlobReadsEmpty()
    {
        QFETCH(QString, damage);
        writeUploadPass("Geheim123");
        QCOMPARE(readUploadPass(), QString("Geheim123"));
        const QString key = DataProtection::keyFilePath();
        const QByteArray k = QFile::encodeName(key);
        const QByteArray realKey = readAll(key);
        QByteArray blob = storedPassBlob();
        if (damage == "flip-text") {
            blob[20] = char(blob[20] ^ 0x01);
        } else if (damage == "flip-tag") {
            blob[blob.size() - 1] = char(blob[blob.size() - 1] ^ 0x80);
        } else if (damage == "truncate") {
            blob.chop(1);
        } else if (damage == "foreign-key") {
            // Another user's (or machine's) key of the same shape.
            QFile f(key);
            QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(QByteArray(32, 'x'));
        } else if (damage == "no-key") {
            QVERIFY(QFile::remove(key));
        } else if (damage == "key-0644") {
            QCOMPARE(chmod(k.constData(), 0644), 0);
        } else if (damage == "dir-0755") {
            QCOMPARE(chmod(QFile::encodeName(QFileInfo(key).absolutePath()).constData(), 0755), 0);
        } else if (damage == "key-symlink") {
            QVERIFY(QFile::rename(key, key + ".real"));
            QCOMPARE(symlink((k + ".real").constData(), k.constData()), 0);
        } else if (damage == "key-chown") {
            if (geteuid() != 0)
                QSKIP("needs root to hand the key file to another user");
            QCOMPARE(chown(k.constData(), 4242, 4242), 0);
        } else if (damage == "key-fifo" || damage == "key-folder" || damage == "key-device") {
            QVERIFY(QFile::remove(key));
            if (damage == "key-fifo")
                QCOMPARE(mkfifo(k.constData(), 0600), 0);
            else if (damage == "key-folder")
                QCOMPARE(mkdir(k.constData(), 0700), 0);
            else
                QCOMPARE(symlink("/dev/zero", k.constData()), 0);
        }
        QSettings().setValue("upload/pass", blob);
        // Refused at once (a blocking open of the FIFO would hang here), and
        // why is logged, without the key.
        warnings.clear();
        const QtMessageHandler previous = qInstallMessageHandler(captureWarnings);
        const QString read = readUploadPass();
        qInstallMessageHandler(previous);
        QCOMPARE(read, QString());
        if (damage.startsWith("key-") || damage == "no-key" || damage == "dir-0755") {
            QCOMPARE(warnings.size(), 1);
            QVERIFY2(warnings.first().startsWith("Upload password key refused:"), qPrintable(warnings.first()));
            if (damage == "key-fifo" || damage == "key-folder" || damage == "key-device")
                QVERIFY2(warnings.first().contains("is not a regular file"), qPrintable(warnings.first()));
        }
        for (const QString &w : std::as_const(warnings))
            QVERIFY(realKey.size() == 32 && !w.toLatin1().contains(realKey));
        QVERIFY(!uploadConfigExists());
        if (damage == "key-fifo" || damage == "key-folder" || damage == "key-device")
            QVERIFY_THROWS_EXCEPTION(std::runtime_error, writeUploadPass("neu"));
    }

    // The program's folders 0700 and files 0600 whatever the umask; wider
    // folders of its own are narrowed; the watched folder is the user's.
    void privateModes_data()
    {
        QTest::addColumn<int>("mask");
        QTest::newRow("umask 022") << 022;
        QTest::newRow("umask 000") << 0;
    }
    void privateModes()
    {
        QFETCH(int, mask);
        const mode_t before = umask(mode_t(mask));
        const QString data = home->path("share/QWZ/TessaPlon");
        QVERIFY(QDir().mkpath(data + "/Archiv"));
        QCOMPARE(chmod(QFile::encodeName(data).constData(), 0755), 0);
        QCOMPARE(chmod(QFile::encodeName(data + "/Archiv").constData(), 0777), 0);
        const QString watched = home->path("watch");
        QVERIFY(QDir().mkpath(watched));
        QCOMPARE(chmod(QFile::encodeName(watched).constData(), 0755), 0);
        writeFile(watched + "/x.ddd", "x");
        QCOMPARE(chmod(QFile::encodeName(watched + "/x.ddd").constData(), 0644), 0);
        QSettings().setValue("ext/watchList", watched);

        configureQSettings();
        {
            // The store writes by itself, without a check of ours.
            QSettings s;
            s.setValue("bg/run", true);
        }
        QVERIFY(readAll(home->iniPath()).contains("run=true"));
        writeUploadPass("Geheim");
        const QString conf = ensureConfigDirExists();
        archiveWriteFile("C_x.ddd", {1, 2, 3});
        QCOMPARE(extDirGetDDDFiles().size(), 1);
        umask(before);

        const auto modeOf = [](const QString &path) {
            struct stat st;
            return lstat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
        };
        for (const QString &dir : {data, data + "/Archiv", data + "/keys", conf, QFileInfo(home->iniPath()).absolutePath()})
            QVERIFY2(modeOf(dir) == 0700, qPrintable(dir + " " + QString::number(modeOf(dir), 8)));
        for (const QString &file : {home->iniPath(), data + "/Archiv/C_x.ddd", DataProtection::keyFilePath()})
            QVERIFY2(modeOf(file) == 0600, qPrintable(file + " " + QString::number(modeOf(file), 8)));
        QCOMPARE(modeOf(watched), 0755);
        QCOMPARE(modeOf(watched + "/x.ddd"), 0644);
    }

    void unwritableIniIsReported_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("read-only folder") << "read-only";
        QTest::newRow("INI path is a folder") << "folder";
    }
    void unwritableIniIsReported()
    {
        QFETCH(QString, how);
        const QString folder = QFileInfo(home->iniPath()).absolutePath();
        QVERIFY(QDir().mkpath(folder));
        if (how == "read-only") {
            if (geteuid() == 0)
                QSKIP("root writes into a read-only folder");
            QCOMPARE(chmod(QFile::encodeName(folder).constData(), 0500), 0);
        } else {
            QVERIFY(QDir().mkpath(home->iniPath()));
        }
        bool thrown = false;
        try {
            writeUploadPass("Geheim");
        } catch (const SettingsWriteError &e) {
            thrown = true;
            QCOMPARE(e.iniPath, home->iniPath());
            QVERIFY(!QByteArray(e.what()).contains("Geheim"));
        }
        QVERIFY(thrown);
        chmod(QFile::encodeName(folder).constData(), 0700);
    }

    void keyFileIsPrivate()
    {
        // The first write in a new home also creates the key file that is checked here.
        writeUploadPass("x");
        const QString key = DataProtection::keyFilePath();
        QVERIFY(key.startsWith(home->path("share/QWZ/TessaPlon/")));
        struct stat st;
        // lstat() looks at the entry itself, while stat() would follow a symlink and pass on its
        // target.
        QCOMPARE(lstat(QFile::encodeName(key).constData(), &st), 0);
        QVERIFY(S_ISREG(st.st_mode));
        // The mask covers the setuid, setgid and sticky bits as well, so none of them may be set.
        QCOMPARE(int(st.st_mode & 07777), 0600);
        QCOMPARE(st.st_uid, geteuid());
        QCOMPARE(int(st.st_size), 32);
        QCOMPARE(lstat(QFile::encodeName(QFileInfo(key).absolutePath()).constData(), &st), 0);
        QCOMPARE(int(st.st_mode & 07777), 0700);
        // No stray temporary files beside it.
        QCOMPARE(QDir(QFileInfo(key).absolutePath()).entryList(QDir::Files | QDir::Hidden).size(), 1);
    }

    void untrustedKeyIsNotUsedForWriting()
    {
        writeUploadPass("alt");
        const QByteArray before = storedPassBlob();
        // Makes the key readable by others after it has been used once, so that only the next use
        // can notice.
        QCOMPARE(chmod(QFile::encodeName(DataProtection::keyFilePath()).constData(), 0644), 0);
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, writeUploadPass("neu"));
        // The refused write must leave the old blob as it was, and the new password must not reach
        // the file in clear text either.
        QCOMPARE(storedPassBlob(), before);
        QSettings().sync();
        QVERIFY(!readAll(home->iniPath()).contains("neu"));
    }

    // Complete means that address, user and password are all present and not empty. setPass
    // separates a password that was never stored from an empty one stored in protected form;
    // neither counts.
    void uploadConfigComplete_data()
    {
        QTest::addColumn<QString>("ini");
        QTest::addColumn<bool>("setPass");
        QTest::addColumn<QString>("pass");
        QTest::addColumn<bool>("complete");
        QTest::newRow("empty store") << "" << false << "" << false;
        QTest::newRow("all set") << "[upload]\naddr=h\nuser=u\n" << true << "p" << true;
        QTest::newRow("password empty") << "[upload]\naddr=h\nuser=u\n" << true << "" << false;
        QTest::newRow("password absent") << "[upload]\naddr=h\nuser=u\n" << false << "" << false;
        QTest::newRow("user empty") << "[upload]\naddr=h\nuser=\n" << true << "p" << false;
        QTest::newRow("addr absent") << "[upload]\nuser=u\n" << true << "p" << false;
    }
    void uploadConfigComplete()
    {
        QFETCH(QString, ini);
        QFETCH(bool, setPass);
        QFETCH(QString, pass);
        QFETCH(bool, complete);
        // The INI file must be in place before writeUploadPass(), which adds the password to the
        // entries given here.
        writeFile(home->iniPath(), ini.toUtf8());
        if (setPass)
            writeUploadPass(pass);
        QCOMPARE(uploadConfigExists(), complete);
    }
};

QTEST_GUILESS_MAIN(TestConfig)
#include "test_Config.moc"
