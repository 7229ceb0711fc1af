/*
 * Checks the records that wrap a card file's content or signature: first createTLV on its own,
 * then the download functions against a simulated card. The bench tests insert the card through
 * open, which can plant a fault, and then call selectTacho, so that commands lists just the APDUs
 * sent after it. That list shows at which step a download stopped.
 */
#include "esm.h"

#include <gtest/gtest.h>

using pcsc_cpp::byte_vector;
using qwzcard::esm::createTLV;

TEST(esm, createTLV)
{
    const byte_vector ten(10, 0xAB);
    // Two tag bytes, a flag byte and a big-endian two-byte length precede the data, so ten bytes
    // give 5 + 10 = 15. The ASSERT guards the five-byte read that follows.
    auto record = createTLV({0x05, 0x01}, ten, false);
    ASSERT_EQ(record.size(), 15u);
    EXPECT_EQ(byte_vector(record.begin(), record.begin() + 5), (byte_vector {0x05, 0x01, 0x00, 0x00, 0x0A}));

    // The flag turns the third byte to 1, which marks a signature record; 128 bytes are written as
    // 0x00 0x80.
    record = createTLV({0x05, 0x20}, byte_vector(128, 1), true);
    EXPECT_EQ(record.size(), 133u);
    EXPECT_EQ(byte_vector(record.begin(), record.begin() + 5), (byte_vector {0x05, 0x20, 0x01, 0x00, 0x80}));

    EXPECT_EQ(createTLV({0x05, 0x07}, {}, false), (byte_vector {0x05, 0x07, 0x00, 0x00, 0x00}));

    // 0xFFFF is the largest length two bytes can hold; one byte more must throw instead of
    // wrapping to 0.
    record = createTLV({0x05, 0x04}, byte_vector(0xFFFF), false);
    EXPECT_EQ(record[3], 0xFF);
    EXPECT_EQ(record[4], 0xFF);
    try {
        createTLV({0x05, 0x04}, byte_vector(0x10000), false);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "qwzcard::esm::createTLV(): Cannot write length of data: too large");
    }
}

// ---- through the bench's pcscd and card simulator ----

#include "CardImage.h"
#include "VirtualBench.h"

#include "fs.h"

namespace {

class EsmBench : public ::testing::Test
{
protected:
    void SetUp() override
    {
        bench = std::make_unique<qwztest::VirtualBench>(1);
        qwztest::CardImage {}.write(dir.file("card.ddd"));
    }

    // Connects, opens a transaction and selects the tachograph application.
    pcsc_cpp::SmartCard::TransactionGuard open(const std::string& fault = {})
    {
        // The card goes in before the readers are listed, since the connection is built from the
        // ATR in that listing.
        bench->insert(dir.file("card.ddd"), {}, 0, fault);
        const auto readers = pcsc_cpp::listReaders();
        card = std::make_unique<pcsc_cpp::SmartCard>(readers.at(0).ctx, readers[0].name, readers[0].cardAtr);
        return card->beginTransaction();
    }

    void selectTacho(pcsc_cpp::SmartCard::TransactionGuard& guard)
    {
        pcsc_cpp_qwz::fs::selectAppletOrDF(*card, {0xFF, 0x54, 0x41, 0x43, 0x48, 0x4F}, guard);
        // Commands sent up to here, the application's selection included, stay out of what
        // commands returns.
        from = bench->apdus().size();
    }

    std::vector<std::string> commands()
    {
        std::vector<std::string> result;
        const auto log = bench->apdus();
        for (std::size_t i = from; i < log.size(); ++i) {
            result.push_back(log[i].first);
        }
        return result;
    }

    // Members are destroyed in reverse order: the card connection first, then the bench, then the
    // folder with the image.
    qwztest::TempDir dir;
    std::unique_ptr<qwztest::VirtualBench> bench;
    std::unique_ptr<pcsc_cpp::SmartCard> card;
    std::size_t from = 0;
};

} // namespace

TEST_F(EsmBench, signedEntry)
{
    auto guard = open();
    selectTacho(guard);
    const auto records = qwzcard::esm::downloadESMEntrySigned(*card, guard, {0x05, 0x07}, 19);
    // 5 + 19 bytes of content record and 5 + 128 of signature record make 157.
    ASSERT_EQ(records.size(), 157u);
    EXPECT_EQ(byte_vector(records.begin(), records.begin() + 5), (byte_vector {0x05, 0x07, 0x00, 0x00, 0x13}));
    const auto content = qwztest::CardImage::filler(0x0507, 19);
    EXPECT_EQ(std::string(records.begin() + 5, records.begin() + 24), content);
    EXPECT_EQ(byte_vector(records.begin() + 24, records.begin() + 29), (byte_vector {0x05, 0x07, 0x01, 0x00, 0x80}));
    // The card hashes the selected EF before it is read, and signs last. 0x13 asks for the 19
    // bytes, 0x80 for the signature.
    EXPECT_EQ(commands(), (std::vector<std::string> {"00a4020c020507", "802a9000", "00b0000013", "002a9e9a80"}));
}

TEST_F(EsmBench, refusedHashSendsNoRead)
{
    auto guard = open("sw:hash=6985");
    selectTacho(guard);
    try {
        qwzcard::esm::downloadESMEntrySigned(*card, guard, {0x05, 0x07}, 19);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "qwzcard::esm::downloadESMEntrySigned(): Failed to download entry: Card did not "
                               "accept hashing command (SW1: 0x69, SW2: 0x85, bytes: 6985)");
    }
    EXPECT_EQ(commands(), (std::vector<std::string> {"00a4020c020507", "802a9000"}));
}

TEST_F(EsmBench, refusedSelect)
{
    auto guard = open("sw:select.0507=6a82");
    selectTacho(guard);
    // The tolerant entry reads the current EF anyway...
    pcsc_cpp_qwz::fs::selectEFUnderDF(*card, {0x05, 0x01}, guard);
    const auto record = qwzcard::esm::downloadESMEntryUnsignedIgnoreEFSelectError(*card, guard, {0x05, 0x07}, 10);
    EXPECT_EQ(byte_vector(record.begin(), record.begin() + 5), (byte_vector {0x05, 0x07, 0x00, 0x00, 0x0A}));
    EXPECT_EQ(record[5], 0x01); // EF 0501's card type under the name of EF 0507
    // ...the strict one stops.
    EXPECT_THROW(qwzcard::esm::downloadESMEntryUnsigned(*card, guard, {0x05, 0x07}, 10), std::runtime_error);
    // The strict call adds just its refused SELECT; a read after it would show up as a fifth
    // command.
    EXPECT_EQ(commands(), (std::vector<std::string> {"00a4020c020501", "00a4020c020507", "00b000000a",
                                                     "00a4020c020507"}));
}

TEST_F(EsmBench, signatureOfAnotherSizeIsRefused)
{
    // The card replays a signature record one byte short.
    qwztest::CardImage image;
    image.signatureSizes[0x0507] = 127;
    // SetUp has already written a default image, so this one must replace it before open inserts
    // the card.
    image.write(dir.file("card.ddd"));
    auto guard = open();
    selectTacho(guard);
    try {
        qwzcard::esm::downloadESMEntrySigned(*card, guard, {0x05, 0x07}, 19);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "qwzcard::esm::downloadESMEntrySigned(): Failed to download entry: Signature has "
                               "unexpected size. Expected 128, got 127");
    }
    // The last command itself succeeded, so the refusal comes from the size check and not from a
    // card status.
    EXPECT_EQ(bench->apdus().back().second, "9000");
}
