/*
 * Wraps the bench's virtual reader for the card tests. It remembers which readers hold a card, so
 * that insert() can pull the old one first, and turns the bench's results into plain strings and
 * pairs.
 */
#include "VirtualBench.h"

#include <pcsc-cpp/pcsc-cpp.h>

#include <cstdlib>

namespace qwztest {

std::string VirtualBench::buildDir()
{
    const char* dir = std::getenv("QWZ_BUILD_DIR");
    // The environment variable wins over the directory compiled in.
    return dir ? dir : QWZ_DEFAULT_BUILD_DIR;
}

VirtualBench::VirtualBench(int readers)
{
    bench.start(readers);
}

void VirtualBench::insert(const std::string& image, const std::string& key, int reader, const std::string& fault)
{
    // Pulling the old card first: a card inserted over a used one takes
    // pcscd about two seconds to notice.
    if (inserted.count(reader)) {
        remove(reader);
    }
    bench.insert(image, key, reader, fault);
    inserted.insert(reader);
}

void VirtualBench::remove(int reader)
{
    bench.remove(reader);
    // Reached only when the bench has removed the card; if it throws, the reader still counts as
    // occupied.
    inserted.erase(reader);
}

std::string VirtualBench::ef(const std::string& fid, int reader)
{
    return pcsc_cpp::bytes2hexstr(bench.ef(fid, reader));
}

std::vector<std::pair<std::string, std::string>> VirtualBench::apdus(int reader)
{
    std::vector<std::pair<std::string, std::string>> log;
    for (const auto& apdu : bench.apduLog(reader)) {
        log.emplace_back(apdu.command, apdu.status);
    }
    return log;
}

} // namespace qwztest
