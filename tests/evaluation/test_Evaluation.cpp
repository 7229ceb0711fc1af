// The evaluation chooser: what it lists, and one signal per double click.

#include "Config.h"
#include "Evaluation.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QListWidget>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

// Runs the Evaluation dialog against a data/Archiv folder below a temporary working directory. The
// tests read the list widget, which they find by its object name, and count the evaluate signals
// with a spy. initTestCase() moves the process into the temporary directory, and init() deletes
// the data folder before each test, so every test writes the archive files it needs before it
// constructs the dialog.
class TestEvaluation : public QObject {
    Q_OBJECT

    QTemporaryDir home;

    static void touch(const QString &path)
    {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("x");
    }

    // Built from the current directory, so the path lies in the temporary folder only once
    // initTestCase() has switched to it.
    static QString archive(const QString &name) { return QDir::current().filePath("data/Archiv/" + name); }

    static QStringList listed(Evaluation &dialog)
    {
        QStringList names;
        auto *list = dialog.findChild<QListWidget *>("listFiles");
        for (int i = 0; i < list->count(); ++i)
            names << list->item(i)->text();
        // Sorted so that the comparisons do not depend on the order in which the dialog shows the
        // files.
        names.sort();
        return names;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(home.isValid());
        QVERIFY(QDir::setCurrent(home.path()));
        touch(".portable");
        QCoreApplication::setOrganizationName("QWZ");
        QCoreApplication::setApplicationName("EvalChooserTest");
        configureQSettings();
    }

    void init()
    {
        // A folder that does not exist counts as removed, so this also works before the first
        // test.
        QDir(QDir::current().filePath("data")).removeRecursively();
    }

    void emptyArchiveGivesAnEmptyList()
    {
        Evaluation dialog;
        QCOMPARE(listed(dialog), QStringList());
        QCOMPARE(dialog.windowTitle(), QString("Lokale Auswertung"));
        QCOMPARE(dialog.size(), QSize(380, 245));
    }

    void listsTheArchiveOnly()
    {
        touch(archive("C_20240131_0812_Muster_Max_DF1.ddd"));
        touch(archive("C_20240201_0900_Kunz_Eva_DF2.DDD"));
        touch(archive("notes.txt"));
        // Lies beside data/, and the file in it has an archive-like name, so it would show up in
        // the comparison if the dialog also listed the watched folder.
        const QString external = QDir::current().filePath("extern");
        touch(QDir(external).filePath("C_20240202_1000_Fremd_Otto_DF3.ddd"));
        QSettings().setValue("ext/watchList", external);
        Evaluation dialog;
        QCOMPARE(listed(dialog), (QStringList{"C_20240131_0812_Muster_Max_DF1.ddd", "C_20240201_0900_Kunz_Eva_DF2.DDD"}));
        QSettings().remove("ext/watchList");
    }

    void oneSignalPerDoubleClick()
    {
        touch(archive("C_20240131_0812_Muster_Max_DF1.ddd"));
        touch(archive("C_20240201_0900_Kunz_Eva_DF2.ddd"));
        Evaluation dialog;
        QSignalSpy spy(&dialog, &Evaluation::evaluate);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        auto *list = dialog.findChild<QListWidget *>("listFiles");
        QListWidgetItem *item = list->findItems("C_20240201_0900_Kunz_Eva_DF2.ddd", Qt::MatchExactly).value(0);
        QVERIFY(item);
        // visualItemRect() answers in viewport coordinates, which is why the mouse events go to
        // list->viewport() and not to the list.
        const QPoint at = list->visualItemRect(item).center();

        // Neither a click nor a choice by keyboard evaluates anything.
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, at);
        list->setFocus();
        // With two rows, one of these keys moves the current item whichever row was clicked: Down
        // from the first, Up from the second.
        QTest::keyClick(list, Qt::Key_Down);
        QTest::keyClick(list, Qt::Key_Up);
        QCOMPARE(spy.count(), 0);
        QVERIFY(dialog.isVisible());

        QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, at);
        QCOMPARE(spy.count(), 1);
        QCOMPARE(spy.at(0).at(0).toString(), QString("C_20240201_0900_Kunz_Eva_DF2.ddd"));
        QVERIFY(!dialog.isVisible());
    }

    void escapeEmitsNothing()
    {
        touch(archive("a.ddd"));
        Evaluation dialog;
        QSignalSpy spy(&dialog, &Evaluation::evaluate);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QTest::keyClick(&dialog, Qt::Key_Escape);
        QVERIFY(!dialog.isVisible());
        QCOMPARE(spy.count(), 0);
    }
};

QTEST_MAIN(TestEvaluation)
#include "test_Evaluation.moc"
