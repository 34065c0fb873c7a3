// The HID rows' filters, send entries and code table, and the transport's
// argument checks; exchanges with a device are in tests/DeviceIo_hid.
#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "DeviceIo.h"
#include "Hid.h"
#include "LibusbCodesTestUtil.h"

namespace
{

using Products = std::vector<uint16_t>;

// Returns the listed ids followed by every id from first to last inclusive. The defaults (1, 0)
// make the loop run zero times, so only the listed ids remain. For example, range({0x0F05},
// 0x0F31, 0x0F39) gives ten ids: 0x0F05 and then 0x0F31 through 0x0F39. The counter is 32-bit so
// that a last of 0xFFFF still ends the loop instead of wrapping.
Products range(std::initializer_list<uint16_t> listed, uint16_t first = 1, uint16_t last = 0)
{
    Products p(listed);
    for (uint32_t i = first; i <= last; ++i)
        p.push_back(static_cast<uint16_t>(i));
    return p;
}

// Expected contents of one HID family row: its type number, its function list, the send entry that
// list must hold, and its product ids in row order.
struct RowCase {
    uint32_t type;
    const _deviceFuncList *list;
    DeviceIo_SendCmdFunc send;
    Products products;
};

const std::vector<RowCase> &rowCases()
{
    // The entries must stay in the same order as g_Hid_FamilyRows, because the first test compares
    // cases[i] with row i. The static table is built on the first call and shared by every test
    // here.
    static const std::vector<RowCase> cases = {
        {5, &g_Hid_EWallet_Enterprise_FuncList, Hid_SendCmd_Ex, {0x0102}},
        {6, &g_Hid_EWallet_Solo_FuncList, Hid_SendCmd_Ex, {0x0101}},
        {7, &g_Hid_EWallet_Admin_FuncList, Hid_SendCmd_Ex, {0x0006}},
        {8, &g_Hid_EWallet_Bio_FuncList, Hid_SendCmd_Ex, {0x0401}},
        {9, &g_Hid_CommonKey_FuncList, Hid_SendCmd_Ex, {0x0701}},
        {10, &g_Hid_FPKey_FuncList, Hid_SendCmd_Ex, {0x0901}},
        {11, &g_Hid_Zorvik_FuncList, Hid_SendCmd_Zorvik_Ex, {0x0B01}},
        {12, &g_Hid_Y2_FuncList, Hid_SendCmd_Ex, {0x00C4}},
        {21, &g_Hid_SKFKey_FuncList, Hid_SendCmd_SKF_Ex, {0x0009, 0x100C}},
        {22, &g_Hid_FPModuleKey_FuncList, Hid_SendCmd_FPModuleKey_Ex, {0x0C01}},
        {25, &g_Hid_EWallet_Vosk_FuncList, Hid_SendCmd_Ex, {0x0103}},
        {26, &g_Hid_MultiCard_Reader_FuncList, Hid_SendCmd_Ex, {0x00C4}},
        {29, &g_Hid_FPModule_FuncList, Hid_SendCmd_FPModule_Ex, {0x0F01}},
        {35, &g_Hid_OmbrikR8_FuncList, Hid_SendCmd_OmbrikR8_Ex, {0x0F04}},
        {36, &g_Hid_OmbrikR8Loader_FuncList, Hid_SendCmd_OmbrikR8Loader_Ex, {0x0F03}},
        {37, &g_Hid_WBFLoader_FuncList, Hid_SendCmd_WBFLoader_Ex, {0x0202}},
        {42, &g_Hid_OmbrikR8_KTZ_FuncList, Hid_SendCmd_OmbrikR8_KTZ_Ex, range({0x0F05}, 0x0F31, 0x0F39)},
        {44, &g_Hid_OmbrikR8_FENDRO_FuncList, Hid_SendCmd_OmbrikR8_FENDRO_Ex, {0x0F06}},
        {45, &g_Hid_Legacy_GMKey_FuncList, Hid_SendCmd_Legacy_GMKey_Ex, {0x0803}},
        {46, &g_Hid_Dunvel_FuncList, Hid_SendCmd_Dunvel_Ex, range({0x0F0A, 0x0F22}, 0x0F25, 0x0F2F)},
        {49, &g_Hid_MOCH_KTZ_FuncList, Hid_SendCmd_MOCH_KTZ_Ex, {0x0F09}},
        {53, &g_Hid_HD_Dunvel_FuncList, Hid_SendCmd_HD_Dunvel_Ex, {0x0F0C}},
        {56, &g_Hid_MOCHLoader_FuncList, Hid_SendCmd_MOCHLoader_Ex, {0x0F07}},
        {57, &g_Hid_Vein_Toskar_FuncList, Hid_SendCmd_Vein_Toskar_Ex, {0x0F0E}},
        {59, &g_Hid_MOCLoader_FuncList, Hid_SendCmd_MOCLoader_Ex, {0x0F20}},
        {61, &g_Hid_N547_FuncList, Hid_SendCmd_N547_Ex, {0x0F41}},
        {62, &g_Hid_N547Loader_FuncList, Hid_SendCmd_N547Loader_Ex, {0x0F40}},
        {63, &g_Hid_Pelgo_FuncList, Hid_SendCmd_Pelgo_Ex, {0x0F50}},
        {80, &g_Hid_Corvanta_FuncList, Hid_SendCmd_Corvanta_Ex, {0x0F51}},
        {81, &g_Hid_KWN318_FuncList, Hid_SendCmd_KWN318_Ex, {0x0F52}},
        {83, &g_Hid_RastolLoader_FuncList, Hid_SendCmd_RastolLoader_Ex, {0x0F21}},
        {90, &g_Hid_VQ430Loader_FuncList, Hid_SendCmd_VQ430Loader_Ex, {0x0F22}},
        {91, &g_Hid_VQ430_FuncList, Hid_SendCmd_VQ430_Ex, {0x0F23}},
        {96, &g_Hid_VQ448Loader_FuncList, Hid_SendCmd_VQ448Loader_Ex, {0x0106}},
        {103, &g_Hid_VQ449Loader_FuncList, Hid_SendCmd_VQ449Loader_Ex, {0x0F24}},
        {111, &g_Hid_RV258_FuncList, Hid_SendCmd_RV258_Ex, {0x0F61}},
        {112, &g_Hid_RV258Loader_FuncList, Hid_SendCmd_RV258Loader_Ex, {0x0F60}},
    };
    return cases;
}

TEST(HidRows, EveryRowHasItsFilterSendEntryAndTheTransportsEntries)
{
    const auto &cases = rowCases();
    // Both counts are asserted before the loop, so indexing cases[i] and g_Hid_FamilyRows[i]
    // together can never run past either table.
    ASSERT_EQ(g_Hid_FamilyRowCount, 37u);
    ASSERT_EQ(cases.size(), 37u);
    // Each row must have its own enumerator, so a duplicate fails at the insert. Send entries may
    // repeat, so they are only collected and counted at the end.
    std::set<DeviceIo_EnumDeviceFunc> enumerators;
    std::set<DeviceIo_SendCmdFunc> sends;
    for (size_t i = 0; i < cases.size(); ++i) {
        const RowCase &c = cases[i];
        const Hid_FamilyRow &row = g_Hid_FamilyRows[i];
        SCOPED_TRACE(c.type);
        EXPECT_EQ(row.type, c.type);
        EXPECT_EQ(row.list, c.list);
        // This is ASSERT rather than EXPECT because the loop below indexes c.products up to
        // row.count.
        ASSERT_EQ(row.count, c.products.size());
        for (uint32_t k = 0; k < row.count; ++k) {
            EXPECT_EQ(row.vendors[k], 0x5D3B);
            EXPECT_EQ(row.products[k], c.products[k]);
        }
        // insert().second is false when the enumerator is already in the set, which flags two rows
        // sharing one.
        EXPECT_TRUE(enumerators.insert(c.list->EnumDevice).second);
        sends.insert(c.list->SendCmd);
        EXPECT_EQ(c.list->SendCmd, c.send);
        // Connect, disconnect and reset are the same three transport entries in every row; only
        // enumerate and send differ per row.
        EXPECT_EQ(c.list->Connect, Hid_Connect_Ex);
        EXPECT_EQ(c.list->DisConnect, Hid_DisConnect_Ex);
        EXPECT_EQ(c.list->Reset, Hid_Reset_Ex);
    }
    // Hid_SendCmd_Ex serves nine rows (types 5, 6, 7, 8, 9, 10, 12, 25 and 26), and the other 28
    // rows each have their own entry: 28 + 1 = 29 distinct.
    EXPECT_EQ(sends.size(), 29u);
}

TEST(HidRows, RowsInTheUserRangeAreTheRegistrysBuiltInRows)
{
    // Sixteen HID rows sit in slots 0..31, below the user range.
    unsigned inUserRange = 0;
    for (const RowCase &c : rowCases()) {
        _deviceFuncList out{};
        const uint32_t rc = DeviceIo_GetUserDevFuncList(c.type, &out);
        // A type the user lookup refuses with 0x80000011 is skipped. Any other nonzero code fails
        // the test for that type.
        if (rc == 0x80000011u)
            continue;
        ASSERT_EQ(rc, 0u) << c.type;
        EXPECT_EQ(out.EnumDevice, c.list->EnumDevice) << c.type;
        EXPECT_EQ(out.SendCmd, c.send) << c.type;
        ++inUserRange;
    }
    // Of the 37 rows, exactly 21 must be served by the user lookup, each with the same enumerator
    // and send entry as its row.
    EXPECT_EQ(inUserRange, 21u);
}

TEST(HidRows, SharedProductsAreMatchedByExactlyTheirTwoRows)
{
    // A multiset counts how many times each product id occurs across all rows, including ids
    // produced by range().
    std::multiset<uint16_t> products;
    for (const RowCase &c : rowCases())
        products.insert(c.products.begin(), c.products.end());
    // 0x0F22 is listed in rows 46 and 90, and 0x00C4 in rows 12 and 26. Each must occur exactly
    // twice.
    for (uint16_t shared : {0x0F22, 0x00C4})
        EXPECT_EQ(products.count(shared), 2u) << std::hex << shared;
    // Iterating the multiset visits a repeated id once per copy. The count check gives the same
    // result each time, so repeats are harmless.
    for (uint16_t p : products) {
        if (p != 0x0F22 && p != 0x00C4) {
            EXPECT_EQ(products.count(p), 1u) << std::hex << p;
        }
    }
}

TEST(HidFilter, PairsAndRefusals)
{
    // The filter tables are two parallel arrays read up to the count argument. This one accepts
    // the two shared product ids under the one vendor.
    const uint16_t vendors[] = {0x5D3B, 0x5D3B};
    const uint16_t products[] = {0x0F22, 0x00C4};
    libusb_device_descriptor d{};
    struct Case {
        uint16_t vendor, product;
        uint32_t expected;
    };
    // A match returns 0. A wrong vendor, a neighbouring product, or an all-zero pair returns
    // 0x80000001.
    const Case cases[] = {
        {0x5D3B, 0x0F22, 0},          {0x5D3B, 0x00C4, 0},          {0x5D3C, 0x0F22, 0x80000001},
        {0x5D3B, 0x0F23, 0x80000001}, {0x0000, 0x0000, 0x80000001},
    };
    for (const Case &c : cases) {
        d.idVendor = c.vendor;
        d.idProduct = c.product;
        EXPECT_EQ(Hid_Inner_CheckPidVid(&d, vendors, products, 2), c.expected) << std::hex << c.product;
    }
    // A zero count, or a null descriptor or table, returns 0x80000002 before any matching is
    // tried.
    EXPECT_EQ(Hid_Inner_CheckPidVid(&d, vendors, products, 0), 0x80000002u);
    EXPECT_EQ(Hid_Inner_CheckPidVid(nullptr, vendors, products, 2), 0x80000002u);
    EXPECT_EQ(Hid_Inner_CheckPidVid(&d, nullptr, products, 2), 0x80000002u);
    EXPECT_EQ(Hid_Inner_CheckPidVid(&d, vendors, nullptr, 2), 0x80000002u);

    // 13 bytes hold the 12 characters of "0001:007f:02" plus the terminator. Fields are four, four
    // and two lowercase hex digits.
    char path[13];
    ASSERT_EQ(Hid_Inner_MakePath(1, 0x7F, 2, path, sizeof path), 0u);
    EXPECT_STREQ(path, "0001:007f:02");
    // A 12-byte buffer has no room for the terminator, so the call returns 0x80000006.
    EXPECT_EQ(Hid_Inner_MakePath(1, 2, 1, path, 12), 0x80000006u);
}

TEST(HidCodes, LibusbCodesConvertRowByRow)
{
    // HID column: NO_DEVICE becomes 0x80000001, while NOT_FOUND and INTERRUPTED both become
    // 0x80000003.
    libusbtest::expectLibusbCodes(Hid_Inner_Ret_Libusb2DeviceIo, 0x80000001, 0x80000003, 0x80000003);
}

TEST(HidArguments, MissingArgumentsAreRefusedBeforeAnyUsbCall)
{
    const uint16_t ids[] = {1};
    uint64_t length = 0, count = 0;
    // A null first id table, and in the next call a null length pointer, are each refused with
    // 0x80000002.
    EXPECT_EQ(Hid_Inner_EnumDevice_Ex(nullptr, ids, 1, nullptr, &length, &count), 0x80000002u);
    EXPECT_EQ(Hid_Inner_EnumDevice_Ex(ids, ids, 1, nullptr, nullptr, &count), 0x80000002u);

    // The handle starts pointing at a local so the test can see Connect reset it to nullptr when
    // it refuses.
    int sentinel = 0;
    void *handle = &sentinel;
    EXPECT_EQ(Hid_Connect_Ex(nullptr, nullptr, &handle), 0x80000002u);
    EXPECT_EQ(handle, nullptr);
    handle = &sentinel;
    EXPECT_EQ(Hid_Connect_Ex("", nullptr, &handle), 0x80000002u);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(Hid_Connect_Ex("0001:0002:00", nullptr, nullptr), 0x80000002u);
    // A 512-character path gets 0x8000000F, a different code from the missing-argument refusal.
    EXPECT_EQ(Hid_Connect_Ex(std::string(512, '0').c_str(), nullptr, &handle), 0x8000000Fu);

    uint8_t reply[4];
    uint64_t replyLength = sizeof reply;
    // Every row's send entry must refuse a null handle with 0x80000002.
    for (const RowCase &c : rowCases())
        EXPECT_EQ(c.send(nullptr, nullptr, reply, 1, reply, &replyLength), 0x80000002u) << c.type;
    EXPECT_EQ(Hid_DisConnect_Ex(nullptr, nullptr), 0x80000002u);
    // Reset with a null handle is expected to return 0, unlike the other entries.
    EXPECT_EQ(Hid_Reset_Ex(nullptr, nullptr, reply, &replyLength), 0u);
}

} // namespace
