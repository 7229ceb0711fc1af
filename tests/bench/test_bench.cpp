// The bench end to end: the real pcscd with our reader driver, the card
// simulator behind it, and a bare pcsc-lite client in front.
#include "VirtualReader.h"

#include <gtest/gtest.h>

#include <PCSC/winscard.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>

using qwzbench::VirtualReader;

namespace {

// Two lower-case digits per byte, so 0x0a becomes "0a". The results are compared directly with the
// expected answers and with the bench's log, which is lower-case too.
std::string hex(const unsigned char* data, std::size_t n)
{
    std::string s;
    char buf[3];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", data[i]);
        s += buf;
    }
    return s;
}

// The inverse of hex(). The condition i + 1 < size copes with an empty string and drops a lone
// last digit; a pair that does not begin with a hex digit makes std::stoi throw.
std::string unhex(const std::string& h)
{
    std::string out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

// A file that cannot be opened comes back as an empty string, not as an error.
std::string readFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

// The data and signature records of a download file, by file identifier.
struct Image {
    // Keyed by the 16-bit identifier. The tests look records up with at(), so a record absent from
    // the image throws instead of comparing with an empty string.
    std::map<unsigned, std::string> data, signature;
    explicit Image(const std::string& path)
    {
        const std::string b = readFile(path);
        // Each record has a five-byte header: identifier (2), type (1), length (2), numbers high
        // byte first. 05 01 00 00 0a announces ten content bytes of EF 0501, and the next header
        // starts 15 bytes further on. A non-zero type goes to the signatures. When an identifier
        // and type repeat, the later record replaces the earlier one.
        for (std::size_t pos = 0; pos + 5 <= b.size();) {
            const unsigned fid = static_cast<unsigned char>(b[pos]) << 8 | static_cast<unsigned char>(b[pos + 1]);
            const std::size_t len = static_cast<unsigned char>(b[pos + 3]) << 8 | static_cast<unsigned char>(b[pos + 4]);
            (b[pos + 2] ? signature : data)[fid] = b.substr(pos + 5, len);
            pos += 5 + len;
        }
    }
};

// A bare PC/SC client: one context, one card connection inside a transaction.
struct Client {
    // Zero in card means there is no connection to close; the destructor relies on that.
    SCARDCONTEXT ctx = 0;
    SCARDHANDLE card = 0;
    DWORD protocol = 0;

    Client()
    {
        if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx) != SCARD_S_SUCCESS)
            throw std::runtime_error("no PC/SC context");
    }
    // The connection is closed before the context it belongs to. SCARD_LEAVE_CARD does not reset
    // the card, and the transaction begun in connect() ends with the connection.
    ~Client()
    {
        if (card)
            SCardDisconnect(card, SCARD_LEAVE_CARD);
        SCardReleaseContext(ctx);
    }

    // Asks for the needed length first, then for the names. No readers at all is a normal result
    // and gives an empty list; other errors throw, which is how a context outliving a pcscd
    // restart shows up.
    std::vector<std::string> readers() const
    {
        DWORD len = 0;
        LONG rv = SCardListReaders(ctx, nullptr, nullptr, &len);
        if (rv == SCARD_E_NO_READERS_AVAILABLE)
            return {};
        if (rv != SCARD_S_SUCCESS)
            throw std::runtime_error("SCardListReaders failed: " + std::to_string(static_cast<std::uint32_t>(rv)));
        std::string buf(len, '\0');
        rv = SCardListReaders(ctx, nullptr, buf.data(), &len);
        if (rv != SCARD_S_SUCCESS)
            throw std::runtime_error("SCardListReaders failed: " + std::to_string(static_cast<std::uint32_t>(rv)));
        std::vector<std::string> names;
        // The buffer holds the names one after another, each closed by a NUL, with an empty name
        // at the end. The step reads names.back(), which is there because the body has run before
        // it.
        for (std::size_t pos = 0; pos < buf.size() && buf[pos]; pos += names.back().size() + 1)
            names.emplace_back(buf.c_str() + pos);
        return names;
    }

    // SCARD_STATE_UNAWARE with a zero timeout returns the present state at once instead of waiting
    // for a change. Under pcsc-lite the upper 16 bits of the result carry the reader's event
    // counter, the lower ones the SCARD_STATE flags.
    DWORD state(const std::string& reader) const
    {
        SCARD_READERSTATE rs{};
        rs.szReader = reader.c_str();
        rs.dwCurrentState = SCARD_STATE_UNAWARE;
        if (SCardGetStatusChange(ctx, 0, &rs, 1) != SCARD_S_SUCCESS)
            throw std::runtime_error("SCardGetStatusChange failed");
        return rs.dwEventState;
    }

    // Returns the PC/SC code instead of throwing, so that a test can also expect a failure such as
    // SCARD_E_NO_SMARTCARD. After success the transaction stays open until the Client is
    // destroyed, keeping other clients off the card.
    LONG connect(const std::string& reader)
    {
        const LONG rv = SCardConnect(ctx, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                                     &card, &protocol);
        if (rv == SCARD_S_SUCCESS)
            SCardBeginTransaction(card);
        return rv;
    }

    std::string atr() const
    {
        unsigned char atr[MAX_ATR_SIZE];
        DWORD atrLen = sizeof atr;
        DWORD state = 0;
        DWORD proto = 0;
        DWORD nameLen = 0;
        if (SCardStatus(card, nullptr, &nameLen, &state, &proto, atr, &atrLen) != SCARD_S_SUCCESS)
            return {};
        return hex(atr, atrLen);
    }

    // The response as hex, or "error" when the exchange itself failed.
    std::string transmit(const std::string& command) const
    {
        const std::string c = unhex(command);
        // Room for the longest short answer: 256 data bytes and the two status bytes.
        unsigned char response[258];
        DWORD len = sizeof response;
        // The header for T=1 is fixed here although connect() offers T=0 as well, so the card has
        // to negotiate T=1; the first test checks that.
        const LONG rv = SCardTransmit(card, SCARD_PCI_T1, reinterpret_cast<const unsigned char*>(c.data()),
                                      c.size(), nullptr, response, &len);
        return rv == SCARD_S_SUCCESS ? hex(response, len) : "error";
    }
};

// SELECT by application name. P2 0c asks for no data back, so success is a bare "9000".
const std::string selectTacho = "00a4040c06ff544143484f";

// P1 02 looks for the EF under the current DF. The same command can therefore succeed or fail
// depending on whether the application or the MF was selected before.
std::string selectEf(const std::string& fid)
{
    return "00a4020c02" + fid;
}

class BenchSmoke : public ::testing::Test {
protected:
    // Makes the card files but does not start pcscd: the tests call start() themselves, one of
    // them with two readers. The folder lies inside the bench's state folder and goes away with
    // it.
    void SetUp() override
    {
        folder = bench.stateDir() + "/card";
        card = VirtualReader::makeDemoCard(folder);
    }

    VirtualReader bench;
    std::string folder;
    qwzbench::DemoCard card;
};

TEST_F(BenchSmoke, cardAnswersReadsWritesAndSignaturesThroughPcscd)
{
    bench.start();
    Client client;
    const auto readers = client.readers();
    ASSERT_EQ(readers.size(), 1u);
    EXPECT_EQ(readers[0].rfind(VirtualReader::readerNamePrefix(0), 0), 0u) << readers[0];
    // The same client connects again once the card is in, because inserting a card does not
    // restart pcscd and the context stays usable.
    EXPECT_EQ(client.connect(readers[0]), SCARD_E_NO_SMARTCARD);

    bench.insert(card.image, card.key);
    EXPECT_TRUE(client.state(readers[0]) & SCARD_STATE_PRESENT);
    ASSERT_EQ(client.connect(readers[0]), SCARD_S_SUCCESS);
    EXPECT_EQ(client.protocol, static_cast<DWORD>(SCARD_PROTOCOL_T1));
    EXPECT_EQ(client.atr().substr(0, 2), "3b");

    const Image image(card.image);
    EXPECT_EQ(client.transmit(selectTacho), "9000");
    EXPECT_EQ(client.transmit(selectEf("0501")), "9000");
    EXPECT_EQ(client.transmit("00b000000a"), hex(reinterpret_cast<const unsigned char*>(image.data.at(0x0501).data()), 10) + "9000");

    // The whole activity EF in blocks of 255, as the card library reads it.
    EXPECT_EQ(client.transmit(selectEf("0504")), "9000");
    const std::string& activity = image.data.at(0x0504);
    std::string got;
    // Offset and length go straight into the READ BINARY header: an EF of 600 bytes would be read
    // as 255, 255 and 90 bytes at offsets 0000, 00ff and 01fe.
    for (std::size_t offset = 0; offset < activity.size(); offset += 255) {
        const std::size_t n = std::min<std::size_t>(255, activity.size() - offset);
        char cmd[32];
        std::snprintf(cmd, sizeof cmd, "00b0%04zx%02zx", offset, n);
        const std::string r = client.transmit(cmd);
        // Checks the status before cutting it off. The answer "error" has five characters, so
        // size() - 4 does not wrap and the comparison fails as wanted.
        ASSERT_EQ(r.substr(r.size() - 4), "9000") << cmd;
        got += unhex(r.substr(0, r.size() - 4));
    }
    EXPECT_EQ(got, activity);
    char past[32];
    // The first offset behind the content is already out of range, even for a single byte.
    std::snprintf(past, sizeof past, "00b0%04zx01", activity.size());
    EXPECT_EQ(client.transmit(past), "6b00");

    EXPECT_EQ(client.transmit(selectEf("050e")), "9000");
    EXPECT_EQ(client.transmit("00d600000465920080"), "9000");
    EXPECT_EQ(bench.ef("050e"), (std::vector<std::uint8_t>{0x65, 0x92, 0x00, 0x80}));
    EXPECT_EQ(client.transmit(selectEf("0501")), "9000");
    EXPECT_EQ(client.transmit("00d600000401020304"), "6982") << "only EF 050E is writable";

    EXPECT_EQ(client.transmit(selectEf("0520")), "9000");
    // The hash command names no file; it works on the selected EF, so the SELECT of 0520 has to
    // come first and the signing command after it. The answer is 128 signature bytes, 256 hex
    // digits, plus the status.
    EXPECT_EQ(client.transmit("802a9000"), "9000");
    const std::string signature = client.transmit("002a9e9a80");
    ASSERT_EQ(signature.size(), 2 * 128 + 4);
    EXPECT_EQ(signature.substr(256), "9000");
    // The streams are temporaries, closed at the end of their statements, so both files are
    // complete before openssl opens them. The content comes from the image, not from the card,
    // which ties the signature to the expected bytes.
    std::ofstream(folder + "/ef.bin", std::ios::binary) << image.data.at(0x0520);
    std::ofstream(folder + "/sig.bin", std::ios::binary) << unhex(signature.substr(0, 256));
    const auto verify = VirtualReader::run({"openssl", "dgst", "-sha1", "-verify", card.publicKey, "-signature",
                                            folder + "/sig.bin", folder + "/ef.bin"});
    EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
    EXPECT_NE(verify.out.find("Verified OK"), std::string::npos);

    // EF ICC lives under the MF, not under the tachograph application.
    EXPECT_EQ(client.transmit(selectEf("0002")), "6a82");
    EXPECT_EQ(client.transmit("00a40000"), "9000");
    EXPECT_EQ(client.transmit(selectEf("0002")), "9000");
    EXPECT_EQ(client.transmit("00b0000019"), hex(reinterpret_cast<const unsigned char*>(image.data.at(0x0002).data()), 25) + "9000");
    // An instruction the card does not know, and at the same time a recognisable last entry for
    // the log checks below.
    EXPECT_EQ(client.transmit("00ee000000"), "6d00");

    const auto log = bench.apduLog();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front().command, selectTacho);
    EXPECT_EQ(log.back().command, "00ee000000");
    EXPECT_EQ(log.back().status, "6d00");

    bench.remove();
    EXPECT_TRUE(client.state(readers[0]) & SCARD_STATE_EMPTY);
    // The client still holds its old connection here; with the card gone, the exchange must not
    // look successful.
    EXPECT_NE(client.transmit(selectTacho), "9000");
}

TEST_F(BenchSmoke, withoutKeyTheImageSignatureIsReplayed)
{
    bench.start();
    bench.insert(card.image);
    Client client;
    ASSERT_EQ(client.connect(client.readers().at(0)), SCARD_S_SUCCESS);
    const Image image(card.image);
    EXPECT_EQ(client.transmit(selectTacho), "9000");
    EXPECT_EQ(client.transmit(selectEf("0507")), "9000");
    EXPECT_EQ(client.transmit("802a9000"), "9000");
    // The expected value is the signature record stored for EF 0507 in the image, copied byte for
    // byte.
    EXPECT_EQ(client.transmit("002a9e9a80"),
              hex(reinterpret_cast<const unsigned char*>(image.signature.at(0x0507).data()), 128) + "9000");
}

TEST_F(BenchSmoke, faultsChangeTheAnswers)
{
    struct Case {
        std::string fault;
        std::vector<std::pair<std::string, std::string>> exchange; // command, expected answer
    };
    const std::string appId = hex(reinterpret_cast<const unsigned char*>(Image(card.image).data.at(0x0501).data()), 10);
    // EF 0501 has 10 bytes. "short:read=3" leaves 7 of them, 14 hex digits. "chain=4" announces 0a
    // bytes, then hands out 4, 4 and 2 while the status counts down 6106, 6102, 9000. "#2" hits
    // the second SELECT alone, so the repeated one succeeds. "remove-after=2" answers two commands
    // and fails the third.
    const std::vector<Case> cases{
        {"sw:select#2=6a82", {{selectTacho, "9000"}, {selectEf("0501"), "6a82"}, {selectEf("0501"), "9000"}}},
        {"sw:select.0501=6985", {{selectTacho, "9000"}, {selectEf("0520"), "9000"}, {selectEf("0501"), "6985"}}},
        {"short:read=3", {{selectTacho, "9000"}, {selectEf("0501"), "9000"}, {"00b000000a", appId.substr(0, 14) + "9000"}}},
        {"chain=4",
         {{selectTacho, "9000"},
          {selectEf("0501"), "9000"},
          {"00b000000a", "610a"},
          {"00c000000a", appId.substr(0, 8) + "6106"},
          {"00c0000006", appId.substr(8, 8) + "6102"},
          {"00c0000002", appId.substr(16) + "9000"}}},
        {"6c:read", {{selectTacho, "9000"}, {selectEf("0501"), "9000"}, {"00b00000ff", "6c0a"}}},
        {"no-tacho", {{selectTacho, "6a82"}, {"00a40000", "9000"}, {selectEf("0002"), "9000"}}},
        {"remove-after=2", {{selectTacho, "9000"}, {selectEf("0501"), "9000"}, {"00b000000a", "error"}}},
    };
    bench.start();
    for (const auto& c : cases) {
        // Replaces the card of the previous case. The Client below lives for one pass, so its
        // connection is closed before the next card goes in.
        bench.insert(card.image, card.key, 0, c.fault);
        Client client;
        ASSERT_EQ(client.connect(client.readers().at(0)), SCARD_S_SUCCESS) << c.fault;
        for (const auto& [command, answer] : c.exchange)
            EXPECT_EQ(client.transmit(command), answer) << c.fault << ": " << command;
    }
    EXPECT_THROW(bench.insert(card.image, card.key, 0, "sw:selekt=6a82"), std::runtime_error);
}

TEST_F(BenchSmoke, readersComeAndGo)
{
    bench.start(2);
    // 20 characters are the prefix with a one-digit reader number; the rest is the suffix, which
    // may change when pcscd restarts.
    const auto name = [](const std::vector<std::string>& names, std::size_t i) { return names.at(i).substr(0, 20); };
    auto readers = Client().readers();
    ASSERT_EQ(readers.size(), 2u);
    EXPECT_EQ(name(readers, 0), VirtualReader::readerNamePrefix(0));
    EXPECT_EQ(name(readers, 1), VirtualReader::readerNamePrefix(1));
    bench.insert(card.image, card.key, 1);

    // Has to be opened before addReader(): the restart is what makes this context invalid.
    Client before;
    EXPECT_EQ(bench.addReader(), 2);
    EXPECT_THROW(before.readers(), std::runtime_error) << "pcscd was restarted under the old context";
    readers = Client().readers();
    ASSERT_EQ(readers.size(), 3u);
    EXPECT_EQ(name(readers, 2), VirtualReader::readerNamePrefix(2));
    EXPECT_TRUE(Client().state(readers[1]) & SCARD_STATE_PRESENT) << "the card stays in its reader";

    bench.removeReader(0);
    readers = Client().readers();
    ASSERT_EQ(readers.size(), 2u);
    // The remaining readers move up in the listing but keep their numbers, so position 0 now shows
    // reader 1.
    EXPECT_EQ(name(readers, 0), VirtualReader::readerNamePrefix(1));
    EXPECT_EQ(name(readers, 1), VirtualReader::readerNamePrefix(2));
    bench.removeReader(1);
    bench.removeReader(2);
    EXPECT_TRUE(Client().readers().empty());
    EXPECT_THROW(bench.removeReader(2), std::runtime_error);
}

// A card put in over another, right after it and with no client holding
// either, is a removal and an insertion that pcscd counts every time; a
// client connecting afterwards talks to the new card.
TEST_F(BenchSmoke, swappedCardIsSeenEveryTime)
{
    bench.start();
    const auto other = VirtualReader::makeDemoCard(bench.stateDir() + "/other", {"--variant", "workshop"});
    const std::string reader = Client().readers().at(0);
    // Reads pcscd's event counter from the upper half of the state. Each call uses a fresh Client
    // that does not connect, so no connection holds the card while it is swapped.
    const auto events = [&] { return (Client().state(reader) >> 16) & 0xFFFF; };
    bench.insert(card.image, card.key);
    auto before = events();
    for (int swap = 0; swap < 4; ++swap) {
        // The demo card is in the reader at the start, so beginning with the other one makes each
        // pass a change between two different cards.
        const auto& next = swap % 2 == 0 ? other : card;
        bench.insert(next.image, next.key);
        const auto now = events();
        EXPECT_EQ(now, before + 2) << "swap " << swap << ": one removal and one insertion";
        before = now;

        Client client;
        ASSERT_EQ(client.connect(reader), SCARD_S_SUCCESS) << "swap " << swap;
        ASSERT_EQ(client.transmit(selectTacho), "9000");
        ASSERT_EQ(client.transmit(selectEf("0501")), "9000");
        const std::string first = client.transmit("00b0000001");
        EXPECT_EQ(first.substr(0, 2), swap % 2 == 0 ? "02" : "01") << "card type byte of the card put in";
    }
}

TEST_F(BenchSmoke, startRefusesWhenAnotherPcscdServes)
{
    bench.start();
    // Has a state folder of its own, so the refusal comes from the /run/pcscd that both share.
    VirtualReader second;
    try {
        second.start();
        FAIL() << "a second pcscd started";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("another pcscd"), std::string::npos) << e.what();
    }
    EXPECT_EQ(Client().readers().size(), 1u) << "the first bench still serves";
}

} // namespace
