#pragma once

#include <cstdint>
#include <string>

namespace qwzcard::codepages {

// Upper halves (0xA0..0xFF) of ISO/IEC 8859-1 to -16 (index = part; 0 and 12
// are empty), generated from Python's codecs.
extern const char16_t UPPER_HALF[17][96];

// Decodes card text stored in ISO/IEC 8859-<codePage> to UTF-8. A code page
// the card does not name properly (0, 12, above 16) is read as 8859-1, which
// keeps ASCII and gives valid UTF-8 for the rest.
std::string toUtf8(uint8_t codePage, const std::string& bytes);

} // namespace qwzcard::codepages
