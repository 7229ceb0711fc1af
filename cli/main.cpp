// esm-download: downloads the driver card of the one connected reader into
// ./data.ddd, then writes the new last-download time to the card.

#include "DriverCard.h"

#include <pcsc-cpp/pcsc-cpp.h>

#include <cerrno>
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

std::runtime_error writeError(const std::string& what, int error)
{
    return std::runtime_error(std::string("writeESM(): ") + what + ": " + std::strerror(error));
}

// The file appears under its name only when it is completely on disk:
// written to a temporary file beside it, synced, then renamed over it.
void writeFileSafely(const std::string& path, const pcsc_cpp::byte_vector& bytes)
{
    std::string tmpPath = path + ".XXXXXX";
    const int fd = mkstemp(tmpPath.data());
    if (fd < 0) {
        throw writeError("Cannot create a temporary file beside " + path, errno);
    }
    const auto fail = [&](const std::string& what) {
        const int error = errno;
        close(fd);
        unlink(tmpPath.c_str());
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
        unlink(tmpPath.c_str());
        throw writeError("Cannot close " + tmpPath, error);
    }
    if (rename(tmpPath.c_str(), path.c_str()) != 0) {
        const int error = errno;
        unlink(tmpPath.c_str());
        throw writeError("Cannot rename " + tmpPath + " to " + path, error);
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
    card.updateLastDownloadTime();

    std::cerr << "Download OK" << std::endl;
    return 0;
}

} // namespace

int main()
{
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
