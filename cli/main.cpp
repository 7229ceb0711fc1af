// esm-download: downloads the driver card of the one connected reader into
// ./data.ddd, then writes the new last-download time to the card.

#include "DriverCard.h"

#include <pcsc-cpp/pcsc-cpp.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* const OUTPUT_PATH = "./data.ddd";

// The signals a user or a closing terminal ends us with. While the download
// file is being written, its temporary file must not outlive them.
const int ENDING_SIGNALS[] {SIGINT, SIGTERM, SIGHUP};

// The temporary file being written, for the signal handler.
char tmpName[64];
volatile sig_atomic_t tmpExists = 0;

extern "C" void removeTmpAndEnd(int sig)
{
    if (tmpExists) {
        unlink(tmpName);
    }
    // Ended by the signal itself, so the caller sees the usual status.
    signal(sig, SIG_DFL);
    raise(sig);
}

void installSignalHandlers()
{
    // A reader that closes our standard output (`| head -c 1`) must not end
    // the download in the middle of a card transaction: writes fail instead.
    signal(SIGPIPE, SIG_IGN);
    for (const int sig : ENDING_SIGNALS) {
        struct sigaction action {};
        sigaction(sig, nullptr, &action);
        if (action.sa_handler == SIG_IGN) {
            continue; // started with it ignored (nohup): keep it so
        }
        action = {};
        action.sa_handler = removeTmpAndEnd;
        sigemptyset(&action.sa_mask);
        sigaction(sig, &action, nullptr);
    }
}

// Holds the ending signals back while the temporary file and the name the
// handler knows change together.
class SignalsHeld
{
public:
    SignalsHeld()
    {
        sigset_t set;
        sigemptyset(&set);
        for (const int sig : ENDING_SIGNALS) {
            sigaddset(&set, sig);
        }
        sigprocmask(SIG_BLOCK, &set, &previous);
    }
    ~SignalsHeld() { sigprocmask(SIG_SETMASK, &previous, nullptr); }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

private:
    sigset_t previous;
};

std::runtime_error writeError(const std::string& what, int error)
{
    return std::runtime_error(std::string("writeESM(): ") + what + ": " + std::strerror(error));
}

// The file appears under its name only when it is completely on disk:
// written to a temporary file beside it, synced, then renamed over it.
void writeFileSafely(const std::string& path, const pcsc_cpp::byte_vector& bytes)
{
    std::string tmpPath = path + ".XXXXXX";
    if (tmpPath.size() >= sizeof tmpName) {
        throw std::logic_error("writeESM(): path too long: " + path);
    }
    int fd = -1;
    {
        const SignalsHeld held;
        fd = mkstemp(tmpPath.data());
        if (fd < 0) {
            throw writeError("Cannot create a temporary file beside " + path, errno);
        }
        std::memcpy(tmpName, tmpPath.c_str(), tmpPath.size() + 1);
        tmpExists = 1;
    }
    const auto removeTmp = [&] {
        const SignalsHeld held;
        unlink(tmpPath.c_str());
        tmpExists = 0;
    };
    const auto fail = [&](const std::string& what) {
        const int error = errno;
        close(fd);
        removeTmp();
        return writeError(what, error);
    };

    // mkstemp creates 0600; give the file the mode a plain create would.
    const mode_t mask = umask(0);
    umask(mask);
    if (fchmod(fd, 0666 & ~mask) != 0) {
        throw fail("Cannot set the mode of " + tmpPath);
    }
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw fail("Cannot write " + tmpPath);
        }
        written += std::size_t(n);
    }
    if (fsync(fd) != 0) {
        throw fail("Cannot sync " + tmpPath);
    }
    if (close(fd) != 0) {
        const int error = errno;
        removeTmp();
        throw writeError("Cannot close " + tmpPath, error);
    }
    {
        const SignalsHeld held;
        if (rename(tmpPath.c_str(), path.c_str()) != 0) {
            const int error = errno;
            unlink(tmpPath.c_str());
            tmpExists = 0;
            throw writeError("Cannot rename " + tmpPath + " to " + path, error);
        }
        tmpExists = 0;
    }
    // The rename itself is durable once the directory is synced. Best effort:
    // some file systems refuse it, and its errno must not reach the report
    // line of a file that was written.
    const int savedErrno = errno;
    const int dirFd = open(".", O_RDONLY | O_DIRECTORY);
    if (dirFd >= 0) {
        fsync(dirFd);
        close(dirFd);
    }
    errno = savedErrno;
}

void writeESM(const qwzcard::DriverCard& card, const std::string& path)
{
    // A failed write of a mark (a closed standard output) only sets the
    // stream's error state: the download goes on.
    const auto data = card.downloadESMData([] { std::cout << '+'; });
    errno = 0;
    try {
        writeFileSafely(path, data);
    } catch (...) {
        std::cerr << std::strerror(errno) << std::endl;
        throw;
    }
    std::cerr << std::strerror(errno) << std::endl;
}

int run()
{
    const auto readers = pcsc_cpp::listReaders();
    if (readers.size() != 1) {
        std::cerr << "Exactly 1 reader must be connected!" << std::endl;
        return 1;
    }
    const auto& reader = readers.front();
    qwzcard::DriverCard card(std::make_unique<pcsc_cpp::SmartCard>(reader.ctx, reader.name, reader.cardAtr));

    const auto driver = card.downloadDriverID();
    std::cerr << "Driver: " << driver.getSurnames() << ", " << driver.getPrenames() << std::endl;

    writeESM(card, OUTPUT_PATH);
    // Only now that the file is safe may the card say it was downloaded.
    try {
        card.updateLastDownloadTime();
    } catch (const std::exception& e) {
        std::cout << std::flush;
        std::cerr << "\ndata.ddd was written, but the card's last-download time could not be updated: "
                  << e.what() << std::endl;
        return 2;
    }

    std::cerr << "Download OK" << std::endl;
    return 0;
}

} // namespace

int main()
{
    installSignalHandlers();
    try {
        return run();
    } catch (const std::exception& e) {
        std::cout << std::flush;
        std::cerr << '\n' << e.what() << std::endl;
    } catch (...) {
        std::cout << std::flush;
        std::cerr << "\nUnknown error" << std::endl;
    }
    return 2;
}
