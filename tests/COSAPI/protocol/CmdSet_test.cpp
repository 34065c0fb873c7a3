/*
 * Tests behaviour shared by the CmdSet classes, and the compose rules of the non-APDU ones. A name
 * table ties each CmdSetId to a class factory and to the name that both the instance and
 * CmdSet_Name must report. The reply-buffer tests follow one block per thread: resetInData fetches
 * or reuses it and sets the capacity, setInData copies a reply and shrinks the capacity to its
 * length, and the block is wiped when its set is destroyed. The remaining tests check that compose
 * stores caller pointers and refuses bad pointer/length pairs and oversized lengths without
 * changing state, and that fresh sets start zeroed.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "CmdSet.h"
#include "CmdSet_APDU.h"
#include "CmdSet_Stream.h"

namespace
{

using Bytes = std::vector<uint8_t>;

// A plain function pointer to this factory lets one table build every class behind a CmdSet
// pointer.
template <class Set> std::unique_ptr<CmdSet> make()
{
    return std::make_unique<Set>();
}

struct NameRow {
    CmdSetId id;
    std::unique_ptr<CmdSet> (*make)();
    const char *name;
};

const NameRow kNames[] = {
    {CmdSetId::SModule, make<CmdSet_SModule>, "CMDSET_SMODULE"},
    {CmdSetId::SModuleBin, make<CmdSet_SModuleBin>, "CMDSET_SMODULEBIN"},
    {CmdSetId::BinStream, make<CmdSet_BinStream>, "CMDSET_BINSTREAM"},
    {CmdSetId::PureBinStream, make<CmdSet_PureBinStream>, "CMDSET_PUREBINSTREAM"},
    {CmdSetId::Simplest, make<CmdSet_Simplest>, "CMDSET_SIMPLEST"},
    {CmdSetId::Reader, make<CmdSet_Reader>, "CMDSET_READER"},
    {CmdSetId::LockModule, make<CmdSet_LockModule>, "CMDSET_LOCKMODULE"},
    {CmdSetId::LockModuleBin, make<CmdSet_LockModuleBin>, "CMDSET_LOCKMODULEBIN"},
    {CmdSetId::NUQ, make<CmdSet_NUQ>, "CMDSET_NUQ"},
    {CmdSetId::JRXBinCmd, make<CmdSet_JRXBinCmd>, "CMDSET_JRXBINCMD"},
    {CmdSetId::JRXTextCmd, make<CmdSet_JRXTextCmd>, "CMDSET_JRXTEXTCMD"},
    {CmdSetId::Merisk, make<CmdSet_Merisk>, "CMDSET_MERISK"},
    {CmdSetId::UKey, make<CmdSet_UKey>, "CMDSET_UKEY"},
    {CmdSetId::UKeyBin, make<CmdSet_UKeyBin>, "CMDSET_UKEYBIN"},
    {CmdSetId::UKeyEx, make<CmdSet_UKeyEx>, "CMDSET_UKEYEX"},
    {CmdSetId::UKeyEx2, make<CmdSet_UKeyEx2>, "CMDSET_UKEYEX2"},
    {CmdSetId::UKeyEx_LittleEndian, make<CmdSet_UKeyEx_LittleEndian>, "CMDSET_UKEYEX_LITTLEENDIAN"},
    {CmdSetId::UartUKeyEx, make<CmdSet_UartUKeyEx>, "CMDSET_UARTUKEYEX"},
};
// Ties the table size to kCmdSetCount, so the count and the rows must change together or the build
// fails.
static_assert(sizeof(kNames) / sizeof(kNames[0]) == kCmdSetCount);

TEST(CmdSet, EveryClassCarriesItsName)
{
    std::set<std::string> seen;
    for (const NameRow &row : kNames) {
        SCOPED_TRACE(row.name);
        std::unique_ptr<CmdSet> set = row.make();
        EXPECT_EQ(set->getName(), row.name);
        EXPECT_EQ(CmdSet_Name(row.id), row.name);
        EXPECT_EQ(set->m_inData, nullptr);
        EXPECT_EQ(set->m_inDataLen, 0u);
        // insert reports false for a name seen before, so two classes sharing a name fail here.
        EXPECT_TRUE(seen.insert(row.name).second) << "duplicate name";
    }
    // "CMDSET_NUQ" has ten characters, so the name carries nothing beyond them.
    EXPECT_EQ(CmdSet_NUQ().getName().size(), 10u);
}

TEST(CmdSet, ResetInDataAllocatesOnceAndRestoresCapacity)
{
    CmdSet_SModule in;
    // m_inData is null until a reset; the first reset hands the set a block and sets m_inDataLen
    // to its capacity of 102400 bytes.
    ASSERT_EQ(in.resetInData(), CosRet::OK);
    uint8_t *const block = in.m_inData;
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(in.m_inDataLen, 102400u);

    const uint8_t reply[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    // Copies the reply into the block and makes m_inDataLen the delivered length.
    ASSERT_EQ(in.setInData(reply, sizeof(reply)), CosRet::OK);
    EXPECT_EQ(in.m_inDataLen, 12u);
    EXPECT_EQ(std::memcmp(in.m_inData, reply, sizeof(reply)), 0);
    EXPECT_EQ(in.m_inDataLen, 12u) << "stays the delivered length until the next reset";

    ASSERT_EQ(in.resetInData(), CosRet::OK);
    // Resetting again keeps the same block and restores the full capacity.
    EXPECT_EQ(in.m_inData, block) << "the block is reused";
    EXPECT_EQ(in.m_inDataLen, 102400u);
}

// The reply block goes back to the thread's store when the set goes, with
// the delivered bytes wiped: the next exchange's set gets it clean.
TEST(CmdSet, DeliveredReplyIsWipedWhenTheSetGoes)
{
    uint8_t *block = nullptr;
    const uint8_t secret[24] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC,
                                0xDD, 0xEE, 0xFF, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0x90};
    {
        CmdSet_SModule in;
        ASSERT_EQ(in.resetInData(), CosRet::OK);
        ASSERT_EQ(in.setInData(secret, sizeof secret), CosRet::OK);
        // After the 24-byte delivery the capacity is 24, so a 4-byte reply still fits.
        ASSERT_EQ(in.setInData(secret, 4), CosRet::OK);
        block = in.m_inData;
    }
    CmdSet_SModule next;
    ASSERT_EQ(next.resetInData(), CosRet::OK);
    // This holds only if nothing else on this thread takes the block between the two sets.
    ASSERT_EQ(next.m_inData, block) << "the same thread's next set reuses the block";
    EXPECT_EQ(next.m_inDataLen, kCmdSetInDataSize);
    // All 24 bytes must be zero, not only the 4 of the last delivery, so the wipe covers what
    // earlier deliveries left.
    for (size_t i = 0; i < sizeof secret; ++i)
        EXPECT_EQ(next.m_inData[i], 0) << i;
}

TEST(CmdSet, ReplyConvention)
{
    // One byte more than the block holds.
    Bytes big(kCmdSetInDataSize + 1, 0x33);

    // No reply buffer: only the length, whatever it is.
    CmdSet_BinStream sizeOnly;
    // With m_inData still null no copy is made, so any length is accepted and recorded.
    ASSERT_EQ(sizeOnly.setInData(big.data(), big.size()), CosRet::OK);
    EXPECT_EQ(sizeOnly.m_inDataLen, big.size());
    EXPECT_EQ(sizeOnly.m_inData, nullptr);

    CmdSet_BinStream in;
    ASSERT_EQ(in.resetInData(), CosRet::OK);
    // A marker that shows whether the refused copy below wrote anything.
    in.m_inData[0] = 0xEE;

    // Longer than the capacity: refused, nothing copied, capacity kept.
    EXPECT_EQ(in.setInData(big.data(), big.size()), CosRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(in.m_inDataLen, kCmdSetInDataSize);
    EXPECT_EQ(in.m_inData[0], 0xEE);

    // Exactly the capacity fits.
    ASSERT_EQ(in.setInData(big.data(), kCmdSetInDataSize), CosRet::OK);
    EXPECT_EQ(in.m_inDataLen, kCmdSetInDataSize);
    EXPECT_EQ(in.m_inData[kCmdSetInDataSize - 1], 0x33);

    // After a delivery the capacity is the delivered length.
    const uint8_t five[5] = {9, 9, 9, 9, 9};
    // The capacity is now 5, so the 6-byte reply is refused until resetInData restores the
    // capacity.
    ASSERT_EQ(in.setInData(five, 5), CosRet::OK);
    const uint8_t six[6] = {};
    EXPECT_EQ(in.setInData(six, 6), CosRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(in.m_inDataLen, 5u);

    // A capacity raised by hand never lets a copy run past the block.
    in.m_inDataLen = 4 * kCmdSetInDataSize;
    EXPECT_EQ(in.setInData(big.data(), big.size()), CosRet::BUFFER_TOO_SMALL);

    // Empty replies, and a length without data.
    ASSERT_EQ(in.resetInData(), CosRet::OK);
    // An empty reply with no pointer is accepted and sets the length to 0.
    ASSERT_EQ(in.setInData(nullptr, 0), CosRet::OK);
    EXPECT_EQ(in.m_inDataLen, 0u);
    ASSERT_EQ(in.resetInData(), CosRet::OK);
    // A length without data is refused, and the capacity set by the reset stays.
    EXPECT_EQ(in.setInData(nullptr, 3), CosRet::ARGUMENTBAD);
    EXPECT_EQ(in.m_inDataLen, kCmdSetInDataSize);
}

// compose(data, len) of the pointer/length sets. A strict set takes either
// both or neither; a stream set also takes a pointer with length 0.
struct DataCheck {
    bool withPointer;
    uint64_t len;
    CosRet strict;
    CosRet stream;
};
// The four pointer/length combinations; only a pointer with length 0 gets a different result from
// the two kinds of set.
const DataCheck kDataChecks[] = {
    {false, 0, CosRet::OK, CosRet::OK},
    {true, 0, CosRet::ARGUMENTBAD, CosRet::OK},
    {false, 4, CosRet::ARGUMENTBAD, CosRet::ARGUMENTBAD},
    {true, 4, CosRet::OK, CosRet::OK},
};

const uint8_t kData[4] = {0xDE, 0xAD, 0xBE, 0xEF};
// Composed first in each check, so a refused compose can be seen keeping the earlier pointer and
// length.
const uint8_t kOld[2] = {0x01, 0x02};

// Stream sets: compose stores the caller's pointer rather than a copy, so m_data is compared by
// address.
template <class Set> void checkStream()
{
    for (const DataCheck &c : kDataChecks) {
        Set set;
        SCOPED_TRACE(testing::Message() << set.getName() << " pointer " << c.withPointer << " len " << c.len);
        ASSERT_EQ(set.compose(kOld, sizeof(kOld)), CosRet::OK);
        const uint8_t *data = c.withPointer ? kData : nullptr;
        ASSERT_EQ(set.compose(data, c.len), c.stream);
        const bool ok = c.stream == CosRet::OK;
        // A refused compose leaves the earlier pointer and length in place.
        EXPECT_EQ(set.m_data, ok ? data : kOld);
        EXPECT_EQ(set.m_dataLen, ok ? c.len : sizeof(kOld));
    }
}

// Command sets also take a command byte, which a refused compose leaves at its old value as well.
template <class Set> void checkCommand()
{
    for (const DataCheck &c : kDataChecks) {
        Set set;
        SCOPED_TRACE(testing::Message() << set.getName() << " pointer " << c.withPointer << " len " << c.len);
        ASSERT_EQ(set.compose(0x11, kOld, sizeof(kOld)), CosRet::OK);
        const uint8_t *data = c.withPointer ? kData : nullptr;
        ASSERT_EQ(set.compose(0xA1, data, c.len), c.strict);
        const bool ok = c.strict == CosRet::OK;
        EXPECT_EQ(set.m_cmd, ok ? 0xA1 : 0x11);
        EXPECT_EQ(set.m_data, ok ? data : kOld);
        EXPECT_EQ(set.m_dataLen, ok ? c.len : sizeof(kOld));
    }
}

TEST(CmdSet, ComposeChecksPointerAndLength)
{
    checkStream<CmdSet_BinStream>();
    checkStream<CmdSet_PureBinStream>();
    checkStream<CmdSet_SModuleBin>();
    checkStream<CmdSet_LockModuleBin>();
    checkStream<CmdSet_JRXBinCmd>();
    checkStream<CmdSet_JRXTextCmd>();
    checkCommand<CmdSet_SModule>();
    checkCommand<CmdSet_Merisk>();

    // Simplest and Reader are built fresh each time. Simplest's m_kind becomes 1 for an accepted
    // data form and stays 0 after a refusal; Reader's m_cmd stays 0 after a refusal in the same
    // way.
    for (const DataCheck &c : kDataChecks) {
        SCOPED_TRACE(testing::Message() << "pointer " << c.withPointer << " len " << c.len);
        const uint8_t *data = c.withPointer ? kData : nullptr;
        CmdSet_Simplest simplest;
        EXPECT_EQ(simplest.compose(0x10, data, c.len), c.strict);
        EXPECT_EQ(simplest.m_kind, c.strict == CosRet::OK ? 1 : 0);
        CmdSet_Reader reader;
        EXPECT_EQ(reader.compose(0xB0, 1, 2, data, c.len), c.strict);
        EXPECT_EQ(reader.m_cmd, c.strict == CosRet::OK ? 0xB0 : 0);
    }
}

// Every field checked here is zero before any compose; for LockModule that includes package type,
// address, code and payload.
TEST(CmdSet, NewSetsStartZeroed)
{
    CmdSet_SModule sm;
    EXPECT_EQ(sm.m_cmd | sm.m_status, 0);
    EXPECT_EQ(sm.m_data, nullptr);
    EXPECT_EQ(sm.m_dataLen, 0u);
    CmdSet_Simplest si;
    EXPECT_EQ(si.m_cmd | si.m_status | si.m_kind, 0);
    EXPECT_EQ(si.m_dataLen, 0u);
    CmdSet_Reader rd;
    EXPECT_EQ(rd.m_cmd | rd.m_p1 | rd.m_p2 | rd.m_sw, 0);
    CmdSet_LockModule lm;
    EXPECT_EQ(static_cast<int>(lm.m_packageType), 0);
    EXPECT_EQ(lm.m_address[0] | lm.m_address[1] | lm.m_address[2] | lm.m_address[3] | lm.m_code, 0);
    EXPECT_TRUE(lm.m_payload.empty());
    CmdSet_NUQ nuq;
    EXPECT_EQ(nuq.m_param, nullptr);
    EXPECT_EQ(nuq.m_paramLen | nuq.m_dataLen, 0u);
    CmdSet_JRXBinCmd jrx;
    EXPECT_EQ(jrx.m_sw, 0);
}

// Lengths that their wire field cannot hold are refused before anything is
// stored, never kept to be cut to their low bits later.
TEST(CmdSet, OversizedLengthsAreRefused)
{
    const Bytes data(0x10000, 0x42);

    CmdSet_Reader reader;
    // Reader's limit is 255, one byte. 256 is refused, and the earlier command, parameter and
    // length stay.
    ASSERT_EQ(reader.compose(0xB0, 1, 2, data.data(), 255), CosRet::OK);
    EXPECT_EQ(reader.m_dataLen, 255u);
    EXPECT_EQ(reader.compose(0xB1, 3, 4, data.data(), 256), CosRet::DATA_LEN_ERROR);
    EXPECT_EQ(reader.m_cmd, 0xB0);
    EXPECT_EQ(reader.m_p1, 1);
    EXPECT_EQ(reader.m_dataLen, 255u);

    CmdSet_Simplest simplest;
    // Simplest allows up to 0xFFFF; 0x10000 is refused and the earlier fields are kept.
    ASSERT_EQ(simplest.compose(0x10, data.data(), 0xFFFF), CosRet::OK);
    EXPECT_EQ(simplest.m_dataLen, 0xFFFFu);
    EXPECT_EQ(simplest.compose(0x11, data.data(), 0x10000), CosRet::DATA_LEN_ERROR);
    EXPECT_EQ(simplest.m_cmd, 0x10);
    EXPECT_EQ(simplest.m_kind, 1);
    EXPECT_EQ(simplest.m_dataLen, 0xFFFFu);

    // The uint64_t argument picks the value form, which has the same 0xFFFF limit and sets m_kind
    // to 2 only on success.
    EXPECT_EQ(simplest.compose(0xA2, uint64_t{0x10000}), CosRet::DATA_LEN_ERROR);
    EXPECT_EQ(simplest.m_cmd, 0x10);
    EXPECT_EQ(simplest.m_kind, 1);
    ASSERT_EQ(simplest.compose(0xA2, uint64_t{0xFFFF}), CosRet::OK);
    EXPECT_EQ(simplest.m_kind, 2);
    EXPECT_EQ(simplest.m_dataLen, 0xFFFFu);
}

// The three forms are marked in m_kind: data (1), value (2) and command only (3). Each form
// overwrites only the fields it takes.
TEST(CmdSet, SimplestFormsOverwriteOnlyTheirFields)
{
    const uint8_t data[2] = {0x11, 0x22};
    CmdSet_Simplest set;
    ASSERT_EQ(set.compose(0x10, data, 2), CosRet::OK);
    EXPECT_EQ(set.m_kind, 1);

    ASSERT_EQ(set.compose(0xA2, uint64_t{64}), CosRet::OK);
    EXPECT_EQ(set.m_kind, 2);
    EXPECT_EQ(set.m_cmd, 0xA2);
    EXPECT_EQ(set.m_dataLen, 64u);
    EXPECT_EQ(set.m_data, data) << "the value form leaves m_data alone";

    ASSERT_EQ(set.compose(0x30), CosRet::OK);
    EXPECT_EQ(set.m_kind, 3);
    EXPECT_EQ(set.m_cmd, 0x30);
    // Still 64 from the value form, since the command-only form sets no length.
    EXPECT_EQ(set.m_dataLen, 64u);
}

// The address's four bytes and the payload are copied, so later changes to the caller's arrays do
// not reach the set.
TEST(CmdSet, LockModulePackageCopiesItsPayload)
{
    const uint8_t address[4] = {0xFF, 0xFE, 0x01, 0x02};
    uint8_t payload[3] = {0x0A, 0x0B, 0x0C};
    CmdSet_LockModule set;
    ASSERT_EQ(
        set.compose_package(CmdSet_LockModule::PACKAGE_COMMAND, address, 0x01, payload, sizeof(payload)),
        CosRet::OK);
    payload[0] = 0x99;
    EXPECT_EQ(set.m_packageType, CmdSet_LockModule::PACKAGE_COMMAND);
    EXPECT_EQ(Bytes(set.m_address, set.m_address + 4), Bytes(address, address + 4));
    EXPECT_EQ(set.m_code, 0x01);
    EXPECT_EQ(set.m_payload, (Bytes{0x0A, 0x0B, 0x0C}));

    // A null address is refused and changes nothing.
    EXPECT_EQ(set.compose_package(CmdSet_LockModule::PACKAGE_DATA, nullptr, 0x07, payload, 1),
              CosRet::ARGUMENTBAD);
    EXPECT_EQ(set.m_packageType, CmdSet_LockModule::PACKAGE_COMMAND);
    EXPECT_EQ(set.m_code, 0x01);
    EXPECT_EQ(set.m_payload.size(), 3u);

    // No data, or length 0: the previous payload does not survive.
    const uint8_t other[4] = {1, 2, 3, 4};
    // Accepted despite a length of 5 with no pointer; the package type and address still change.
    ASSERT_EQ(set.compose_package(CmdSet_LockModule::PACKAGE_ACKNOWLEDGEMENT, other, 0x00, nullptr, 5),
              CosRet::OK);
    EXPECT_EQ(set.m_packageType, CmdSet_LockModule::PACKAGE_ACKNOWLEDGEMENT);
    EXPECT_EQ(Bytes(set.m_address, set.m_address + 4), (Bytes{1, 2, 3, 4}));
    EXPECT_TRUE(set.m_payload.empty());
    ASSERT_EQ(set.compose_package(CmdSet_LockModule::PACKAGE_DATA, other, 0x00, payload, 3), CosRet::OK);
    // A pointer with length 0 likewise clears the 3-byte payload stored just before.
    ASSERT_EQ(set.compose_package(CmdSet_LockModule::PACKAGE_END_OF_DATA, other, 0x00, payload, 0),
              CosRet::OK);
    EXPECT_TRUE(set.m_payload.empty());
}

// NUQ stores pointers to both the parameters and the data. Each pair needs a pointer whenever its
// length is nonzero, and a refusal keeps the stored command and pointers.
TEST(CmdSet, NuqChecksDataAndParameters)
{
    const uint8_t param[3] = {1, 2, 3};
    const uint8_t data[2] = {4, 5};
    CmdSet_NUQ set;
    ASSERT_EQ(set.compose(0x21, param, 3, data, 2), CosRet::OK);
    EXPECT_EQ(set.m_cmd, 0x21);
    EXPECT_EQ(set.m_param, param);
    EXPECT_EQ(set.m_paramLen, 3u);
    EXPECT_EQ(set.m_data, data);
    EXPECT_EQ(set.m_dataLen, 2u);

    EXPECT_EQ(set.compose(0x22, param, 3, nullptr, 2), CosRet::ARGUMENTBAD);
    EXPECT_EQ(set.compose(0x22, nullptr, 3, data, 2), CosRet::ARGUMENTBAD);
    EXPECT_EQ(set.m_cmd, 0x21);
    EXPECT_EQ(set.m_data, data);

    // Both pairs empty, with null pointers, are accepted.
    ASSERT_EQ(set.compose(0x23, nullptr, 0, nullptr, 0), CosRet::OK);
    EXPECT_EQ(set.m_cmd, 0x23);
    EXPECT_EQ(set.m_paramLen | set.m_dataLen, 0u);
}

} // namespace
