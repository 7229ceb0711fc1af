#include "Context.h"

#include <pcsc-cpp/SCardCall.h>

#include <algorithm>
#include <map>

namespace pcsc_cpp {

namespace {

// Asks twice: the first call with a null buffer only yields the needed length, the second fills a
// buffer of that size. For two readers "A" and "B" the buffer is A, NUL, B, NUL, NUL, so length is
// 5; pos goes 0, 2, 4 and the loop stops at the NUL in position 4.
std::vector<std::string> readerNames(const Context& ctx)
{
    DWORD length = 0;
    SCardCall("updateReaderNamesBuffer", __FILE__, __LINE__, "SCardListReaders", SCardListReaders,
              ctx.handle, nullptr, nullptr, &length);
    std::string buffer(length, '\0');
    DWORD length2 = length;
    SCardCall("updateReaderNamesBuffer", __FILE__, __LINE__, "SCardListReaders", SCardListReaders,
              ctx.handle, nullptr, buffer.data(), &length2);
    // The second call may report fewer characters than the first, so the unused tail is cut off;
    // min() keeps resize() from ever growing the buffer.
    buffer.resize(std::min<std::size_t>(buffer.size(), length2));

    // Multi-string: NUL-terminated names, an empty name ends the list.
    std::vector<std::string> names;
    std::size_t pos = 0;
    while (pos < buffer.size() && buffer[pos] != '\0') {
        const auto end = buffer.find('\0', pos);
        // A last name without a closing NUL runs to the end of the buffer; pos then lies past the
        // end and the loop stops.
        const auto stop = end == std::string::npos ? buffer.size() : end;
        names.emplace_back(buffer, pos, stop - pos);
        pos = stop + 1;
    }
    return names;
}

} // namespace

flag_set<Reader::Status> flagSetFromReaderState(uint32_t eventState)
{
    static const std::map<uint32_t, Reader::Status> READER_STATUS_MAP {
        {SCARD_STATE_IGNORE, Reader::PCSC_IGNORE},   {SCARD_STATE_CHANGED, Reader::CHANGED},
        {SCARD_STATE_UNKNOWN, Reader::UNKNOWN},      {SCARD_STATE_UNAVAILABLE, Reader::UNAVAILABLE},
        {SCARD_STATE_EMPTY, Reader::EMPTY},          {SCARD_STATE_PRESENT, Reader::PRESENT},
        {SCARD_STATE_ATRMATCH, Reader::ATRMATCH},    {SCARD_STATE_EXCLUSIVE, Reader::EXCLUSIVE},
        {SCARD_STATE_INUSE, Reader::INUSE},          {SCARD_STATE_MUTE, Reader::MUTE},
        {SCARD_STATE_UNPOWERED, Reader::UNPOWERED},
    };
    flag_set<Reader::Status> result;
    // Unaware is the value 0, not a bit, so the mask test below could never find it.
    if (eventState == 0) {
        result.set(Reader::UNAWARE);
        return result;
    }
    // Several flags can be set at once: 0x22 gives CHANGED (0x02) and PRESENT (0x20). Bits that
    // are not in the map, such as the event counter in the upper half, are dropped.
    for (const auto& [bit, status] : READER_STATUS_MAP) {
        if (eventState & bit) {
            result.set(status);
        }
    }
    return result;
}

// Saying that the known state is "unaware" makes PC/SC report the current state at once, and the
// timeout of 0 keeps the call from blocking. The returned state still carries the raw event bits.
ReaderState queryReaderState(const Context& ctx, const std::string& readerName)
{
    SCARD_READERSTATE state {};
    state.szReader = readerName.c_str();
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    SCardCall("getReaderStates", __FILE__, __LINE__, "SCardGetStatusChange", SCardGetStatusChange, ctx.handle,
              DWORD(0), &state, DWORD(1));
    const auto atrLength = std::min<std::size_t>(state.cbAtr, sizeof state.rgbAtr);
    return {static_cast<uint32_t>(state.dwEventState), byte_vector(state.rgbAtr, state.rgbAtr + atrLength)};
}

std::vector<Reader> listReaders()
{
    auto ctx = std::make_shared<Context>();
    try {
        const auto names = readerNames(*ctx);
        if (names.empty()) {
            return {};
        }
        std::vector<SCARD_READERSTATE> states(names.size());
        for (std::size_t i = 0; i < names.size(); ++i) {
            states[i] = {};
            states[i].szReader = names[i].c_str();
            states[i].dwCurrentState = SCARD_STATE_UNAWARE;
        }
        SCardCall("getReaderStates", __FILE__, __LINE__, "SCardGetStatusChange", SCardGetStatusChange,
                  ctx->handle, DWORD(0), states.data(), DWORD(states.size()));

        std::vector<Reader> readers;
        readers.reserve(names.size());
        for (std::size_t i = 0; i < names.size(); ++i) {
            const auto& state = states[i];
            // pcsc-lite's rgbAtr holds MAX_ATR_SIZE (33) bytes.
            const auto atrLength = std::min<std::size_t>(state.cbAtr, sizeof state.rgbAtr);
            readers.emplace_back(ctx, names[i], byte_vector(state.rgbAtr, state.rgbAtr + atrLength),
                                 flagSetFromReaderState(static_cast<uint32_t>(state.dwEventState)));
            readers.back().eventCount = static_cast<uint16_t>((state.dwEventState >> 16) & 0xFFFF);
        }
        return readers;
    } catch (const ScardNoReadersError&) {
        return {};
    }
}

} // namespace pcsc_cpp
