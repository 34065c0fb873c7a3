/*
 * Pins the table of USB vendor-class family rows and the helpers behind it. Each row pairs a type
 * number with a function list and two parallel vendor and product arrays, of which the first
 * `count` entries are used. The tests check several things: the table's size and uniqueness, that
 * the device registry returns each row, the exact published filters, and that no vendor/product
 * pair is shared between rows. Further tests check the pair matcher, the path format and the
 * argument refusals. The matcher, path and refusal tests call the helpers directly and need no USB
 * device.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "DeviceIo.h"
#include "USBWBF.h"

namespace
{

using Pairs = std::vector<std::pair<uint16_t, uint16_t>>;

// Zips the row's vendors[i] with products[i] for i below count, so a row with count 0 gives an
// empty list and the comparison is order-sensitive.
Pairs pairsOf(const USBWBF_FamilyRow &row)
{
    Pairs p;
    for (uint32_t i = 0; i < row.count; ++i)
        p.emplace_back(row.vendors[i], row.products[i]);
    return p;
}

// Linear scan that returns the first row with this type, or nullptr when none has it.
const USBWBF_FamilyRow *rowOf(uint32_t type)
{
    for (size_t i = 0; i < g_USBWBF_FamilyRowCount; ++i)
        if (g_USBWBF_FamilyRows[i].type == type)
            return &g_USBWBF_FamilyRows[i];
    return nullptr;
}

// Both type and enumerator must be unique per row, while connect, disconnect, send and reset must
// be the transport's one shared set.
TEST(USBWBFFilters, FortySixRowsEachWithTheTransportsEntries)
{
    ASSERT_EQ(g_USBWBF_FamilyRowCount, 46u);
    std::set<uint32_t> types;
    std::set<DeviceIo_EnumDeviceFunc> enumerators;
    for (size_t i = 0; i < g_USBWBF_FamilyRowCount; ++i) {
        const USBWBF_FamilyRow &row = g_USBWBF_FamilyRows[i];
        // set::insert reports false on a repeat, so a duplicated type fails here with its number
        // printed.
        EXPECT_TRUE(types.insert(row.type).second) << row.type;
        ASSERT_NE(row.list, nullptr);
        EXPECT_TRUE(enumerators.insert(row.list->EnumDevice).second) << row.type;
        EXPECT_EQ(row.list->Connect, USBWBF_Connect_Ex);
        EXPECT_EQ(row.list->DisConnect, USBWBF_DisConnect_Ex);
        EXPECT_EQ(row.list->SendCmd, USBWBF_SendCmd_Ex);
        EXPECT_EQ(row.list->Reset, USBWBF_Reset_Ex);
    }
    EXPECT_EQ(g_USBWBF_FuncList.EnumDevice, USBWBF_EnumDevice_Ex);
    EXPECT_EQ(g_USBWBF_Common160_FuncList.EnumDevice, USBWBF_EnumDevice_Common160_Ex);
    EXPECT_EQ(g_USBWBF_ZuroBootloader_FuncList.EnumDevice, USBWBF_EnumDevice_ZuroBootloader_Ex);
}

TEST(USBWBFFilters, RowsInTheUserRangeAreTheRegistrysBuiltInRows)
{
    for (size_t i = 0; i < g_USBWBF_FamilyRowCount; ++i) {
        const USBWBF_FamilyRow &row = g_USBWBF_FamilyRows[i];
        _deviceFuncList out{};
        if (row.type == 30) {
            // The generic key's row sits below the user range.
            EXPECT_EQ(DeviceIo_GetUserDevFuncList(row.type, &out), 0x80000011u);
            continue;
        }
        // Every row other than type 30 must be found in the user range and must hand back the
        // row's own enumerator.
        ASSERT_EQ(DeviceIo_GetUserDevFuncList(row.type, &out), 0u) << row.type;
        EXPECT_EQ(out.EnumDevice, row.list->EnumDevice) << row.type;
    }
}

TEST(USBWBFFilters, PublishedFiltersInFull)
{
    Pairs common96, common80;
    // Ranges are inclusive, so common96 holds 16 pairs and common80 holds 4 + 16 = 20, in this
    // order.
    for (uint16_t p = 0x8050; p <= 0x805F; ++p)
        common96.emplace_back(0x5D3B, p);
    for (uint16_t p : {0x1055, 0x1056, 0x105A, 0x8001})
        common80.emplace_back(0x5D3B, p);
    for (uint16_t p = 0x8020; p <= 0x802F; ++p)
        common80.emplace_back(0x5D3B, p);
    const std::map<uint32_t, Pairs> published = {
        {117, {{0x4B9D, 0x7410}}}, {95, {{0x1C7A, 0x1000}, {0x1C7A, 0x1002}}},
        {116, common96},           {106, common80},
        {30, {{0x5D3B, 0x0201}}},  {48, {{0x5D3B, 0x0F09}}},
    };
    for (const auto &[type, pairs] : published) {
        const USBWBF_FamilyRow *row = rowOf(type);
        ASSERT_NE(row, nullptr) << type;
        EXPECT_EQ(pairsOf(*row), pairs) << type;
    }
    // Families whose identifiers are not published match no device at all.
    for (size_t i = 0; i < g_USBWBF_FamilyRowCount; ++i) {
        const USBWBF_FamilyRow &row = g_USBWBF_FamilyRows[i];
        if (published.count(row.type) == 0) {
            EXPECT_EQ(row.count, 0u) << row.type;
        }
    }
    // Both dereferences are guarded by the earlier ASSERT_NE on the same types.
    EXPECT_EQ(rowOf(117)->list, &g_USBWBF_Common160_FuncList);
    EXPECT_EQ(rowOf(95)->list, &g_USBWBF_ZuroBootloader_FuncList);
}

TEST(USBWBFFilters, AllButTheLoaderAndThisModuleFilterOnTheMakersVendorAndNoPairIsShared)
{
    std::set<std::pair<uint16_t, uint16_t>> seen;
    for (size_t i = 0; i < g_USBWBF_FamilyRowCount; ++i) {
        const USBWBF_FamilyRow &row = g_USBWBF_FamilyRows[i];
        for (const auto &pair : pairsOf(row)) {
            // Types 95 and 117 are the only rows allowed a vendor other than 0x5D3B; the set
            // `seen` spans all rows.
            if (row.type != 95 && row.type != 117) {
                EXPECT_EQ(pair.first, 0x5D3B) << row.type;
            }
            // A device matched by two vendor-class rows would be listed twice.
            EXPECT_TRUE(seen.insert(pair).second) << row.type << " " << std::hex << pair.second;
        }
    }
}

TEST(USBWBFFilters, PairFilter)
{
    const uint16_t vendors[] = {0x5D3B, 0x4B9D};
    const uint16_t products[] = {0x0201, 0x7410};
    libusb_device_descriptor d{};
    struct Case {
        uint16_t vendor, product;
        uint32_t expected;
    };
    // A match needs vendor and product at the same index; crossing the two pairs, for example
    // 0x5D3B with 0x7410, is not a match.
    const Case cases[] = {
        {0x4B9D, 0x7410, 0},          {0x5D3B, 0x0201, 0},
        {0x5D3B, 0x7410, 0x80000001}, // vendor and product must come from one pair
        {0x4B9D, 0x0201, 0x80000001}, {0x0000, 0x0000, 0x80000001},
    };
    for (const Case &c : cases) {
        d.idVendor = c.vendor;
        d.idProduct = c.product;
        EXPECT_EQ(USBWBF_Inner_IsEWalletDevice(&d, vendors, products, 2), c.expected)
            << std::hex << c.vendor << ":" << c.product;
    }
    d.idVendor = 0x4B9D;
    d.idProduct = 0x7410;
    // With count 1 only index 0 is searched, so the pair at index 1 gives the not-found code;
    // count 0 is treated as a bad argument, like a null pointer.
    EXPECT_EQ(USBWBF_Inner_IsEWalletDevice(&d, vendors, products, 1), 0x80000001u); // outside the count
    EXPECT_EQ(USBWBF_Inner_IsEWalletDevice(&d, vendors, products, 0), 0x80000002u);
    EXPECT_EQ(USBWBF_Inner_IsEWalletDevice(nullptr, vendors, products, 2), 0x80000002u);
    EXPECT_EQ(USBWBF_Inner_IsEWalletDevice(&d, nullptr, products, 2), 0x80000002u);
    EXPECT_EQ(USBWBF_Inner_IsEWalletDevice(&d, vendors, nullptr, 2), 0x80000002u);
}

TEST(USBWBFPath, FormatIsBusAddressInterfaceInLowerCaseHex)
{
    // Bus and address are printed as four hex digits and the interface as two, giving 12
    // characters plus the terminator.
    char path[32];
    ASSERT_EQ(USBWBF_Inner_MakePath(3, 0x12, 0, path, sizeof path), 0u);
    EXPECT_STREQ(path, "0003:0012:00");
    ASSERT_EQ(USBWBF_Inner_MakePath(0xFF, 0xAB, 0x1C, path, sizeof path), 0u);
    EXPECT_STREQ(path, "00ff:00ab:1c");
    // 13 bytes is the exact fit, and 12 bytes is refused with 0x80000006 instead of being
    // truncated.
    char exact[13];
    EXPECT_EQ(USBWBF_Inner_MakePath(1, 2, 1, exact, sizeof exact), 0u);
    EXPECT_STREQ(exact, "0001:0002:01");
    char shortBuffer[12];
    EXPECT_EQ(USBWBF_Inner_MakePath(1, 2, 1, shortBuffer, sizeof shortBuffer), 0x80000006u);
    EXPECT_EQ(USBWBF_Inner_MakePath(1, 2, 1, nullptr, 13), 0x80000002u);
}

// The fourth argument is null in every call, so each refusal comes from the one other pointer that
// is null.
TEST(USBWBFArguments, MissingArgumentsAreRefusedBeforeAnyUsbCall)
{
    const uint16_t ids[] = {1};
    uint64_t length = 0, count = 0;
    EXPECT_EQ(USBWBF_Inner_EnumDevice_Ex(nullptr, ids, 1, nullptr, &length, &count), 0x80000002u);
    EXPECT_EQ(USBWBF_Inner_EnumDevice_Ex(ids, nullptr, 1, nullptr, &length, &count), 0x80000002u);
    EXPECT_EQ(USBWBF_Inner_EnumDevice_Ex(ids, ids, 1, nullptr, nullptr, &count), 0x80000002u);
    EXPECT_EQ(USBWBF_Inner_EnumDevice_Ex(ids, ids, 1, nullptr, &length, nullptr), 0x80000002u);

    // Pointing the handle at a sentinel shows that a refused Connect writes nullptr into *handle.
    int sentinel = 0;
    void *handle = &sentinel;
    EXPECT_EQ(USBWBF_Connect_Ex(nullptr, nullptr, &handle), 0x80000002u);
    EXPECT_EQ(handle, nullptr);
    handle = &sentinel;
    EXPECT_EQ(USBWBF_Connect_Ex("", nullptr, &handle), 0x80000002u);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(USBWBF_Connect_Ex("0001:0002:00", nullptr, nullptr), 0x80000002u);
    // A 512-character path gets its own code, 0x8000000F, distinct from the null-argument code.
    const std::string tooLong(512, '0');
    EXPECT_EQ(USBWBF_Connect_Ex(tooLong.c_str(), nullptr, &handle), 0x8000000Fu);

    uint8_t reply[4];
    uint64_t replyLength = sizeof reply;
    EXPECT_EQ(USBWBF_SendCmd_Ex(nullptr, nullptr, reply, 1, reply, &replyLength), 0x80000002u);
    EXPECT_EQ(USBWBF_DisConnect_Ex(nullptr, nullptr), 0x80000002u);
    // Unlike the other entry points, Reset with a null handle returns 0.
    EXPECT_EQ(USBWBF_Reset_Ex(nullptr, nullptr, reply, &replyLength), 0u);
}

} // namespace
