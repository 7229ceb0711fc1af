// Drives the pcscd test bench (tools/virtual-reader) from a test: a private
// pcscd with virtual readers, and a driver-card simulator that answers from a
// ".ddd" card image. Standard library only, usable from GoogleTest and Qt Test.
//
// pcscd always serves /run/pcscd, so a test using this runs inside
// tools/isolate (ctest: `${QWZ_ISOLATE} <test binary>`), which gives it a
// private /run/pcscd. Every instance has its own state folder, removed with it;
// the destructor stops what start() started.
//
//   qwzbench::VirtualReader bench;
//   auto card = qwzbench::VirtualReader::makeDemoCard(folder);
//   bench.start();                        // one reader, "QWZ Virtual Reader 0 00 00"
//   bench.insert(card.image, card.key);   // signs with the key; "" replays the image
//   ... PC/SC client code ...
//   bench.ef("050e");                     // the card's EF 050E now
//   bench.apdus();                        // the commands the card received, as hex
//
// Faults (insert's last argument) are the --fault FAULTS of tools/virtual-reader,
// for example "sw:select.0504=6a82", "short:read#3=5", "chain", "chain:sign",
// "6c:read.0520", "remove-after=40", "no-tacho"; items joined with commas.
//
// Readers count from 0 and keep their number for the run. pcscd 1.9.9 does not
// read its reader configuration again while it runs, so addReader() and
// removeReader() restart the bench's pcscd with the new set of readers: PC/SC
// contexts opened before become invalid (a fresh listing sees the new set), the
// cards stay in their readers but are powered up anew, and pcscd numbers the
// readers again (the suffix " 01 00" of a reader may become " 00 00").
//
// Every failure throws std::runtime_error with the tool's message.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qwzbench {

// Files written by makeDemoCard.
struct DemoCard {
    std::string image;     // card.ddd: the download file the simulator answers from
    std::string key;       // card-key.pem: RSA-1024 private key that signed it
    std::string publicKey; // card-pub.pem: for `openssl dgst -sha1 -verify`
};

// One command the card received and the status word it answered.
struct Apdu {
    std::string command; // lower-case hex, e.g. "00a4020c020501"
    std::string status;  // e.g. "9000"
};

class VirtualReader {
public:
    VirtualReader();
    ~VirtualReader();
    VirtualReader(const VirtualReader&) = delete;
    VirtualReader& operator=(const VirtualReader&) = delete;

    // Starts pcscd with `readers` empty readers (0 to 16) and the simulator;
    // returns when pcscd serves them. Throws when another pcscd serves /run/pcscd.
    void start(int readers = 1);
    // Stops pcscd and the simulator (by their pids); nothing when not running.
    void stop();

    // Inserts a card made from `image`; returns when pcscd has seen it.
    void insert(const std::string& image, const std::string& key = "", int reader = 0,
                const std::string& fault = "");
    // Pulls the card; returns when pcscd has seen it go.
    void remove(int reader = 0);
    // Current content of an EF ("050e", four hex digits) of the card last inserted
    // into the reader, also after it was pulled.
    std::vector<std::uint8_t> ef(const std::string& fid, int reader = 0);
    // The commands the card received since insertion, as lower-case hex.
    std::vector<std::string> apdus(int reader = 0);
    // The same with the status words.
    std::vector<Apdu> apduLog(int reader = 0);

    // Plugs in one more reader; returns its index.
    int addReader();
    // Unplugs a reader.
    void removeReader(int reader);

    // The folder of this bench (VIRTUAL_READER_DIR of the tool).
    const std::string& stateDir() const { return dir; }
    // "QWZ Virtual Reader I": pcscd lists it with a suffix such as " 00 00".
    static std::string readerNamePrefix(int reader);

    // Writes a demo driver card and its key into `folder` (made when missing);
    // `options` go to tools/bench/make-demo-card, e.g. {"--seed", "2"},
    // {"--variant", "workshop"}, {"--sizes", "6,12,5544,84,84"}.
    static DemoCard makeDemoCard(const std::string& folder, const std::vector<std::string>& options = {});
    // The tools folder of the source tree (QWZ_SOURCE_DIR/tools).
    static std::string toolsDir();

    struct Result {
        int status = -1;
        std::string out;
        std::string err;
    };
    // Runs a program with an argument list (no shell), in `cwd` when given, and
    // collects its output.
    static Result run(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {},
                      const std::string& cwd = {});

private:
    std::string tool(const std::vector<std::string>& args);

    std::string dir;
    bool started = false;
};

} // namespace qwzbench
