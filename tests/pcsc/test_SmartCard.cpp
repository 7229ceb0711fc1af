// The PC/SC layer against the bench's real pcscd and card simulator.
#include "CardImage.h"
#include "VirtualBench.h"

#include "fs.h"

#include <pcsc-cpp/pcsc-cpp.h>

#include <gtest/gtest.h>

#include <winscard.h>

#include <chrono>
#include <functional>
#include <thread>

using namespace pcsc_cpp;
using qwztest::VirtualBench;

namespace {

// The application that most tests select first, because the EFs they read lie under it. In the
// command log it shows as ff544143484f.
const byte_vector TACHO_APP {0xFF, 0x54, 0x41, 0x43, 0x48, 0x4F};

// Gives each test its own bench with one empty reader and a default card image on disk. Inserting
// the card is left to the test, so that it can pass a fault, write another image first or look at
// the empty reader.
class SmartCardTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        bench = std::make_unique<VirtualBench>(1);
        image = dir.file("card.ddd");
        qwztest::CardImage {}.write(image);
    }

    // The fault string scripts the simulated card. Entries are joined by commas, and a number
    // after # picks one command of that kind: "sw:getresponse#2=6985" gives the second GET
    // RESPONSE the status word 6985.
    void insert(const std::string& fault = {}) { bench->insert(image, {}, 0, fault); }

    // Lists the readers anew on each call, so the ATR passed on is that of the card now inserted.
    // The list dies on return; the card lives on because it shares ownership of the context. With
    // an empty reader this throws ScardNoCardError.
    std::unique_ptr<SmartCard> connect()
    {
        const auto readers = listReaders();
        const auto& r = readers.at(0);
        return std::make_unique<SmartCard>(r.ctx, r.name, r.cardAtr);
    }

    // The commands the card got since `from`.
    std::vector<std::string> commandsSince(std::size_t from)
    {
        std::vector<std::string> commands;
        // The log starts at the insertion, so `from` has to be a size taken after insert(); 0
        // gives the whole log.
        const auto log = bench->apdus();
        for (std::size_t i = from; i < log.size(); ++i) {
            commands.push_back(log[i].first);
        }
        return commands;
    }

    // Holds only for EFs that CardImage leaves as pure filler, such as 0504; in 0501 and 0520
    // fields are written over it. Asking for the first 37 bytes works because filler bytes depend
    // on their index and not on the total length.
    std::string content(uint16_t fid, std::size_t length)
    {
        return qwztest::CardImage::filler(fid, length);
    }

    // Declared before bench, so it is destroyed after it: the image file outlasts the bench that
    // was given its path.
    qwztest::TempDir dir;
    std::unique_ptr<VirtualBench> bench;
    std::string image;
};

std::string str(const byte_vector& v)
{
    return std::string(v.begin(), v.end());
}

// READ BINARY with the offset split over P1 and P2: offset 510 is 0x01FE and gives 00 B0 01 FE. An
// le of 256 goes out as the single byte 00.
CommandApdu readCommand(uint16_t offset, uint16_t le)
{
    return CommandApdu {0x00, 0xB0, uint8_t(offset >> 8), uint8_t(offset & 0xFF), le, {}};
}

} // namespace

// No reader at all is an empty list and not an error. With two readers the test also pins down
// that one context serves the whole listing.
TEST(ReaderListing, readerCountsAndSharedContext)
{
    for (int count : {0, 1, 2}) {
        SCOPED_TRACE(count);
        VirtualBench bench(count);
        auto readers = listReaders();
        ASSERT_EQ(readers.size(), std::size_t(count));
        for (int i = 0; i < count; ++i) {
            // pcscd appends its own slot numbers to the configured name.
            EXPECT_EQ(readers[i].name.rfind("QWZ Virtual Reader " + std::to_string(i) + " ", 0), 0u) << readers[i].name;
            EXPECT_TRUE(readers[i].status.test(Reader::EMPTY));
            EXPECT_FALSE(readers[i].isCardPresent());
            EXPECT_TRUE(readers[i].cardAtr.empty());
        }
        if (count == 2) {
            EXPECT_EQ(readers[0].ctx, readers[1].ctx);
            // A weak pointer watches the context without keeping it alive: it must outlast the
            // first reader's entry and go with the last one.
            std::weak_ptr<Context> ctx = readers[0].ctx;
            readers.erase(readers.begin());
            EXPECT_FALSE(ctx.expired());
            readers.clear();
            EXPECT_TRUE(ctx.expired());
        }
    }
}

// The card goes into the second reader while the first stays empty, so a state reported for the
// wrong slot would show.
TEST(ReaderListing, presentCardWithItsAtr)
{
    qwztest::TempDir dir;
    qwztest::CardImage {}.write(dir.file("card.ddd"));
    VirtualBench bench(2);
    // Another answer-to-reset, so that the listing's ATR is seen to come from the card.
    bench.insert(dir.file("card.ddd"), {}, 1, "atr=3b8f8001804f0ca0000003060300030000000068");
    const auto readers = listReaders();
    ASSERT_EQ(readers.size(), 2u);
    EXPECT_TRUE(readers[0].status.test(Reader::EMPTY));
    EXPECT_TRUE(readers[1].isCardPresent());
    EXPECT_FALSE(readers[1].status.test(Reader::EMPTY));
    EXPECT_EQ(bytes2hexstr(readers[1].cardAtr), "3b8f8001804f0ca0000003060300030000000068");
}

TEST(ReaderListing, noRunningService)
{
    // No bench: inside tools/isolate nothing serves /run/pcscd.
    try {
        listReaders();
        FAIL() << "listed readers without pcscd";
    } catch (const ScardServiceNotRunningError& e) {
        const std::string message = e.what();
        // rfind() with position 0 is a prefix test. The messages here go on with a source file and
        // line after "src/", which the tests leave open so that edits to the library do not break
        // them; the function name at the end is checked on its own.
        EXPECT_EQ(message.rfind("SCardEstablishContext returned 0x8010001d in src/", 0), 0u) << message;
        EXPECT_EQ(message.substr(message.size() - 8), ":Context");
    }
}

TEST_F(SmartCardTest, noCardInTheReader)
{
    EXPECT_THROW(connect(), ScardNoCardError);
}

// A second context in the same process counts as another client to pcscd. While its exclusive
// connection stands, the layer's own connect must fail with a sharing violation.
TEST_F(SmartCardTest, cardHeldExclusivelyByAnotherClient)
{
    insert();
    const auto readers = listReaders();
    SCARDCONTEXT other = 0;
    ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &other), SCARD_S_SUCCESS);
    SCARDHANDLE held = 0;
    DWORD protocol = 0;
    ASSERT_EQ(SCardConnect(other, readers.at(0).name.c_str(), SCARD_SHARE_EXCLUSIVE, SCARD_PROTOCOL_T1, &held,
                           &protocol),
              SCARD_S_SUCCESS);
    try {
        SmartCard card(readers[0].ctx, readers[0].name, readers[0].cardAtr);
        ADD_FAILURE() << "connected to a card held exclusively";
    } catch (const ScardError& e) {
        // A sharing violation is none of the subclasses.
        EXPECT_EQ(typeid(e), typeid(ScardError));
        EXPECT_NE(std::string(e.what()).find("SCardConnect returned 0x8010000b in src/"), std::string::npos);
        EXPECT_NE(std::string(e.what()).find(":connectToCard"), std::string::npos);
    }
    SCardDisconnect(held, SCARD_LEAVE_CARD);
    SCardReleaseContext(other);
}

// transmit() is tried before, during and after a transaction. Only the middle call may reach the
// card, which the log size of 1 at the end confirms.
TEST_F(SmartCardTest, transmitNeedsATransaction)
{
    insert();
    auto card = connect();
    EXPECT_EQ(card->protocol(), SmartCard::T1);
    const CommandApdu select {0x00, 0xA4, 0x04, 0x0C, CommandApdu::NO_LE, TACHO_APP};
    try {
        card->transmit(select);
        FAIL();
    } catch (const std::logic_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Call SmartCard::transmit() inside a transaction in src/", 0), 0u);
    }
    {
        auto guard = card->beginTransaction();
        EXPECT_EQ(card->transmit(select).toBytes(), APDU_RESPONSE_OK);
    }
    EXPECT_THROW(card->transmit(select), std::logic_error);
    EXPECT_EQ(bench->apdus().size(), 1u);
}

// Sorts status words by what transmit() does with them: some come back as a response for the
// caller to judge, the others throw. Protocol 2 in the messages is the value of SCARD_PROTOCOL_T1.
TEST_F(SmartCardTest, statusClasses)
{
    struct Case
    {
        const char* sw;
        const char* error; // nullptr: returned as a record
    };
    const Case cases[] {
        {"6300", nullptr}, {"6400", nullptr}, {"6700", nullptr}, {"6985", nullptr}, {"6a82", nullptr},
        {"6282", "Error response: '6282', protocol 2 in src/"},
        {"6500", "Error response: '6500', protocol 2 in src/"},
        {"6600", "Error response: '6600', protocol 2 in src/"},
        {"6800", "Error response: '6800', protocol 2 in src/"},
        {"6b00", "Error response: '6b00', protocol 2 in src/"},
        {"6d00", "Error response: '6d00', protocol 2 in src/"},
        {"6e00", "Error response: '6e00', protocol 2 in src/"},
        {"6f00", "Error response: '6f00', protocol 2 in src/"},
        {"9100", "Error response: '9100', protocol 2 in src/"},
        {"6c10", "Wrong LE length (SW1=0x6C) in response, please set LE in src/"},
    };
    // Builds one fault entry per case, "sw:read#1=6300,sw:read#2=6400" and so on. n is raised
    // inside the test for the comma, so the first entry gets no comma and the numbers start at 1.
    std::string fault;
    int n = 0;
    for (const auto& c : cases) {
        if (n++) {
            fault += ',';
        }
        fault.append("sw:read#").append(std::to_string(n)).append("=").append(c.sw);
    }
    insert(fault);
    auto card = connect();
    auto guard = card->beginTransaction();
    pcsc_cpp_qwz::fs::selectAppletOrDF(*card, TACHO_APP, guard);
    pcsc_cpp_qwz::fs::selectEFUnderDF(*card, {0x05, 0x01}, guard);
    // Each case must send exactly one READ BINARY, in table order, because the faults are tied to
    // the running number of the read. The two selections above are not reads and do not shift the
    // count. A repeated read would also show in the total: 2 selections and 15 reads make 17
    // commands.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sw);
        if (!c.error) {
            const auto response = card->transmit(readCommand(0, 10));
            EXPECT_EQ(bytes2hexstr(response.toBytes()), c.sw);
            EXPECT_TRUE(response.data.empty());
            continue;
        }
        try {
            card->transmit(readCommand(0, 10));
            FAIL();
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
            EXPECT_NE(std::string(e.what()).find(":toResponse"), std::string::npos);
        }
    }
    // The wrong-Le answer is not repeated with the right Le.
    EXPECT_EQ(bench->apdus().size(), 2 + std::size(cases));
}

TEST_F(SmartCardTest, getResponseChaining)
{
    // Every READ BINARY answers 61 LL; GET RESPONSE hands out 16 bytes at a time.
    insert("chain:read=16");
    auto card = connect();
    auto guard = card->beginTransaction();
    pcsc_cpp_qwz::fs::selectAppletOrDF(*card, TACHO_APP, guard);
    pcsc_cpp_qwz::fs::selectEFUnderDF(*card, {0x05, 0x04}, guard);
    const auto before = bench->apdus().size();
    // The data of three GET RESPONSE commands is joined into one response, and the caller sees
    // only the final 9000.
    const auto response = card->transmit(readCommand(0, 37));
    EXPECT_EQ(str(response.data), content(0x0504, 37));
    EXPECT_EQ(response.sw1, 0x90);
    EXPECT_EQ(response.sw2, 0x00);
    // Le counts down what is still missing: 37 is 0x25, less 16 leaves 21 or 0x15, less 16 leaves
    // 5.
    EXPECT_EQ(commandsSince(before),
              (std::vector<std::string> {"00b0000025", "00c0000025", "00c0000015", "00c0000005"}));
}

// An Le of one byte cannot hold 256, so 00 stands for it, in the READ BINARY as well as in the GET
// RESPONSE. The fault has no size here, so a single GET RESPONSE fetches all 256 bytes.
TEST_F(SmartCardTest, getResponseOf256AsksWithLe00)
{
    insert("chain:read");
    auto card = connect();
    auto guard = card->beginTransaction();
    pcsc_cpp_qwz::fs::selectAppletOrDF(*card, TACHO_APP, guard);
    pcsc_cpp_qwz::fs::selectEFUnderDF(*card, {0x05, 0x04}, guard);
    const auto before = bench->apdus().size();
    const auto response = card->transmit(readCommand(0, 256));
    EXPECT_EQ(str(response.data), content(0x0504, 256));
    EXPECT_EQ(commandsSince(before), (std::vector<std::string> {"00b0000000", "00c0000000"}));
}

TEST_F(SmartCardTest, failingGetResponseKeepsItsStatusWord)
{
    // The GET RESPONSE numbers run across both reads below. The first read uses 1, which brings 16
    // bytes, and 2, which fails; readEFBinary() then uses 3 and fails at 4 in the same way.
    insert("chain:read=16,sw:getresponse#2=6985,sw:getresponse#4=6985");
    auto card = connect();
    auto guard = card->beginTransaction();
    pcsc_cpp_qwz::fs::selectAppletOrDF(*card, TACHO_APP, guard);
    pcsc_cpp_qwz::fs::selectEFUnderDF(*card, {0x05, 0x04}, guard);
    // A failure halfway does not throw here: the response carries the failing status word together
    // with the 16 bytes already received. A caller must therefore check the status before using
    // the data.
    const auto response = card->transmit(readCommand(0, 40));
    EXPECT_EQ(response.sw1, 0x69);
    EXPECT_EQ(response.sw2, 0x85);
    EXPECT_EQ(str(response.data), content(0x0504, 16));
    // The file-system layer then refuses it instead of taking 16 bytes as 40.
    EXPECT_THROW(pcsc_cpp_qwz::fs::readEFBinary(*card, guard, 40), Error);
}

TEST_F(SmartCardTest, endlessGetResponseIsBounded)
{
    // Without a number the fault applies to every GET RESPONSE: each answers 6110, which says that
    // 16 more bytes are waiting. Without a limit in transmit() this exchange would never end.
    insert("chain:read,sw:getresponse=6110");
    auto card = connect();
    auto guard = card->beginTransaction();
    pcsc_cpp_qwz::fs::selectAppletOrDF(*card, TACHO_APP, guard);
    pcsc_cpp_qwz::fs::selectEFUnderDF(*card, {0x05, 0x04}, guard);
    const auto before = bench->apdus().size();
    try {
        card->transmit(readCommand(0, 16));
        FAIL();
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("GET RESPONSE"), std::string::npos) << e.what();
    }
    EXPECT_EQ(bench->apdus().size() - before, 33u); // the READ BINARY and 32 GET RESPONSEs
}

TEST_F(SmartCardTest, readBinaryBlockArithmetic)
{
    insert();
    auto card = connect();
    auto guard = card->beginTransaction();
    pcsc_cpp_qwz::fs::selectAppletOrDF(*card, TACHO_APP, guard);
    pcsc_cpp_qwz::fs::selectEFUnderDF(*card, {0x05, 0x04}, guard);

    auto before = bench->apdus().size();
    // 600 bytes in blocks of 255 are 255 + 255 + 90, read at the offsets 0, 0x00FF and 0x01FE; the
    // last Le is 90 or 0x5A.
    EXPECT_EQ(str(readBinary(*card, 600, 255)), content(0x0504, 600));
    EXPECT_EQ(commandsSince(before), (std::vector<std::string> {"00b00000ff", "00b000ffff", "00b001fe5a"}));

    before = bench->apdus().size();
    // A length of zero gives an empty result without a command. The log has not grown, so `before`
    // is still right for the reads below.
    EXPECT_TRUE(readBinary(*card, 0, 255).empty());
    EXPECT_TRUE(pcsc_cpp_qwz::fs::readEFBinary(*card, guard, 0).empty());
    EXPECT_EQ(bench->apdus().size(), before);

    EXPECT_EQ(str(pcsc_cpp_qwz::fs::readEFBinary(*card, guard, 256)), content(0x0504, 256));
    EXPECT_EQ(str(pcsc_cpp_qwz::fs::readEFBinary(*card, guard, 10)), content(0x0504, 10));
    EXPECT_EQ(str(pcsc_cpp_qwz::fs::readEFBinary(*card, guard, 280)), content(0x0504, 280));
    // 256 bytes take a block of 255 and one of 1 at offset 0x00FF, 10 bytes fit in one command,
    // and 280 leave 25 or 0x19 for the second block.
    EXPECT_EQ(commandsSince(before), (std::vector<std::string> {"00b00000ff", "00b000ff01", "00b000000a",
                                                               "00b00000ff", "00b000ff19"}));
}

// In READ BINARY the top bit of P1 switches from a plain offset to a short EF identifier. An
// offset of 0x8000 or more would therefore address something else, and such a read has to be
// refused.
TEST_F(SmartCardTest, readBinaryRefusesOffsetsThatSwitchAddressing)
{
    insert();
    auto card = connect();
    auto guard = card->beginTransaction();
    pcsc_cpp_qwz::fs::selectAppletOrDF(*card, TACHO_APP, guard);
    pcsc_cpp_qwz::fs::selectEFUnderDF(*card, {0x05, 0x04}, guard);
    const auto before = bench->apdus().size();
    // 129 blocks of 255 end below 0x8000; one byte more needs offset 0x807F.
    EXPECT_THROW(readBinary(*card, 129 * 255 + 1, 255), Error);
    // In blocks of one byte the last would start at exactly 0x8000, the first offset with the top
    // bit set.
    EXPECT_THROW(readBinary(*card, 0x8001, 1), Error);
    // The refusal comes before the first block: the log has not grown, though the early offsets
    // were valid.
    EXPECT_EQ(bench->apdus().size(), before);
}

TEST_F(SmartCardTest, shortReadFailsWithTheReceivedCount)
{
    // The second READ BINARY returns 5 bytes fewer than asked, so 595 of 600 arrive. The count is
    // checked after the last block and not after each one.
    insert("short:read#2=5");
    auto card = connect();
    auto guard = card->beginTransaction();
    pcsc_cpp_qwz::fs::selectAppletOrDF(*card, TACHO_APP, guard);
    pcsc_cpp_qwz::fs::selectEFUnderDF(*card, {0x05, 0x04}, guard);
    const auto before = bench->apdus().size();
    try {
        readBinary(*card, 600, 255);
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("readBinary(): Invalid length: 595 in src/", 0), 0u) << e.what();
    }
    // The third block is still asked for at the offset of the asked sizes.
    EXPECT_EQ(commandsSince(before), (std::vector<std::string> {"00b00000ff", "00b000ffff", "00b001fe5a"}));
}

TEST_F(SmartCardTest, selectAndUpdateCommands)
{
    // Only the selection of EF 0505 answers 9001. It shows that SW1 0x90 alone is not success: the
    // full word must be 9000.
    insert("sw:select.0505=9001");
    auto card = connect();
    auto guard = card->beginTransaction();
    const auto before = bench->apdus().size();
    pcsc_cpp_qwz::fs::selectMF(*card, guard);
    pcsc_cpp_qwz::fs::selectAppletOrDF(*card, TACHO_APP, guard);
    pcsc_cpp_qwz::fs::selectEFUnderDF(*card, {0x05, 0x0E}, guard);
    pcsc_cpp_qwz::fs::updateEFBinary(*card, {0x65, 0x92, 0x00, 0x80}, guard);
    // selectMF() accounts for the first two commands: a bare selection, then one by the identifier
    // 3F 00.
    EXPECT_EQ(commandsSince(before),
              (std::vector<std::string> {"00a40000", "00a4020c023f00", "00a4040c06ff544143484f", "00a4020c02050e",
                                         "00d600000465920080"}));
    // Read from the bench and not through the layer under test, so the write is confirmed
    // independently.
    EXPECT_EQ(bench->ef("050e"), "65920080");

    struct Case
    {
        std::function<void()> call;
        std::string message;
    };
    // The order matters. The update of 1, 2, 3, 4 has to be the last command that is sent, and the
    // 256-byte update after it must add none; the final check relies on both.
    const Case cases[] {
        {[&] { pcsc_cpp_qwz::fs::selectEFUnderDF(*card, {0x05, 0x99}, guard); },
         "pcsc_cpp_qwz::fs::selectEFUnderDF(): Failed to select EF: Smartcard returned error (SW1: 0x6a, SW2: "
         "0x82, bytes: 6a82)"},
        {[&] { pcsc_cpp_qwz::fs::selectEFUnderDF(*card, {0x05, 0x05}, guard); },
         "pcsc_cpp_qwz::fs::selectEFUnderDF(): Failed to select EF: Smartcard returned error (SW1: 0x90, SW2: "
         "0x01, bytes: 9001)"},
        {[&] { pcsc_cpp_qwz::fs::selectAppletOrDF(*card, {0xFF, 0x00}, guard); },
         "pcsc_cpp_qwz::fs::selectApplet(): Failed to select Applet: Smartcard returned error (SW1: 0x6a, SW2: "
         "0x82)"},
        {[&] {
             // Selects the application and EF 0504 itself, so that this case does not depend on
             // what the failed selections before it left selected.
             pcsc_cpp_qwz::fs::selectAppletOrDF(*card, TACHO_APP, guard);
             pcsc_cpp_qwz::fs::selectEFUnderDF(*card, {0x05, 0x04}, guard);
             pcsc_cpp_qwz::fs::updateEFBinary(*card, {1, 2, 3, 4}, guard);
         },
         "pcsc_cpp_qwz::fs::updateEFBinary(): Failed to update EF: Smartcard returned error (SW1: 0x69, SW2: "
         "0x82)"},
        {[&] { pcsc_cpp_qwz::fs::updateEFBinary(*card, byte_vector(256), guard); },
         "pcsc_cpp_qwz::fs::updateEFBinary(): Failed to update EF: Data longer than 255 bytes not yet supported"},
    };
    for (const auto& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << "no error for: " << c.message;
        } catch (const std::runtime_error& e) {
            // These messages carry no source position, so the whole text is compared and not just
            // its start.
            EXPECT_EQ(e.what(), c.message);
        }
    }
    // The 256-byte update never reached the card.
    EXPECT_EQ(commandsSince(before).back(), "00d600000401020304");
}

TEST_F(SmartCardTest, expectedResponse)
{
    insert();
    auto card = connect();
    auto guard = card->beginTransaction();
    transmitApduWithExpectedResponse(*card, byte_vector {0x00, 0xA4, 0x04, 0x0C, 0x06, 0xFF, 0x54, 0x41, 0x43,
                                                         0x48, 0x4F},
                                     APDU_RESPONSE_OK);
    transmitApduWithExpectedResponse(*card, byte_vector {0x00, 0xA4, 0x02, 0x0C, 0x05, 0x05, 0x01},
                                     APDU_RESPONSE_OK);
    try {
        // EF 0501 begins with the card type 01 and a 00 byte, so a good read answers 01 00 90 00.
        // That is a success for the card but not the bare 9000 asked for: data counts as a
        // mismatch too.
        transmitApduWithExpectedResponse(*card, readCommand(0, 2), APDU_RESPONSE_OK);
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("transmitApduWithExpectedResponse(): Unexpected response to command "
                                              "'00b0000002' - expected '9000', got '01009000 in src/",
                                              0),
                  0u)
            << e.what();
    }
    EXPECT_EQ(bench->apdus()[1].first, "00a4020c020501");
    // Three bytes are less than the four-byte command header; parsing fails before anything is
    // sent.
    EXPECT_THROW(transmitApduWithExpectedResponse(*card, byte_vector {0, 0xA4, 0}, {}), std::invalid_argument);
    EXPECT_THROW(transmitApduWithExpectedResponse(*card, byte_vector {0, 0xA4, 0, 0, 1}, {}), std::invalid_argument);
}

TEST_F(SmartCardTest, derLengthHeader)
{
    // EF 0501 starts with the card type, not with a SEQUENCE; the second
    // header read comes back one byte short.
    insert("short:read#2=1");
    auto card = connect();
    auto guard = card->beginTransaction();
    pcsc_cpp_qwz::fs::selectAppletOrDF(*card, TACHO_APP, guard);
    pcsc_cpp_qwz::fs::selectEFUnderDF(*card, {0x05, 0x01}, guard);
    try {
        readDataLengthFromAsn1(*card);
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("readDataLengthFromAsn1(): First byte must be SEQUENCE (0x30), but is "
                                              "0x01 in src/",
                                              0),
                  0u)
            << e.what();
    }
    // The same EF still starts with 0x01, yet now the size is reported: the header's length is
    // checked before its first byte.
    try {
        readDataLengthFromAsn1(*card);
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("readDataLengthFromAsn1(): Header must have 4 bytes, but has 3 in src/", 0),
                  0u)
            << e.what();
    }
    EXPECT_EQ(bench->apdus().back().first, "00b0000004");
}

TEST_F(SmartCardTest, derLengthHeaderLimits)
{
    struct Case
    {
        uint16_t fid;
        const char* header;
        std::size_t total; // 0: refused with the message
        const char* message;
    };
    // The total is the length in the header plus the 4 header bytes, and 128 to 3840 are accepted.
    // 0x007C is 124 and gives 128, while 0x007B gives 127; 0x0EFC is 3836 and gives 3840, while
    // 0x0EFD gives 3841.
    const Case cases[] {
        {0x0601, "3082007c", 128, nullptr},
        {0x0602, "3082007b", 0, "readDataLengthFromAsn1(): Unexpected data length in DER header: 127 in src/"},
        {0x0603, "30820efc", 3840, nullptr},
        {0x0604, "30820efd", 0, "readDataLengthFromAsn1(): Unexpected data length in DER header: 3841 in src/"},
        {0x0605, "30810e00", 0,
         "readDataLengthFromAsn1(): Second byte must be two-byte length indicator (0x82), but is 0x81 in src/"},
    };
    // One EF under the application per case, its content the header and a tail.
    std::string ddd;
    for (const auto& c : cases) {
        std::string value(16, '\x55');
        // Turns two hex digits at a time into a byte: "3082007c" becomes 30 82 00 7C. The other 12
        // bytes keep the value 0x55.
        for (std::size_t i = 0; i < 4; ++i) {
            value[i] = char(std::stoi(std::string(c.header + 2 * i, 2), nullptr, 16));
        }
        // The same record layout as CardImage writes: fid, a 0 for data, then the length in two
        // bytes, here 00 10 for 16.
        ddd += std::string {char(c.fid >> 8), char(c.fid & 0xFF), 0, 0, char(value.size())} + value;
    }
    // Replaces the default image from SetUp(); this must happen before insert(), which hands the
    // file to the bench.
    qwztest::writeFile(image, ddd);
    insert();
    auto card = connect();
    auto guard = card->beginTransaction();
    pcsc_cpp_qwz::fs::selectAppletOrDF(*card, TACHO_APP, guard);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        pcsc_cpp_qwz::fs::selectEFUnderDF(*card, {uint8_t(c.fid >> 8), uint8_t(c.fid & 0xFF)}, guard);
        const auto before = bench->apdus().size();
        if (c.total) {
            EXPECT_EQ(readDataLengthFromAsn1(*card), c.total);
        } else {
            try {
                readDataLengthFromAsn1(*card);
                ADD_FAILURE() << "no error";
            } catch (const Error& e) {
                EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
            }
        }
        // Only the header is read.
        EXPECT_EQ(commandsSince(before), std::vector<std::string> {"00b0000004"});
    }
}

TEST_F(SmartCardTest, refusedMasterFileSelection)
{
    // The bare selection refused, then the one by the identifier 3F 00.
    insert("sw:select#1=6a86,sw:select#3=6a82");
    auto card = connect();
    auto guard = card->beginTransaction();
    const std::string messages[] {
        "pcsc_cpp_qwz::fs::selectMF(): Failed to select MF: Smartcard returned error (SW1: 0x6a, SW2: 0x86, bytes: "
        "6a86)",
        "pcsc_cpp_qwz::fs::selectEFUnderDF(): Failed to select EF: Smartcard returned error (SW1: 0x6a, SW2: 0x82, "
        "bytes: 6a82)",
    };
    // The first call stops at its bare selection, which is select 1. In the second call select 2
    // succeeds and select 3 is refused, so that error names selectEFUnderDF(), which selectMF()
    // uses for the second step.
    for (const auto& message : messages) {
        try {
            pcsc_cpp_qwz::fs::selectMF(*card, guard);
            ADD_FAILURE() << "no error for: " << message;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), message);
        }
    }
    EXPECT_EQ(commandsSince(0), (std::vector<std::string> {"00a40000", "00a40000", "00a4020c023f00"}));
}

TEST_F(SmartCardTest, removedCard)
{
    insert();
    auto card = connect();
    {
        auto guard = card->beginTransaction();
        // The card is pulled while the transaction is open, so both transmit() and the guard's
        // destructor meet a missing card.
        bench->remove();
        try {
            card->transmit(CommandApdu {0x00, 0xA4, 0x04, 0x0C, CommandApdu::NO_LE, TACHO_APP});
            FAIL();
        } catch (const ScardError& e) {
            // Caught as the base class so that any other PC/SC error is reported with its text
            // instead of leaving the test as an unexpected exception.
            EXPECT_TRUE(dynamic_cast<const ScardCardRemovedError*>(&e)) << e.what();
        }
    } // ending the guard of a pulled card throws nothing
    EXPECT_THROW(card->beginTransaction(), ScardCardRemovedError);
}

TEST_F(SmartCardTest, waitForCardConnectsAtOnce)
{
    insert();
    const auto readers = listReaders();
    auto card = pcsc_cpp_qwz::waitForCard(readers.at(0));
    EXPECT_EQ(card->atr(), readers[0].cardAtr);
    auto guard = card->beginTransaction();
    pcsc_cpp_qwz::fs::selectAppletOrDF(*card, TACHO_APP, guard);
}

// The readers are listed while the slot is empty, so their ATR is empty too. The ATR checked at
// the end can only have come from the connection made after the insertion.
TEST_F(SmartCardTest, waitForCardWaitsForTheInsertion)
{
    const auto readers = listReaders();
    std::thread inserter([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        insert();
    });
    std::unique_ptr<SmartCard> card;
    try {
        card = pcsc_cpp_qwz::waitForCard(readers.at(0));
    } catch (...) {
        // The thread must be joined on this path as well: destroying a std::thread that is still
        // joinable ends the whole program.
        inserter.join();
        throw;
    }
    // Joined before the card is used, so that insert() has returned and the two threads do not
    // work with the bench at the same time.
    inserter.join();
    auto guard = card->beginTransaction();
    pcsc_cpp_qwz::fs::selectAppletOrDF(*card, TACHO_APP, guard);
    EXPECT_FALSE(card->atr().empty());
}

// The reader list is gone after the inner block, so the card is the only owner of the context
// left. It must keep the context usable, and release it when it is destroyed.
TEST_F(SmartCardTest, cardKeepsItsContextAlive)
{
    insert();
    std::unique_ptr<SmartCard> card;
    std::weak_ptr<Context> ctx;
    {
        const auto readers = listReaders();
        ctx = readers.at(0).ctx;
        card = std::make_unique<SmartCard>(readers[0].ctx, readers[0].name, readers[0].cardAtr);
    }
    EXPECT_FALSE(ctx.expired());
    {
        auto guard = card->beginTransaction();
        pcsc_cpp_qwz::fs::selectAppletOrDF(*card, TACHO_APP, guard);
    }
    card.reset();
    EXPECT_TRUE(ctx.expired());
}

TEST_F(SmartCardTest, noPinPadOnAPlainReader)
{
    insert();
    auto card = connect();
    EXPECT_FALSE(card->readerHasPinPad());
    const CommandApdu verify {0x00, 0x20, 0x00, 0x00, CommandApdu::NO_LE, {}};
    // Without a transaction the call is refused as transmit() would be. Inside one it gets as far
    // as the PIN feature, which this reader lacks, and throws out_of_range. Neither call sends the
    // card a command, as the empty log shows.
    EXPECT_THROW(card->transmitCTL(verify, 0x0409, 4), std::logic_error);
    auto guard = card->beginTransaction();
    EXPECT_THROW(card->transmitCTL(verify, 0x0409, 4), std::out_of_range);
    EXPECT_TRUE(bench->apdus().empty());
}
