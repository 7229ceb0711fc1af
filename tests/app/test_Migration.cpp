/*
 * Runs migrateUserData() on legacy folders built for each case and checks the archive, the
 * settings, what is left of the old folder and the messages logged. The log file is opened once in
 * a home of its own, while init() gives each test a fresh home and discards lines read so far.
 * Several tests run the migration more than once in the same home, because a later start has to
 * continue, or leave alone, what an earlier one left. Passwords used on the way are collected in
 * one list, and cleanupTestCase searches the complete log for them.
 */
#include "Archive.h"
#include "Config.h"
#include "DataProtection.h"
#include "Log.h"
#include "LogTail.h"
#include "Migration.h"
#include "TestHome.h"

#include <QSettings>
#include <QtTest>

#include <sys/stat.h>

// Each test builds a legacy folder in a fresh home and runs the migration as
// a start of the program would; the lines it logs are read from the real
// log file.
class TestMigration : public QObject {
    Q_OBJECT

private:
    // Separate from home, which is replaced for each test, while the log file stays open through
    // all of them.
    std::unique_ptr<TestHome> logHome;
    std::unique_ptr<TestHome> home;
    LogTail tail;
    // A test that writes a password into a legacy config adds it here, so that the final search of
    // the log covers it.
    QStringList passwords;

    // Messages (text after "unknown(0): ") logged since the last call.
    QStringList newMessages()
    {
        // Consumes the new lines of the log, so a second call in a test returns only what was
        // logged after the first.
        QStringList out;
        for (const QString &line : tail.newLines()) {
            const int at = line.indexOf("unknown(0): ");
            // 12 is the length of "unknown(0): ". A line without that marker is kept whole, so
            // unexpected output still shows up in the comparisons.
            out << (at < 0 ? line : line.mid(at + 12));
        }
        return out;
    }

    static int countStarting(const QStringList &msgs, const QString &prefix)
    {
        return int(std::count_if(msgs.begin(), msgs.end(), [&](const QString &m) { return m.startsWith(prefix); }));
    }

    // Without an argument this is the legacy folder itself, otherwise a path inside it.
    QString legacy(const QString &rel = QString()) const
    {
        return rel.isEmpty() ? home->path("legacy") : QDir(home->path("legacy")).filePath(rel);
    }
    QString archive(const QString &name) const { return QDir(archiveGetDirectory()).filePath(name); }
    // Where an interrupted migration may leave the old login file; after a finished one no such
    // file may remain, since it holds the password in clear text.
    QString workingCopy() const { return home->path("config/QWZ/TessaPlon/config.conf"); }

    void makeLegacy(const QByteArray &config)
    {
        // The names tell the two sort orders apart: by character code "B" comes before "a",
        // without regard to case "a.ddd" comes first.
        writeFile(legacy("Archiv/B.ddd"), "bee");
        writeFile(legacy("Archiv/a.ddd"), "ay");
        writeFile(legacy("config.conf"), config);
        // Takes the third field, "Geheim-Pässwort" for "ftp.example.org;fahrer;Geheim-Pässwort".
        // The config passed in needs a third field that is not empty, since cleanupTestCase
        // rejects empty entries.
        passwords << QString::fromUtf8(config.split(';').value(2)).trimmed();
    }

private slots:
    void initTestCase()
    {
        logHome = std::make_unique<TestHome>("logs");
        qSetMessagePattern("%{function}(%{line}): %{message}");
        Log::enableLogToFile();
    }
    // Judges the whole run, not one test. It needs at least one migrated login in the log, so
    // running noLegacyFolder alone fails here.
    void cleanupTestCase()
    {
        // No password ever reached a line of the log.
        const QByteArray all = readAll(Log::logFile.fileName());
        QVERIFY(all.contains("Upload Pass: <redacted>"));
        // An empty entry would be found in any text and prove nothing, so it counts as a failure
        // by itself.
        for (const QString &p : std::as_const(passwords))
            QVERIFY2(!p.isEmpty() && !all.contains(p.toUtf8()), qPrintable(p));
        qInstallMessageHandler(nullptr);
    }
    void init()
    {
        home = std::make_unique<TestHome>();
        // Throws away lines logged before the test begins, so that its counts start at zero.
        newMessages();
    }
    void cleanup() { home.reset(); }

    void noLegacyFolder()
    {
        migrateUserData();
        const QStringList msgs = newMessages();
        // The lookahead leaves out the two messages about the config folder; what remains has to
        // be exactly these three, in this order.
        QCOMPARE(msgs.filter(QRegularExpression("^(?!Config dir is at |Creating config directory )")),
                 (QStringList{"No source directory found, skipping non-FTP-config migration",
                              "Old FTP config location does not exist, not moving",
                              "Old FTP config format does not exist, not migrating"}));
        // With nothing to migrate, no upload key may appear in the settings.
        QVERIFY(!QSettings().contains("upload/addr"));
    }

    void completeMigration()
    {
        makeLegacy("ftp.example.org;fahrer;Geheim-Pässwort");
        migrateUserData();
        const QStringList msgs = newMessages();

        QCOMPARE(readAll(archive("a.ddd")), QByteArray("ay"));
        QCOMPARE(readAll(archive("B.ddd")), QByteArray("bee"));
        QVERIFY(!QDir(legacy()).exists());
        QVERIFY(!QFileInfo::exists(workingCopy()));
        QSettings s;
        QCOMPARE(s.value("upload/addr").toString(), QString("ftp.example.org"));
        QCOMPARE(s.value("upload/user").toString(), QString("fahrer"));
        QCOMPARE(readUploadPass(), QString("Geheim-Pässwort"));
        // The stored value is a byte array and not a string, while readUploadPass() gives back the
        // text that was in the old file.
        QCOMPARE(s.value("upload/pass").typeId(), int(QMetaType::QByteArray));

        // Logged once for the folder and once for the login. A run with nothing but the folder
        // left logs it once, as the end of the next test shows.
        QCOMPARE(msgs.count("Migration OK"), 2);
        QVERIFY(msgs.contains("Upload Addr: \"ftp.example.org\""));
        QVERIFY(msgs.contains("Upload Pass: <redacted>"));
        // Names in order regardless of letter case.
        const QStringList copies = msgs.filter(QRegularExpression("^Migrating file "));
        // The order of the messages shows the order of the copies: a.ddd before B.ddd.
        QCOMPARE(copies.size(), 2);
        QVERIFY(copies[0].contains("a.ddd\" to"));
        QVERIFY(copies[1].contains("B.ddd\" to"));
        QCOMPARE(msgs.last(), QString("Old FTP config format does not exist, not migrating"));
        QCOMPARE(countStarting(msgs, "Migration failed:"), 0);

        // The next start finds nothing.
        migrateUserData();
        // The first run removed the legacy folder, so a second one must not do the work again.
        QVERIFY(newMessages().contains("No source directory found, skipping non-FTP-config migration"));
    }

    void conflictingFileStaysAndTheRestIsMigrated()
    {
        makeLegacy("ftp.example.org;fahrer;Erstes-Passwort");
        // Same name, other content: the migration may neither overwrite this file nor drop the
        // legacy one.
        writeFile(archive("a.ddd"), "different");
        migrateUserData();
        QStringList msgs = newMessages();
        const QStringList failed = msgs.filter(QRegularExpression("^Failed to migrate file "));
        QCOMPARE(failed.size(), 1);
        QVERIFY(failed.first().contains("a.ddd\" to "));
        // A single file that cannot be taken over gets its own message and does not count as a
        // failed migration; the login still moves.
        QCOMPARE(countStarting(msgs, "Migration failed:"), 0);
        QCOMPARE(countStarting(msgs, "Keeping old directory "), 1);
        QCOMPARE(readAll(archive("a.ddd")), QByteArray("different"));
        QCOMPARE(readAll(archive("B.ddd")), QByteArray("bee"));
        // Left: only what could not be taken over; the login is in the
        // settings, so no clear password stays behind.
        QCOMPARE(QDir(legacy()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                 QStringList{"Archiv"});
        QCOMPARE(QDir(legacy("Archiv")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                 QStringList{"a.ddd"});
        QCOMPARE(QSettings().value("upload/addr").toString(), QString("ftp.example.org"));
        QCOMPARE(readUploadPass(), QString("Erstes-Passwort"));
        QVERIFY(!QFileInfo::exists(workingCopy()));

        // The user changes the login; later starts must not undo that.
        QSettings().setValue("upload/addr", "neu.example.org");
        writeUploadPass("Neues-Passwort");
        migrateUserData();
        msgs = newMessages();
        // Only the conflicting file is left to try, and it fails again: one attempt, one failure.
        QCOMPARE(msgs.filter(QRegularExpression("^Migrating file ")).size(), 1);
        QCOMPARE(countStarting(msgs, "Failed to migrate file "), 1);
        QCOMPARE(QSettings().value("upload/addr").toString(), QString("neu.example.org"));
        QCOMPARE(readUploadPass(), QString("Neues-Passwort"));

        // Resolved by the user: the next start finishes.
        QVERIFY(QFile::remove(archive("a.ddd")));
        migrateUserData();
        QCOMPARE(newMessages().count("Migration OK"), 1);
        QCOMPARE(readAll(archive("a.ddd")), QByteArray("ay"));
        QVERIFY(!QDir(legacy()).exists());
    }

    // What a clumsy user leaves: a conflicting file, a hidden file, a
    // sub-folder, a FIFO and ordinary files. Every file ends in the archive
    // or stays in the legacy folder; the copies are private whatever the umask.
    void mixedLegacyArchive()
    {
        makeLegacy("h;u;Passwort-vier");
        writeFile(legacy("Archiv/.versteckt.ddd"), "hidden");
        writeFile(legacy("Archiv/C.DDD"), "cee");
        writeFile(legacy("Archiv/alt/inner.ddd"), "inner");
        writeFile(legacy("Archiv/.hidden-folder/x.ddd"), "x");
        // Opening a FIFO for reading blocks while nobody writes to it, so the migration has to
        // recognise it without trying to copy it.
        QCOMPARE(mkfifo(QFile::encodeName(legacy("Archiv/pipe.ddd")).constData(), 0600), 0);
        writeFile(archive("C.DDD"), "other cee");
        // Under umask 0 the 0600 checked below has to come from the migration itself.
        const mode_t before = umask(0);
        migrateUserData();
        umask(before);
        QStringList msgs = newMessages();
        // The four are C.DDD, which conflicts, the folders alt and .hidden-folder, and the pipe.
        QCOMPARE(countStarting(msgs, "Failed to migrate file "), 4);
        QCOMPARE(msgs.filter(QRegularExpression("^Failed to migrate file .*alt\" - \"it is a folder")).size(), 1);
        QCOMPARE(msgs.filter(QRegularExpression("^Failed to migrate file .*pipe.ddd\" - \"it is not a regular file")).size(), 1);
        QCOMPARE(countStarting(msgs, "Migration failed:"), 0);
        // The files that can move: each has to be in the archive, gone from the legacy folder and
        // readable by its owner alone.
        for (const QString &name : QStringList{"a.ddd", "B.ddd", ".versteckt.ddd"}) {
            QVERIFY2(QFileInfo::exists(archive(name)), qPrintable(name));
            QVERIFY(!QFileInfo::exists(legacy("Archiv/" + name)));
            struct stat st;
            QCOMPARE(stat(QFile::encodeName(archive(name)).constData(), &st), 0);
            QCOMPARE(int(st.st_mode & 07777), 0600);
        }
        QCOMPARE(readAll(archive(".versteckt.ddd")), QByteArray("hidden"));
        // What was not taken over has to be unchanged in its old place.
        QCOMPARE(readAll(legacy("Archiv/C.DDD")), QByteArray("cee"));
        QCOMPARE(readAll(legacy("Archiv/alt/inner.ddd")), QByteArray("inner"));
        QCOMPARE(readAll(legacy("Archiv/.hidden-folder/x.ddd")), QByteArray("x"));
        QVERIFY(QFileInfo(legacy("Archiv/pipe.ddd")).exists());
        QCOMPARE(readAll(archive("C.DDD")), QByteArray("other cee"));
        QCOMPARE(readUploadPass(), QString("Passwort-vier"));
        // No temporary copies left in the archive.
        QCOMPARE(QDir(archiveGetDirectory()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).size(), 4);

        // The next start finds only the rest.
        migrateUserData();
        msgs = newMessages();
        // The three migrated files are gone from the source, so the second run tries just the four
        // that failed, with the same result.
        QCOMPARE(msgs.filter(QRegularExpression("^Migrating file ")).size(), 4);
        QCOMPARE(countStarting(msgs, "Failed to migrate file "), 4);
        QVERIFY(QDir(legacy()).exists());
    }

    void emptyUploadValuesCountAsAbsent()
    {
        // What an OK on the empty settings dialog leaves.
        QSettings().setValue("upload/addr", "");
        QSettings().setValue("upload/user", "");
        writeUploadPass("");
        // No Archiv folder this time: the login alone has to be enough for the migration to run
        // and remove the legacy folder.
        writeFile(legacy("config.conf"), "ftp.example.org;fahrer;Pw-leer-elf");
        // makeLegacy is not used here, so the password is added by hand.
        passwords << "Pw-leer-elf";
        migrateUserData();
        QCOMPARE(QSettings().value("upload/addr").toString(), QString("ftp.example.org"));
        QCOMPARE(QSettings().value("upload/user").toString(), QString("fahrer"));
        QCOMPARE(readUploadPass(), QString("Pw-leer-elf"));
        QVERIFY(!QDir(legacy()).exists());
    }

    void workingCopyRemovedWhenStoringThePasswordFails()
    {
        // Storing a password first makes sure that the key file exists for the chmod below.
        writeUploadPass("");
        // A key file readable by others is refused, which makes storing the new password fail.
        QCOMPARE(chmod(QFile::encodeName(DataProtection::keyFilePath()).constData(), 0644), 0);
        writeFile(legacy("config.conf"), "ftp.example.org;fahrer;Pw-zwoelf");
        passwords << "Pw-zwoelf";
        migrateUserData();
        const QStringList msgs = newMessages();
        // Tried in the unit and once more by the final step.
        QCOMPARE(countStarting(msgs, "Migration failed:"), 2);
        // Even after a failure, the moved copy with the clear password must not stay in the config
        // folder.
        QVERIFY(!QFileInfo::exists(workingCopy()));
        // Kept for the next start.
        QCOMPARE(readAll(legacy("config.conf")), QByteArray("ftp.example.org;fahrer;Pw-zwoelf"));
        // The failed attempt must not fall back to writing the password unencrypted.
        QVERIFY(!readAll(home->iniPath()).contains("Pw-zwoelf"));
    }

    void interruptedMigrationCompletes()
    {
        makeLegacy("h;u;Passwort-drei");
        // Same content as the legacy file, so it counts as already copied and not as a conflict.
        writeFile(archive("a.ddd"), "ay");     // copied by the interrupted run
        // Here the working copy equals the legacy config, as after a run that stopped between
        // copying and removing. configInBothPlaces has the case where the two differ.
        writeFile(workingCopy(), "h;u;Passwort-drei");
        migrateUserData();
        const QStringList msgs = newMessages();
        QCOMPARE(countStarting(msgs, "Migration failed:"), 0);
        QCOMPARE(msgs.count("Migration OK"), 2);
        QVERIFY(!QDir(legacy()).exists());
        QCOMPARE(readAll(archive("B.ddd")), QByteArray("bee"));
        QCOMPARE(readUploadPass(), QString("Passwort-drei"));
    }

    void configInBothPlaces()
    {
        makeLegacy("h;u;Passwort-fuenf");
        // Differs from the legacy config, so it cannot be decided which login is right. Neither is
        // taken and the legacy folder stays.
        writeFile(workingCopy(), "other;x;y");
        migrateUserData();
        const QStringList msgs = newMessages();
        // The same failure is reported twice in one run, as in
        // workingCopyRemovedWhenStoringThePasswordFails.
        QCOMPARE(msgs.count("Migration failed: Failed to move FTP config , continuing without migration"), 2);
        QVERIFY(QDir(legacy()).exists());
        QVERIFY(!QSettings().contains("upload/addr"));
        QVERIFY(!QSettings().contains("upload/pass"));
    }

    void configFields_data()
    {
        QTest::addColumn<QByteArray>("config");
        QTest::addColumn<QString>("addr");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("pass");
        // Nothing trims the last field: the line feed is stored as part of the password.
        QTest::newRow("line end belongs to the password") << QByteArray("h;u;Pw-sechs\n") << "h" << "u" << "Pw-sechs\n";
        QTest::newRow("CRLF read as LF") << QByteArray("h;u;Pw-sieben\r\n") << "h" << "u" << "Pw-sieben\n";
        // Splitting at semicolons gives four parts, of which the first three are used.
        QTest::newRow("fourth field ignored") << QByteArray("h;u;Pw-acht;rest") << "h" << "u" << "Pw-acht";
        QTest::newRow("empty fields kept") << QByteArray(";u;Pw-neun") << "" << "u" << "Pw-neun";
        // Without a third field the password is empty; the migration still counts as done and
        // removes the legacy folder.
        QTest::newRow("two fields") << QByteArray("h;u") << "h" << "u" << "";
        QTest::newRow("UTF-8") << QByteArray("höst;üser;Pw-zehn-ß") << "höst" << "üser" << "Pw-zehn-ß";
    }
    void configFields()
    {
        QFETCH(QByteArray, config);
        QFETCH(QString, addr);
        QFETCH(QString, user);
        QFETCH(QString, pass);
        writeFile(legacy("config.conf"), config);
        // The row with two fields has no password, and an empty entry would make cleanupTestCase
        // fail. Trimming leaves out the line end, which would keep the search from finding the
        // visible part.
        if (!pass.trimmed().isEmpty())
            passwords << pass.trimmed();
        migrateUserData();
        QCOMPARE(countStarting(newMessages(), "Migration failed:"), 0);
        QSettings s;
        QCOMPARE(s.value("upload/addr").toString(), addr);
        QCOMPARE(s.value("upload/user").toString(), user);
        // Compared untrimmed, so the row "Pw-sechs\n" has to come back with its line feed.
        QCOMPARE(readUploadPass(), pass);
        QVERIFY(!QDir(legacy()).exists());
    }
};

QTEST_GUILESS_MAIN(TestMigration)
#include "test_Migration.moc"
