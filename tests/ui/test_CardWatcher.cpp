// The card watcher on the pcscd bench, polled by hand: what it announces,
// and that it makes no connection while connections are held back.

#include "BenchFixture.h"

#include "CardWatcher.h"

#include <QtTest>

// Polls a CardWatcher by hand on a bench with two readers and compares the whole ordered list of
// its signals after each step. Every test makes its own watcher and an Events recorder, attached
// before the first refresh(), so the reader announcement is caught too. The bench is shared by all
// the tests, so each one drops its card handle and empties the readers it filled before it ends.
class TestCardWatcher : public QObject {
    Q_OBJECT

    bench::Bench reader;

    struct Events {
        QStringList seen;
        // Keeps the card announced last, so that it outlives the signal; a new announcement
        // replaces it, and the tests reset it before they take the card out.
        std::shared_ptr<qwzcard::DriverCard> card;
        void attach(CardWatcher &w)
        {
            QObject::connect(&w, &CardWatcher::readersChanged, [this](std::vector<std::string> names) {
                seen << QString("readers:%1").arg(names.size());
            });
            QObject::connect(&w, &CardWatcher::driverCardInserted,
                             [this](std::shared_ptr<qwzcard::DriverCard> c, pcsc_cpp::Reader) {
                                 seen << "driver";
                                 card = std::move(c);
                             });
            QObject::connect(&w, &CardWatcher::nonDriverCardInserted, [this] { seen << "other"; });
            QObject::connect(&w, &CardWatcher::cardCommsFailed, [this] { seen << "failed"; });
            QObject::connect(&w, &CardWatcher::cardRemoved, [this] { seen << "removed"; });
        }
    };

private slots:
    void initTestCase() { QVERIFY(reader.start(2)); }

    void noConnectionWhileHeldBack()
    {
        CardWatcher watcher;
        Events events;
        events.attach(watcher);
        watcher.refresh();
        // Reader 0 is still empty, so selecting it adds no entry.
        watcher.setActiveReaderIdx(0);
        QCOMPARE(events.seen, QStringList{"readers:2"});

        QVERIFY(reader.insert(bench::driverCardImage("D1", "A", "B"), 0));
        watcher.setConnectionsAllowed(false);
        // The count is taken after the insertion, because apdus() starts again with each card. An
        // equal count after three polls shows that no command reached the card.
        const int before = reader.apdus(0).size();
        for (int i = 0; i < 3; ++i)
            watcher.refresh();
        QCOMPARE(events.seen, QStringList{"readers:2"});
        QCOMPARE(reader.apdus(0).size(), before);

        watcher.setConnectionsAllowed(true);
        // The card was in the reader all along; the first poll that may connect announces it, so
        // holding back only delays the event.
        watcher.refresh();
        QCOMPARE(events.seen, (QStringList{"readers:2", "driver"}));
        QVERIFY(events.card);
        events.card.reset();
        QVERIFY(reader.remove(0));
    }

    // A card swapped between two polls leaves the reader PRESENT: the next
    // poll still takes the old one back and announces the new one. Polling
    // that starts again begins afresh.
    void swapBetweenPollsAndRestart()
    {
        CardWatcher watcher;
        Events events;
        events.attach(watcher);
        QVERIFY(reader.insert(bench::driverCardImage("D1", "A", "B"), 0));
        watcher.refresh();
        // The first poll must come before this: an index is accepted only when the watcher already
        // has that many names.
        watcher.setActiveReaderIdx(0);
        watcher.refresh();
        QCOMPARE(events.seen, (QStringList{"readers:2", "driver"}));

        QVERIFY(reader.insert(bench::driverCardImage("D2", "C", "D"), 0));
        watcher.refresh();
        QCOMPARE(events.seen, (QStringList{"readers:2", "driver", "removed", "driver"}));
        // The order of events alone would not show which card the handle belongs to; the surname
        // does.
        QCOMPARE(events.card->downloadDriverID().getSurnames(), std::string("C"));
        watcher.refresh();
        QCOMPARE(events.seen.size(), 4);

        // No event loop turns between these two calls, so the withdrawal checked next comes from
        // the calls and not from a timed poll.
        watcher.startRefreshing();
        watcher.stopRefreshing();
        QCOMPARE(events.seen.last(), QString("removed"));
        events.card.reset();
        watcher.refresh();
        // The second card never left the reader, yet it is announced again. The reader names are
        // not: "readers:2" stays the only such entry.
        QCOMPARE(events.seen, (QStringList{"readers:2", "driver", "removed", "driver", "removed", "driver"}));
        events.card.reset();
        QVERIFY(reader.remove(0));
        watcher.refresh();
        QCOMPARE(events.seen.last(), QString("removed"));
    }

    void switchingReadersWithdrawsTheCard()
    {
        CardWatcher watcher;
        Events events;
        events.attach(watcher);
        QVERIFY(reader.insert(bench::driverCardImage("D1", "A", "B"), 0));
        QVERIFY(reader.insert(bench::driverCardImage("D2", "C", "D"), 1));
        watcher.refresh();
        watcher.setActiveReaderIdx(0);
        watcher.refresh();
        QCOMPARE(events.seen, (QStringList{"readers:2", "driver"}));

        // The other reader's card is announced after the first one's is taken back.
        watcher.setActiveReaderIdx(1);
        watcher.refresh();
        QCOMPARE(events.seen, (QStringList{"readers:2", "driver", "removed", "driver"}));
        // The same reader again changes nothing.
        watcher.setActiveReaderIdx(1);
        watcher.refresh();
        QCOMPARE(events.seen.size(), 4);
        // An index past the names is refused.
        watcher.setActiveReaderIdx(7);
        watcher.refresh();
        // The refused index must not drop the current card either: a "removed" would be the fifth
        // entry.
        QCOMPARE(events.seen.size(), 4);
        events.card.reset();
        QVERIFY(reader.remove(0));
        QVERIFY(reader.remove(1));
        watcher.refresh();
        QCOMPARE(events.seen.last(), QString("removed"));
    }
};

// No widget is made here, so a QCoreApplication without a display is enough.
QTEST_GUILESS_MAIN(TestCardWatcher)
#include "test_CardWatcher.moc"
