// The main window's card side on the real pcscd bench: readers coming and
// going, cards of every kind, the download into the archive and its faults.

#include "BenchFixture.h"
#include "WindowProbes.h"
#include "../app/TestHome.h"

#include "Archive.h"
#include "CardWatcher.h"
#include "MainWindow.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QMenuBar>
#include <QToolBar>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QTimer>
#include <QtTest>

#include <ctime>
#include <memory>

namespace {

// Works a MainWindow through its widgets while the bench plugs readers, swaps cards and injects
// faults, then checks labels, boxes, archive files and what the card received. Each test gets a
// new window from init(), but the bench, the archive and readerIndex last for the whole run, so
// the order of the tests matters: noReader needs a bench without readers, and
// readerAppearsAndVanishes plugs the one used later. A click on the read button returns only when
// the download is over, so results are checked straight after it, and whatever must act during it
// runs from a timer.
constexpr int WAIT_MS = 15000;

// Exactly 16 characters, the width of the field on the card, so identification() neither pads nor
// cuts it and the file name ends with it unchanged.
const QByteArray CARD_NUMBER = "D000001234567800";
// Latin-1 on the card: the window must show (and name the file) in UTF-8.
const QByteArray SURNAME_LATIN1 = "M\xdcLLER";
// The single byte 0xDC on the card is two bytes here, 0xC3 0x9C, so a name passed on without
// conversion would not match.
const QString SURNAME = QString::fromUtf8("MÜLLER");

QByteArray imageOf(const QByteArray &surnameLatin1, const QByteArray &firstNames,
                   const QByteArray &number = CARD_NUMBER)
{
    return bench::driverCardImage(number, surnameLatin1, firstNames);
}

// Answers the next modal message box with the button of that text, and
// records what it said.
class BoxAnswerer : public QObject {
public:
    // Must exist before the click that opens the box: the box blocks the caller in its own event
    // loop, and only a timer that fires inside that loop can answer it.
    explicit BoxAnswerer(const QString &button) : button(button)
    {
        connect(&timer, &QTimer::timeout, this, [this] {
            // The shared error box is not answered here: storedDownloadWhoseTimeFailed still finds
            // it on show after the click, with only the saved-file text recorded.
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box)
                return;
            texts << box->text();
            for (QAbstractButton *b : box->buttons()) {
                // The text must match exactly, including a mnemonic "&" if the button had one.
                if (b->text() == this->button) {
                    b->click();
                    // Leaves the handler at once, so that reject() below does not run on a box
                    // that has just been answered.
                    return;
                }
            }
            // Without a matching button the box is closed anyway, or the click under test would
            // never return. Its text is already recorded, so the test can still tell what came up.
            box->reject();
        });
        timer.start(20);
    }
    QStringList texts;

private:
    QString button;
    QTimer timer;
};

// Reads the four bytes as a big-endian number of seconds: 65 00 00 10 gives 0x65000010, which is
// 1694498832.
quint32 cardTime(const QByteArray &bytes)
{
    // Any other length gives 0, and so does the empty array that ef() returns when the bench call
    // fails.
    if (bytes.size() != 4)
        return 0;
    // The cast to quint8 comes first because char may be signed: 0xdc would otherwise widen to
    // 0xffffffdc and overwrite the higher bytes.
    return (quint32(quint8(bytes[0])) << 24) | (quint32(quint8(bytes[1])) << 16)
        | (quint32(quint8(bytes[2])) << 8) | quint32(quint8(bytes[3]));
}

} // namespace

class TestMainWindow : public QObject {
    Q_OBJECT

    std::unique_ptr<TestHome> home;
    bench::Bench reader;
    // Rebuilt for every test and data row, so pointers from widget() hold only until cleanup().
    std::unique_ptr<MainWindow> window;
    // The bench's index of the reader in use, not its row in the combo box; -1 until plugReader()
    // has succeeded.
    int readerIndex = -1;

    // Finds a child by type and object name and gives null when there is none. Callers use the
    // result unchecked, so a widget renamed in the form must be renamed here as well.
    template <typename T> T *widget(const char *name) { return window->findChild<T *>(name); }
    QString driverLabel() { return widget<QLabel>("lbl_Drivername")->text(); }
    QPushButton *readButton() { return widget<QPushButton>("btn_Read"); }

    bool plugReader()
    {
        readerIndex = reader.addReader();
        return readerIndex >= 0;
    }

    QFileInfoList archived() { return archiveGetDddFiles(); }

    // The archive outlives the windows, so a test that counts files has to empty it first.
    void clearArchive()
    {
        for (const QFileInfo &f : archived())
            QFile::remove(f.absoluteFilePath());
    }

    // 00d6 is the ISO 7816 command UPDATE BINARY, in lower case as apdus() gives it. The command
    // counts even when the card refused it, and only those since the last insertion are seen.
    bool cardWasWritten(int r)
    {
        for (const QString &command : reader.apdus(r))
            if (command.startsWith("00d6"))
                return true;
        return false;
    }

    // How many commands a whole read sends before it writes the card's time.
    int commandsBeforeTimeWrite()
    {
        // Failures are returned as -1 because QVERIFY leaves with a plain return, which a function
        // with a result cannot use. The image must be the one the caller inserts afterwards, or
        // the count would not carry over.
        if (!reader.insert(imageOf(SURNAME_LATIN1, "ANNA"), readerIndex))
            return -1;
        if (!QTest::qWaitFor([this] { return readButton()->isEnabled(); }, WAIT_MS))
            return -1;
        {
            BoxAnswerer answer("Schließen");
            QTest::mouseClick(readButton(), Qt::LeftButton);
        }
        // Fetched while the card is still in, before the removal below.
        const QStringList commands = reader.apdus(readerIndex);
        // Waiting for the label makes sure that the window has let go of this card before the
        // caller inserts the next one.
        if (!reader.remove(readerIndex)
            || !QTest::qWaitFor([this] { return driverLabel() == "Keine Karte gesteckt!"; }, WAIT_MS))
            return -1;
        // The index of the first write equals the number of commands before it: a write at index
        // 60 has commands 0 to 59 ahead of it, so 60 is returned.
        for (int i = 0; i < commands.size(); ++i)
            if (commands.at(i).startsWith("00d6"))
                return i;
        return -1;
    }

private slots:
    void initTestCase()
    {
        home = std::make_unique<TestHome>();
        // Starts without a reader, as noReader needs; plugReader() adds them later.
        QVERIFY(reader.start(0));
    }

    void init()
    {
        window = std::make_unique<MainWindow>();
        theMainWindow = window.get();
        window->show();
    }

    void cleanup()
    {
        // The error box is shared and can outlast the window; left on show, it would be taken for
        // an error of the next test.
        if (QMessageBox *box = visibleErrorBox())
            box->hide();
        // The window goes first, while theMainWindow still points to it; the pointer is then
        // cleared so that it does not dangle until the next init().
        window.reset();
        theMainWindow = nullptr;
    }

    void cleanupTestCase() { reader.stop(); }

    void formStartsEmpty()
    {
        QCOMPARE(window->minimumSize(), QSize(400, 560));
        QCOMPARE(window->maximumSize(), QSize(400, 560));
        QVERIFY(!readButton()->isEnabled());
        QVERIFY(widget<QRadioButton>("rBtn_Upload")->isChecked());
        // Only the value before a download: readStoresTheDownloadAndItsTime finds a maximum of 16
        // afterwards.
        QCOMPARE(widget<QProgressBar>("progressBar")->maximum(), 13);
        QCOMPARE(widget<QProgressBar>("progressBar")->value(), 0);
        auto *bar = widget<QToolBar>("mainToolBar");
        QVERIFY(!bar->isMovable() && !bar->isFloatable());
        QCOMPARE(bar->allowedAreas(), Qt::TopToolBarArea);
        QCOMPARE(bar->contextMenuPolicy(), Qt::PreventContextMenu);
        QCOMPARE(widget<QMenuBar>("menuBar")->contextMenuPolicy(), Qt::PreventContextMenu);
        QCOMPARE(bar->actions().size(), 3);
        // The window belongs to a unique_ptr, so deleting itself on close would free it twice;
        // swappedCardIsNoticed also closes it and brings it back.
        QVERIFY(window->testAttribute(Qt::WA_DeleteOnClose) == false);
    }

    void noReader()
    {
        // Polls that find no reader report nothing: the form's text and the
        // "unknown" picture stay.
        QTest::qWait(600);
        QCOMPARE(driverLabel(), QString("Kein Kartenleser gefunden!"));
        QVERIFY(showsPicture(widget<QLabel>("lbl_KartenleserResponse"), ":/icons/img/png/unknown.png"));
        QCOMPARE(widget<QComboBox>("cBox_Kartenleser")->count(), 0);
    }

    void readerAppearsAndVanishes()
    {
        QVERIFY(plugReader());
        auto *box = widget<QComboBox>("cBox_Kartenleser");
        QTRY_COMPARE_WITH_TIMEOUT(box->count(), 1, WAIT_MS);
        // readerName() gives only the start of the name, so the rest of the entry is left open.
        QVERIFY(box->itemText(0).startsWith(bench::Bench::readerName(readerIndex)));
        QCOMPARE(driverLabel(), QString("Keine Karte gesteckt!"));
        QVERIFY(showsPicture(widget<QLabel>("lbl_KartenleserResponse"), ":/icons/img/png/ok.png"));

        QVERIFY(reader.removeReader(readerIndex));
        QTRY_COMPARE_WITH_TIMEOUT(box->count(), 0, WAIT_MS);
        QCOMPARE(driverLabel(), QString("Kein Kartenleser gefunden!"));
        // A reader that was lost shows the error picture, while one that was never there leaves
        // "unknown"; the label text is the same in both cases.
        QVERIFY(showsPicture(widget<QLabel>("lbl_KartenleserResponse"), ":/icons/img/png/error.png"));

        QVERIFY(plugReader()); // for the tests that follow
        QTRY_COMPARE_WITH_TIMEOUT(box->count(), 1, WAIT_MS);
    }

    void cardsOfEveryKind_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("label");
        QTest::addColumn<bool>("readable");
        QTest::newRow("driver card") << QString() << (SURNAME + ", ANNA MARIA") << true;
        QTest::newRow("no tachograph application")
            << QString("no-tacho") << QString("Karte ist keine Fahrerkarte!") << false;
        // The fault names EF 0520, the file that identification() fills, and status 6a82, "file
        // not found" in ISO 7816-4. The card is thus recognised but has no name to show.
        QTest::newRow("identification unreadable")
            << QString("sw:select.0520#1=6a82") << QString("Fehler beim lesen des Fahrernamens!")
            << false;
        QTest::newRow("connection fails")
            << QString("atr=3b00") << QString("Fehler, Karte neu einstecken!") << false;
    }

    void cardsOfEveryKind()
    {
        QFETCH(QString, fault);
        QFETCH(QString, label);
        QFETCH(bool, readable);
        // The window is new for each row and starts with the "no reader" text. Waiting for this
        // label proves that it has found the reader and seen it empty before the card goes in.
        QTRY_COMPARE_WITH_TIMEOUT(driverLabel(), QString("Keine Karte gesteckt!"), WAIT_MS);
        // The name has two blanks in the middle and the expected label has one, so the window must
        // close the gap.
        QVERIFY(reader.insert(imageOf(SURNAME_LATIN1, "ANNA  MARIA"), readerIndex, fault));
        QTRY_COMPARE_WITH_TIMEOUT(driverLabel(), label, WAIT_MS);
        // Compared without waiting: the button must already be right when the label changes.
        QCOMPARE(readButton()->isEnabled(), readable);

        QVERIFY(reader.remove(readerIndex));
        QTRY_COMPARE_WITH_TIMEOUT(driverLabel(), QString("Keine Karte gesteckt!"), WAIT_MS);
        QVERIFY(!readButton()->isEnabled());
    }

    void readStoresTheDownloadAndItsTime()
    {
        clearArchive();
        QVERIFY(reader.insert(imageOf(SURNAME_LATIN1, "ANNA MARIA"), readerIndex));
        QTRY_VERIFY_WITH_TIMEOUT(readButton()->isEnabled(), WAIT_MS);
        widget<QRadioButton>("rBtn_LokalSpeichern")->setChecked(true);

        int highest = 0;
        auto *bar = widget<QProgressBar>("progressBar");
        // The bar is back at 0 when the click returns, so its highest value can only be caught
        // from the signal.
        connect(bar, &QProgressBar::valueChanged, this, [&](int v) { highest = qMax(highest, v); });

        BoxAnswerer answer("Schließen");
        // The two clock readings enclose the download, and the time on the card must lie between
        // them. They are cut to 32 bits like the four bytes on the card.
        const quint32 before = quint32(std::time(nullptr));
        QTest::mouseClick(readButton(), Qt::LeftButton);
        const quint32 after = quint32(std::time(nullptr));

        // The message may be built even when the check passes, so it tests for a null box again.
        QVERIFY2(!visibleErrorBox(), visibleErrorBox() ? qPrintable(visibleErrorBox()->text()) : "");
        // value(0) gives an empty string when no box came up, which fails the comparison instead
        // of stopping the program as at(0) could.
        QCOMPARE(answer.texts.value(0),
                 QString("Fahrerdaten wurden erfolgreich gespeichert. \n Die Dateien finden Sie im Archiv."));
        QCOMPARE(highest, 16);
        QCOMPARE(bar->maximum(), 16);
        QCOMPARE(bar->value(), 0);
        QVERIFY(readButton()->isEnabled());

        const QFileInfoList files = archived();
        QCOMPARE(files.size(), 1);
        const QString name = files.first().fileName();
        // The blank in "ANNA MARIA" becomes an underscore in the file name. What stands between
        // "C_" and the surname is not checked.
        QVERIFY2(name.startsWith("C_") && name.endsWith("_" + SURNAME + "_ANNA_MARIA_D000001234567800.ddd"),
                 qPrintable(name));

        // Read through the bench, not the window. The image has no record for 050e and the failure
        // tests read 0 there, so a time within the limits comes from this download.
        const quint32 written = cardTime(reader.ef("050e", readerIndex));
        QVERIFY2(written >= before && written <= after, qPrintable(QString::number(written)));

        // The console tool reads the same card into the same bytes.
        QTemporaryDir work;
        QProcess cli;
        // The tool leaves its data.ddd in the working directory, so it gets a temporary one.
        cli.setWorkingDirectory(work.path());
        cli.start(QDir(bench::buildDir()).filePath("cli/esm-download"), {});
        QVERIFY(cli.waitForFinished(60000));
        QCOMPARE(cli.exitCode(), 0);
        QFile ours(files.first().absoluteFilePath());
        QFile theirs(QDir(work.path()).filePath("data.ddd"));
        QVERIFY(ours.open(QIODevice::ReadOnly) && theirs.open(QIODevice::ReadOnly));
        const QByteArray content = ours.readAll();
        // Two files cut short in the same way would still be equal, so the size is checked as
        // well.
        QVERIFY(content.size() > 2377);
        QCOMPARE(content, theirs.readAll());

        QVERIFY(reader.remove(readerIndex));
        QTRY_COMPARE_WITH_TIMEOUT(driverLabel(), QString("Keine Karte gesteckt!"), WAIT_MS);
    }

    void cardPulledDuringDownload()
    {
        clearArchive();
        // About half way through the download's commands.
        QVERIFY(reader.insert(imageOf(SURNAME_LATIN1, "ANNA"), readerIndex, "remove-after=30"));
        QTRY_VERIFY_WITH_TIMEOUT(readButton()->isEnabled(), WAIT_MS);
        QTest::mouseClick(readButton(), Qt::LeftButton);

        QMessageBox *box = visibleErrorBox();
        QVERIFY(box);
        // The break can show up as an exception of the card library or as a failed SCard call, so
        // both texts are accepted.
        QVERIFY2(box->text().startsWith("qwzcard::") || box->text().contains("SCard"),
                 qPrintable(box->text()));
        // Seen at the latest by the first poll after the download.
        QTRY_COMPARE_WITH_TIMEOUT(driverLabel(), QString("Keine Karte gesteckt!"), WAIT_MS);
        QVERIFY(!readButton()->isEnabled());
        QCOMPARE(widget<QProgressBar>("progressBar")->value(), 0);
        // A broken download must leave nothing behind: no file, no write command to the card, and
        // a card time that is still 0.
        QVERIFY(archived().isEmpty());
        QVERIFY2(!cardWasWritten(readerIndex), "no last-download time written");
        QCOMPARE(cardTime(reader.ef("050e", readerIndex)), 0u);
    }

    void failedArchiveWriteLeavesTheCardTime()
    {
        clearArchive();
        QVERIFY(reader.insert(imageOf(SURNAME_LATIN1, "ANNA"), readerIndex));
        QTRY_VERIFY_WITH_TIMEOUT(readButton()->isEnabled(), WAIT_MS);

        // The archive folder cannot be made: a file stands in its place.
        const QString archive = archiveGetDirectory();
        QVERIFY(QDir(archive).removeRecursively());
        // With a plain file under the folder's name, creating the folder fails whatever the user's
        // permissions are.
        writeFile(archive, "in the way");

        QTest::mouseClick(readButton(), Qt::LeftButton);
        QMessageBox *box = visibleErrorBox();
        QVERIFY(box);
        QCOMPARE(box->text(), QString("Failed to create archive!"));
        // The card time may only be written once the file is stored; otherwise the card would
        // count as downloaded with no file to show for it.
        QCOMPARE(cardTime(reader.ef("050e", readerIndex)), 0u);
        QVERIFY(readButton()->isEnabled());

        // The obstacle has to go, or every later test that stores a download would fail too.
        QVERIFY(QFile::remove(archive));
        QVERIFY(reader.remove(readerIndex));
        QTRY_COMPARE_WITH_TIMEOUT(driverLabel(), QString("Keine Karte gesteckt!"), WAIT_MS);
    }

    // A card refused the new last-download time, or was pulled just before
    // it: the file is in the archive, and the box says so; the saved-file
    // box the user chose still follows.
    void storedDownloadWhoseTimeFailed_data()
    {
        QTest::addColumn<bool>("pulled");
        QTest::newRow("card refuses the time") << false;
        QTest::newRow("card pulled at the end") << true;
    }

    void storedDownloadWhoseTimeFailed()
    {
        QFETCH(bool, pulled);
        clearArchive();
        // Set before the trial run below, which clicks the same button and expects the same box.
        widget<QRadioButton>("rBtn_LokalSpeichern")->setChecked(true);
        QString fault = "sw:update=6a82";
        if (pulled) {
            // Pulled once everything up to the time write has been answered.
            const int commands = commandsBeforeTimeWrite();
            QVERIFY(commands > 0);
            // The trial run has stored a file of its own, which would make the count at the end 2
            // instead of 1.
            clearArchive();
            // With the time write at index 60 the fault is "remove-after=60": the card answers the
            // 60 commands before it and is gone for the write itself.
            fault = QString("remove-after=%1").arg(commands);
        }
        QVERIFY(reader.insert(imageOf(SURNAME_LATIN1, "ANNA"), readerIndex, fault));
        QTRY_VERIFY_WITH_TIMEOUT(readButton()->isEnabled(), WAIT_MS);

        BoxAnswerer answer("Schließen");
        QTest::mouseClick(readButton(), Qt::LeftButton);
        QMessageBox *box = visibleErrorBox();
        QVERIFY(box);
        QCOMPARE(box->text(), QString("Die Fahrerdaten wurden im Archiv gespeichert.\n"
                                      "Die Downloadzeit der Karte konnte nicht aktualisiert werden."));
        // Exactly one text: the saved-file box came once, and the error about the time was not
        // shown as a modal box.
        QCOMPARE(answer.texts,
                 QStringList{"Fahrerdaten wurden erfolgreich gespeichert. \n Die Dateien finden Sie im Archiv."});
        QCOMPARE(archived().size(), 1);
        QCOMPARE(cardTime(reader.ef("050e", readerIndex)), 0u);
        if (pulled) {
            QTRY_COMPARE_WITH_TIMEOUT(driverLabel(), QString("Keine Karte gesteckt!"), WAIT_MS);
            QVERIFY(!readButton()->isEnabled());
        } else {
            // A card that only refused the time is still in the reader and can be read again, so
            // here the test has to take it out itself.
            QVERIFY(readButton()->isEnabled());
            QVERIFY(reader.remove(readerIndex));
            QTRY_COMPARE_WITH_TIMEOUT(driverLabel(), QString("Keine Karte gesteckt!"), WAIT_MS);
        }
    }

    // A card swapped for another between two polls: the window shows the
    // new driver and the first read stores the new card.
    void swappedCardIsNoticed_data()
    {
        QTest::addColumn<bool>("inBackground");
        QTest::newRow("window on show") << false;
        QTest::newRow("while closed into the background") << true;
    }

    void swappedCardIsNoticed()
    {
        QFETCH(bool, inBackground);
        clearArchive();
        QVERIFY(reader.insert(imageOf("ERSTER", "EINS", "D000000000000001"), readerIndex));
        QTRY_COMPARE_WITH_TIMEOUT(driverLabel(), QString("ERSTER, EINS"), WAIT_MS);
        if (inBackground) {
            // With this setting close() sends the window to the background instead of ending it,
            // which the check below confirms.
            QSettings().setValue("bg/run", true);
            window->close();
            QVERIFY(window->inBackground());
        }
        // Inserted over the first card with no removal in between, so the window never gets an
        // empty reader to notice.
        QVERIFY(reader.insert(imageOf("ZWEITER", "ZWEI", "D000000000000002"), readerIndex));
        if (inBackground) {
            window->restoreFromTray();
            // Removes the whole "bg" group, so that later tests do not inherit the setting.
            QSettings().remove("bg");
            QVERIFY(!window->inBackground());
        }
        QTRY_COMPARE_WITH_TIMEOUT(driverLabel(), QString("ZWEITER, ZWEI"), WAIT_MS);
        QVERIFY(readButton()->isEnabled());

        widget<QRadioButton>("rBtn_LokalSpeichern")->setChecked(true);
        BoxAnswerer answer("Schließen");
        QTest::mouseClick(readButton(), Qt::LeftButton);
        QVERIFY2(!visibleErrorBox(), visibleErrorBox() ? qPrintable(visibleErrorBox()->text()) : "");
        const QFileInfoList files = archived();
        QCOMPARE(files.size(), 1);
        QVERIFY2(files.first().fileName().endsWith("_ZWEITER_ZWEI_D000000000000002.ddd"),
                 qPrintable(files.first().fileName()));
        // The command log starts with the last insertion, so a write found here went to the second
        // card.
        QVERIFY(cardWasWritten(readerIndex));

        QVERIFY(reader.remove(readerIndex));
        QTRY_COMPARE_WITH_TIMEOUT(driverLabel(), QString("Keine Karte gesteckt!"), WAIT_MS);
    }

    // The card was swapped after the last poll and before the click: the
    // read meets a removed card, the window lets go of it, and the next
    // poll announces the card that is there.
    void readOfACardSwappedSinceThePoll()
    {
        clearArchive();
        QVERIFY(reader.insert(imageOf("ERSTER", "EINS", "D000000000000001"), readerIndex));
        QTRY_COMPARE_WITH_TIMEOUT(driverLabel(), QString("ERSTER, EINS"), WAIT_MS);
        auto *watcher = window->findChild<CardWatcher *>();
        QVERIFY(watcher);
        // Stopping the polls keeps the card on show, as the enabled button below proves; the
        // window therefore cannot learn of the swap before the click.
        watcher->stopRefreshing();
        QVERIFY(reader.insert(imageOf("ZWEITER", "ZWEI", "D000000000000002"), readerIndex));
        QVERIFY(readButton()->isEnabled());

        QTest::mouseClick(readButton(), Qt::LeftButton);
        QMessageBox *box = visibleErrorBox();
        QVERIFY(box);
        // 0x80100069 is SCARD_W_REMOVED_CARD in PC/SC: the old connection is dead although a card
        // is in the reader.
        QVERIFY2(box->text().contains("0x80100069"), qPrintable(box->text()));
        // No poll has run since the click, so the window must have reset the label because of the
        // failed read.
        QCOMPARE(driverLabel(), QString("Keine Karte gesteckt!"));
        QVERIFY(!readButton()->isEnabled());
        QVERIFY(archived().isEmpty());

        // One poll by hand does its work before it returns, so the new driver is checked without
        // waiting.
        watcher->refresh();
        QCOMPARE(driverLabel(), QString("ZWEITER, ZWEI"));
        QVERIFY(readButton()->isEnabled());
        // Polling must run again, or the removal awaited below would go unnoticed.
        watcher->startRefreshing();
        QVERIFY(reader.remove(readerIndex));
        QTRY_COMPARE_WITH_TIMEOUT(driverLabel(), QString("Keine Karte gesteckt!"), WAIT_MS);
    }

    void noSecondConnectionOrDialogDuringDownload()
    {
        clearArchive();
        QVERIFY(reader.insert(imageOf(SURNAME_LATIN1, "ANNA"), readerIndex));
        QTRY_VERIFY_WITH_TIMEOUT(readButton()->isEnabled(), WAIT_MS);
        widget<QRadioButton>("rBtn_LokalSpeichern")->setChecked(true);

        // Looks at the window from inside the download's event turns.
        bool sawDownload = false, selectionUsable = false, modalDuringDownload = false;
        QTimer probe;
        connect(&probe, &QTimer::timeout, this, [&] {
            // Ticks before and after the download are ignored, since the selection is usable and
            // boxes are allowed then.
            if (!window->downloadRunning())
                return;
            // Asks for the About box once, on the first tick inside the download; it must be held
            // back until the download is over.
            if (!sawDownload)
                window->findChild<QAction *>("action_ber_TessaPlon")->trigger();
            sawDownload = true;
            // Collected with |= so that a single tick with a usable selection is enough to fail
            // the test.
            selectionUsable |= widget<QComboBox>("cBox_Kartenleser")->isEnabled();
            modalDuringDownload |= QApplication::activeModalWidget() != nullptr;
        });
        probe.start(0);

        BoxAnswerer answer("Schließen");
        QTest::mouseClick(readButton(), Qt::LeftButton);
        probe.stop();

        // Without this check the next two would also pass if the probe had never run during the
        // download.
        QVERIFY(sawDownload);
        QVERIFY(!selectionUsable);
        QVERIFY(!modalDuringDownload);
        // The saved-file box, then the About box asked for during the download.
        QCOMPARE(answer.texts.size(), 2);
        QVERIFY(answer.texts.at(1).startsWith(" TessaPlon Version 4.21\n vom "));
        QVERIFY(widget<QComboBox>("cBox_Kartenleser")->isEnabled());
        QVERIFY(readButton()->isEnabled());

        QVERIFY(reader.remove(readerIndex));
        QTRY_COMPARE_WITH_TIMEOUT(driverLabel(), QString("Keine Karte gesteckt!"), WAIT_MS);
    }

    void twoReadersAndSwitching()
    {
        // Saved because plugReader() overwrites readerIndex with the new reader.
        const int first = readerIndex;
        QVERIFY(reader.insert(imageOf("ERSTER", "EINS", "D000000000000001"), first));
        QTRY_COMPARE_WITH_TIMEOUT(driverLabel(), QString("ERSTER, EINS"), WAIT_MS);

        QVERIFY(plugReader());
        const int second = readerIndex;
        QVERIFY(reader.insert(imageOf("ZWEITER", "ZWEI", "D000000000000002"), second));
        auto *box = widget<QComboBox>("cBox_Kartenleser");
        QTRY_COMPARE_WITH_TIMEOUT(box->count(), 2, WAIT_MS);
        // A new reader set selects the first reader; its card stays on show.
        QCOMPARE(box->currentIndex(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(driverLabel(), QString("ERSTER, EINS"), WAIT_MS);

        // Rows need not follow the bench's indices, so both are looked up by the start of the
        // reader's name.
        const int secondRow = box->findText(bench::Bench::readerName(second), Qt::MatchStartsWith);
        const int firstRow = box->findText(bench::Bench::readerName(first), Qt::MatchStartsWith);
        QVERIFY(secondRow >= 0 && firstRow >= 0);
        box->setCurrentIndex(secondRow);
        QTRY_COMPARE_WITH_TIMEOUT(driverLabel(), QString("ZWEITER, ZWEI"), WAIT_MS);
        QVERIFY(readButton()->isEnabled());
        box->setCurrentIndex(firstRow);
        QTRY_COMPARE_WITH_TIMEOUT(driverLabel(), QString("ERSTER, EINS"), WAIT_MS);
        QVERIFY(readButton()->isEnabled());

        // The reader of the card on show goes: the other one's card follows.
        QVERIFY(reader.removeReader(first));
        QTRY_COMPARE_WITH_TIMEOUT(box->count(), 1, WAIT_MS);
        QTRY_COMPARE_WITH_TIMEOUT(driverLabel(), QString("ZWEITER, ZWEI"), WAIT_MS);
        // The first reader is gone for good, so the shared index moves to the one that is left.
        readerIndex = second;
        QVERIFY(reader.remove(second));
        QTRY_COMPARE_WITH_TIMEOUT(driverLabel(), QString("Keine Karte gesteckt!"), WAIT_MS);
    }
};

// Widgets need a full QApplication, unlike the card watcher's test.
QTEST_MAIN(TestMainWindow)
#include "test_MainWindow.moc"
