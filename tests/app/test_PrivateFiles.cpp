// Private folders and files: 0700 and 0600 whatever the umask and whatever
// the mode found.

#include "PrivateFiles.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// lstat looks at a link itself instead of its target. -1 stands for a path that cannot be
// examined, which no real mode can equal.
int modeOf(const QString &path)
{
    struct stat st;
    return lstat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// Makes a file holding "x" with exactly the given mode, as a starting point for the tests.
bool makeFile(const QString &path, int mode)
{
    const int fd = open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The mode given to open() is reduced by the umask and ignored for an existing file; fchmod
    // sets it exactly.
    return fd >= 0 && write(fd, "x", 1) == 1 && fchmod(fd, mode_t(mode)) == 0 && close(fd) == 0;
}

} // namespace

// The rows of initTestCase_data are global data: QtTest runs each test once per umask, and tests
// with rows of their own once for each combination. init() sets the umask and cleanup() puts the
// old one back, even after a failed check. Files and folders live in a QTemporaryDir local to each
// test.
class TestPrivateFiles : public QObject {
    Q_OBJECT

    mode_t savedMask = 0;

private slots:
    // Every case under the widest umask, where whatever is private is so by
    // our doing, and under the usual ones of a user's session.
    void initTestCase_data()
    {
        // Read through QFETCH_GLOBAL in init(), not in the tests themselves.
        QTest::addColumn<int>("mask");
        QTest::newRow("umask 000") << 0;
        QTest::newRow("umask 022") << 022;
        QTest::newRow("umask 077") << 077;
    }
    void init()
    {
        QFETCH_GLOBAL(int, mask);
        savedMask = umask(mode_t(mask));
    }
    void cleanup() { umask(savedMask); }

    void folders_data()
    {
        QTest::addColumn<int>("found"); // mode of an existing folder, -1 for none
        QTest::newRow("missing, with missing parents") << -1;
        QTest::newRow("open to all") << 0777;
        // The expected mode is exactly 0700, so the setgid bit has to go as well.
        QTest::newRow("setgid and readable") << 02755;
        // The owner's missing write permission has to be added: tightening alone would leave 0500.
        QTest::newRow("not writable by us") << 0500;
        QTest::newRow("already private") << 0700;
    }
    void folders()
    {
        QFETCH(int, found);
        QTemporaryDir tmp;
        const QString folder = tmp.filePath("a/b/c");
        if (found >= 0) {
            QVERIFY(QDir().mkpath(folder));
            // Sets the mode after creation, so the umask cannot change the starting point.
            QCOMPARE(chmod(QFile::encodeName(folder).constData(), mode_t(found)), 0);
        }
        QVERIFY(PrivateFiles::makeFolder(folder));
        QCOMPARE(modeOf(folder), 0700);
        // Parents are checked only where makeFolder had to create them. In the other rows mkpath
        // made them beforehand.
        if (found < 0) {
            QCOMPARE(modeOf(tmp.filePath("a")), 0700);
            QCOMPARE(modeOf(tmp.filePath("a/b")), 0700);
        }
    }

    void noFolderWhereAFileIs()
    {
        QTemporaryDir tmp;
        QVERIFY(makeFile(tmp.filePath("file"), 0644));
        // A file in the place of the folder, or of one of its parents, has to be reported as a
        // failure and keep its mode.
        QVERIFY(!PrivateFiles::makeFolder(tmp.filePath("file")));
        QVERIFY(!PrivateFiles::makeFolder(tmp.filePath("file/below")));
        QCOMPARE(modeOf(tmp.filePath("file")), 0644);
    }

    void files_data()
    {
        QTest::addColumn<int>("found"); // mode of an existing file, -1 for none
        QTest::newRow("new") << -1;
        QTest::newRow("readable by all") << 0644;
        QTest::newRow("writable by the group") << 0660;
        QTest::newRow("already private") << 0600;
    }
    void files()
    {
        QFETCH(int, found);
        QTemporaryDir tmp;
        const QString created = tmp.filePath("created");
        const QString tightened = tmp.filePath("tightened");
        if (found >= 0) {
            QVERIFY(makeFile(created, found));
            QVERIFY(makeFile(tightened, found));
        }
        // With O_APPEND an existing file keeps its content: "x" becomes "xy", while a truncated
        // one would read "y".
        const int fd = PrivateFiles::create(created, O_APPEND);
        QVERIFY(fd >= 0);
        QCOMPARE(write(fd, "y", 1), 1);
        close(fd);
        QCOMPARE(modeOf(created), 0600);
        QFile f(created);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray(found >= 0 ? "xy" : "y"));

        // In the row "new" this path does not exist. The call must not create it, so the mode read
        // afterwards is -1.
        PrivateFiles::tighten(tightened);
        QCOMPARE(modeOf(tightened), found >= 0 ? 0600 : -1);
    }

    void uniqueFiles()
    {
        QTemporaryDir tmp;
        // createUnique fills in the X characters in the array passed to it. Both arrays start
        // equal and have to differ afterwards.
        QByteArray first = QFile::encodeName(tmp.filePath("key.XXXXXX"));
        QByteArray second = first;
        const int a = PrivateFiles::createUnique(first);
        const int b = PrivateFiles::createUnique(second);
        QVERIFY(a >= 0 && b >= 0);
        close(a);
        close(b);
        QVERIFY(first != second);
        QVERIFY(!first.endsWith("XXXXXX"));
        QCOMPARE(modeOf(QFile::decodeName(first)), 0600);
        QCOMPARE(modeOf(QFile::decodeName(second)), 0600);
        // The folder is not created on the way; the call fails with -1.
        QByteArray inMissingFolder = QFile::encodeName(tmp.filePath("missing/key.XXXXXX"));
        QCOMPARE(PrivateFiles::createUnique(inMissingFolder), -1);
    }

    // Only the file itself: a link, and whatever it points to, stay as they are.
    void linksAreLeftAlone()
    {
        QTemporaryDir tmp;
        const QString target = tmp.filePath("target");
        QVERIFY(makeFile(target, 0644));
        QVERIFY(QFile::link(target, tmp.filePath("link")));
        PrivateFiles::tighten(tmp.filePath("link"));
        QCOMPARE(modeOf(target), 0644);
    }

    void openFilesAreTightened()
    {
        QTemporaryDir tmp;
        const QString path = tmp.filePath("open");
        QVERIFY(makeFile(path, 0666));
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadWrite));
        // Works on the open descriptor, so the path is not looked up again; an invalid descriptor
        // gives false.
        QVERIFY(PrivateFiles::tighten(f.handle()));
        QCOMPARE(modeOf(path), 0600);
        QVERIFY(!PrivateFiles::tighten(-1));
    }
};

QTEST_GUILESS_MAIN(TestPrivateFiles)
#include "test_PrivateFiles.moc"
