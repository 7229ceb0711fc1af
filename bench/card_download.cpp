// Times a complete driver card download through pcscd: the card library
// against the floor, the same command sequence sent by a bare pcsc-lite
// client, alternating in one run. Prints the ratio, the command count and
// the peak memory.

#include "CardImage.h"
#include "VirtualBench.h"

#include "DriverCard.h"

#include <pcsc-cpp/pcsc-cpp.h>

#include <winscard.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <malloc.h>
#include <new>
#include <stdexcept>
#include <sys/resource.h>
#include <vector>

// ---- heap accounting: live bytes and their peak ----

namespace {
std::atomic<long long> liveBytes {0};
// Highest value liveBytes has reached since main last reset it before a library run. Both counters
// are atomic because allocations may come from several threads.
std::atomic<long long> peakBytes {0};

void* track(void* p)
{
    if (!p) {
        throw std::bad_alloc();
    }
    // Counts the usable size of the block, which may exceed the size asked for. untrack() reads
    // the same figure back from the pointer, so no size has to be stored beside the block.
    const auto now = liveBytes += static_cast<long long>(malloc_usable_size(p));
    auto peak = peakBytes.load();
    // A failed exchange reloads `peak`. With now 500 and peak 300, another thread storing 600
    // first makes the exchange fail, and the loop then ends because 500 is not above 600.
    while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
    }
    return p;
}

void untrack(void* p)
{
    if (p) {
        // The size must be read before free(), while the block is still ours.
        liveBytes -= static_cast<long long>(malloc_usable_size(p));
        std::free(p);
    }
}
} // namespace

void* operator new(std::size_t n)
{
    // malloc(0) may return null, which track() would take for lack of memory, so an empty request
    // asks for one byte.
    return track(std::malloc(n ? n : 1));
}
void* operator new[](std::size_t n)
{
    return track(std::malloc(n ? n : 1));
}
void operator delete(void* p) noexcept
{
    untrack(p);
}
void operator delete[](void* p) noexcept
{
    untrack(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    // The size passed in is ignored: subtracting it instead of the usable size would let liveBytes
    // drift.
    untrack(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    untrack(p);
}

namespace {

using Clock = std::chrono::steady_clock;
using bytes = std::vector<unsigned char>;

// ---- the library ----

bytes libraryDownload()
{
    const auto readers = pcsc_cpp::listReaders();
    if (readers.size() != 1) {
        throw std::runtime_error("expected one reader");
    }
    const auto& r = readers.front();
    // A stream with failbit set drops what is written to it, which keeps console output out of the
    // timing. If the download throws, both streams stay muted; main reports errors through stdio,
    // which this state does not touch.
    std::cout.setstate(std::ios::failbit); // the ATR line
    std::cerr.setstate(std::ios::failbit); // the "Downloading" lines
    qwzcard::DriverCard card(std::make_unique<pcsc_cpp::SmartCard>(r.ctx, r.name, r.cardAtr));
    auto file = card.downloadESMData([] {});
    std::cout.clear();
    std::cerr.clear();
    return file;
}

// ---- the floor: pcsc-lite, nothing around it ----

struct Floor
{
    SCARDCONTEXT ctx = 0;
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    // Counts each transmit, GET RESPONSE included, for comparison with the bench's own count for
    // the library.
    unsigned commands = 0;

    static void check(LONG rc, const char* what)
    {
        if (rc != SCARD_S_SUCCESS) {
            char msg[96];
            std::snprintf(msg, sizeof msg, "%s: 0x%08x", what, static_cast<unsigned>(rc));
            throw std::runtime_error(msg);
        }
    }

    // One exchange, completed with GET RESPONSE; returns data, sets sw.
    bytes xfer(const bytes& apdu, unsigned& sw)
    {
        // Must match the protocol SCardConnect settled on, so the card has to be connected before
        // the first exchange.
        const SCARD_IO_REQUEST* pci = protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
        // Room for 256 data bytes and the two status bytes.
        unsigned char rx[258];
        DWORD n = sizeof rx;
        ++commands;
        check(SCardTransmit(card, pci, apdu.data(), DWORD(apdu.size()), nullptr, rx, &n), "SCardTransmit");
        bytes data(rx, rx + n - 2);
        sw = unsigned(rx[n - 2]) << 8 | rx[n - 1];
        // Status 0x61xx means xx more bytes are waiting: 0x6119 leads to a GET RESPONSE asking for
        // 0x19, or 25, bytes. The loop goes on while the card reports more, and `sw` ends as the
        // status of the last exchange.
        while ((sw >> 8) == 0x61) {
            const bytes more {0x00, 0xC0, 0x00, 0x00, static_cast<unsigned char>(sw & 0xFF)};
            // `n` is capacity on the way in and received length on the way out, so it is reset
            // before each call.
            n = sizeof rx;
            ++commands;
            check(SCardTransmit(card, pci, more.data(), DWORD(more.size()), nullptr, rx, &n), "GET RESPONSE");
            data.insert(data.end(), rx, rx + n - 2);
            sw = unsigned(rx[n - 2]) << 8 | rx[n - 1];
        }
        return data;
    }

    // Accepts 0x9000 alone; a warning status is treated as a refusal as well.
    bytes ok(const bytes& apdu)
    {
        unsigned sw = 0;
        auto data = xfer(apdu, sw);
        if (sw != 0x9000) {
            throw std::runtime_error("card refused a command");
        }
        return data;
    }

    void select(const bytes& fid) { ok({0x00, 0xA4, 0x02, 0x0C, 0x02, fid[0], fid[1]}); }

    void selectTacho() { ok({0x00, 0xA4, 0x04, 0x0C, 0x06, 0xFF, 0x54, 0x41, 0x43, 0x48, 0x4F}); }

    // Reads from the start of the file selected last, so a select must come first. A length of 280
    // gives 255 bytes at offset 0 and 25 at offset 255. The block length travels in one byte, in
    // which 256 would become 0.
    bytes read(std::size_t length)
    {
        bytes out;
        for (std::size_t off = 0; off < length; off += 255) {
            const std::size_t block = std::min<std::size_t>(255, length - off);
            const auto part = ok({0x00, 0xB0, static_cast<unsigned char>(off >> 8),
                                  static_cast<unsigned char>(off & 0xFF), static_cast<unsigned char>(block)});
            out.insert(out.end(), part.begin(), part.end());
        }
        return out;
    }

    // Appends the two-byte id, the type, the length with its high byte first, and the value; 280
    // is written as 01 18. Two length bytes can express at most 65535. Type 0 marks file contents
    // and type 1 the answer to the signing command.
    static void record(bytes& file, const bytes& fid, int type, const bytes& value)
    {
        file.insert(file.end(), fid.begin(), fid.end());
        file.push_back(static_cast<unsigned char>(type));
        file.push_back(static_cast<unsigned char>(value.size() >> 8));
        file.push_back(static_cast<unsigned char>(value.size() & 0xFF));
        file.insert(file.end(), value.begin(), value.end());
    }

    // Connects anew, repeats the recognition reads, then fetches the files into one buffer. The
    // order of the records matters as much as their contents, since main compares the result byte
    // for byte with the library's file.
    bytes download()
    {
        check(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx), "SCardEstablishContext");
        char names[512];
        DWORD len = sizeof names;
        check(SCardListReaders(ctx, nullptr, names, &len), "SCardListReaders");
        // `names` holds a list of NUL-terminated names; passed as a plain string, it stands for
        // the first reader.
        check(SCardConnect(ctx, names, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol),
              "SCardConnect");

        // Recognition.
        check(SCardBeginTransaction(card), "SCardBeginTransaction");
        selectTacho();
        select({0x05, 0x01});
        // The bytes are dropped and read again below: this pass is here so that the floor sends
        // the same commands as the library.
        read(10);
        check(SCardEndTransaction(card, SCARD_LEAVE_CARD), "SCardEndTransaction");

        bytes file;
        check(SCardBeginTransaction(card), "SCardBeginTransaction");
        ok({0x00, 0xA4, 0x00, 0x00});
        select({0x3F, 0x00});
        select({0x00, 0x02});
        record(file, {0x00, 0x02}, 0, read(25));
        select({0x00, 0x05});
        record(file, {0x00, 0x05}, 0, read(8));
        selectTacho();
        select({0x05, 0x01});
        // Bytes 3 to 9 hold the counts and sizes from which the table computes its lengths, so
        // this read has to come before it.
        const auto app = read(10);
        struct Entry
        {
            bytes fid;
            std::size_t length;
            bool isSigned;
        };
        // Sent and recorded in this order. For instance, app[3] = 12 gives 12 * 144 = 1728 bytes,
        // and app[7] = 0 with app[8] = 200 gives 200 * 31 + 2 = 6202.
        const Entry entries[] {
            {{0x05, 0x01}, 10, true},
            {{0xC1, 0x00}, 194, false},
            {{0xC1, 0x08}, 194, false},
            {{0x05, 0x20}, 143, true},
            {{0x05, 0x21}, 53, true},
            {{0x05, 0x02}, std::size_t(app[3]) * 144, true},
            {{0x05, 0x03}, std::size_t(app[4]) * 48, true},
            {{0x05, 0x04}, (std::size_t(app[5]) << 8 | app[6]) + 4, true},
            {{0x05, 0x05}, (std::size_t(app[7]) << 8 | app[8]) * 31 + 2, true},
            {{0x05, 0x06}, std::size_t(app[9]) * 10 + 1, true},
            {{0x05, 0x07}, 19, true},
            {{0x05, 0x08}, 46, true},
            {{0x05, 0x22}, 280, true},
        };
        for (const auto& e : entries) {
            select(e.fid);
            // A signed file needs one command between select and read, and another after the read,
            // whose answer becomes a type 1 record right behind the data. Both rely on the file
            // still being selected.
            if (e.isSigned) {
                ok({0x80, 0x2A, 0x90, 0x00});
            }
            record(file, e.fid, 0, read(e.length));
            if (e.isSigned) {
                record(file, e.fid, 1, ok({0x00, 0x2A, 0x9E, 0x9A, 0x80}));
            }
        }
        check(SCardEndTransaction(card, SCARD_LEAVE_CARD), "SCardEndTransaction");
        SCardDisconnect(card, SCARD_LEAVE_CARD);
        SCardReleaseContext(ctx);
        return file;
    }
};

// Takes a copy, so sorting leaves the caller's run order alone. An even count averages the middle
// two: 1, 2, 4, 9 gives 3. The list must not be empty, which main ensures with at least one run.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

} // namespace

int main(int argc, char** argv)
{
    try {
        // atoi yields 0 for text that is no number, which becomes one run; without an argument
        // there are 7.
        const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
        // Declared before the bench and so destroyed after it, which keeps the folder in place
        // while the bench uses the card file.
        qwztest::TempDir dir;
        qwztest::CardImage image; // the largest first-generation driver card
        image.write(dir.file("card.ddd"));
        const auto key = qwztest::makeKey(dir.path());
        qwztest::VirtualBench bench(1);
        bench.insert(dir.file("card.ddd"), key);

        std::vector<double> lib, floor;
        std::size_t libCommands = 0;
        unsigned floorCommands = 0;
        long long libPeakHeap = 0;
        bytes reference;
        for (int i = 0; i < runs; ++i) {
            bytes file, rawFile;
            // Alternating which goes first, so neither profits from the order.
            for (int side = 0; side < 2; ++side) {
                // In round 0 the library goes first, in round 1 the floor.
                if ((side + i) % 2 == 0) {
                    // The library has no counter of its own, so its commands are taken from the
                    // growth of the bench's log.
                    const auto before = bench.apdus().size();
                    const long long base = liveBytes;
                    // Restarting the peak at the current level limits the figure to what this
                    // download adds to memory already in use.
                    peakBytes = base;
                    const auto t = Clock::now();
                    file = libraryDownload();
                    // The clock is read before push_back runs, so growth of the vector is not
                    // timed.
                    lib.push_back(ms(Clock::now() - t));
                    libPeakHeap = std::max(libPeakHeap, peakBytes.load() - base);
                    libCommands = bench.apdus().size() - before;
                } else {
                    // A fresh object each round starts with zeroed handles and command count.
                    Floor raw;
                    const auto t = Clock::now();
                    rawFile = raw.download();
                    floor.push_back(ms(Clock::now() - t));
                    floorCommands = raw.commands;
                }
            }
            // The times are comparable only if both sides fetched the same data. The first round
            // has no reference yet and checks just the two sides against each other.
            if (rawFile != file || (!reference.empty() && file != reference)) {
                throw std::runtime_error("the library and the floor read different bytes");
            }
            reference = file;
        }
        rusage usage {};
        // This peak spans the whole process, floor runs and setup included, unlike the heap
        // figure.
        getrusage(RUSAGE_SELF, &usage);
        std::printf("card download through pcscd, %d runs each, %zu-byte file\n", runs, reference.size());
        std::printf("  library: median %.1f ms (min %.1f)\n", median(lib), *std::min_element(lib.begin(), lib.end()));
        std::printf("  floor:   median %.1f ms (min %.1f)\n", median(floor),
                    *std::min_element(floor.begin(), floor.end()));
        // 1.050 means that the library's median run takes 5 percent longer than the bare client's.
        std::printf("  ratio library/floor: %.3f\n", median(lib) / median(floor));
        std::printf("  commands: library %zu, floor %u\n", libCommands, floorCommands);
        std::printf("  peak heap of one library download: %lld bytes\n", libPeakHeap);
        std::printf("  peak resident set of the process: %ld KiB\n", usage.ru_maxrss);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "card_download_bench: %s\n", e.what());
        return 1;
    }
}
