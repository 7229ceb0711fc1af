#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qwztest {

// A driver card image as a ".ddd" file: one data record per EF (the EF's
// content) and a signature record after each signed EF, 128 zero bytes
// unless given. Contents are deterministic filler unless set.
struct CardImage
{
    struct Ef
    {
        uint16_t fid;
        std::string content;
        bool isSigned;
    };

    uint8_t cardType = 1; // EF 0501 byte 0: 1 driver card
    uint8_t events = 12;
    uint8_t faults = 24;
    uint16_t activity = 13776;
    uint16_t vehicles = 200;
    uint8_t places = 112;
    std::string cardNumber = "DF00000012345600";
    uint8_t surnameCodePage = 1;
    std::string surnames = "M\xDCLLER"; // as stored: ISO/IEC 8859-1
    uint8_t firstNamesCodePage = 1;
    std::string firstNames = "HANS  PETER";
    // Length of the replayed signature record per EF (default 128).
    std::map<uint16_t, std::size_t> signatureSizes;

    // The EFs in download order (EF ICC, EF IC, then the download list).
    std::vector<Ef> efs() const;
    std::string bytes() const;
    void write(const std::string& path) const;

    static std::string filler(uint16_t fid, std::size_t length);
};

// A fresh RSA-1024 key made by the openssl program; returns the path of the
// private key and writes the public key beside it (<path>.pub).
std::string makeKey(const std::string& dir);

} // namespace qwztest
