#pragma once

#include <bitset>
#include <cstddef>

namespace pcsc_cpp {

// Fixed-size set of flags over an enumeration whose last value `_` counts
// the flags. set() of a position outside the set throws std::out_of_range.
template <typename E>
class flag_set
{
public:
    static constexpr std::size_t SIZE = static_cast<std::size_t>(E::_);

    flag_set& set(E flag)
    {
        bits.set(static_cast<std::size_t>(flag)); // throws std::out_of_range
        return *this;
    }
    bool test(E flag) const
    {
        const auto pos = static_cast<std::size_t>(flag);
        return pos < SIZE && bits.test(pos);
    }
    bool none() const { return bits.none(); }
    std::size_t count() const { return bits.count(); }
    bool operator==(const flag_set&) const = default;

private:
    std::bitset<SIZE> bits;
};

} // namespace pcsc_cpp
