// esm-download as a user runs it, against the bench's pcscd.
#include "CardImage.h"
#include "VirtualBench.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <cstring>
#include <filesystem>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using qwztest::CardImage;
using qwztest::VirtualBench;

namespace {

std::string esmDownload()
{
    return VirtualBench::buildDir() + "/cli/esm-download";
}

// A final newline adds no empty entry: "a\nb\n" gives two lines, and empty text gives none.
// Callers that use front or back must therefore rule out an empty result first.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        result.push_back(line);
    }
    return result;
}

std::size_t countPrefix(const std::string& text, const std::string& prefix)
{
    std::size_t n = 0;
    for (const auto& line : lines(text)) {
        // rfind with position 0 can match only at the start of the line, so this adds 1 for a line
        // that begins with the prefix and 0 for one that merely contains it.
        n += line.rfind(prefix, 0) == 0;
    }
    return n;
}

// Files of a folder other than the ones named.
std::vector<std::string> entries(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        names.push_back(e.path().filename().string());
    }
    // directory_iterator promises no order; sorting lets the result be compared with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

// A program started with the given standard input and output (-1:
// /dev/null) and its standard error into errFile (empty: /dev/null), the
// ending signals at their defaults whatever the test was started with.
pid_t spawn(const std::vector<std::string>& args, const std::string& cwd, int in, int out,
            const std::string& errFile)
{
    // The child carries out these actions in the order they are added, before it executes the
    // program.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in >= 0) {
        // dup2 leaves close-on-exec off on the new descriptor, so a pipe end opened with O_CLOEXEC
        // reaches the program as its standard input or output and under no other number.
        posix_spawn_file_actions_adddup2(&actions, in, 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    if (out >= 0) {
        posix_spawn_file_actions_adddup2(&actions, out, 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    // Opened before the change of folder below, so a relative errFile would be taken from the
    // caller's folder and not from cwd.
    posix_spawn_file_actions_addopen(&actions, 2, errFile.empty() ? "/dev/null" : errFile.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!cwd.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A signal that is ignored stays ignored across exec. Without this reset, a test run started
    // under nohup would pass on an ignored SIGHUP, and an ignored SIGPIPE would hide what a closed
    // output does.
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        sigaddset(&defaults, sig);
    }
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // The signal set has no effect unless this flag is given as well.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    // The pointers refer to the strings in args, which outlive the call; the list must end with a
    // null pointer.
    std::vector<char*> argv;
    for (const auto& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so args[0] has to be a path. It returns the error number
    // itself, which is why rc and not errno goes to strerror.
    const int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(rc));
    }
    return pid;
}

// How a child process ended. The meaning of code depends on signaled: exit status 2 gives false
// and 2, death by SIGTERM gives true and 15.
struct Ending
{
    bool signaled = false;
    int code = -1; // exit status, or the signal that ended it
    std::string err;
};

Ending waitFor(pid_t pid, const std::string& errFile = {})
{
    int status = 0;
    // A signal caught by the test process can interrupt the wait, which is then simply repeated.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    Ending e;
    e.signaled = WIFSIGNALED(status);
    e.code = e.signaled ? WTERMSIG(status) : WEXITSTATUS(status);
    if (!errFile.empty()) {
        // Read only once the child has ended, when its error output is complete.
        e.err = qwztest::readFile(errFile);
    }
    return e;
}

// Runs the real program in a work folder of its own. A test calls start for the bench and the
// folder, then insert, then run; start is not part of SetUp because the number of readers varies
// and one test wants no bench at all.
class EsmDownload : public ::testing::Test
{
protected:
    void start(int readers)
    {
        bench = std::make_unique<VirtualBench>(readers);
        // An existing folder is no error here, so start may be called again within one test.
        std::filesystem::create_directory(work());
    }
    // The card image and captured error output lie beside this folder, not in it, so its entries
    // are just what the program left behind.
    std::string work() const { return dir.file("work"); }
    std::string dataFile() const { return dir.file("work/data.ddd"); }

    void insert(const CardImage& image, const std::string& fault = {}, int reader = 0)
    {
        // The image is written anew on each call, so a repeated insert starts again from a card
        // whose EF 050E is still zero.
        image.write(dir.file("card.ddd"));
        bench->insert(dir.file("card.ddd"), {}, reader, fault);
    }

    qwztest::ProcessResult run() { return qwztest::runProcess({esmDownload()}, work()); }

    qwztest::TempDir dir;
    std::unique_ptr<VirtualBench> bench;
};

} // namespace

TEST_F(EsmDownload, completeRun)
{
    start(1);
    const CardImage image;
    insert(image);
    // An older, longer file is replaced.
    qwztest::writeFile(dataFile(), std::string(40000, 'x'));

    const auto r = run();
    ASSERT_EQ(r.status, 0) << r.err;
    const auto out = lines(r.out);
    ASSERT_EQ(out.size(), 2u) << r.out;
    EXPECT_EQ(out[0].rfind("qwzcard::DriverCard::DriverCard(): Card's ATR: 3b", 0), 0u);
    EXPECT_EQ(out[1], std::string(16, '+'));

    const auto err = lines(r.err);
    // One driver line, thirteen download lines and the two closing lines make 16.
    ASSERT_EQ(err.size(), 16u) << r.err;
    EXPECT_EQ(err.front(), "Driver: MÜLLER, HANS PETER");
    EXPECT_EQ(countPrefix(r.err, "Downloading 0x"), 13u);
    EXPECT_EQ(err[14], "Success");
    EXPECT_EQ(err[15], "Download OK");

    // Replaying the image's own signatures, the download is the image itself.
    EXPECT_EQ(qwztest::readFile(dataFile()), image.bytes());
    EXPECT_EQ(entries(work()), std::vector<std::string> {"data.ddd"});
    struct stat st {};
    ASSERT_EQ(stat(dataFile().c_str(), &st), 0);
    // Temporary files are commonly created readable by their owner alone, and a rename keeps that
    // mode. All three read bits must be set in the end.
    EXPECT_EQ(st.st_mode & 0444, 0444u) << "the file is as readable as a plainly created one";
    // EF 050E holds the last-download time, which is zero on the fresh image; any other value
    // shows that the card was updated.
    EXPECT_NE(bench->ef("050e"), "00000000");
}

TEST_F(EsmDownload, demoCardGivesAFileThatVerifies)
{
    // The bench's believable demo card, signed live with its key.
    const auto demo = qwzbench::VirtualReader::makeDemoCard(dir.file("demo"));
    start(1);
    bench->insert(demo.image, demo.key);
    const auto r = run();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines(r.err).front(), "Driver: MÜLLER, JÜRGEN MICHAEL");

    // Read back as any reader of the format would: records back to back,
    // sizes from EF 0501, signatures over the SHA-1 of their EF.
    const auto file = qwztest::readFile(dataFile());
    const auto image = qwztest::readFile(demo.image);
    // Equal sizes allow the same offset to be used in both files when contents are compared below.
    ASSERT_EQ(file.size(), image.size());
    std::size_t pos = 0, records = 0, verified = 0;
    std::string lastData;
    // Fewer than five bytes cannot hold a record header, so the loop stops there; the check of pos
    // afterwards catches such a remainder.
    while (pos + 5 <= file.size()) {
        const auto type = file[pos + 2];
        // The casts matter where char is signed: 0x80 would otherwise turn negative and spoil the
        // sum. The bytes 0x00 0x80 give 0 << 8 | 128 = 128.
        const std::size_t length = std::size_t(uint8_t(file[pos + 3])) << 8 | uint8_t(file[pos + 4]);
        ASSERT_LE(pos + 5 + length, file.size());
        const auto value = file.substr(pos + 5, length);
        // A signature record follows the data record it covers, so lastData still holds the signed
        // content. The signature is made live and is checked with the public key, not against the
        // image.
        if (type == 1) {
            qwztest::writeFile(dir.file("ef.bin"), lastData);
            qwztest::writeFile(dir.file("sig.bin"), value);
            const auto v = qwztest::runProcess({"/usr/bin/openssl", "dgst", "-sha1", "-verify", demo.publicKey,
                                                "-signature", dir.file("sig.bin"), dir.file("ef.bin")});
            // openssl exits with 0 only if the signature matches, so verified counts good
            // signatures and not merely signature records.
            verified += v.status == 0;
        } else {
            // Each EF's content as the card holds it.
            EXPECT_EQ(value, image.substr(pos + 5, length)) << "record " << records;
            lastData = value;
        }
        pos += 5 + length;
        ++records;
    }
    EXPECT_EQ(pos, file.size());
    // EF Application_Identification is signed too: 11 signatures.
    EXPECT_EQ(records, 26u);
    EXPECT_EQ(verified, 11u);
    // The explicit length keeps the zero byte; built from the bare literal, the string would end
    // after three bytes.
    EXPECT_EQ(file.substr(58, 5), std::string("\x05\x01\x01\x00\x80", 5)) << "EF 0501's signature record";
}

TEST_F(EsmDownload, exactlyOneReader)
{
    for (int readers : {0, 2}) {
        SCOPED_TRACE(readers);
        // The old bench must be gone before the next is built: make_unique in start would
        // otherwise construct the new one while the old is still running.
        bench.reset();
        start(readers);
        if (readers == 2) {
            // With a card in the second reader, the refusal can only be due to the number of
            // readers, and the card can be checked for changes.
            insert(CardImage {}, {}, 1);
        }
        const auto r = run();
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Exactly 1 reader must be connected!\n");
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(qwztest::fileExists(dataFile()));
        if (readers == 2) {
            EXPECT_EQ(bench->ef("050e", 1), "00000000");
        }
    }
}

TEST_F(EsmDownload, noRunningService)
{
    // No bench: inside tools/isolate nothing serves /run/pcscd.
    std::filesystem::create_directory(work());
    const auto r = run();
    EXPECT_NE(r.status, 0);
    // Status 1 belongs to the wrong number of readers; a missing service has to be told apart from
    // it.
    EXPECT_NE(r.status, 1);
    EXPECT_NE(r.err.find("SCardEstablishContext returned 0x8010001d"), std::string::npos) << r.err;
    EXPECT_TRUE(entries(work()).empty());
}

TEST_F(EsmDownload, noCard)
{
    start(1);
    const auto r = run();
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("SCardConnect returned 0x8010000c"), std::string::npos) << r.err;
    EXPECT_TRUE(entries(work()).empty());
}

TEST_F(EsmDownload, failuresLeaveNoFileAndTheCardUntouched)
{
    // One way for the download to fail. The error field may hold several texts separated by '|',
    // any one of which is enough.
    struct Case
    {
        const char* name;
        CardImage image;
        const char* fault;
        const char* error;
    };
    CardImage workshop;
    // The default image passes as a driver card, so changing the card type alone must cause the
    // refusal.
    workshop.cardType = 2;
    const Case cases[] {
        {"no tachograph application", {}, "no-tacho", "pcsc_cpp_qwz::fs::selectApplet(): Failed to select Applet"},
        {"not a driver card", workshop, "", "qwzcard::DriverCard::DriverCard(): Not a driver card"},
        {"refused SELECT", {}, "sw:select.0505=6a82", "pcsc_cpp_qwz::fs::selectEFUnderDF(): Failed to select EF"},
        {"short read", {}, "short:read.0504#2=3", "readBinary(): Invalid length: 13777"},
        {"broken 61xx chain", {}, "chain:sign,sw:getresponse#5=6f00", "Error response: '6f00'"},
        // pcscd reports a card pulled mid-command as removed or as missing.
        {"card pulled", {}, "remove-after=100", "SCardTransmit returned 0x80100069|0x8010000c"},
    };
    start(1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        insert(c.image, c.fault);
        const auto r = run();
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.status, 1);
        bool found = false;
        std::istringstream alternatives(c.error);
        for (std::string text; std::getline(alternatives, text, '|');) {
            found = found || r.err.find(text) != std::string::npos;
        }
        EXPECT_TRUE(found) << r.err;
        EXPECT_EQ(r.err.find("Download OK"), std::string::npos);
        EXPECT_TRUE(entries(work()).empty());
        EXPECT_EQ(bench->ef("050e"), "00000000");
        // The ATR line appears in every case, so these failures all happen after the card has been
        // reached.
        EXPECT_EQ(r.out.rfind("qwzcard::DriverCard::DriverCard(): Card's ATR: ", 0), 0u);
    }
}

TEST_F(EsmDownload, chainedAnswersStillDownload)
{
    start(1);
    const CardImage image;
    insert(image, "chain:any=64");
    const auto r = run();
    ASSERT_EQ(r.status, 0) << r.err;
    // Comparing the whole file would reveal a piece of a chained answer that was lost, doubled or
    // stored with its status bytes.
    EXPECT_EQ(qwztest::readFile(dataFile()), image.bytes());
}

TEST_F(EsmDownload, fileThatCannotBeWrittenIsAFailure)
{
    start(1);
    insert(CardImage {});
    // data.ddd is a folder here: the download cannot take its place.
    std::filesystem::create_directory(dataFile());
    const auto r = run();
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.err.find("Download OK"), std::string::npos);
    EXPECT_NE(r.err.find("writeESM(): Cannot rename"), std::string::npos) << r.err;
    // Only the folder made above remains, so the temporary file was removed after the failed
    // rename.
    EXPECT_EQ(entries(work()), std::vector<std::string> {"data.ddd"});
    EXPECT_TRUE(std::filesystem::is_empty(dataFile()));
    // The card must not claim a download that was not stored.
    EXPECT_EQ(bench->ef("050e"), "00000000");
}

TEST_F(EsmDownload, refusedBareMasterFileSelectionDownloadsTheSame)
{
    start(1);
    const CardImage image;
    insert(image);
    // This undisturbed run supplies the output that the second run must match, which shows that
    // the refusal is not reported to the user.
    const auto clean = run();
    ASSERT_EQ(clean.status, 0) << clean.err;
    // The fifth SELECT is the download's bare MF selection: the constructor
    // and the driver identification select two each.
    insert(image, "sw:select#5=6b00");
    const auto r = run();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, clean.err);
    EXPECT_EQ(r.out, clean.out);
    EXPECT_EQ(qwztest::readFile(dataFile()), image.bytes());
    const auto log = bench->apdus();
    const auto bare = std::find_if(log.begin(), log.end(), [](const auto& a) { return a.first == "00a40000"; });
    // Both checks come before the iterators are used: the bare selection must exist, and a command
    // must follow it.
    ASSERT_NE(bare, log.end());
    ASSERT_NE(bare + 1, log.end());
    EXPECT_EQ(bare->second, "6b00");
    // After the refusal the program selects the master file by its identifier, 3F00.
    EXPECT_EQ((bare + 1)->first, "00a4020c023f00");
}

TEST_F(EsmDownload, closedStandardOutputDoesNotEndTheDownload)
{
    start(1);
    const CardImage image;
    // `esm-download | head -c 1`, and a reader that is gone before the first write.
    const std::vector<std::vector<std::string>> readers {{"/usr/bin/head", "-c", "1"}, {}};
    for (const auto& reader : readers) {
        SCOPED_TRACE(reader.empty() ? "closed" : "head -c 1");
        insert(image);
        // Without this, the second round could pass on the file left by the first.
        std::filesystem::remove(dataFile());
        int fds[2];
        // O_CLOEXEC keeps head from inheriting the write end, which would keep its input from ever
        // ending.
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        const pid_t readerPid = reader.empty() ? -1 : spawn(reader, {}, fds[0], -1, {});
        // As long as the test held a read end itself, writing to the pipe would not fail even with
        // the reader gone.
        close(fds[0]);
        const auto pid = spawn({esmDownload()}, work(), -1, fds[1], dir.file("err"));
        // The test's own write end must go too, or a reader still waiting for input would never
        // see its end.
        close(fds[1]);
        const auto r = waitFor(pid, dir.file("err"));
        if (readerPid > 0) {
            waitFor(readerPid);
        }
        // A program that leaves SIGPIPE at its default would be ended by that signal and be caught
        // here.
        EXPECT_FALSE(r.signaled) << "ended by signal " << r.code;
        EXPECT_EQ(r.code, 0) << r.err;
        ASSERT_FALSE(lines(r.err).empty());
        EXPECT_EQ(lines(r.err).back(), "Download OK");
        EXPECT_EQ(qwztest::readFile(dataFile()), image.bytes());
        EXPECT_NE(bench->ef("050e"), "00000000");
    }
}

TEST_F(EsmDownload, failedTimeUpdateKeepsTheFileAndSaysSo)
{
    start(1);
    const CardImage image;
    insert(image);
    ASSERT_EQ(run().status, 0);
    // The length of a complete run. Allowing one command fewer makes the card vanish just before
    // the last one; with 100 commands, 99 would be answered.
    const auto commands = bench->apdus().size();
    struct Case
    {
        std::string fault;
        std::string reason;
    };
    const Case cases[] {
        {"sw:update=6a82", "pcsc_cpp_qwz::fs::updateEFBinary(): Failed to update EF: Smartcard returned error "
                           "(SW1: 0x6a, SW2: 0x82)"},
        // Pulled after the SELECT of EF 050E: the UPDATE BINARY meets no card.
        {"remove-after=" + std::to_string(commands - 1), "SCardTransmit returned 0x8010000c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        insert(image, c.fault);
        std::filesystem::remove(dataFile());
        const auto r = run();
        // Status 2 sets this outcome apart: the file is complete and stays, and only the card's
        // time is missing.
        EXPECT_EQ(r.status, 2);
        const auto err = lines(r.err);
        ASSERT_FALSE(err.empty());
        EXPECT_EQ(err.back().rfind("data.ddd was written, but the card's last-download time could not be updated: "
                                   + c.reason,
                                   0),
                  0u)
            << r.err;
        EXPECT_EQ(r.err.find("Download OK"), std::string::npos);
        EXPECT_EQ(qwztest::readFile(dataFile()), image.bytes());
        EXPECT_EQ(entries(work()), std::vector<std::string> {"data.ddd"});
        EXPECT_EQ(bench->ef("050e"), "00000000");
    }
}

TEST_F(EsmDownload, endingSignalDuringTheWriteLeavesNoTemporaryFile)
{
    start(1);
    const CardImage image;
    // strace sends the signal when esm-download syncs its temporary file: the
    // download is complete, the file written under its temporary name.
    const std::pair<const char*, int> signals[] {{"INT", SIGINT}, {"TERM", SIGTERM}, {"HUP", SIGHUP}};
    for (const auto& [name, sig] : signals) {
        SCOPED_TRACE(name);
        insert(image);
        // when=1 picks the first fsync. The trace itself goes to /dev/null, so the error file
        // holds just the program's own messages.
        const auto pid = spawn({"/usr/bin/strace", "-qq", "-o", "/dev/null", "-e", "trace=fsync", "-e",
                                std::string("inject=fsync:signal=") + name + ":when=1", esmDownload()},
                               work(), -1, -1, dir.file("err"));
        const auto r = waitFor(pid, dir.file("err"));
        EXPECT_TRUE(r.signaled) << "exit status " << r.code << ": " << r.err;
        // The process waited for is strace, which ends itself with the same signal that ended the
        // program it traced.
        EXPECT_EQ(r.code, sig);
        // All thirteen download lines show that the signal arrived after the card had been read,
        // not earlier.
        EXPECT_EQ(countPrefix(r.err, "Downloading 0x"), 13u) << r.err;
        EXPECT_EQ(r.err.find("Success"), std::string::npos) << "the write had not ended";
        EXPECT_TRUE(entries(work()).empty());
        EXPECT_EQ(bench->ef("050e"), "00000000");
    }
}
