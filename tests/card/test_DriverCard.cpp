/*
 * Tests reading a driver card, first the parsing of its declared sizes from plain bytes, then
 * whole downloads through a real pcscd and a simulated card. The fixture writes a CardImage to a
 * file, puts it into the virtual reader, optionally with a fault, and opens a DriverCard on it.
 * The download is then compared with the image record by record or as a whole, while the bench
 * tells which commands the card received and what its EF 050E holds. A card has to be inserted
 * before connect() or driverCard() is called, and a signed one before verifies().
 */
#include "DriverCard.h"

#include <gtest/gtest.h>

using pcsc_cpp::byte_vector;

// The ten bytes carry the card type (1), two bytes not checked here, events per type (1), faults
// per type (1), activity length (2), vehicle records (2) and place records (1), with two-byte
// numbers high byte first.
TEST(DriverCard, entryInfoOfALargeCard)
{
    // events 12, faults 24, activity 13776 (0x35D0), vehicles 200 (0x00C8), places 112 (0x70)
    const auto info = qwzcard::parseDriverCardEntryInfo({0x01, 0x00, 0x01, 12, 24, 0x35, 0xD0, 0x00, 0xC8, 0x70});
    EXPECT_EQ(info.noOfEventsPerType, 12);
    EXPECT_EQ(info.noOfFaultsPerType, 24);
    EXPECT_EQ(info.activityStructureLength, 13776);
    EXPECT_EQ(info.noOfCardVehicleRecords, 200);
    EXPECT_EQ(info.noOfCardPlaceRecords, 112);
    // EF lengths follow from the counts: 12 x 144 = 1728 for events, 24 x 48 = 1152 for faults,
    // 13776 + 4 = 13780 for activities, 200 x 31 + 2 = 6202 for vehicles and 112 x 10 + 1 = 1121
    // for places.
    EXPECT_EQ(info.eventsLength, 1728u);
    EXPECT_EQ(info.faultsLength, 1152u);
    EXPECT_EQ(info.activitiesLength, 13780u);
    EXPECT_EQ(info.vehiclesLength, 6202u);
    EXPECT_EQ(info.placesLength, 1121u);
    // The whole file: 2510 bytes of fixed records plus the variable EFs.
    EXPECT_EQ(2510 + info.eventsLength + info.faultsLength + info.activitiesLength + info.vehiclesLength
                  + info.placesLength,
              26493u);
}

TEST(DriverCard, entryInfoNeedsTenBytes)
{
    EXPECT_THROW(qwzcard::parseDriverCardEntryInfo(byte_vector(9)), std::out_of_range);
    // Ten zero bytes pass: the parser checks the length, not the values. A wrong card type is
    // refused when a DriverCard is constructed.
    EXPECT_NO_THROW(qwzcard::parseDriverCardEntryInfo(byte_vector(10)));
}

// ---- through the bench's pcscd and card simulator ----

#include "CardImage.h"
#include "VirtualBench.h"

#include "cardtime.h"
#include "fs.h"

#include <pcsc-cpp/pcsc-cpp.h>

#include <chrono>
#include <sstream>

using qwztest::CardImage;
using qwztest::VirtualBench;

namespace {

// One entry of a download file without its five-byte header. Type 0 is the content of the EF, type
// 1 the signature over it.
struct Record
{
    uint16_t fid;
    int type;
    std::string value;
};

// Splits a download at its headers. A record longer than the rest of the file ends the loop before
// anything is read past the end, and the check on pos then reports it, as it does for one to four
// stray bytes. The check does not abort, so the caller still gets the records found up to there.
std::vector<Record> parseRecords(const byte_vector& file)
{
    std::vector<Record> records;
    std::size_t pos = 0;
    while (pos + 5 <= file.size()) {
        const std::size_t length = std::size_t(file[pos + 3]) << 8 | file[pos + 4];
        if (pos + 5 + length > file.size()) {
            break;
        }
        records.push_back({uint16_t(file[pos] << 8 | file[pos + 1]), file[pos + 2],
                           std::string(file.begin() + pos + 5, file.begin() + pos + 5 + length)});
        pos += 5 + length;
    }
    EXPECT_EQ(pos, file.size()) << "trailing bytes in the download file";
    return records;
}

std::size_t countLines(const std::string& text, const std::string& prefix)
{
    std::istringstream lines(text);
    std::size_t n = 0;
    for (std::string line; std::getline(lines, line);) {
        // Adds one when the prefix stands at the very start of the line; rfind with position 0
        // does not look further in.
        n += line.rfind(prefix, 0) == 0;
    }
    return n;
}

class DriverCardBench : public ::testing::Test
{
protected:
    void SetUp() override { bench = std::make_unique<VirtualBench>(1); }

    // Writes the image over the previous card.ddd and puts the card into reader 0, replacing one
    // that is still there. The key is made at the first signed insertion and kept for the rest of
    // the test; without `sign` an empty key is passed and the signatures come from the image.
    void insert(const CardImage& image, const std::string& fault = {}, bool sign = false)
    {
        const auto path = dir.file("card.ddd");
        image.write(path);
        if (sign && key.empty()) {
            key = qwztest::makeKey(dir.path());
        }
        bench->insert(path, sign ? key : std::string {}, 0, fault);
    }

    // Lists the readers anew each time, because the name and ATR used for the connection are those
    // of the card present at that moment. Without a reader at() throws.
    std::unique_ptr<pcsc_cpp::SmartCard> connect()
    {
        const auto readers = pcsc_cpp::listReaders();
        const auto& r = readers.at(0);
        return std::make_unique<pcsc_cpp::SmartCard>(r.ctx, r.name, r.cardAtr);
    }

    // The constructor prints the ATR to stdout. GoogleTest allows one stdout capture at a time, so
    // it has to be ended on the failing path too, or the next call would abort the program.
    // atrLine is set before the exception goes on, so tests can check it for refused cards as
    // well.
    std::unique_ptr<qwzcard::DriverCard> driverCard()
    {
        testing::internal::CaptureStdout();
        try {
            auto card = std::make_unique<qwzcard::DriverCard>(connect());
            atrLine = testing::internal::GetCapturedStdout();
            return card;
        } catch (...) {
            atrLine = testing::internal::GetCapturedStdout();
            throw;
        }
    }

    // Downloads, counting progress calls and keeping the "Downloading" lines.
    byte_vector download(qwzcard::DriverCard& card, int& calls)
    {
        calls = 0;
        testing::internal::CaptureStderr();
        try {
            auto bytes = card.downloadESMData([&calls] { ++calls; });
            log = testing::internal::GetCapturedStderr();
            return bytes;
        } catch (...) {
            log = testing::internal::GetCapturedStderr();
            throw;
        }
    }

    // Needs an earlier insert() with `sign` set, since the public key lies beside the key made
    // there. Both the exit status and the text of openssl must agree.
    bool verifies(const std::string& content, const std::string& signature)
    {
        qwztest::writeFile(dir.file("ef.bin"), content);
        qwztest::writeFile(dir.file("sig.bin"), signature);
        const auto r = qwztest::runProcess({"/usr/bin/openssl", "dgst", "-sha1", "-verify", key + ".pub",
                                            "-signature", dir.file("sig.bin"), dir.file("ef.bin")});
        return r.status == 0 && r.out.find("Verified OK") != std::string::npos;
    }

    // Declared before the bench and so destroyed after it: the card files outlive the bench that
    // was given their paths.
    qwztest::TempDir dir;
    std::unique_ptr<VirtualBench> bench;
    std::string key;
    std::string atrLine;
    std::string log;
};

} // namespace

TEST_F(DriverCardBench, completeSignedDownload)
{
    const CardImage image;
    insert(image, {}, true);
    auto card = driverCard();
    EXPECT_EQ(atrLine.rfind("qwzcard::DriverCard::DriverCard(): Card's ATR: 3b", 0), 0u) << atrLine;

    int calls = 0;
    const auto file = download(*card, calls);
    // Progress calls, log lines and records are three different counts, 16, 13 and 26, so each is
    // pinned on its own.
    EXPECT_EQ(calls, 16);
    EXPECT_EQ(countLines(log, "Downloading 0x"), 13u);
    EXPECT_NE(log.find("Downloading 0x0501, length: 10, signed: 1\n"), std::string::npos);
    EXPECT_NE(log.find("Downloading 0x0504, length: 13780, signed: 1\n"), std::string::npos);
    // The same total as in entryInfoOfALargeCard: the default image declares the sizes used there.
    EXPECT_EQ(file.size(), 26493u);

    // 26 records in download order, each EF's content as the card holds it
    // (so EF ICC and EF IC really come from under the MF), and each
    // signature, EF Application_Identification's too, the card's own over
    // the SHA-1 of its EF.
    const auto records = parseRecords(file);
    const auto efs = image.efs();
    ASSERT_EQ(records.size(), 26u);
    // The signature of EF 0501 comes directly behind its content, at index 2.
    EXPECT_EQ(records[3].fid, 0x0501);
    EXPECT_EQ(records[3].type, 1);
    // Runs through the records while the loop runs through the EFs: a signed EF takes two records,
    // an unsigned one takes one. The bounds are asserted before each access, so a short file fails
    // the test instead of reading past the vector.
    std::size_t r = 0;
    for (const auto& ef : efs) {
        SCOPED_TRACE(ef.fid);
        ASSERT_LT(r, records.size());
        EXPECT_EQ(records[r].fid, ef.fid);
        EXPECT_EQ(records[r].type, 0);
        EXPECT_EQ(records[r].value, ef.content);
        ++r;
        if (ef.isSigned) {
            ASSERT_LT(r, records.size());
            EXPECT_EQ(records[r].fid, ef.fid);
            EXPECT_EQ(records[r].type, 1);
            EXPECT_EQ(records[r].value.size(), 128u);
            // Verified against the image's content, not the downloaded one, so the signature has
            // to fit what the card was made from.
            EXPECT_TRUE(verifies(ef.content, records[r].value));
            ++r;
        }
    }
    EXPECT_EQ(records.back().fid, 0x0522);

    // Without a callback the same bytes come out.
    testing::internal::CaptureStderr();
    // An empty callback is allowed. The capture just keeps the log out of the test output.
    const auto again = card->downloadESMData({});
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(again, file);
}

TEST_F(DriverCardBench, sizesComeFromApplicationIdentification)
{
    CardImage image;
    image.events = 6;
    image.faults = 12;
    image.activity = 5544;
    image.vehicles = 84;
    image.places = 84;
    insert(image);
    auto card = driverCard();
    int calls = 0;
    const auto records = parseRecords(download(*card, calls));
    ASSERT_EQ(records.size(), 26u);
    // The indices go up in twos because a signature record lies between the contents. The expected
    // sizes are 864, 576, 5548, 2606 and 841 bytes.
    EXPECT_EQ(records[10].value.size(), 6u * 144);
    EXPECT_EQ(records[12].value.size(), 12u * 48);
    EXPECT_EQ(records[14].value.size(), 5544u + 4);
    EXPECT_EQ(records[16].value.size(), 84u * 31 + 2);
    EXPECT_EQ(records[18].value.size(), 84u * 10 + 1);
    // Six events per type is the lower end of the accepted range, so these smaller sizes must not
    // cause a warning.
    EXPECT_EQ(countLines(log, "qwzcard::DriverCard::downloadESMData(): Warning"), 0u);
}

TEST_F(DriverCardBench, replayedImageGivesTheSameBytes)
{
    insert(CardImage {}, {}, true);
    int calls = 0;
    // The DriverCard is a temporary that lives until the download has returned; its connection is
    // closed before the next card is inserted.
    const auto first = download(*driverCard(), calls);
    // A card made from that download, replaying its signature records.
    qwztest::writeFile(dir.file("download.ddd"), std::string(first.begin(), first.end()));
    bench->insert(dir.file("download.ddd"));
    const auto second = download(*driverCard(), calls);
    EXPECT_EQ(second, first);
}

TEST_F(DriverCardBench, driverIdentification)
{
    CardImage image;
    image.surnameCodePage = 2;
    image.surnames = "  NOV\xC1K  \xA9TEFAN"; // ISO/IEC 8859-2
    insert(image);
    const auto id = driverCard()->downloadDriverID();
    EXPECT_EQ(id.getSurnames(), "NOVÁK ŠTEFAN");
    EXPECT_EQ(id.getPrenames(), "HANS PETER");
    EXPECT_EQ(id.getCardNum(), "DF00000012345600");
}

TEST_F(DriverCardBench, lastDownloadTimeIsTheCardTimeOfTheDownload)
{
    insert(CardImage {});
    auto card = driverCard();
    EXPECT_EQ(bench->ef("050e"), "00000000");
    // Leaves out the commands the constructor has sent, so that exactly three remain for the
    // update: select the application, select EF 050E, write four bytes.
    const auto before = bench->apdus().size();
    // The card stores whole seconds. Without rounding down, a write within the same second would
    // appear to lie before t0.
    const auto t0 = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    card->updateLastDownloadTime();
    const auto t1 = std::chrono::system_clock::now();

    const auto hex = bench->ef("050e");
    // Taken before the time is read back, so the commands of downloadLastDownloadTime() are not in
    // it.
    const auto log = bench->apdus();
    ASSERT_EQ(log.size(), before + 3);
    EXPECT_EQ(log[before].first, "00a4040c06ff544143484f");
    EXPECT_EQ(log[before + 1].first, "00a4020c02050e");
    EXPECT_EQ(log[before + 2].first, "00d6000004" + hex);

    const auto written = card->downloadLastDownloadTime();
    EXPECT_GE(written, t0);
    EXPECT_LE(written, t1);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(written.time_since_epoch()).count();
    // Eight digits and the closing NUL. The card holds the seconds as four bytes, high byte first:
    // 1704067200 is stored as 65920080.
    char expected[9];
    std::snprintf(expected, sizeof expected, "%08llx", static_cast<unsigned long long>(seconds));
    EXPECT_EQ(hex, expected);
}

TEST_F(DriverCardBench, everyCallSelectsTheApplicationItself)
{
    const CardImage image;
    insert(image);
    auto card = driverCard();
    // Another client, in shared mode, leaves the card in the MF between our calls.
    auto other = connect();
    // The guard ends the transaction when the lambda returns; held any longer, it would keep the
    // DriverCard's next call waiting. What stays behind is the MF as the current DF, where the EFs
    // of the application are not found.
    const auto leaveInTheMF = [&] {
        auto guard = other->beginTransaction();
        pcsc_cpp_qwz::fs::selectMF(*other, guard);
    };
    leaveInTheMF();
    EXPECT_EQ(card->downloadDriverID().getCardNum(), "DF00000012345600");
    leaveInTheMF();
    int calls = 0;
    const auto expected = image.bytes();
    // The image was inserted without a key, so its own signature records come back and the whole
    // file can be compared.
    EXPECT_EQ(download(*card, calls), byte_vector(expected.begin(), expected.end()));
    leaveInTheMF();
    EXPECT_NO_THROW(card->updateLastDownloadTime());
    EXPECT_NE(bench->ef("050e"), "00000000");
    leaveInTheMF();
    EXPECT_NO_THROW(card->downloadLastDownloadTime());
}

TEST_F(DriverCardBench, notADriverCard)
{
    CardImage workshop;
    workshop.cardType = 2;
    insert(workshop);
    try {
        driverCard();
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("qwzcard::DriverCard::DriverCard(): Not a driver card", 0), 0u);
    }
    // The ATR is printed before the card type is judged, so it is there although the constructor
    // threw.
    EXPECT_NE(atrLine.find("Card's ATR: "), std::string::npos);

    insert(CardImage {}, "no-tacho");
    try {
        driverCard();
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "pcsc_cpp_qwz::fs::selectApplet(): Failed to select Applet: Smartcard returned "
                               "error (SW1: 0x6a, SW2: 0x82)");
    }
}

TEST_F(DriverCardBench, faultsEndTheDownload)
{
    // `calls` is the number of progress calls made before the error, which shows how far the
    // download got.
    struct Case
    {
        const char* fault;
        const char* message; // start of the error text
        int calls;
    };
    // "short:read.0504#3=5" takes 5 bytes from the third read of EF 0504, so 13775 of 13780
    // arrive. With "chain:sign" the signature is fetched by GET RESPONSE, and refusing the third
    // of these stops the download after 7 calls, just as refusing to sign EF 0521 does.
    const Case cases[] {
        {"sw:select.0502=6a82",
         "pcsc_cpp_qwz::fs::selectEFUnderDF(): Failed to select EF: Smartcard returned error (SW1: 0x6a, SW2: 0x82, "
         "bytes: 6a82)",
         8},
        {"sw:select.0002=6a82", "pcsc_cpp_qwz::fs::selectEFUnderDF(): Failed to select EF", 0},
        {"short:read.0504#3=5", "readBinary(): Invalid length: 13775 in src/", 10},
        {"sw:hash.0520=6985",
         "qwzcard::esm::downloadESMEntrySigned(): Failed to download entry: Card did not accept hashing command "
         "(SW1: 0x69, SW2: 0x85, bytes: 6985)",
         6},
        {"sw:sign.0521=6a88",
         "qwzcard::esm::downloadESMEntrySigned(): Failed to download entry: Failed to sign (SW1: 0x6a, SW2: 0x88, "
         "bytes: 6a88)",
         7},
        {"chain:sign,sw:getresponse#3=6985", "qwzcard::esm::downloadESMEntrySigned(): Failed to download entry: "
                                             "Failed to sign (SW1: 0x69, SW2: 0x85",
         7},
        {"sw:sign.0501=6a88",
         "qwzcard::esm::downloadESMEntrySigned(): Failed to download entry: Failed to sign (SW1: 0x6a, SW2: 0x88, "
         "bytes: 6a88)",
         3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        insert(CardImage {}, c.fault);
        auto card = driverCard();
        int calls = 0;
        try {
            download(*card, calls);
            // Not FAIL(), which would leave the function and skip the remaining cases.
            ADD_FAILURE() << "no error";
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
        }
        EXPECT_EQ(calls, c.calls);
        // A failed download leaves the download time on the card untouched.
        EXPECT_EQ(bench->ef("050e"), "00000000");
    }
}

TEST_F(DriverCardBench, chainedAnswersGiveTheSameFile)
{
    insert(CardImage {});
    int calls = 0;
    const auto plain = download(*driverCard(), calls);
    insert(CardImage {}, "chain:any=100");
    // Answers longer than 100 bytes now come in pieces, a 128-byte signature as 100 and 28, and
    // must be joined without a trace in the file.
    EXPECT_EQ(download(*driverCard(), calls), plain);
}

TEST_F(DriverCardBench, masterFileByItsIdentifierWhenTheBareSelectIsRefused)
{
    insert(CardImage {});
    int calls = 0;
    const auto plain = download(*driverCard(), calls);
    // A copy, because each further download replaces `log`.
    const auto plainLog = log;
    // Whatever the card refuses the bare MF selection with: status words that
    // the selection refuses and those that transmit() refuses itself.
    for (const char* sw : {"6a86", "6985", "6b00", "6d00", "6e00", "6881", "6283", "6f00"}) {
        SCOPED_TRACE(sw);
        // The card's third SELECT is the download's bare MF selection.
        insert(CardImage {}, std::string("sw:select#3=") + sw);
        EXPECT_EQ(download(*driverCard(), calls), plain);
        EXPECT_EQ(log, plainLog) << "the fallback is silent";
        const auto apdus = bench->apdus();
        // After the constructor's SELECT, SELECT and READ BINARY of EF 0501.
        ASSERT_GE(apdus.size(), 5u);
        // Index 3 is the bare MF selection with the injected status, index 4 the second try, which
        // selects the MF by its identifier 3f00.
        EXPECT_EQ(apdus[3].first, "00a40000");
        EXPECT_EQ(apdus[3].second, sw);
        EXPECT_EQ(apdus[4].first, "00a4020c023f00");
    }

    // Refused both ways: an error before anything is read, nothing stored.
    insert(CardImage {}, "sw:select#3=6a86,sw:select#4=6a82");
    calls = 0;
    try {
        download(*driverCard(), calls);
        ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()).rfind("pcsc_cpp_qwz::fs::selectEFUnderDF(): Failed to select EF", 0), 0u)
            << e.what();
    }
    EXPECT_EQ(calls, 0);

    // A card pulled before the bare selection is no refusal: no second try.
    insert(CardImage {}, "remove-after=3");
    auto card = driverCard();
    // A lost card is reported as a PC/SC error, not as a status word. The three logged commands
    // are the constructor's, so neither form of the MF selection reached the card.
    EXPECT_THROW(download(*card, calls), pcsc_cpp::ScardError);
    EXPECT_EQ(bench->apdus().size(), 3u);
}

TEST_F(DriverCardBench, pulledCard)
{
    // Three commands go to the constructor, so the card disappears in the middle of the download.
    insert(CardImage {}, "remove-after=60");
    auto card = driverCard();
    int calls = 0;
    EXPECT_THROW(download(*card, calls), pcsc_cpp::ScardError);
    EXPECT_LT(calls, 16);
    EXPECT_THROW(card->updateLastDownloadTime(), pcsc_cpp::ScardError);
    // The bench can still read the EF of a card that has been pulled, which proves that the failed
    // update wrote nothing.
    EXPECT_EQ(bench->ef("050e"), "00000000");
}

TEST_F(DriverCardBench, declaredSizesAreChecked)
{
    CardImage image;
    // 40000 still fits the two-byte length field, so the parser accepts it; with the 4 extra bytes
    // the EF has 40004, above the limit of 32895, which is 129 blocks of 255.
    image.activity = 40000; // beyond what READ BINARY can address
    image.events = 3; // unusual, but read
    insert(image);
    auto card = driverCard();
    const auto before = bench->apdus().size();
    int calls = 0;
    try {
        download(*card, calls);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "qwzcard::DriverCard::downloadESMData(): EF 0x0504 declared with 40004 bytes, more than can be "
                  "read (32895)");
    }
    // The odd event count gives a warning and the download goes on to the size check. download()
    // keeps the log when it throws, so the warning can be read here.
    EXPECT_NE(log.find("Warning: noOfEventsPerType is 3, driver cards use 6 to 12"), std::string::npos) << log;
    // Stopped after reading EF Application_Identification, before any entry.
    const auto commands = bench->apdus();
    EXPECT_EQ(commands.size() - before, 9u);
    EXPECT_EQ(countLines(log, "Downloading"), 0u);
}
