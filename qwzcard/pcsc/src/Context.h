#pragma once

#include <pcsc-cpp/pcsc-cpp.h>

#include <winscard.h>

namespace pcsc_cpp {

// One PC/SC resource-manager context; lives behind a shared pointer.
struct Context
{
    Context();
    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    SCARDCONTEXT handle = 0;
};

struct ReaderState
{
    uint32_t eventState = 0;
    byte_vector atr;
};

// The present state of one reader (state query with time-out 0).
ReaderState queryReaderState(const Context& ctx, const std::string& readerName);

} // namespace pcsc_cpp
