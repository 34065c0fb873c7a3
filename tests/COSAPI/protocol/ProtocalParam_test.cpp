/*
 * Tests the protocol parameter records. It checks the tag, type, report-length and trailing-read
 * values each HID key family record is built with, and that each of the eight record types can be
 * deleted through a ProtocalParam pointer. It also checks that the e-wallet record starts with no
 * tags, and checks the reply tag and starting counters of the 7315Tavrel records.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ProtocalParam.h"

namespace
{

// Copies exactly n bytes, so a tag with no terminator, or with bytes such as F1, still compares as
// text; a null tag reads as the empty string, so the comparison fails instead of dereferencing
// null.
std::string bytes(const uint8_t *p, uint64_t n)
{
    return p ? std::string(reinterpret_cast<const char *>(p), n) : std::string();
}

TEST(ProtocalParam, HidKeyRecordsCarryTheirFamilyValues)
{
    struct Row {
        const char *name;
        std::unique_ptr<ProtocalParam_HIDKey> rec;
        std::string sendTag, recvTag;
        uint8_t hasType, type;
        uint64_t typePos, reportLen;
        uint8_t trailing;
    };
    // The rows differ only in a few columns: HIDSKFKey has its own type byte, RV258 turns trailing
    // reads off, and HIDLegacyKey has one-byte send and receive tags, no type byte and a 255-byte
    // report.
    Row rows[] = {
        {"HIDKey", std::make_unique<ProtocalParam_HIDKey>(), "VRQL", "VRQL", 1, 0xC0, 4, 64, 1},
        {"HIDSKFKey", std::make_unique<ProtocalParam_HIDSKFKey>(), "VRQL", "VRQL", 1, 0xD0, 4, 64, 1},
        {"RV258", std::make_unique<ProtocalParam_RV258>(), "VRQL", "VRQL", 1, 0xC0, 4, 64, 0},
        {"HIDLegacyKey", std::make_unique<ProtocalParam_HIDLegacyKey>(), "\xF1", "\xF2", 0, 0, 0, 255, 1},
    };
    for (const Row &r : rows) {
        // The loop body is shared, so the trace names the failing row.
        SCOPED_TRACE(r.name);
        EXPECT_EQ(bytes(r.rec->m_sendTag, r.rec->m_sendTagLen), r.sendTag);
        EXPECT_EQ(bytes(r.rec->m_recvTag, r.rec->m_recvTagLen), r.recvTag);
        EXPECT_EQ(r.rec->m_hasType, r.hasType);
        EXPECT_EQ(r.rec->m_type, r.type);
        EXPECT_EQ(r.rec->m_typePos, r.typePos);
        EXPECT_EQ(r.rec->m_reportLen, r.reportLen);
        EXPECT_EQ(r.rec->m_readTrailing, r.trailing);
        // Every family in the table starts with a zero timeout.
        EXPECT_EQ(r.rec->m_timeout, 0u);
    }
}

TEST(ProtocalParam, RecordsDeleteThroughTheBase)
{
    // Each record's owned tags must be released through the base pointer
    // (the leak checker of the sanitizer build watches this).
    std::unique_ptr<ProtocalParam> recs[] = {
        std::make_unique<ProtocalParam_HIDKey>(),     std::make_unique<ProtocalParam_HIDSKFKey>(),
        std::make_unique<ProtocalParam_RV258>(),      std::make_unique<ProtocalParam_HIDLegacyKey>(),
        std::make_unique<ProtocalParam_HIDEWallet>(), std::make_unique<ProtocalParam_CCIDKey>(),
        std::make_unique<ProtocalParam_7315Tavrel>(), std::make_unique<ProtocalParam_7315TavrelCustom>(),
    };
    // The e-wallet record is index 4 of the list; the ASSERT stops the test before a null
    // dereference if that order changes.
    auto *wallet = dynamic_cast<ProtocalParam_HIDEWallet *>(recs[4].get());
    ASSERT_NE(wallet, nullptr);
    // Heap tags are given only to the e-wallet record, because its tags start null (see
    // EWalletRecordStartsEmpty).
    wallet->m_sendTag = new uint8_t[4]{'V', 'R', 'Q', 'L'};
    wallet->m_sendTagLen = 4;
    wallet->m_recvTag = new uint8_t[4]{'V', 'R', 'Q', 'L'};
    wallet->m_recvTagLen = 4;
    // Resetting inside the test body destroys each record through the base pointer before the test
    // ends.
    for (auto &r : recs)
        r.reset();
}

TEST(ProtocalParam, EWalletRecordStartsEmpty)
{
    ProtocalParam_HIDEWallet w;
    EXPECT_EQ(w.m_sendTag, nullptr);
    EXPECT_EQ(w.m_recvTag, nullptr);
    EXPECT_EQ(w.m_sendTagLen, 0u);
    EXPECT_EQ(w.m_reportLen, 0u);
}

TEST(ProtocalParam, RadioTerminalReplyTag)
{
    // The receive tag is a static member, so it is read without an instance.
    EXPECT_EQ(bytes(ProtocalParam_7315Tavrel::m_magic_number_recv, 4), "EFAS");
    // The custom record's sequence and value both start at zero.
    ProtocalParam_7315TavrelCustom c;
    EXPECT_EQ(c.m_sequence, 0);
    EXPECT_EQ(c.m_value, 0u);
}

} // namespace
