/*
 * Decodes single-byte card text to UTF-8, one character per input byte, through the table row of
 * the chosen code page.
 */
#include "codepages.h"

namespace qwzcard::codepages {

namespace {

// Handles values up to 0xFFFF, which covers the char16_t table. U+00E9 becomes C3 A9, and U+20AC
// becomes E2 82 AC.
void appendUtf8(std::string& out, char32_t cp)
{
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

} // namespace

std::string toUtf8(uint8_t codePage, const std::string& bytes)
{
    const unsigned part = (codePage >= 1 && codePage <= 16 && codePage != 12) ? codePage : 1;
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        // Where char is signed, bytes from 0x80 up would be negative and spoil the comparison and
        // the table index.
        const auto b = static_cast<unsigned char>(c);
        // 0x00..0x9F are the same in every part: ASCII and the C1 controls.
        appendUtf8(out, b < 0xA0 ? char32_t(b) : char32_t(UPPER_HALF[part][b - 0xA0]));
    }
    return out;
}

} // namespace qwzcard::codepages
