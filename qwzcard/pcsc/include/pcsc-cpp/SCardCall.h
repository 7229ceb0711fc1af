#pragma once

#include <pcsc-cpp/pcsc-cpp.h>

#include <cstdint>
#include <utility>

namespace pcsc_cpp {

// Calls one PC/SC function once; a non-zero result becomes the typed
// exception of that result, with the uniform message of buildErrorMessage.
// Whatever the function writes through its pointer arguments is the
// caller's output.
template <typename Func, typename... Args>
void SCardCall(const char* label, const char* file, int line, const char* scardName, Func&& scardFunction,
               Args&&... args)
{
    // LONG is 64 bits wide on pcsc-lite; the codes themselves are 32-bit.
    const auto result = static_cast<uint32_t>(std::forward<Func>(scardFunction)(std::forward<Args>(args)...));
    if (result != 0) {
        throwScardError(result,
                        buildErrorMessage(label, scardName, static_cast<int32_t>(result), file, line));
    }
}

} // namespace pcsc_cpp

// Tail of the layer's own check messages: " in src/File.cpp:LINE:function".
#define PCSC_CPP_POSITION(function)                                                                \
    (" in " + ::pcsc_cpp::removeAbsolutePathPrefix(__FILE__) + ":" + std::to_string(__LINE__) + ":" \
     + (function))
