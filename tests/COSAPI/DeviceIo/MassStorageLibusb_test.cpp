// The bulk-only transport's pure parts: wrapper bytes, status reading, the
// libusb code column, the identifier filters and the loader's registry row.
#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "DeviceIo.h"
#include "LibusbCodesTestUtil.h"
#include "MassStorageLibusb.h"
#include "MassStorageLibusb_Wrapper.h"
#include "fpsim/BulkOnlyDevice.h"

namespace
{

using Bytes = std::vector<uint8_t>;

// Parses two hex digits per byte, so "c100" gives {0xC1, 0x00}. A trailing odd digit is dropped,
// and std::stoul throws on non-hex text.
Bytes hex(const std::string &text)
{
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

TEST(MassStorageWrapper, CommandBlockWrappersAreByteExact)
{
    struct Case {
        uint32_t tag, length;
        uint8_t flags, lun;
        Bytes block;
        const char *golden;
    };
    // Each golden wrapper is the 55534243 signature, then the tag and data length little-endian,
    // then flags, LUN and block length one byte each, then the block zero-padded to 16 bytes. For
    // example, tag 0xA1B2C3D4 appears as d4c3b2a1 and length 0x12345 as 45230100.
    const Case cases[] = {
        // Read of 512 bytes, tag 1, a 10-byte vendor block.
        {1, 512, 0x80, 0, hex("c1000102030405060708"),
         "55534243" "01000000" "00020000" "80" "00" "0a" "c1000102030405060708000000000000"},
        // Write of 0x12345 bytes on LUN 1, a 16-byte block.
        {0xA1B2C3D4, 0x12345, 0x00, 1, hex("c2" "0102030405060708090a0b0c0d0e0f"),
         "55534243" "d4c3b2a1" "45230100" "00" "01" "10" "c20102030405060708090a0b0c0d0e0f"},
        // A command without data, one-byte block.
        {3, 0, 0x00, 0, hex("00"), "55534243" "03000000" "00000000" "00" "00" "01" "00000000000000000000000000000000"},
    };
    for (const Case &c : cases) {
        // The buffer is prefilled with 0xEE, so any byte the builder leaves unwritten shows up in
        // the comparison.
        Bytes out(kMassStorageCbwLength, 0xEE);
        ASSERT_EQ(MassStorage_Inner_BuildCbw_Libusb(c.tag, c.length, c.flags, c.lun, c.block.data(),
                                                    static_cast<uint8_t>(c.block.size()), out.data()),
                  DevRet::OK);
        EXPECT_EQ(out, hex(c.golden)) << c.golden;
    }
    uint8_t out[kMassStorageCbwLength];
    const Bytes seventeen(17, 0);
    // Block lengths of 17 or 0, a null block, or a null output are each ARGUMENTBAD.
    EXPECT_EQ(MassStorage_Inner_BuildCbw_Libusb(1, 0, 0, 0, seventeen.data(), 17, out), DevRet::ARGUMENTBAD);
    EXPECT_EQ(MassStorage_Inner_BuildCbw_Libusb(1, 0, 0, 0, seventeen.data(), 0, out), DevRet::ARGUMENTBAD);
    EXPECT_EQ(MassStorage_Inner_BuildCbw_Libusb(1, 0, 0, 0, nullptr, 1, out), DevRet::ARGUMENTBAD);
    EXPECT_EQ(MassStorage_Inner_BuildCbw_Libusb(1, 0, 0, 0, seventeen.data(), 1, nullptr), DevRet::ARGUMENTBAD);
}

TEST(MassStorageWrapper, StatusWrappersAreCheckedBeforeTheirStatusIsRead)
{
    struct Case {
        const char *what;
        Bytes csw;
        DevRet rc;
        uint32_t residue;
    };
    // A status wrapper is 13 bytes: signature 55534253, tag, little-endian residue, and status.
    // Status 0 is OK, 1 is COMMAND_INVALID, and 2 or any other value is COMMUNICATE_FAIL. Residue
    // bytes 00010000 read as 256.
    const Case cases[] = {
        {"passed", hex("55534253" "07000000" "00000000" "00"), DevRet::OK, 0},
        {"passed with residue", hex("55534253" "07000000" "00010000" "00"), DevRet::OK, 256},
        {"failed", hex("55534253" "07000000" "10000000" "01"), DevRet::COMMAND_INVALID, 16},
        {"phase error", hex("55534253" "07000000" "00000000" "02"), DevRet::COMMUNICATE_FAIL, 0},
        {"unknown status", hex("55534253" "07000000" "00000000" "ff"), DevRet::COMMUNICATE_FAIL, 0},
        {"bad signature", hex("55534243" "07000000" "00000000" "00"), DevRet::RECEIVE_DATA_INVALID, 0xFFFF},
        {"other tag", hex("55534253" "08000000" "00000000" "00"), DevRet::RECEIVE_DATA_INVALID, 0xFFFF},
        {"short", hex("55534253" "07000000" "00000000"), DevRet::RECEIVE_DATA_INVALID, 0xFFFF},
        {"long", hex("55534253" "07000000" "00000000" "0000"), DevRet::RECEIVE_DATA_INVALID, 0xFFFF},
    };
    for (const Case &c : cases) {
        // Starting at 0xFFFF shows when residue is written. It is set even for a failed status
        // (16), but stays 0xFFFF when the signature, tag or exact 13-byte length is wrong, so
        // those checks come first.
        uint32_t residue = 0xFFFF;
        EXPECT_EQ(MassStorage_Inner_ParseCsw_Libusb(c.csw.data(), c.csw.size(), 7, &residue), c.rc) << c.what;
        EXPECT_EQ(residue, c.residue) << c.what;
    }
    EXPECT_EQ(MassStorage_Inner_ParseCsw_Libusb(nullptr, 13, 7, nullptr), DevRet::RECEIVE_DATA_INVALID);
}

TEST(MassStorageWrapper, LibraryAndSimulatedDeviceAgreeOnTheWrappers)
{
    const Bytes block = hex("c1000102");
    uint8_t out[kMassStorageCbwLength];
    ASSERT_EQ(MassStorage_Inner_BuildCbw_Libusb(0x01020304, 77, 0x80, 2, block.data(), 4, out), DevRet::OK);
    // The library's wrapper must equal the simulator's wrapper byte for byte for the same tag,
    // length, flags, LUN and block.
    EXPECT_EQ(Bytes(out, out + sizeof out), fpsim::BulkOnlyDevice::commandWrapper(0x01020304, 77, 0x80, 2, block));

    // The device answers the wrapper with its data stage and a status wrapper the library accepts.
    fpsim::BulkOnlyDevice device;
    device.setBlock(hex("aabbcc"));
    const fpsim::Reply reply = device.handle(Bytes(out, out + sizeof out));
    // The reply is the 3-byte data stage followed by one status wrapper, which is parsed from
    // offset 3.
    ASSERT_EQ(reply.bytes.size(), 3 + kMassStorageCswLength);
    EXPECT_EQ(Bytes(reply.bytes.begin(), reply.bytes.begin() + 3), hex("aabbcc"));
    uint32_t residue = 0;
    EXPECT_EQ(MassStorage_Inner_ParseCsw_Libusb(reply.bytes.data() + 3, kMassStorageCswLength, 0x01020304, &residue),
              DevRet::OK);
    // Residue 74 is the 77 bytes requested less the 3 bytes the device sent.
    EXPECT_EQ(residue, 74u);
}

TEST(MassStorageCodes, LibusbCodesConvertWithTheMassStorageColumn)
{
    // Mass-storage column: NO_DEVICE and NOT_FOUND both become 0x80000001, and INTERRUPTED becomes
    // 0x80000003.
    libusbtest::expectLibusbCodes(MassStorage_Inner_Ret_Libusb2DeviceIo, 0x80000001, 0x80000001, 0x80000003);
}

TEST(MassStorageFilters, EachValidatorAcceptsItsPairsOnly)
{
    using Pairs = std::set<std::pair<uint16_t, uint16_t>>;
    // Keyed by validator function pointer, each with the exact vendor and product pairs it must
    // accept. 0x706B:0x807A is accepted by two validators.
    const std::map<MassStorage_Inner_Validator_Libusb, Pairs> expected = {
        {MassStorage_Inner_IsValidDevice_FPDiskLoader_Libusb, {{0x706B, 0x807A}}},
        {MassStorage_Inner_IsValidDevice_Libusb, {{0x5D3B, 0x0501}}},
        {MassStorage_Inner_IsValidDevice_3639_Libusb, {{0x13FD, 0x3639}}},
        {MassStorage_Inner_IsValidDevice_3861_Libusb, {{0x13FD, 0x3861}}},
        {MassStorage_Inner_IsValidDevice_261_Libusb, {{0x0015, 0x0029}}},
        {MassStorage_Inner_IsValidDevice_KEZUDisk_Libusb, {{0x5D3B, 0x0D01}, {0x706B, 0x807A}}},
        {MassStorage_Inner_IsValidDevice_BlockDisk_Libusb, {{0x5D3B, 0x0D10}}},
        {MassStorage_Inner_IsValidDevice_FeLumDisk1_Libusb, {{0x5D3B, 0x0D03}}},
        {MassStorage_Inner_IsValidDevice_FeLumDisk2_Libusb, {{0x5D3B, 0x0D04}}},
        {MassStorage_Inner_IsValidDevice_FeLumDisk3_Libusb, {{0x5D3B, 0x0D05}}},
        {MassStorage_Inner_IsValidDevice_FPDiskTestCOS_Libusb, {{0x5D3B, 0x000B}}},
        {MassStorage_Inner_IsValidDevice_FelvoN546_Libusb, {{0x5D3B, 0x0F02}}},
        {MassStorage_Inner_IsValidDevice_TFCard_Libusb, {{0x5D3B, 0x0801}}},
        {MassStorage_Inner_IsValidDevice_ToskarDisk_Libusb, {{0x5D3B, 0x0D0F}}},
        {MassStorage_Inner_IsValidDevice_TaxDisk_Libusb, {{0x5D3B, 0x0D06}}},
        {MassStorage_Inner_IsValidDevice_Block2Disk_Libusb, {{0x5D3B, 0x0D11}}},
        {MassStorage_Inner_IsValidDevice_VQDisk_Libusb, {{0x5D3B, 0x0D13}}},
    };
    ASSERT_EQ(g_MassStorage_FamilyRowCount_Libusb, expected.size());
    // Every pair of every family, plus neighbours that must not match.
    Pairs probes;
    for (const auto &entry : expected)
        for (const auto &pair : entry.second) {
            probes.insert(pair);
            probes.insert({pair.first, static_cast<uint16_t>(pair.second + 1)});
            probes.insert({static_cast<uint16_t>(pair.first ^ 0x0100), pair.second});
        }
    std::set<DeviceIo_EnumDeviceFunc> enumerators;
    for (size_t i = 0; i < g_MassStorage_FamilyRowCount_Libusb; ++i) {
        const MassStorage_FamilyRow_Libusb &row = g_MassStorage_FamilyRows_Libusb[i];
        const auto found = expected.find(row.validator);
        // Every row's validator must be one of the map's keys. Its entry then gives the pairs that
        // row accepts.
        ASSERT_NE(found, expected.end()) << i;
        EXPECT_TRUE(enumerators.insert(row.enumerator).second) << i;
        for (const auto &probe : probes) {
            libusb_device_descriptor d{};
            d.idVendor = probe.first;
            d.idProduct = probe.second;
            // 0 for a pair in the validator's own set, and 0x80000001 for every other probe.
            const uint32_t want = found->second.count(probe) != 0 ? 0u : 0x80000001u;
            EXPECT_EQ(row.validator(&d), want) << i << " " << probe.first << ":" << probe.second;
        }
        // A null descriptor is refused with 0x80000002.
        EXPECT_EQ(row.validator(nullptr), 0x80000002u) << i;
    }
}

TEST(MassStorageFilters, OnlyTheLoaderIsARegistryRow)
{
    // The loader's list routes all five entries to the libusb mass-storage functions, with the
    // loader-specific enumerator.
    EXPECT_EQ(g_MassFPDiskLoader_FuncList.EnumDevice, MassStorage_EnumDevice_FPDiskLoader_Ex_Libusb);
    EXPECT_EQ(g_MassFPDiskLoader_FuncList.Connect, MassStorage_Connect_Ex_Libusb);
    EXPECT_EQ(g_MassFPDiskLoader_FuncList.DisConnect, MassStorage_DisConnect_Ex_Libusb);
    EXPECT_EQ(g_MassFPDiskLoader_FuncList.SendCmd, MassStorage_SendCmd_Ex_Libusb);
    EXPECT_EQ(g_MassFPDiskLoader_FuncList.Reset, MassStorage_Reset_Ex_Libusb);

    // Slot 24 sits below the user range: the row is reached by connecting.
    _deviceFuncList out{};
    // The user lookup refuses type 28 with 0x80000011, the same refusal the HID test skips.
    EXPECT_EQ(DeviceIo_GetUserDevFuncList(28, &out), 0x80000011u);
    _deviceEnumElement element{};
    element.type = 28;
    // The path uses the same four:four:two hex layout that Hid_Inner_MakePath writes.
    std::snprintf(element.path, sizeof element.path, "00ff:00ff:00");
    void *handle = nullptr;
    // Found as a row (not DEVTYPE_INVALID); no device has this path.
    EXPECT_EQ(DeviceIo_Connect_Ex(&element, nullptr, &handle), 0x80000001u);
    // On the refused connect the handle is left null.
    EXPECT_EQ(handle, nullptr);
}

} // namespace
