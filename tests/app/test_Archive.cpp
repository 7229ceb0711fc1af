/*
 * Tests the archive of downloaded card files: how file names are built, how files are saved and
 * replaced, what happens when the folder or file cannot be made, and which files are listed from
 * the archive and from a watched folder. init() and cleanup() put each test, and each data row,
 * into a new TestHome, so no test sees files or settings of another. Most checks compare the real
 * folder content with the result of the archive functions.
 */
#include "Archive.h"
#include "DriverID.h"
#include "TestHome.h"

#include <QSettings>
#include <QtTest>

#include <algorithm>
#include <unistd.h>

namespace {

// Sorted, so that comparisons do not depend on the order of the listing. The order is by character
// code, which puts "." before capitals and capitals before small letters.
QStringList names(const QFileInfoList &list)
{
    QStringList out;
    for (const QFileInfo &fi : list)
        out << fi.fileName();
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<unsigned char> bytes(const QByteArray &b)
{
    return std::vector<unsigned char>(b.begin(), b.end());
}

} // namespace

class TestArchive : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TestHome> home;

private slots:
    void init() { home = std::make_unique<TestHome>(); }
    void cleanup() { home.reset(); }

    void fileName_data()
    {
        QTest::addColumn<QString>("surnames");
        QTest::addColumn<QString>("prenames");
        QTest::addColumn<QString>("cardNum");
        QTest::addColumn<QDateTime>("when");
        QTest::addColumn<QString>("expected");
        // The 59 seconds must not show up: the expected names say 0730, so the time is cut to the
        // minute, not rounded.
        const QDateTime morning(QDate(2025, 3, 14), QTime(7, 30, 59));
        QTest::newRow("plain") << "MUSTERMANN" << "ANNA MARIA" << "D000001234567800" << morning
                               << "C_20250314_0730_MUSTERMANN_ANNA_MARIA_D000001234567800.ddd";
        QTest::newRow("umlauts kept") << "MÜLLER-LÜDENSCHEIDT" << "JÖRG ÄNNE ß" << "D1" << morning
                                      << "C_20250314_0730_MÜLLER-LÜDENSCHEIDT_JÖRG_ÄNNE_ß_D1.ddd";
        // Only the separators are replaced; the dots of "../X" stay, and without its slash the
        // name can no longer lead out of the folder.
        QTest::newRow("path separators") << "VAN/DER\\BERG" << "../X" << "D2" << morning
                                         << "C_20250314_0730_VAN_DER_BERG_.._X_D2.ddd";
        QTest::newRow("windows reserved") << "A:B*C?D\"E<F>G|H" << "I" << "D3" << morning
                                          << "C_20250314_0730_A_B_C_D_E_F_G_H_I_D3.ddd";
        QTest::newRow("control characters and NUL")
            << QString::fromUtf8("TAB\tNL\nX\0Y\x7f", 11) << "Z" << "D4" << morning
            << "C_20250314_0730_TAB_NL_X_Y__Z_D4.ddd";
        // The three separators stay even with nothing between them, which gives "___" before the
        // extension.
        QTest::newRow("empty names, 24 hours") << "" << "" << "" << QDateTime(QDate(2024, 12, 31), QTime(23, 5))
                                               << "C_20241231_2305___.ddd";
    }
    void fileName()
    {
        QFETCH(QString, surnames);
        QFETCH(QString, prenames);
        QFETCH(QString, cardNum);
        QFETCH(QDateTime, when);
        QFETCH(QString, expected);
        QCOMPARE(archiveFileName(surnames, prenames, cardNum, when), expected);
    }

    void writeStoresExactBytesUnderExactName()
    {
        const QString name = archiveFileName("MÜLLER/X", "ÄNNE", "D9", QDateTime::currentDateTime());
        // Zero bytes check that the content is not handled as a C string. The literal is in two
        // parts because "a" to "d" are hex digits and would otherwise be taken into the \x04
        // escape.
        const QByteArray first("\x00\x02\x00\x00\x04" "abcd", 9);
        archiveWriteFile(name, bytes(first));
        const QString dir = archiveGetDirectory();
        // Hidden files are included, so a temporary file left behind by the save would make the
        // comparison fail.
        QCOMPARE(QDir(dir).entryList(QDir::Files | QDir::Hidden), QStringList{name});
        QCOMPARE(readAll(QDir(dir).filePath(name)), first);
        // The same name again (same card within a minute) replaces the file.
        const QByteArray second(3000, '\x5a');
        archiveWriteFile(name, bytes(second));
        QCOMPARE(QDir(dir).entryList(QDir::Files | QDir::Hidden), QStringList{name});
        QCOMPARE(readAll(QDir(dir).filePath(name)), second);
    }

    void writeDataNamesTheFileAfterTheDriver()
    {
        // EF Identification: card number at 1..16, code page and surnames at
        // 65..100, code page and first names at 101..136 (ISO 8859-1).
        std::vector<unsigned char> ef(143, ' ');
        // Sixteen characters, filling positions 1 to 16. The blanks inside it must be gone from
        // the file name: "D0000123456780".
        const QByteArray cardNum("D 000012345678 0");
        std::copy(cardNum.begin(), cardNum.end(), ef.begin() + 1);
        const QByteArray surname = QString("MÜLLER/X").toLatin1();
        // The run of three blanks must end up as a single "_" in the name.
        const QByteArray prenames = QString("ANNA   MARIA").toLatin1();
        ef[65] = 1;
        std::copy(surname.begin(), surname.end(), ef.begin() + 66);
        ef[101] = 1;
        std::copy(prenames.begin(), prenames.end(), ef.begin() + 102);
        const qwzcard::DriverID id(ef);

        const QByteArray download(500, '\x11');
        // The minute may change while the file is being written, so the name may carry the time
        // from just before or just after the call.
        const QDateTime before = QDateTime::currentDateTime();
        const QString name = archiveWriteData(id, bytes(download));
        const QDateTime after = QDateTime::currentDateTime();
        const QString tail = "_MÜLLER_X_ANNA_MARIA_D0000123456780.ddd";
        QVERIFY2(name == before.toString("'C_'yyyyMMdd_HHmm") + tail
                     || name == after.toString("'C_'yyyyMMdd_HHmm") + tail,
                 qPrintable(name));
        QCOMPARE(readAll(QDir(archiveGetDirectory()).filePath(name)), download);
        QCOMPARE(names(archiveGetDddFiles()), QStringList{name});
    }

    void failedWriteThrowsAndKeepsWhatWasThere()
    {
        // A folder where the file should go: the save cannot complete.
        const QString dir = archiveGetDirectory();
        QVERIFY(QDir(dir).mkdir("C_x.ddd"));
        // A file inside keeps the folder from being empty, so it cannot simply be removed or
        // replaced, and shows afterwards that the old content survived.
        writeFile(QDir(dir).filePath("C_x.ddd/keep"), "old");
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, archiveWriteFile("C_x.ddd", bytes("new")));
        QCOMPARE(readAll(QDir(dir).filePath("C_x.ddd/keep")), QByteArray("old"));
        // No plain or hidden file may remain in the archive after the failed save.
        QCOMPARE(QDir(dir).entryList(QDir::Files | QDir::Hidden), QStringList());
    }

    void archiveCannotBeMade()
    {
        // The archive is a subfolder of this path, so it cannot be made while a plain file has the
        // name. Naming, writing and listing must each report that with an exception rather than an
        // empty result.
        writeFile(home->path("share/QWZ/TessaPlon"), "a file where the folder belongs");
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, archiveGetDirectory());
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, archiveWriteFile("C_y.ddd", bytes("x")));
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, archiveGetDddFiles());
    }

    void nonAsciiProfilePath()
    {
        // Takes over the environment from the home made in init(), so the archive must now be
        // under this path with its umlauts and blank.
        TestHome other("Jürgen Öztürk");
        const QString dir = archiveGetDirectory();
        QCOMPARE(dir, other.path("share/QWZ/TessaPlon/Archiv"));
        QVERIFY(QDir(dir).exists());
        const QString name = archiveFileName("ÖZTÜRK", "JÜRGEN", "D5", QDateTime::currentDateTime());
        archiveWriteFile(name, bytes("data"));
        const QFileInfoList listed = archiveGetDddFiles();
        QCOMPARE(listed.size(), 1);
        QCOMPARE(listed.first().absoluteFilePath(), QDir(dir).filePath(name));
        QCOMPARE(readAll(listed.first().absoluteFilePath()), QByteArray("data"));
    }

    void listingRules()
    {
        const QDir dir(archiveGetDirectory());
        // The suffix counts in any mix of case, and a bare ".ddd" is listed although it is a
        // hidden file. "ddd" has no dot, "x.dd" is too short and "file.ddd.bak" ends differently,
        // so these stay out.
        for (const char *f : {"FILE.DDD", "file.Ddd", "file.ddd.bak", "ddd", "x.dd", ".ddd"})
            writeFile(dir.filePath(f), "x");
        // The listing goes by name alone, so this folder is expected in it too, whereas the file
        // inside "sub" is not, because subfolders are not searched.
        QVERIFY(dir.mkpath("old.ddd"));
        writeFile(dir.filePath("sub/inner.ddd"), "x");
        const QFileInfoList listed = archiveGetDddFiles();
        QCOMPARE(names(listed), (QStringList{".ddd", "FILE.DDD", "file.Ddd", "old.ddd"}));
        for (const QFileInfo &fi : listed)
            QCOMPARE(fi.filePath(), dir.absolutePath() + "/" + fi.fileName());
    }

    void watchedFolder()
    {
        // A bait: an empty setting used as a path would mean the working directory and would find
        // this file.
        writeFile(home->path("work/here.ddd"), "x");
        // From here on any warning fails the test, which is how "quiet" is checked for the missing
        // folder below.
        QTest::failOnWarning(QRegularExpression(".*"));
        // Not configured, or empty: nothing, also not from the working directory.
        QCOMPARE(extDirGetDDDFiles().size(), 0);
        QSettings().setValue("ext/watchList", "");
        QCOMPARE(extDirGetDDDFiles().size(), 0);

        // The comma checks that the setting is taken as one folder and is not split into a list.
        const QString watched = home->path("watched, folder");
        writeFile(QDir(watched).filePath("a.ddd"), "x");
        writeFile(QDir(watched).filePath("b.txt"), "x");
        QSettings().setValue("ext/watchList", watched);
        QCOMPARE(names(extDirGetDDDFiles()), QStringList{"a.ddd"});

        // Deleted since: empty and quiet.
        QVERIFY(QDir(watched).removeRecursively());
        QCOMPARE(extDirGetDDDFiles().size(), 0);
    }

    void unlistableFolderWarns()
    {
        // Permission bits do not stop root, so the folder would be listed and no warning would
        // come.
        if (geteuid() == 0)
            QSKIP("root lists every folder");
        const QString watched = home->path("closed");
        writeFile(QDir(watched).filePath("a.ddd"), "x");
        QFile::setPermissions(watched, QFileDevice::WriteOwner);
        QSettings().setValue("ext/watchList", watched);
        // Besides hiding the message, this makes the test fail if the warning does not come. It
        // has to be set before the call.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Cannot open directory: \".+\"$"));
        QCOMPARE(extDirGetDDDFiles().size(), 0);
        // Gives the rights back so that the temporary folder can be deleted with its content.
        QFile::setPermissions(watched, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
};

QTEST_GUILESS_MAIN(TestArchive)
#include "test_Archive.moc"
