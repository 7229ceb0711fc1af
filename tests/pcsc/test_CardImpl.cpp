// The reader-feature answer is parsed by the layer's own code.
#include "../../qwzcard/pcsc/src/CardImpl.h"

#include <gtest/gtest.h>

using namespace pcsc_cpp;

TEST(CardImpl, featuresAreBigEndianControlCodes)
{
    const byte_vector answer {0x06, 0x04, 0x42, 0x33, 0x00, 0x06, 0x01, 0x04, 0x42, 0x33, 0x00, 0x01};
    const auto features = parseFeatures(answer, answer.size());
    ASSERT_EQ(features.size(), 2u);
    EXPECT_EQ(features.at(FEATURE_VERIFY_PIN_START), 0x42330001u);
    EXPECT_EQ(features.at(FEATURE_VERIFY_PIN_DIRECT), 0x42330006u);
}

TEST(CardImpl, featuresNeverReadPastReturnedBytes)
{
    // The second entry claims four value bytes but only two were returned.
    byte_vector answer {0x01, 0x04, 0x42, 0x33, 0x00, 0x01, 0x06, 0x04, 0x42, 0x33};
    EXPECT_EQ(parseFeatures(answer, answer.size()).size(), 1u);
    // A returned length beyond the buffer is cut to the buffer.
    EXPECT_EQ(parseFeatures(answer, 1000).size(), 1u);
    // Bytes after the returned length are not looked at.
    answer.resize(256, 0x01);
    EXPECT_TRUE(parseFeatures(answer, 5).empty());
    EXPECT_TRUE(parseFeatures({0x01}, 1).empty());
}

// The guard holds references into its card: it must stay where it was made.
static_assert(!std::is_copy_constructible_v<SmartCard::TransactionGuard>);
static_assert(!std::is_move_constructible_v<SmartCard::TransactionGuard>);
static_assert(!std::is_copy_assignable_v<SmartCard::TransactionGuard>);
static_assert(!std::is_move_assignable_v<SmartCard::TransactionGuard>);
static_assert(!std::is_copy_constructible_v<SmartCard>);

namespace {

// A CardImpl without a card: the feature request fails and is dropped, and
// toResponse needs nothing else.
ResponseApdu respond(const CardImpl& impl, byte_vector received, std::size_t length)
{
    return impl.toResponse(received, length);
}

} // namespace

TEST(CardImpl, statusClassOfEverySw1)
{
    const CardImpl impl(0, SCARD_PROTOCOL_T1);
    for (int sw1 = 0; sw1 < 256; ++sw1) {
        SCOPED_TRACE(sw1);
        const byte_vector received {0xAB, byte_type(sw1), 0x42};
        switch (sw1) {
        case 0x90:
        case 0x61:
        case 0x63:
        case 0x64:
        case 0x67:
        case 0x69:
        case 0x6A: {
            const auto r = respond(impl, received, received.size());
            EXPECT_EQ(r.sw1, sw1);
            EXPECT_EQ(r.sw2, 0x42);
            EXPECT_EQ(r.data, byte_vector {0xAB});
            break;
        }
        case 0x6C:
            try {
                respond(impl, received, received.size());
                FAIL();
            } catch (const Error& e) {
                EXPECT_EQ(std::string(e.what()).rfind("Wrong LE length (SW1=0x6C) in response, please set LE in src/", 0), 0u);
            }
            break;
        default:
            try {
                respond(impl, received, received.size());
                FAIL();
            } catch (const Error& e) {
                const std::string expected = "Error response: '" + bytes2hexstr({byte_type(sw1), 0x42}) + "', protocol 2 in src/";
                EXPECT_EQ(std::string(e.what()).rfind(expected, 0), 0u) << e.what();
                EXPECT_NE(std::string(e.what()).find(":toResponse"), std::string::npos);
            }
        }
    }
}

TEST(CardImpl, receivedLengths)
{
    const CardImpl impl(0, SCARD_PROTOCOL_T0);
    try {
        respond(impl, {0x90}, 1);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Need at least 2 bytes for creating ResponseApdu");
    }
    const auto r = respond(impl, {0x90, 0x00, 0x55}, 2);
    EXPECT_TRUE(r.data.empty());
    EXPECT_EQ(r.toBytes(), APDU_RESPONSE_OK);
    EXPECT_THROW(respond(impl, byte_vector(258), 259), Error);
    EXPECT_FALSE(impl.readerHasPinPad());
}
