/*
 * Builds the bytes of a card image from a few fields and writes them to a file, and makes an RSA
 * key pair through the openssl program. efs() turns the fields into a list of EFs, bytes() wraps
 * them in records and write() stores the result. What the fields do not set is computed from the
 * EF's identifier, so equal fields give equal images.
 */
#include "CardImage.h"

#include "Process.h"

#include <stdexcept>

namespace qwztest {

namespace {

// Five header bytes come before the value: fid and length are big-endian, with the signature flag
// between them. Ten bytes of data for EF 0501 give 05 01 00 00 0A. The length has 16 bits, so a
// value may have at most 65535 bytes.
std::string record(uint16_t fid, const std::string& value, bool signature)
{
    std::string r;
    r += char(fid >> 8);
    r += char(fid & 0xFF);
    r += char(signature ? 1 : 0);
    r += char(value.size() >> 8);
    r += char(value.size() & 0xFF);
    return r + value;
}

std::string padded(const std::string& name)
{
    std::string field = name.substr(0, 35);
    field.resize(35, ' ');
    return field;
}

} // namespace

std::string CardImage::filler(uint16_t fid, std::size_t length)
{
    std::string s(length, '\0');
    for (std::size_t i = 0; i < length; ++i) {
        // i * 13 alone would repeat every 256 bytes; the last term shifts it. For fid 0x0504 byte
        // 0 is 0x1C and byte 256 is 0x1D. The length plays no part, so a shorter filler is a
        // prefix of a longer one.
        s[i] = char((fid * 7 + i * 13 + (i >> 8)) & 0xFF);
    }
    return s;
}

std::vector<CardImage::Ef> CardImage::efs() const
{
    // The counts stored here also size the EFs below and must agree with them: 12 events make EF
    // 0502 12 * 144 = 1728 bytes long.
    std::string appId(10, '\0');
    appId[0] = char(cardType);
    appId[1] = 0x00;
    appId[2] = 0x01;
    appId[3] = char(events);
    appId[4] = char(faults);
    appId[5] = char(activity >> 8);
    appId[6] = char(activity & 0xFF);
    appId[7] = char(vehicles >> 8);
    appId[8] = char(vehicles & 0xFF);
    appId[9] = char(places);

    // Each replacement is as long as the part it replaces, so the total stays 143 bytes and the
    // later offsets hold.
    std::string identification = filler(0x0520, 143);
    identification.replace(1, 16, (cardNumber + std::string(16, ' ')).substr(0, 16));
    identification[65] = char(surnameCodePage);
    identification.replace(66, 35, padded(surnames));
    identification[101] = char(firstNamesCodePage);
    identification.replace(102, 35, padded(firstNames));

    return {
        {0x0002, filler(0x0002, 25), false},
        {0x0005, filler(0x0005, 8), false},
        {0x0501, appId, true},
        {0xC100, filler(0xC100, 194), false},
        {0xC108, filler(0xC108, 194), false},
        {0x0520, identification, true},
        {0x0521, filler(0x0521, 53), true},
        {0x0502, filler(0x0502, std::size_t(events) * 144), true},
        {0x0503, filler(0x0503, std::size_t(faults) * 48), true},
        {0x0504, filler(0x0504, std::size_t(activity) + 4), true},
        {0x0505, filler(0x0505, std::size_t(vehicles) * 31 + 2), true},
        {0x0506, filler(0x0506, std::size_t(places) * 10 + 1), true},
        {0x0507, filler(0x0507, 19), true},
        {0x0508, filler(0x0508, 46), true},
        {0x0522, filler(0x0522, 280), true},
    };
}

std::string CardImage::bytes() const
{
    std::string out;
    for (const auto& ef : efs()) {
        out += record(ef.fid, ef.content, false);
        if (ef.isSigned) {
            const auto size = signatureSizes.count(ef.fid) ? signatureSizes.at(ef.fid) : 128;
            out += record(ef.fid, std::string(size, '\0'), true);
        }
    }
    return out;
}

void CardImage::write(const std::string& path) const
{
    writeFile(path, bytes());
}

std::string makeKey(const std::string& dir)
{
    const std::string key = dir + "/card-key.pem";
    auto r = runProcess({"/usr/bin/openssl", "genrsa", "-out", key, "1024"});
    if (r.status != 0) {
        throw std::runtime_error("openssl genrsa failed: " + r.err);
    }
    r = runProcess({"/usr/bin/openssl", "rsa", "-in", key, "-pubout", "-out", key + ".pub"});
    if (r.status != 0) {
        throw std::runtime_error("openssl rsa -pubout failed: " + r.err);
    }
    return key;
}

} // namespace qwztest
