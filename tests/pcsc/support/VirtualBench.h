#pragma once

#include "Process.h"

#include <VirtualReader.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace qwztest {

// The bench (qwzbench::VirtualReader) as the card tests use it: started by
// the constructor, stopped by pid when the object goes, EFs as hex. Runs
// inside tools/isolate (private /run/pcscd).
class VirtualBench
{
public:
    explicit VirtualBench(int readers = 1);

    void insert(const std::string& image, const std::string& key = {}, int reader = 0,
                const std::string& fault = {});
    void remove(int reader = 0);
    // Current content of an EF, as lower-case hex.
    std::string ef(const std::string& fid, int reader = 0);
    // Commands since insertion, each with the status word of its answer.
    std::vector<std::pair<std::string, std::string>> apdus(int reader = 0);

    static std::string buildDir();

private:
    qwzbench::VirtualReader bench;
    std::set<int> inserted;
};

} // namespace qwztest
