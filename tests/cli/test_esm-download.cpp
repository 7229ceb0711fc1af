// esm-download as a user runs it, against the bench's pcscd.
#include "CardImage.h"
#include "VirtualBench.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <sys/stat.h>

using qwztest::CardImage;
using qwztest::VirtualBench;

namespace {

std::string esmDownload()
{
    return VirtualBench::buildDir() + "/cli/esm-download";
}

// A newline at the end of the text adds no empty entry, so the size is the number of lines
// printed.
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
        // rfind with position 0 looks at the start of the line alone, which makes it a starts-with
        // test; the comparison adds 0 or 1.
        n += line.rfind(prefix, 0) == 0;
    }
    return n;
}

// Files of a folder other than the ones named.
std::vector<std::string> entries(const std::string& dir)
{
    // Takes in hidden files and folders too, so a temporary file left behind shows up.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        names.push_back(e.path().filename().string());
    }
    // directory_iterator promises no order, and the callers compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
}

// Runs the program in a work folder of its own. The card image lies outside it, so entries(work())
// shows just what the program left and what the test put there. start() must come before insert(),
// which uses the bench.
class EsmDownload : public ::testing::Test
{
protected:
    void start(int readers)
    {
        bench = std::make_unique<VirtualBench>(readers);
        // An existing folder is no error here, so a test may call start() more than once.
        std::filesystem::create_directory(work());
    }
    std::string work() const { return dir.file("work"); }
    std::string dataFile() const { return dir.file("work/data.ddd"); }

    void insert(const CardImage& image, const std::string& fault = {}, int reader = 0)
    {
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
    // One driver line, 13 download lines, Success and Download OK make 16.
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
    // A temporary file created with mode 0600 would keep it through a rename and fail here. The
    // check relies on a umask that leaves the read bits alone, such as 022.
    EXPECT_EQ(st.st_mode & 0444, 0444u) << "the file is as readable as a plainly created one";
    // The failure tests expect EF 050E to be still 00000000, so a change marks a completed
    // download.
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
    // The loop below uses positions in the file for the image as well, which needs both to have
    // the same layout.
    ASSERT_EQ(file.size(), image.size());
    std::size_t pos = 0, records = 0, verified = 0;
    std::string lastData;
    while (pos + 5 <= file.size()) {
        const auto type = file[pos + 2];
        // char may be signed, hence the casts: without them a low byte of 0x80 would be extended
        // to a huge number instead of giving 128.
        const std::size_t length = std::size_t(uint8_t(file[pos + 3])) << 8 | uint8_t(file[pos + 4]);
        // substr would silently shorten a value that runs past the end, so the test stops here
        // instead.
        ASSERT_LE(pos + 5 + length, file.size());
        const auto value = file.substr(pos + 5, length);
        // A signature follows the data record it covers, so lastData holds the signed bytes. A
        // data record without a signature is simply replaced by the next one.
        if (type == 1) {
            qwztest::writeFile(dir.file("ef.bin"), lastData);
            qwztest::writeFile(dir.file("sig.bin"), value);
            const auto v = qwztest::runProcess({"/usr/bin/openssl", "dgst", "-sha1", "-verify", demo.publicKey,
                                                "-signature", dir.file("sig.bin"), dir.file("ef.bin")});
            // openssl exits with 0 when the signature matches. A mismatch is not reported here but
            // leaves the final count below 10.
            verified += v.status == 0;
        } else {
            // Each EF's content as the card holds it.
            EXPECT_EQ(value, image.substr(pos + 5, length)) << "record " << records;
            lastData = value;
        }
        pos += 5 + length;
        ++records;
    }
    // The loop ends with fewer than five bytes left; this proves that none are.
    EXPECT_EQ(pos, file.size());
    EXPECT_EQ(records, 25u);
    EXPECT_EQ(verified, 10u);
}

TEST_F(EsmDownload, exactlyOneReader)
{
    for (int readers : {0, 2}) {
        SCOPED_TRACE(readers);
        // The old bench must be gone before the next starts. The assignment in start() alone would
        // build the new one first and have both alive for a moment.
        bench.reset();
        start(readers);
        // With a card in the second reader, the refusal can only come from the number of readers.
        // Its EF 050E must stay untouched.
        if (readers == 2) {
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
    // Status 1 belongs to the wrong number of readers; other failures must be distinguishable from
    // it.
    EXPECT_NE(r.status, 1);
    // 0x8010001d is the PC/SC code for a service that is not running.
    EXPECT_NE(r.err.find("SCardEstablishContext returned 0x8010001d"), std::string::npos) << r.err;
    EXPECT_TRUE(entries(work()).empty());
}

TEST_F(EsmDownload, noCard)
{
    start(1);
    const auto r = run();
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.out, "");
    // 0x8010000c is the PC/SC code for a reader without a card.
    EXPECT_NE(r.err.find("SCardConnect returned 0x8010000c"), std::string::npos) << r.err;
    EXPECT_TRUE(entries(work()).empty());
}

TEST_F(EsmDownload, failuresLeaveNoFileAndTheCardUntouched)
{
    struct Case
    {
        const char* name;
        CardImage image;
        const char* fault;
        // May hold several texts separated by |; finding one of them in the error output is
        // enough.
        const char* error;
    };
    CardImage workshop;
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
    // One bench serves all the cases; insert() gives each its own image and fault.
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
        // Neither data.ddd nor a partly written temporary file may remain.
        EXPECT_TRUE(entries(work()).empty());
        EXPECT_EQ(bench->ef("050e"), "00000000");
        // Printed even where the application cannot be selected, so this line has to come before
        // the steps that fail here.
        EXPECT_EQ(r.out.rfind("qwzcard::DriverCard::DriverCard(): Card's ATR: ", 0), 0u);
    }
}

TEST_F(EsmDownload, chainedAnswersStillDownload)
{
    start(1);
    const CardImage image;
    // The card hands out its answers in pieces, and the program must join them into the same bytes
    // as an unchained download.
    insert(image, "chain:any=64");
    const auto r = run();
    ASSERT_EQ(r.status, 0) << r.err;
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
    // A file cannot be renamed over a folder. The error thus comes from the last step of storing,
    // when the data has already been written under another name.
    EXPECT_NE(r.err.find("writeESM(): Cannot rename"), std::string::npos) << r.err;
    // The folder is still there and the temporary file has been removed.
    EXPECT_EQ(entries(work()), std::vector<std::string> {"data.ddd"});
    EXPECT_TRUE(std::filesystem::is_empty(dataFile()));
    // The card must not claim a download that was not stored.
    EXPECT_EQ(bench->ef("050e"), "00000000");
}
