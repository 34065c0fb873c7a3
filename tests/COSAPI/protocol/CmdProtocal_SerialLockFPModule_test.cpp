// Lock-module packages: byte-exact requests, received packages split into
// their fields, and every malformed package refused without reading past it.
#include <gtest/gtest.h>

#include "../EnvelopeTestUtil.h"
#include "CmdProtocal_SerialLockFPModule.h"

namespace
{

using envtest::Bytes;
using envtest::hex;
using envtest::inData;

// The four-byte address used by most of the golden packages.
const Bytes kBroadcast = hex("ffffffff");

// Calls wrapCmd twice: first with a null buffer to learn the size, then into a vector of exactly
// that size, checking that the written length matches. When a failure is expected, only the size
// query runs and an empty vector is returned.
Bytes wrap(const CmdSet &set, CosRet expected = CosRet::OK)
{
    CmdProtocal_SerialLockFPModule protocol;
    ProtocalParam_SerialLockFPModule param;
    uint64_t size = 0;
    EXPECT_EQ(protocol.wrapCmd(nullptr, &param, &set, nullptr, &size), expected);
    if (expected != CosRet::OK)
        return {};
    Bytes out(size);
    uint64_t len = out.size();
    EXPECT_EQ(protocol.wrapCmd(nullptr, &param, &set, out.data(), &len), CosRet::OK);
    EXPECT_EQ(len, size);
    return out;
}

// Parses with neither a parameter record nor a crypt parameter.
CosRet unwrapLock(const Bytes &in, CmdSet_LockModule &set)
{
    CmdProtocal_SerialLockFPModule protocol;
    return protocol.unwrapCmd(nullptr, nullptr, in.data(), in.size(), &set);
}

// One golden case: the fields to compose and the package they must wrap to.
struct PackageCase {
    const char *name;
    CmdSet_LockModule::_PackageType type;
    Bytes address;
    uint8_t code;
    Bytes payload;
    Bytes package;
};

class LockModulePackage : public ::testing::TestWithParam<PackageCase>
{
};

// Each golden package is built from its fields and split back into them.
TEST_P(LockModulePackage, BuildsAndSplitsTheGoldenPackage)
{
    // Package layout, as the golden bytes show it: EF 01, the four-byte address, the identifier, a
    // two-byte LEN, the body and a two-byte sum. LEN counts the body plus the sum, so a command
    // with only its code has LEN 3.
    const PackageCase &c = GetParam();
    CmdSet_LockModule out;
    ASSERT_EQ(out.compose_package(c.type, c.address.data(), c.code, c.payload.data(), c.payload.size()),
              CosRet::OK);
    EXPECT_EQ(wrap(out), c.package);

    CmdSet_LockModule in;
    ASSERT_EQ(unwrapLock(c.package, in), CosRet::OK);
    EXPECT_EQ(in.m_packageType, c.type);
    EXPECT_EQ(Bytes(in.m_address, in.m_address + 4), c.address);
    // Only command and acknowledgement packages carry a code byte. Other types read back with code
    // 0.
    const bool hasCode =
        c.type == CmdSet_LockModule::PACKAGE_COMMAND || c.type == CmdSet_LockModule::PACKAGE_ACKNOWLEDGEMENT;
    EXPECT_EQ(in.m_code, hasCode ? c.code : 0);
    EXPECT_EQ(in.m_payload, c.payload);
}

// A data package of 300 bytes of 0xFF whose sum overflows 16 bits: 02 + 01 + 2E + 300 × 0xFF =
// 76549, and 76549 − 65536 = 11013 = 0x2B05. LEN 0x012E = 302 is the body plus the two sum bytes.
Bytes wrapsAt65536()
{
    Bytes p = hex("ef0100000001"
                  "02"
                  "012e");
    p.insert(p.end(), 300, 0xFF);
    const Bytes sum = hex("2b05");
    p.insert(p.end(), sum.begin(), sum.end());
    return p;
}

// In CommandNoPayload the sum is taken over identifier, LEN and body: 01 + 00 + 03 + 01 = 5.
INSTANTIATE_TEST_SUITE_P(Golden, LockModulePackage,
                         ::testing::Values(PackageCase{"CommandNoPayload",
                                                       CmdSet_LockModule::PACKAGE_COMMAND,
                                                       kBroadcast,
                                                       0x01,
                                                       {},
                                                       hex("ef01ffffffff01000301"
                                                           "0005")},
                                           PackageCase{"DataThreeBytes", CmdSet_LockModule::PACKAGE_DATA,
                                                       hex("00000001"), 0, hex("0a0b0c"),
                                                       hex("ef0100000001020005"
                                                           "0a0b0c"
                                                           "0028")},
                                           PackageCase{"EndOfData", CmdSet_LockModule::PACKAGE_END_OF_DATA,
                                                       kBroadcast, 0, hex("aa"),
                                                       hex("ef01ffffffff080003aa"
                                                           "00b5")},
                                           PackageCase{"AckEmpty",
                                                       CmdSet_LockModule::PACKAGE_ACKNOWLEDGEMENT,
                                                       kBroadcast,
                                                       0x00,
                                                       {},
                                                       hex("ef01ffffffff07000300"
                                                           "000a")},
                                           PackageCase{"ChecksumWraps", CmdSet_LockModule::PACKAGE_DATA,
                                                       hex("00000001"), 0, Bytes(300, 0xFF), wrapsAt65536()}),
                         [](const ::testing::TestParamInfo<PackageCase> &info) {
                             // Each instance takes its case's name as the test name.
                             return std::string(info.param.name);
                         });

TEST(LockModuleWrap, RefusesBadSetsAndTooSmallBuffers)
{
    CmdProtocal_SerialLockFPModule protocol;
    CmdSet_LockModule set;
    uint64_t len = 0;
    // Type 0 was never composed.
    EXPECT_EQ(protocol.wrapCmd(nullptr, nullptr, &set, nullptr, &len), CosRet::NOT_SUPPORTED);
    ASSERT_EQ(set.compose_package(CmdSet_LockModule::PACKAGE_COMMAND, kBroadcast.data(), 1, nullptr, 0),
              CosRet::OK);
    // A null length pointer and a null set are both argument faults.
    EXPECT_EQ(protocol.wrapCmd(nullptr, nullptr, &set, nullptr, nullptr), CosRet::ARGUMENTBAD);
    EXPECT_EQ(protocol.wrapCmd(nullptr, nullptr, nullptr, nullptr, &len), CosRet::ARGUMENTBAD);
    Bytes small(11, 0xEE);
    len = small.size();
    // 12 bytes are needed: 2 sync, 4 address, identifier, 2 LEN, code and 2 sum. 11 is one short,
    // and the buffer is left as it was.
    EXPECT_EQ(protocol.wrapCmd(nullptr, nullptr, &set, small.data(), &len), CosRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(small, Bytes(11, 0xEE));

    // A body LEN cannot announce.
    Bytes huge(0xFFFE, 0);
    ASSERT_EQ(
        set.compose_package(CmdSet_LockModule::PACKAGE_DATA, kBroadcast.data(), 0, huge.data(), huge.size()),
        CosRet::OK);
    // A body of 0xFFFE bytes plus the 2 sum bytes is 0x10000, past what LEN can hold.
    EXPECT_EQ(protocol.wrapCmd(nullptr, nullptr, &set, nullptr, &len), CosRet::DATA_LEN_ERROR);
    ASSERT_EQ(set.compose_package(CmdSet_LockModule::PACKAGE_DATA, kBroadcast.data(), 0, huge.data(),
                                  huge.size() - 1),
              CosRet::OK);
    EXPECT_EQ(protocol.wrapCmd(nullptr, nullptr, &set, nullptr, &len), CosRet::OK);
    // 0xFFFD + 2 = 0xFFFF fits in LEN. The package adds 9 bytes of sync, address, identifier and
    // LEN, plus the 2 sum bytes.
    EXPECT_EQ(len, 0xFFFDu + 11);
}

TEST(LockModuleWrap, CallerPackageGetsItsSumAppendedAndStreamsPassUnchanged)
{
    const Bytes pkg = hex("ef01ffffffff0100030112");
    CmdSet_LockModuleBin bin;
    ASSERT_EQ(bin.compose(pkg.data(), pkg.size()), CosRet::OK);
    // 01 + 00 + 03 + 01 + 12 = 0x17; nothing in the package is checked.
    EXPECT_EQ(wrap(bin), hex("ef01ffffffff0100030112"
                             "0017"));

    const Bytes eight = hex("ef01ffffffff0100");
    ASSERT_EQ(bin.compose(eight.data(), eight.size()), CosRet::OK);
    // Eight bytes stop short of a full header and are refused.
    wrap(bin, CosRet::ARGUMENTBAD);

    CmdSet_BinStream stream;
    ASSERT_EQ(stream.compose(pkg.data(), pkg.size()), CosRet::OK);
    // A binary stream is passed through unchanged.
    EXPECT_EQ(wrap(stream), pkg);
    stream.m_data = nullptr;
    // A stream without data is refused.
    wrap(stream, CosRet::ARGUMENTBAD);
}

struct BadPackage {
    const char *name;
    Bytes bytes;
    CosRet expected;
};

class LockModuleUnwrapRefuses : public ::testing::TestWithParam<BadPackage>
{
};

TEST_P(LockModuleUnwrapRefuses, MalformedPackageLeavesTheSetAsItWas)
{
    const BadPackage &c = GetParam();
    CmdSet_LockModule set;
    // The set is first composed as a data package with payload 99, so any field a failing parse
    // writes would show.
    ASSERT_EQ(
        set.compose_package(CmdSet_LockModule::PACKAGE_DATA, hex("01020304").data(), 0, hex("99").data(), 1),
        CosRet::OK);
    // An exact-size copy, so that any read past the package trips ASan.
    auto *exact = new uint8_t[c.bytes.size()];
    std::copy(c.bytes.begin(), c.bytes.end(), exact);
    CmdProtocal_SerialLockFPModule protocol;
    EXPECT_EQ(protocol.unwrapCmd(nullptr, nullptr, exact, c.bytes.size(), &set), c.expected);
    delete[] exact;
    EXPECT_EQ(set.m_packageType, CmdSet_LockModule::PACKAGE_DATA);
    EXPECT_EQ(set.m_payload, hex("99"));
}

// ChecksumOffByOne is AckEmpty with its sum raised by one. LenBeyondPackage has LEN 5 and asks for
// 14 bytes in 12. CommandWithoutCode has LEN 2, leaving no room for the code. LenBelowChecksum has
// LEN 1, which cannot even hold the sum.
INSTANTIATE_TEST_SUITE_P(
    Malformed, LockModuleUnwrapRefuses,
    ::testing::Values(
        BadPackage{"ChecksumOffByOne", hex("ef01ffffffff07000300000b"), CosRet::RECEIVE_DATA_INVALID},
        BadPackage{"UnknownIdentifier", hex("ef01ffffffff030003000006"), CosRet::RECEIVE_DATA_INVALID},
        BadPackage{"LenBeyondPackage", hex("ef01ffffffff0700050000aa"), CosRet::RECEIVE_DATA_INVALID},
        BadPackage{"CommandWithoutCode",
                   hex("ef01ffffffff0100020003"
                       "00"),
                   CosRet::RECEIVE_DATA_INVALID},
        BadPackage{"LenBelowChecksum",
                   hex("ef01ffffffff0200010003"
                       "00"),
                   CosRet::RECEIVE_DATA_INVALID},
        BadPackage{"WrongSync", hex("ef02ffffffff07000300000a"), CosRet::RECEIVE_DATA_INVALID},
        BadPackage{"TenBytes", hex("ef01ffffffff07000200"), CosRet::RECEIVE_DATA_INVALID}),
    [](const ::testing::TestParamInfo<BadPackage> &info) { return std::string(info.param.name); });

TEST(LockModuleUnwrap, DataPackageWithEmptyBodyHasNoPayload)
{
    // LEN 2: a data package may carry nothing; the extra byte after it is ignored.
    CmdSet_LockModule set;
    // The sum is 02 + 00 + 02 = 0x0004.
    ASSERT_EQ(unwrapLock(hex("ef0100000001020002"
                             "0004"
                             "ee"),
                         set),
              CosRet::OK);
    EXPECT_EQ(set.m_packageType, CmdSet_LockModule::PACKAGE_DATA);
    EXPECT_TRUE(set.m_payload.empty());
}

TEST(LockModuleUnwrap, BinaryRepliesKeepTheirBytes)
{
    CmdProtocal_SerialLockFPModule protocol;
    const Bytes reply = hex("ef01ffffffff07000300000a");

    CmdSet_LockModuleBin bin;
    ASSERT_EQ(bin.resetInData(), CosRet::OK);
    ASSERT_EQ(protocol.unwrapCmd(nullptr, nullptr, reply.data(), reply.size(), &bin), CosRet::OK);
    // The in-data is the package without its two sum bytes.
    EXPECT_EQ(inData(bin), hex("ef01ffffffff07000300"));

    // Sync bytes are not looked at, the sum is.
    const Bytes otherSync = hex("aa55ffffffff07000300000a");
    EXPECT_EQ(protocol.unwrapCmd(nullptr, nullptr, otherSync.data(), otherSync.size(), &bin), CosRet::OK);
    const Bytes badSum = hex("ef01ffffffff07000300000b");
    EXPECT_EQ(protocol.unwrapCmd(nullptr, nullptr, badSum.data(), badSum.size(), &bin),
              CosRet::RECEIVE_DATA_INVALID);
    // Ten bytes are an argument fault for the binary set, whereas the lock-module set reports them
    // as bad data.
    EXPECT_EQ(protocol.unwrapCmd(nullptr, nullptr, reply.data(), 10, &bin), CosRet::ARGUMENTBAD);

    // Too small a reply buffer.
    bin.m_inDataLen = 5;
    EXPECT_EQ(protocol.unwrapCmd(nullptr, nullptr, reply.data(), reply.size(), &bin),
              CosRet::BUFFER_TOO_SMALL);

    CmdSet_BinStream stream;
    ASSERT_EQ(stream.resetInData(), CosRet::OK);
    ASSERT_EQ(protocol.unwrapCmd(nullptr, nullptr, reply.data(), reply.size(), &stream), CosRet::OK);
    // A stream reply keeps every byte, sum included.
    EXPECT_EQ(inData(stream), reply);
    // Without a reply buffer only the length is recorded.
    CmdSet_BinStream sizeOnly;
    ASSERT_EQ(protocol.unwrapCmd(nullptr, nullptr, reply.data(), reply.size(), &sizeOnly), CosRet::OK);
    // Without a reply buffer, only the length is recorded: here the full 12 bytes.
    EXPECT_EQ(sizeOnly.m_inDataLen, reply.size());
}

TEST(LockModuleProtocol, SyncBytesAndForeignSets)
{
    CmdProtocal_SerialLockFPModule protocol;
    uint64_t n = 0;
    EXPECT_EQ(protocol.getSyncByteLen(&n), CosRet::OK);
    // Two sync bytes, EF 01.
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(protocol.getSyncByteLen(nullptr), CosRet::ARGUMENTBAD);
    const Bytes sync = hex("ef01");
    EXPECT_EQ(protocol.checkSyncBytes(sync.data(), 2), CosRet::OK);
    // Fewer bytes than the sync length, or the wrong bytes, are argument faults here rather than
    // bad data.
    EXPECT_EQ(protocol.checkSyncBytes(sync.data(), 1), CosRet::ARGUMENTBAD);
    EXPECT_EQ(protocol.checkSyncBytes(hex("ef02").data(), 2), CosRet::ARGUMENTBAD);
    EXPECT_EQ(protocol.checkSyncBytes(nullptr, 2), CosRet::ARGUMENTBAD);
    // This protocol does not offer byte-by-byte sync checking.
    EXPECT_EQ(protocol.checkSyncByte(0xEF, 0), CosRet::NOT_SUPPORTED);

    CmdSet_SModule other;
    uint64_t len = 0;
    const Bytes reply = hex("ef01ffffffff07000300000a");
    // A module command set is not taken on either the wrap or the unwrap side.
    EXPECT_EQ(protocol.wrapCmd(nullptr, nullptr, &other, nullptr, &len), CosRet::CMDSET_NOT_SUPPORT);
    EXPECT_EQ(protocol.unwrapCmd(nullptr, nullptr, reply.data(), reply.size(), &other),
              CosRet::CMDSET_NOT_SUPPORT);
    EXPECT_EQ(protocol.unwrapCmd(nullptr, nullptr, reply.data(), reply.size(), nullptr), CosRet::ARGUMENTBAD);
    CmdSet_LockModule set;
    EXPECT_EQ(protocol.unwrapCmd(nullptr, nullptr, nullptr, 12, &set), CosRet::ARGUMENTBAD);
}

} // namespace
