// The CCID and TF-card protocols: golden wrapped bytes for each accepted set,
// and the unwrap of replies into each, as tables.
#include <gtest/gtest.h>

#include "../EnvelopeTestUtil.h"
#include "CmdProtocal_Apdu.h"
#include "CmdSet_APDU.h"
#include "CmdSet_Stream.h"
#include "ProtocalParam.h"

namespace
{

using envtest::Bytes;
using envtest::hex;
using envtest::inData;

// Holds one instance of each card-family protocol so that table rows can point at either one. The
// rows store raw pointers into it, so it must outlive the loop that uses them.
struct Protocols {
    CmdProtocal_CCIDKey ccid;
    CmdProtocal_Prosk prosk;
};

// Uses the two-call pattern. The first call passes a null output so that only the wrapped length
// is written to n. The buffer is then sized to n, and the second call fills it and writes back the
// length it used, which trims out. A refusal on the size query returns at once and leaves out
// untouched.
CosRet wrap(CmdProtocal &protocol, const CmdSet &set, Bytes &out)
{
    uint64_t n = 0;
    CosRet rc = protocol.wrapCmd(nullptr, nullptr, &set, nullptr, &n);
    if (rc != CosRet::OK)
        return rc;
    out.assign(n, 0);
    rc = protocol.wrapCmd(nullptr, nullptr, &set, out.data(), &n);
    out.resize(n);
    return rc;
}

TEST(CardFamilyProtocols, WrapTable)
{
    Protocols p;
    const Bytes data = hex("AA BB CC");
    CmdSet_UKey shortCase2, shortCase3;
    shortCase2.compose(0x00, 0x84, 0x00, 0x00, 8);
    shortCase3.compose(0x80, 0xE4, 0x01, 0x02, data.data(), data.size());
    // Extended Lc takes three bytes, 00 then a 16-bit length, so the three data bytes are
    // announced as 00 00 03 in the golden rows.
    CmdSet_UKeyEx extCase3, extLc0, extCase2;
    extCase3.compose(0x80, 0x20, 0x00, 0x00, data.data(), data.size());
    extLc0.compose(0x80, 0x8C, 0x00, 0x00, nullptr, 0);
    // An expected length of 0x100 does not fit one byte, so the extended form encodes it as 00 01
    // 00 after the header.
    extCase2.compose(0x80, 0x04, 0x00, 0x00, 0x100);
    CmdSet_BinStream stream;
    stream.compose(data.data(), data.size());
    CmdSet_SModule module;
    const struct {
        const char *name;
        CmdProtocal *protocol;
        const CmdSet *set;
        CosRet rc;
        Bytes wire;
    } rows[] = {
        {"ccid short case 2", &p.ccid, &shortCase2, CosRet::OK, hex("00 84 00 00 08")},
        {"ccid short case 3", &p.ccid, &shortCase3, CosRet::OK, hex("80 E4 01 02 03 AA BB CC")},
        {"ccid extended case 3", &p.ccid, &extCase3, CosRet::OK, hex("80 20 00 00 00 00 03 AA BB CC")},
        {"ccid stream", &p.ccid, &stream, CosRet::OK, hex("AA BB CC")},
        {"ccid smodule", &p.ccid, &module, CosRet::CMDSET_NOT_SUPPORT, {}},
        {"prosk extended case 3", &p.prosk, &extCase3, CosRet::OK, hex("80 20 00 00 00 00 03 AA BB CC")},
        {"prosk extended Lc 0", &p.prosk, &extLc0, CosRet::OK, hex("80 8C 00 00 00 00 00")},
        {"prosk extended case 2", &p.prosk, &extCase2, CosRet::OK, hex("80 04 00 00 00 01 00")},
        {"prosk stream", &p.prosk, &stream, CosRet::OK, hex("AA BB CC")},
        {"prosk short APDU", &p.prosk, &shortCase2, CosRet::CMDSET_NOT_SUPPORT, {}},
        {"prosk smodule", &p.prosk, &module, CosRet::CMDSET_NOT_SUPPORT, {}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        Bytes out;
        // The ASSERT stops a row whose code is wrong before its bytes are compared. Refused rows
        // carry empty wire bytes that are never compared.
        ASSERT_EQ(wrap(*r.protocol, *r.set, out), r.rc);
        if (r.rc == CosRet::OK) {
            EXPECT_EQ(out, r.wire);
        }
    }
    // A buffer one byte short, and no length pointer.
    uint64_t n = 4;
    // The short case 2 APDU 00 84 00 00 08 needs 5 bytes, so a room of 4 is one short.
    uint8_t small[4];
    EXPECT_EQ(p.ccid.wrapCmd(nullptr, nullptr, &shortCase2, small, &n), CosRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(p.prosk.wrapCmd(nullptr, nullptr, &extCase3, small, nullptr), CosRet::ARGUMENTBAD);
    EXPECT_EQ(p.prosk.wrapCmd(nullptr, nullptr, nullptr, small, &n), CosRet::ARGUMENTBAD);
}

TEST(CardFamilyProtocols, UnwrapTable)
{
    Protocols p;
    const struct {
        const char *name;
        CmdProtocal *protocol;
        // This value indexes the sets array built for each row.
        int kind; // 0 short APDU, 1 extended APDU, 2 stream, 3 smodule
        Bytes reply;
        CosRet rc;
        Bytes data;
        uint16_t sw;
    } rows[] = {
        {"ccid short", &p.ccid, 0, hex("01 02 90 00"), CosRet::OK, hex("01 02"), 0x9000},
        {"ccid extended", &p.ccid, 1, hex("63 C2"), CosRet::OK, {}, 0x63C2},
        {"ccid one byte", &p.ccid, 1, hex("90"), CosRet::RECEIVE_DATA_INVALID, {}, 0},
        {"ccid short one byte", &p.ccid, 0, hex("90"), CosRet::RECEIVE_DATA_INVALID, {}, 0},
        {"ccid stream", &p.ccid, 2, hex("01 02 90 00"), CosRet::OK, hex("01 02 90 00"), 0},
        {"ccid smodule", &p.ccid, 3, hex("90 00"), CosRet::CMDSET_NOT_SUPPORT, {}, 0},
        {"prosk extended", &p.prosk, 1, hex("03 90 00"), CosRet::OK, hex("03"), 0x9000},
        {"prosk one byte", &p.prosk, 1, hex("03"), CosRet::RECEIVE_DATA_INVALID, {}, 0},
        {"prosk stream", &p.prosk, 2, hex("6A 82"), CosRet::OK, hex("6A 82"), 0},
        {"prosk short APDU", &p.prosk, 0, hex("90 00"), CosRet::CMDSET_NOT_SUPPORT, {}, 0},
        {"prosk smodule", &p.prosk, 3, hex("90 00"), CosRet::CMDSET_NOT_SUPPORT, {}, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        // Fresh sets for every row keep one row's reply out of the next.
        CmdSet_UKey shortSet;
        CmdSet_UKeyEx extSet;
        CmdSet_BinStream stream;
        CmdSet_SModule module;
        CmdSet *sets[] = {&shortSet, &extSet, &stream, &module};
        CmdSet *set = sets[r.kind];
        // resetInData gives the set its reply buffer. Without it only the length is kept, as the
        // block at the end of this test shows.
        ASSERT_EQ(set->resetInData(), CosRet::OK);
        ASSERT_EQ(r.protocol->unwrapCmd(nullptr, nullptr, r.reply.data(), r.reply.size(), set), r.rc);
        if (r.rc != CosRet::OK)
            continue;
        // APDU kinds split the last two reply bytes into m_sw, so 01 02 90 00 gives data 01 02 and
        // status word 0x9000. Stream kinds keep every byte and set no status word, and a one-byte
        // APDU reply cannot hold a status word.
        EXPECT_EQ(inData(*set), r.data);
        if (r.kind == 0) {
            EXPECT_EQ(shortSet.m_sw, r.sw);
        }
        if (r.kind == 1) {
            EXPECT_EQ(extSet.m_sw, r.sw);
        }
    }
    // Without a reply buffer only the length and the status word are kept.
    CmdSet_UKeyEx sizeOnly;
    const Bytes reply = hex("01 02 03 90 00");
    // sizeOnly never got a buffer, so only the count is filled: 5 reply bytes minus the 2-byte
    // status word gives 3.
    ASSERT_EQ(p.prosk.unwrapCmd(nullptr, nullptr, reply.data(), reply.size(), &sizeOnly), CosRet::OK);
    EXPECT_EQ(sizeOnly.m_inDataLen, 3u);
    EXPECT_EQ(sizeOnly.m_sw, 0x9000);
    // A null set and a null reply with a non-zero length are both refused before any parsing.
    EXPECT_EQ(p.ccid.unwrapCmd(nullptr, nullptr, reply.data(), reply.size(), nullptr), CosRet::ARGUMENTBAD);
    EXPECT_EQ(p.ccid.unwrapCmd(nullptr, nullptr, nullptr, 2, &sizeOnly), CosRet::ARGUMENTBAD);
}

} // namespace
