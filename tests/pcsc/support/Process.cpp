/*
 * Gives the card tests their processes, files and temporary directories. Programs run through the
 * bench's own runner, and failures to read, write or create a directory become std::runtime_error.
 */
#include "Process.h"

#include <VirtualReader.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qwztest {

ProcessResult runProcess(const std::vector<std::string>& args, const std::string& cwd)
{
    // One process runner for the bench and the card tests.
    auto r = qwzbench::VirtualReader::run(args, {}, cwd);
    return {r.status, std::move(r.out), std::move(r.err)};
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    // Flushing here brings out errors that would otherwise pass unseen in the destructor; a failed
    // open ends here too.
    if (!out.flush()) {
        throw std::runtime_error("cannot write " + path);
    }
}

bool fileExists(const std::string& path)
{
    return std::filesystem::exists(path);
}

TempDir::TempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "qwzcard-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the string itself, so pattern holds the real path afterwards.
    if (!mkdtemp(pattern.data())) {
        throw std::runtime_error("mkdtemp failed");
    }
    dir = pattern;
}

TempDir::~TempDir()
{
    // With an error code remove_all does not throw on file system errors, which a destructor must
    // not do.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

} // namespace qwztest
