#pragma once

#include <string>
#include <vector>

namespace qwztest {

struct ProcessResult
{
    int status = -1; // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Runs a program with an argument list (no shell), in cwd when given, and
// collects its output.
ProcessResult runProcess(const std::vector<std::string>& args, const std::string& cwd = {});

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);
bool fileExists(const std::string& path);

// A fresh private directory, removed with its content when it goes.
class TempDir
{
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return dir; }
    std::string file(const std::string& name) const { return dir + "/" + name; }

private:
    std::string dir;
};

} // namespace qwztest
