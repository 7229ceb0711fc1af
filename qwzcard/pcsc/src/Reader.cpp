/*
 * Gives reader status flags their names and builds the readable list of those set in a Reader.
 */
#include <pcsc-cpp/pcsc-cpp.h>

#include <array>

namespace pcsc_cpp {

namespace {

// Indexed by Reader::Status, so the order must follow the enumeration; a name left out would shift
// or blank entries without a build error.
constexpr std::array<std::string_view, Reader::_> READER_STATUS_NAMES {
    "UNAWARE", "PCSC_IGNORE", "CHANGED", "UNKNOWN", "UNAVAILABLE", "EMPTY",
    "PRESENT", "ATRMATCH", "EXCLUSIVE", "INUSE", "MUTE", "UNPOWERED",
};

} // namespace

std::string_view readerStatusName(Reader::Status status)
{
    const auto index = static_cast<std::size_t>(status);
    return index < READER_STATUS_NAMES.size() ? READER_STATUS_NAMES[index] : std::string_view {};
}

Reader::Reader(ContextPtr context, std::string name_, byte_vector cardAtr_, flag_set<Status> status_) :
    name(std::move(name_)), cardAtr(std::move(cardAtr_)), status(std::move(status_)), ctx(std::move(context))
{
}

std::string Reader::statusString() const
{
    std::string result;
    for (std::size_t i = 0; i < READER_STATUS_NAMES.size(); ++i) {
        if (status.test(static_cast<Status>(i))) {
            if (!result.empty()) {
                // The comma comes before each name but the first: CHANGED and PRESENT give
                // "CHANGED,PRESENT".
                result += ',';
            }
            result += READER_STATUS_NAMES[i];
        }
    }
    return result;
}

} // namespace pcsc_cpp
