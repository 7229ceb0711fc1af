/*
 * Checks how PC/SC result codes turn into exceptions and what their messages say, without a PC/SC
 * service. Lambdas and made-up codes stand in for the real calls, and SCardCall gets the function
 * name, file and line that should show up in the message. The rest covers the path shortening and
 * the exception hierarchy.
 */
#include <pcsc-cpp/SCardCall.h>

#include <gtest/gtest.h>

#include <functional>

using namespace pcsc_cpp;

namespace {

// pcsc-lite's LONG is 64 bits wide: the codes arrive as positive longs.
long code(uint32_t value)
{
    // Going through uint32_t keeps the top bit from becoming a sign: 0x8010000C stays positive in
    // a 64-bit long.
    return static_cast<long>(value);
}

// Passes a result through SCardCall with a lambda that returns it unchanged. E must be the exact
// class thrown.
template <typename E>
void expectClass(uint32_t result)
{
    SCOPED_TRACE(result);
    try {
        SCardCall("connectToCard", "/x/qwzcard/pcsc/src/SmartCard.cpp", 60, "SCardConnect",
                  [](long r) { return r; }, code(result));
        FAIL() << "no exception";
    } catch (const ScardError& e) {
        // typeid compares the dynamic type, so a subclass does not pass where plain ScardError is
        // expected.
        EXPECT_EQ(typeid(e), typeid(E));
        EXPECT_NE(std::string(e.what()).find("SCardConnect returned 0x"), std::string::npos);
    }
}

} // namespace

TEST(SCardCall, mapsResultsToClasses)
{
    expectClass<ScardNoCardError>(0x8010000C);
    // 1112 and 1117 are Windows system error codes, not 0x801xxxxx PC/SC codes, yet they map to
    // the same classes.
    expectClass<ScardNoCardError>(1112);
    expectClass<ScardCardCommunicationFailedError>(1117);
    expectClass<ScardCardCommunicationFailedError>(0x80100010);
    expectClass<ScardCardCommunicationFailedError>(0x80100011);
    expectClass<ScardCardCommunicationFailedError>(0x8010002F);
    expectClass<ScardCardCommunicationFailedError>(0x80100068);
    expectClass<ScardTransactionFailedError>(0x80100016);
    expectClass<ScardNoReadersError>(0x80100017);
    expectClass<ScardNoReadersError>(0x8010002E);
    expectClass<ScardServiceNotRunningError>(0x8010001D);
    expectClass<ScardServiceNotRunningError>(0x8010001E);
    expectClass<ScardCardRemovedError>(0x80100069);
    // The last three have no class of their own and must stay plain ScardError.
    expectClass<ScardError>(0x8010000B); // sharing violation
    expectClass<ScardError>(0x8010000A); // timeout
    expectClass<ScardError>(0x80100008); // insufficient buffer
}

TEST(SCardCall, successReturnsAndPassesOutputs)
{
    int out = 0;
    // The arguments after the function are handed on to it, so the lambda writes 7 through the
    // pointer; the result 0 means success and nothing is thrown.
    SCardCall("label", __FILE__, __LINE__, "SCardFake", [](int* p) { *p = 7; return 0L; }, &out);
    EXPECT_EQ(out, 7);
}

TEST(SCardCall, messageOfNoMediaInDrive)
{
    try {
        SCardCall("connectToCard", "/build/qwzcard/pcsc/src/SmartCard.cpp", 60, "SCardConnect",
                  [] { return 1112L; });
        FAIL();
    } catch (const ScardNoCardError& e) {
        // 1112 is 0x458, filled up to eight hex digits. The path is cut to start at src/.
        EXPECT_STREQ(e.what(), "SCardConnect returned 0x00000458 in src/SmartCard.cpp:60:connectToCard");
    }
}

TEST(Error, messageIsNotSignExtended)
{
    // As int32_t the code is negative; widened with its sign it would print as 0xffffffff8010000c.
    EXPECT_EQ(buildErrorMessage("getReaderStates", "SCardGetStatusChange", int32_t(0x8010000C), "a/src/x.cpp", 74),
              "SCardGetStatusChange returned 0x8010000c in src/x.cpp:74:getReaderStates");
}

TEST(Error, positionFromLastSrc)
{
    // The path holds "src" twice, and the text is kept from the last one on.
    EXPECT_EQ(removeAbsolutePathPrefix("/home/src/proj/pcsc/src/utils.cpp"), "src/utils.cpp");
    EXPECT_EQ(removeAbsolutePathPrefix("/home/xsrcy/utils.cpp"), "srcy/utils.cpp"); // the letters, not a folder
    EXPECT_EQ(removeAbsolutePathPrefix("/opt/build/utils.cpp"), "/opt/build/utils.cpp");
}

TEST(Error, hierarchy)
{
    // Each class is thrown twice below: once to show that it is a ScardError, once to read its
    // message through Error.
    const std::vector<std::function<void()>> throwers {
        [] { throw ScardError("m"); },
        [] { throw ScardNoCardError("m"); },
        [] { throw ScardNoReadersError("m"); },
        [] { throw ScardCardRemovedError("m"); },
        [] { throw ScardServiceNotRunningError("m"); },
        [] { throw ScardTransactionFailedError("m"); },
        [] { throw ScardCardCommunicationFailedError("m"); },
    };
    for (const auto& t : throwers) {
        EXPECT_THROW(t(), ScardError);
        try {
            t();
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), "m");
        }
    }
    // A plain ScardError is none of the subclasses.
    EXPECT_THROW(
        {
            try {
                // The two handlers must let this pass. If one of them caught it, nothing would
                // leave the block and EXPECT_THROW would fail.
                throw ScardError("m");
            } catch (const ScardNoCardError&) {
            } catch (const ScardCardRemovedError&) {
            }
        },
        ScardError);
}
