#pragma once

#include <DriverCard.h>
#include <pcsc-cpp/pcsc-cpp.h>

#include <QObject>
#include <QTimer>

#include <memory>
#include <optional>
#include <string>
#include <vector>

// Polls the PC/SC readers every 100 ms on the user-interface thread and
// reports reader changes and the arrival and removal of cards in the active
// reader. A driver card is handed over by signal; the watcher keeps no
// reference to it.
class CardWatcher : public QObject {
    Q_OBJECT
public:
    explicit CardWatcher(QObject *parent = nullptr);
    ~CardWatcher() override;

    // Starts polling afresh: a card announced before is withdrawn
    // (cardRemoved), since it may have been swapped while nobody looked;
    // the first poll announces the card that is there.
    void startRefreshing();
    void stopRefreshing();
    bool isRefreshing() const { return pollTimer.isActive(); }

    // Selects the active reader by its index in the last reported names.
    // When this moves to another reader, a card announced for the old one is
    // withdrawn (cardRemoved), so that a card in the new one gets announced.
    // A failed listing reaches the caller.
    void setActiveReaderIdx(size_t idx);

    // While a card download runs, no new connection may be made: it would
    // wait for the download's own transaction on the thread that runs the
    // download. Polls go on (a pulled card is still reported); a card that
    // arrives meanwhile is tried once connections are allowed again.
    void setConnectionsAllowed(bool allowed) { connectionsAllowed = allowed; }

    // The receiver found the announced card gone (a removed-card error) and
    // has let go of it: the next poll announces whatever card is there.
    void forgetCard() { cardInserted = false; }

signals:
    void readersChanged(std::vector<std::string> reader_names);
    void nonDriverCardInserted();
    void cardCommsFailed();
    void driverCardInserted(std::shared_ptr<qwzcard::DriverCard> card, pcsc_cpp::Reader reader);
    void cardRemoved();

public slots:
    void refresh();

private:
    void refreshReaders();

    QTimer pollTimer;
    std::vector<std::string> readerNames;
    size_t activeReaderIdx = 0;
    bool cardInserted = false;
    // What the announced card was seen with: another event count or ATR
    // in the same reader is another card.
    uint16_t announcedEvents = 0;
    pcsc_cpp::byte_vector announcedAtr;
    std::optional<pcsc_cpp::Reader> activeReader;
    bool connectionsAllowed = true;
};
