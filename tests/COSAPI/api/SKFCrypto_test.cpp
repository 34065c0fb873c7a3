// The frame of the cryptographic key-store operations without a device: the
// header table, the big-endian payload writer and the output helpers.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "SKFCrypto.h"

namespace
{

using Bytes = std::vector<uint8_t>;
using namespace skf;

// Walks every row of kCryptoHeaders and checks that row i describes operation i and that
// cryptoHeader returns that same row by address, so the table can be indexed directly by the
// operation's enum value.
TEST(CryptoHeaders, OneRowPerOperationInSlotOrder)
{
    // Holds the INS bytes seen so far; insert(...).second is false on a repeat, which flags two
    // operations sharing one instruction byte.
    std::set<uint8_t> ins;
    for (unsigned i = 0; i < kCryptoOpCount; ++i) {
        const CryptoHeader &row = kCryptoHeaders[i];
        SCOPED_TRACE(row.name);
        EXPECT_EQ(static_cast<unsigned>(row.op), i);
        EXPECT_EQ(&cryptoHeader(row.op), &row);
        EXPECT_TRUE(ins.insert(row.ins).second) << "INS used twice";
        // Case 3 has no Le; case 4 a fixed one or one from the call.
        ASSERT_TRUE(row.apduCase == 3 || row.apduCase == 4);
        // A row is APDU case 3 exactly when it has no Le rule, so every case 4 row carries either
        // a fixed Le or one taken from the call.
        EXPECT_EQ(row.apduCase == 3, row.leRule == LeRule::None);
        // Only a Fixed rule uses the stored le, so every other row must keep it at zero.
        if (row.leRule != LeRule::Fixed) {
            EXPECT_EQ(row.le, 0u);
        }
    }
    // Pinning the first and last names fixes both ends of the slot order.
    EXPECT_STREQ(kCryptoHeaders[0].name, "genECCKeyPair");
    EXPECT_STREQ(kCryptoHeaders[kCryptoOpCount - 1].name, "extRSAPriKeyOperation");
    // Rows with a rule of their own.
    const struct {
        CryptoOp op;
        uint8_t ins;
        uint16_t le;
        LeRule rule;
        ParamFrom p1, p2;
        // Whether the operation reads a reply body, compared against the row's readsReply.
        bool reads;
    } kSpecial[] = {
        {CryptoOp::eccSignData, 0x74, 0, LeRule::Fixed, ParamFrom::Call, ParamFrom::Zero, true},
        {CryptoOp::generateKeyWithECC, 0x86, 4, LeRule::Fixed, ParamFrom::Zero, ParamFrom::Zero, true},
        {CryptoOp::exportPublicKey, 0x88, 0, LeRule::Fixed, ParamFrom::Call, ParamFrom::Zero, true},
        {CryptoOp::importSessionKey, 0xA0, 0, LeRule::None, ParamFrom::Zero, ParamFrom::Zero, true},
        {CryptoOp::setSymmKey, 0x8C, 2, LeRule::Fixed, ParamFrom::Zero, ParamFrom::Zero, true},
        {CryptoOp::digestInit, 0xB4, 0, LeRule::None, ParamFrom::Zero, ParamFrom::Call, false},
        {CryptoOp::macFinal, 0xC2, 16, LeRule::Fixed, ParamFrom::Zero, ParamFrom::Zero, true},
        {CryptoOp::destroySessionKey, 0xC4, 0, LeRule::Fixed, ParamFrom::Zero, ParamFrom::Zero, false},
        {CryptoOp::genExtRSAKey, 0x52, 0, LeRule::FromCall, ParamFrom::Zero, ParamFrom::Zero, true},
        {CryptoOp::RSAVerify, 0x5E, 0, LeRule::None, ParamFrom::Call, ParamFrom::Call, false},
        {CryptoOp::RSAExportSessionKeyEx, 0x5C, 0, LeRule::FromCall, ParamFrom::Zero, ParamFrom::Zero, true},
    };
    // Each listed operation is looked up by its enum and compared field by field. Some rows have a
    // Fixed rule with le 0 (eccSignData, exportPublicKey, destroySessionKey), so a Fixed rule does
    // not imply a nonzero Le.
    for (const auto &s : kSpecial) {
        const CryptoHeader &row = cryptoHeader(s.op);
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.ins, s.ins);
        EXPECT_EQ(row.le, s.le);
        EXPECT_EQ(row.leRule, s.rule);
        EXPECT_EQ(row.p1, s.p1);
        EXPECT_EQ(row.p2, s.p2);
        EXPECT_EQ(row.readsReply, s.reads);
    }
}

// Traced: u16 0x0102 gives 01 02; u32 gives 03 04 05 06; lengthAndBytes(key, 2) writes the
// four-byte count 00 00 00 02 and then AA BB. The closing bytes(nullptr, 0) adds nothing and does
// not set the failure.
TEST(BeWriter, FieldsGoHighByteFirst)
{
    BeWriter w;
    const uint8_t key[3] = {0xAA, 0xBB, 0xCC};
    w.u16(0x0102).u32(0x03040506).u8(0x07).bytes(key, 3).lengthAndBytes(key, 2).bytes(nullptr, 0);
    ASSERT_FALSE(w.failed());
    EXPECT_EQ(Bytes(w.data(), w.data() + w.size()),
              (Bytes{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0xAA, 0xBB, 0xCC, 0, 0, 0, 2, 0xAA, 0xBB}));
    // clear empties the buffer so the writer can be reused.
    w.clear();
    EXPECT_EQ(w.size(), 0u);
}

TEST(BeWriter, RefusesWhatCannotBeSent)
{
    // One byte more than 0xFFFF, the largest payload the writer accepts.
    const Bytes big(0x10000, 1);
    const struct {
        const char *what;
        std::function<void(BeWriter &)> write;
        CosRet code;
    } kCases[] = {
        {"null bytes", [](BeWriter &w) { w.bytes(nullptr, 3); }, CosRet::ARGUMENTBAD},
        {"over one data field", [&](BeWriter &w) { w.bytes(big.data(), big.size()); }, CosRet::DATA_LEN_ERROR},
        {"length field over", [&](BeWriter &w) { w.lengthAndBytes(big.data(), big.size()); },
         CosRet::DATA_LEN_ERROR},
        {"sum over", [&](BeWriter &w) { w.u32(1).bytes(big.data(), 0xFFFC); }, CosRet::DATA_LEN_ERROR},
    };
    // Each case starts from a fresh writer. The "sum over" case fails on the total: 4 + 0xFFFC =
    // 0x10000.
    for (const auto &c : kCases) {
        BeWriter w;
        c.write(w);
        EXPECT_TRUE(w.failed()) << c.what;
        EXPECT_EQ(w.failure(), c.code) << c.what;
        // The first failure stays; later fields are dropped.
        const uint64_t n = w.size();
        w.u16(1);
        EXPECT_EQ(w.size(), n) << c.what;
    }
    // 4 + 0xFFFB = 0xFFFF, the largest total the writer still accepts.
    BeWriter exact;
    exact.u32(1).bytes(big.data(), 0xFFFB);
    EXPECT_FALSE(exact.failed());
    EXPECT_EQ(exact.size(), 0xFFFFu);
}

TEST(CryptoOutput, HostAnswersAndCapacity)
{
    uint64_t n = 5;
    // answerOnHost stores the length itself and returns OK; a null length pointer is refused.
    EXPECT_EQ(answerOnHost(32, &n), CosRet::OK);
    EXPECT_EQ(n, 32u);
    EXPECT_EQ(answerOnHost(32, nullptr), CosRet::ARGUMENTBAD);
    uint8_t buffer[16];
    // 15 is one short of 16, so requireCapacity writes the needed 16 back and returns
    // BUFFER_TOO_SMALL. The next call, with that same n, passes.
    n = 15;
    EXPECT_EQ(requireCapacity({buffer, &n}, 16), CosRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 16u);
    EXPECT_EQ(requireCapacity({buffer, &n}, 16), CosRet::OK);
    // A null buffer is a size query and returns OK whatever length is stored.
    EXPECT_EQ(requireCapacity({nullptr, &n}, 99), CosRet::OK);
    // A null length pointer is refused whether or not a buffer is given.
    EXPECT_EQ(requireCapacity({buffer, nullptr}, 1), CosRet::ARGUMENTBAD);
}

} // namespace
