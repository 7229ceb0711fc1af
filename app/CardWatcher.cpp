/*
 * Polls the smart card readers on a timer and turns changes into signals. Each poll in refresh()
 * first updates the reader list and the active reader, then compares that reader's card with the
 * one announced last. The flag cardInserted, shared by nearly all methods, records that a card has
 * been announced, so a card lying in the reader is reported once and not at every poll. An index
 * passed to setActiveReaderIdx is checked against the names found by an earlier poll.
 */
#include "CardWatcher.h"

#include "Log.h"

#include <QDebug>

#include <algorithm>
#include <exception>

namespace {

constexpr int POLL_INTERVAL_MS = 100;

// Takes copies because it sorts them: {"A","B"} equals {"B","A"}, while {"A","A"} differs from
// {"A","B"}.
bool sameNameSet(std::vector<std::string> a, std::vector<std::string> b)
{
    if (a.size() != b.size())
        return false;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    return a == b;
}

QString text(const std::string &s)
{
    return QString::fromStdString(s);
}

} // namespace

// The timer is a child of the watcher, so moveToThread takes it along. Polling does not begin
// until startRefreshing().
CardWatcher::CardWatcher(QObject *parent) : QObject(parent), pollTimer(this)
{
    connect(&pollTimer, &QTimer::timeout, this, &CardWatcher::refresh);
    qCInfo(cardWatcher) << "Constructing card watcher";
}

CardWatcher::~CardWatcher()
{
    qCInfo(cardWatcher) << "Destructing card watcher";
}

void CardWatcher::startRefreshing()
{
    qCInfo(cardWatcher) << "Starting card watcher refresh every" << POLL_INTERVAL_MS << "ms";
    pollTimer.setSingleShot(false);
    pollTimer.start(POLL_INTERVAL_MS);
    // stopRefreshing() leaves the flag as it was, so a card announced before the pause is
    // withdrawn here and the next poll can announce it afresh.
    if (cardInserted) {
        cardInserted = false;
        qCInfo(cardWatcher) << "Card watcher restarted, announced card withdrawn";
        emit cardRemoved();
    }
}

void CardWatcher::stopRefreshing()
{
    qCInfo(cardWatcher) << "Stopping card watcher refresh";
    pollTimer.stop();
}

void CardWatcher::setActiveReaderIdx(size_t idx)
{
    qCInfo(cardWatcher) << "Setting active reader to" << idx;
    if (idx >= readerNames.size()) {
        qCCritical(cardWatcher) << "Failed to set preferred reader: Out-of-bounds";
        return;
    }
    activeReaderIdx = idx;
    const std::vector<pcsc_cpp::Reader> readers = pcsc_cpp::listReaders();
    const pcsc_cpp::Reader &chosen = readers.at(idx);
    // Compared before activeReader is overwritten; choosing the same reader again leaves its
    // announced card alone.
    const bool otherReader = !activeReader || activeReader->name != chosen.name;
    activeReader = chosen;
    // The announced card belongs to the old reader: take it back, so that a
    // card in the new reader is announced at this very poll.
    if (otherReader && cardInserted) {
        cardInserted = false;
        qCInfo(cardWatcher) << "Active reader changed, card of the previous reader withdrawn";
        emit cardRemoved();
    }
}

void CardWatcher::refreshReaders()
{
    try {
        qCDebug(cardWatcher) << "Refreshing readers";
        std::vector<std::string> names;
        for (const pcsc_cpp::Reader &reader : pcsc_cpp::listReaders()) {
            qCDebug(cardWatcher) << "Detected:" << text(reader.name);
            names.push_back(reader.name);
        }

        if (sameNameSet(names, readerNames)) {
            // Even with unchanged names the newly listed entry replaces activeReader. This also
            // fills it again after its reader vanished, if the index still fits.
            if (activeReaderIdx < names.size()) {
                const std::vector<pcsc_cpp::Reader> readers = pcsc_cpp::listReaders();
                activeReader = readers.at(activeReaderIdx);
                return;
            }
            if (names.empty())
                return;
            // With readers present but the index past the end, control falls through to
            // readersChanged although the names are the same. That repeats at each poll until an
            // index that fits is set.
            qCInfo(cardWatcher) << "Favoured reader out bounds, no longer valid";
            cardInserted = false;
            activeReader.reset();
        }

        qCDebug(cardWatcher) << "Readers changed, invalidating";
        // An active reader that is still listed keeps its card. If "B" was active and {"A","B"}
        // becomes {"A"}, cardRemoved goes out before readersChanged.
        if (activeReader
            && std::find(names.begin(), names.end(), activeReader->name) == names.end()) {
            activeReader.reset();
            if (cardInserted) {
                cardInserted = false;
                emit cardRemoved();
            }
        }
        // Stored before the signal, so a slot that calls setActiveReaderIdx at once is checked
        // against the new list.
        readerNames = names;
        emit readersChanged(readerNames);
    } catch (const std::exception &e) {
        // A failed listing is only logged; refresh() then goes on with the activeReader it has.
        qCWarning(cardWatcher) << "Failed to refresh readers! Exception: " << e.what();
    }
}

void CardWatcher::refresh()
{
    try {
        qCDebug(cardWatcher) << "Refreshing card readers";
        refreshReaders();
        if (!activeReader)
            return;

        if (activeReader->isCardPresent()) {
            // A card swapped between two polls leaves PRESENT set: pcscd's
            // event count (or the ATR) tells that it is another card.
            if (cardInserted
                && (activeReader->eventCount != announcedEvents
                    || (!activeReader->cardAtr.empty() && activeReader->cardAtr != announcedAtr))) {
                cardInserted = false;
                qCInfo(cardWatcher) << "Card swapped!";
                emit cardRemoved();
                // A slot of cardRemoved may have called back into the watcher, so the reader is
                // checked again before use.
                if (!activeReader)
                    return;
            }
            // While connections are not allowed the card stays unannounced; the first poll after
            // they are allowed picks it up.
            if (cardInserted || !connectionsAllowed)
                return;
            // Set before connecting, so a card that fails below is not tried again every 100 ms,
            // but only after a removal, a swap, a restart or a change of reader.
            cardInserted = true;
            announcedEvents = activeReader->eventCount;
            announcedAtr = activeReader->cardAtr;
            qCInfo(cardWatcher) << "New card inserted!";

            std::unique_ptr<pcsc_cpp::SmartCard> connection;
            try {
                connection = std::make_unique<pcsc_cpp::SmartCard>(
                    activeReader->ctx, activeReader->name, activeReader->cardAtr);
            } catch (const std::exception &e) {
                qCWarning(cardWatcher) << "Failed to connect to card:" << e.what();
                emit cardCommsFailed();
                return;
            }

            try {
                // A copy goes out with the signal, so a receiver's reader does not change when a
                // later poll replaces activeReader.
                pcsc_cpp::Reader reader = *activeReader;
                auto card = std::make_shared<qwzcard::DriverCard>(std::move(connection));
                emit driverCardInserted(std::move(card), std::move(reader));
            } catch (const std::exception &e) {
                qCWarning(cardWatcher) << "Card is NOT a driver card! Exception: " << e.what();
                emit nonDriverCardInserted();
            }
        } else if (cardInserted) {
            // Reached also for cards reported as failed or as no driver card, since they set the
            // flag too.
            cardInserted = false;
            qCInfo(cardWatcher) << "Card newly removed!";
            emit cardRemoved();
        }
    } catch (const std::exception &e) {
        // A timer callback must not let anything escape.
        qCWarning(cardWatcher) << "Card poll failed! Exception: " << e.what();
    }
}
