/*
 * Tests the CmdProtocal base through a small subclass whose wrapCmd and unwrapCmd both go through
 * dispatchSet, with wrapCmd then handing a fixed five-byte request to deliver. The tests check
 * three things: the sync-byte queries and getName fall back to NOT_SUPPORTED or an empty name
 * without touching outputs; dispatchSet picks a set by its name against the accepted list; and
 * deliver follows the size-query and capacity convention.
 */
#include <gtest/gtest.h>

#include <vector>

#include "CmdProtocal.h"
#include "CmdSet_APDU.h"
#include "CmdSet_Stream.h"

namespace
{

// A protocol that accepts two sets and echoes a fixed request, enough to
// exercise the base's defaults and conventions.
class TestProtocal : public CmdProtocal
{
public:
    static constexpr CmdSetId kAccepted[] = {CmdSetId::BinStream, CmdSetId::SModule};

    CosRet wrapCmd(const CmdCryptParam *, ProtocalParam *, const CmdSet *set, uint8_t *out,
                   uint64_t *outLen) override
    {
        CmdSetId id;
        // dispatchSet reports the matched id through its last argument. A null set gives
        // ARGUMENTBAD and a set whose name is not listed gives CMDSET_NOT_SUPPORT; either error
        // returns before lastDispatched changes.
        const CosRet rc = dispatchSet(set, kAccepted, sizeof(kAccepted) / sizeof(kAccepted[0]), &id);
        if (rc != CosRet::OK)
            return rc;
        lastDispatched = id;
        // With a null out, deliver only stores the request size (5) in outLen. A capacity under 5
        // gives BUFFER_TOO_SMALL and writes nothing.
        return deliver(request, out, outLen);
    }
    CosRet unwrapCmd(const CmdCryptParam *, ProtocalParam *, const uint8_t *, uint64_t, CmdSet *set) override
    {
        CmdSetId id;
        return dispatchSet(set, kAccepted, sizeof(kAccepted) / sizeof(kAccepted[0]), &id);
    }

    std::vector<uint8_t> request{1, 2, 3, 4, 5};
    // Starts at a set outside kAccepted, so every successful dispatch shows as a change.
    CmdSetId lastDispatched = CmdSetId::Simplest;
};

TEST(CmdProtocal, BaseDefaults)
{
    TestProtocal p;
    uint64_t len = 7;
    const uint8_t sync[4] = {0xEF, 0x01, 0xFF, 0xFF};
    EXPECT_EQ(p.getSyncByteLen(&len), CosRet::NOT_SUPPORTED);
    // The unsupported query leaves the caller's length as it was.
    EXPECT_EQ(len, 7u);
    EXPECT_EQ(p.checkSyncBytes(sync, sizeof(sync)), CosRet::NOT_SUPPORTED);
    EXPECT_EQ(p.checkSyncByte(0xEF, 0), CosRet::NOT_SUPPORTED);
    EXPECT_EQ(p.getName(), "");
}

TEST(CmdProtocal, DispatchByNameInOrder)
{
    TestProtocal p;
    uint64_t len = 0;
    CmdSet_SModule smodule;
    CmdSet_BinStream stream;
    ASSERT_EQ(p.wrapCmd(nullptr, nullptr, &smodule, nullptr, &len), CosRet::OK);
    EXPECT_EQ(p.lastDispatched, CmdSetId::SModule);
    ASSERT_EQ(p.wrapCmd(nullptr, nullptr, &stream, nullptr, &len), CosRet::OK);
    EXPECT_EQ(p.lastDispatched, CmdSetId::BinStream);
}

TEST(CmdProtocal, NullSetAndUnacceptedNames)
{
    TestProtocal p;
    uint64_t len = 0;
    uint8_t in[1] = {0};
    EXPECT_EQ(p.wrapCmd(nullptr, nullptr, nullptr, nullptr, &len), CosRet::ARGUMENTBAD);
    EXPECT_EQ(p.unwrapCmd(nullptr, nullptr, in, 1, nullptr), CosRet::ARGUMENTBAD);

    // Same layout as an accepted set, other name: refused by both calls.
    CmdSet_SModuleBin bin;
    CmdSet_UartUKeyEx apdu;
    for (CmdSet *set : std::vector<CmdSet *>{&bin, &apdu}) {
        EXPECT_EQ(p.wrapCmd(nullptr, nullptr, set, nullptr, &len), CosRet::CMDSET_NOT_SUPPORT);
        EXPECT_EQ(p.unwrapCmd(nullptr, nullptr, in, 1, set), CosRet::CMDSET_NOT_SUPPORT);
    }
}

TEST(CmdProtocal, SizeQueryAndCapacity)
{
    TestProtocal p;
    CmdSet_SModule set;
    uint8_t out[8] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};

    // A missing length is refused even when a buffer is given.
    EXPECT_EQ(p.wrapCmd(nullptr, nullptr, &set, out, nullptr), CosRet::ARGUMENTBAD);

    uint64_t len = 0;
    ASSERT_EQ(p.wrapCmd(nullptr, nullptr, &set, nullptr, &len), CosRet::OK);
    EXPECT_EQ(len, 5u);

    len = 4;
    EXPECT_EQ(p.wrapCmd(nullptr, nullptr, &set, out, &len), CosRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 4u);
    EXPECT_EQ(out[0], 0xAA) << "nothing is written on a too-small capacity";

    len = sizeof(out);
    ASSERT_EQ(p.wrapCmd(nullptr, nullptr, &set, out, &len), CosRet::OK);
    EXPECT_EQ(len, 5u);
    // The sixth byte keeps its 0xAA, so exactly the five request bytes were written.
    EXPECT_EQ(std::vector<uint8_t>(out, out + 6), (std::vector<uint8_t>{1, 2, 3, 4, 5, 0xAA}));
}

} // namespace
