/*
 * Tests the stub module and the preload helpers. The stub answers any request, even a two-byte
 * fragment, with one fixed frame carrying status zero and no re-enumeration; only command 0xFD
 * makes it unplug and ask to re-enumerate. preloadValue("") ends with kPreloadLibrary, preceded
 * only by a sanitizer runtime when one is in use. Given an existing list, it splits on spaces and
 * colons, drops the umockdev preload and libasan entries, and appends the rest after that bare
 * value.
 */
#include "fpsim/usb/Preload.h"
#include "fpsim/usb/StubModule.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

using Bytes = std::vector<uint8_t>;
using fpsim::Reply;

const Bytes kProductIdRequest{0x56, 0x52, 0x51, 0x4C, 0xC0, 0x00, 0x0B, 0xEF, 0x01,
                              0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01, 0xA1, 0xB4, 0x83};

TEST(StubModule, AnswersStatusZeroAndLeavesForTheLoaderOnFD)
{
    fpsim::usb::StubModule stub;
    // The status 00 sits at offset 15; CRC-16/KERMIT of the single byte 00 starting from 0 stays
    // 0, which makes the last two bytes 00 00.
    const Bytes ok{0x56, 0x52, 0x51, 0x4C, 0xC0, 0x00, 0x0B, 0xEF, 0x01,
                   0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00};
    Reply r = stub.handle(kProductIdRequest);
    EXPECT_EQ(r.kind, Reply::Kind::Bytes);
    EXPECT_EQ(r.bytes, ok);
    EXPECT_FALSE(r.reenumerate);
    EXPECT_EQ(stub.handle(Bytes{0x56, 0x52}).bytes, ok); // anything shorter than a frame

    Bytes toLoader = kProductIdRequest;
    // Offset 15 is the command byte.
    toLoader[15] = 0xFD;
    r = stub.handle(toLoader);
    EXPECT_EQ(r.kind, Reply::Kind::Unplug);
    EXPECT_TRUE(r.reenumerate);
}

TEST(Preload, ThisTestRunsPreloaded)
{
    EXPECT_TRUE(fpsim::usb::isPreloaded());
}

TEST(Preload, PutsThePreloadLibraryFirstAfterTheSanitizerRuntime)
{
    const std::string lib = fpsim::usb::kPreloadLibrary;
    const std::string bare = fpsim::usb::preloadValue("");
    ASSERT_GE(bare.size(), lib.size());
    EXPECT_EQ(bare.substr(bare.size() - lib.size()), lib);
    const std::string prefix = bare.substr(0, bare.size() - lib.size()); // "" or "<libasan>:"
    // GCC's sanitizer runtime is a shared library that has to come first;
    // clang links its own into the program.
#if defined(__SANITIZE_ADDRESS__)
    EXPECT_NE(prefix.find("libasan.so"), std::string::npos);
#else
    EXPECT_EQ(prefix, "");
#endif
    EXPECT_EQ(fpsim::usb::preloadValue("libfoo.so libumockdev-preload.so.0:/x/libasan.so.8:libbar.so"),
              bare + ":libfoo.so:libbar.so");
}

} // namespace
