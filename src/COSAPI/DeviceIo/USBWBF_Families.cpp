// The identifier filters of the vendor-class rows, and each row's enumerator
// and function list. Filters are data; an enumerator only hands its family's
// pairs to the common enumerator.
#include <iterator>

#include "DeviceIo_Usb.h"
#include "USBWBF.h"

namespace
{

// Vendor shared by the generic, MOCH_KTZ, Common80 and Common96 tables.
constexpr uint16_t kMakerVendor = 0x5D3B;

template <size_t N> using IdTable = DeviceIo_UsbIdTable<N>;

// A table of exactly one vendor and product pair.
constexpr IdTable<1> single(uint16_t vendor, uint16_t product)
{
    return {{vendor}, {product}};
}

// Families whose product numbers are not published here match no device:
// guessing numbers could claim somebody else's hardware. Their rows stay in
// the registry so their slots keep their meaning.
constexpr IdTable<1> makerFamily(uint16_t)
{
    // The argument is not used; every such family gets this same table with a count of 0, and
    // enumerate passes that count on, so the common enumerator receives no pairs.
    return {{0}, {0}, 0};
}

// Sixteen pairs of the shared vendor with products running 0x8050 to 0x805F, for example i = 15
// gives 0x805F.
constexpr IdTable<16> kCommon96 = [] {
    IdTable<16> t{};
    for (uint16_t i = 0; i < 16; ++i) {
        t.vendors[i] = kMakerVendor;
        t.products[i] = static_cast<uint16_t>(0x8050 + i);
    }
    return t;
}();

// Twenty pairs of the shared vendor: the first four products come from kFirst, the other sixteen
// run from 0x8020 (i = 4) to 0x802F (i = 19).
constexpr IdTable<20> kCommon80 = [] {
    IdTable<20> t{};
    constexpr uint16_t kFirst[] = {0x1055, 0x1056, 0x105A, 0x8001};
    for (uint16_t i = 0; i < 20; ++i) {
        t.vendors[i] = kMakerVendor;
        t.products[i] = i < 4 ? kFirst[i] : static_cast<uint16_t>(0x8020 + (i - 4));
    }
    return t;
}();

// Two pairs of one vendor with two products.
constexpr IdTable<2> kZuroBootloader = {{0x1C7A, 0x1C7A}, {0x1000, 0x1002}};
constexpr IdTable<1> kCommon160 = single(0x4B9D, 0x7410);
// Filter of the generic row, type 30 in the row table.
constexpr IdTable<1> kGeneric = single(kMakerVendor, 0x0201);
// Shared with the HID row of the same module; each transport lists it when it
// finds the interface class it needs.
constexpr IdTable<1> kMOCH_KTZ = single(kMakerVendor, 0x0F09);

// Passes ids.count rather than N, so a table with fewer live pairs than slots, such as
// makerFamily's, is filtered by its count.
template <size_t N> uint32_t enumerate(const IdTable<N> &ids, char *buffer, uint64_t *length, uint64_t *count)
{
    return USBWBF_Inner_EnumDevice_Ex(ids.vendors, ids.products, ids.count, buffer, length, count);
}

} // namespace

// Every row's function list in the order enumerator, connect, disconnect, sendcmd, reset; only the
// enumerator differs between rows.
#define USBWBF_LIST(list, enumerator)                                                                        \
    extern "C" const _deviceFuncList list = {enumerator, USBWBF_Connect_Ex, USBWBF_DisConnect_Ex,            \
                                             USBWBF_SendCmd_Ex, USBWBF_Reset_Ex};

// Defines three things per family: the filter kIds_<family> in an unnamed namespace, read later by
// USBWBF_ROW, the enumerator USBWBF_EnumDevice_<family>_Ex, and the list
// g_USBWBF_<family>_FuncList. A family must be declared here before its row can name it.
#define USBWBF_FAMILY(family, ids)                                                                           \
    namespace                                                                                                \
    {                                                                                                        \
    constexpr auto kIds_##family = ids;                                                                      \
    }                                                                                                        \
    extern "C" uint32_t USBWBF_EnumDevice_##family##_Ex(const _cosDeviceContext *, char *buffer,             \
                                                        uint64_t *length, uint64_t *count)                   \
    {                                                                                                        \
        return enumerate(kIds_##family, buffer, length, count);                                              \
    }                                                                                                        \
    USBWBF_LIST(g_USBWBF_##family##_FuncList, USBWBF_EnumDevice_##family##_Ex)

// Written out by hand because its name and list carry no family suffix, so USBWBF_FAMILY cannot
// produce them.
extern "C" uint32_t USBWBF_EnumDevice_Ex(const _cosDeviceContext *, char *buffer, uint64_t *length,
                                         uint64_t *count)
{
    return enumerate(kGeneric, buffer, length, count);
}
USBWBF_LIST(g_USBWBF_FuncList, USBWBF_EnumDevice_Ex)

USBWBF_FAMILY(MOH_KTZ, makerFamily(47))
USBWBF_FAMILY(MOCH_KTZ, kMOCH_KTZ)
USBWBF_FAMILY(MOS_Dunvel, makerFamily(54))
USBWBF_FAMILY(MOH_N717, makerFamily(55))
USBWBF_FAMILY(MOH_7KEV, makerFamily(58))
USBWBF_FAMILY(Pelgo, makerFamily(64))
USBWBF_FAMILY(MOS_N716_EW341, makerFamily(65))
USBWBF_FAMILY(MOS_N716_J7, makerFamily(66))
USBWBF_FAMILY(OKMA, makerFamily(67))
USBWBF_FAMILY(MOCH_5RUL, makerFamily(68))
USBWBF_FAMILY(MOCH_318_7KEV, makerFamily(69))
USBWBF_FAMILY(MOCH_318_VQ, makerFamily(70))
USBWBF_FAMILY(MOCH_ELMARO, makerFamily(71))
USBWBF_FAMILY(MOCH_KTZ_2V81, makerFamily(72))
USBWBF_FAMILY(MOCH_N482, makerFamily(73))
USBWBF_FAMILY(MOS_TULVE_ZRV41, makerFamily(74))
USBWBF_FAMILY(MOS_TULVE_J7, makerFamily(75))
USBWBF_FAMILY(OKMA_Loader, makerFamily(76))
USBWBF_FAMILY(MOCH_QB47, makerFamily(77))
USBWBF_FAMILY(OKMA96, makerFamily(78))
USBWBF_FAMILY(Halbrin, makerFamily(79))
USBWBF_FAMILY(Rastol, makerFamily(82))
USBWBF_FAMILY(Dorvane, makerFamily(84))
USBWBF_FAMILY(MOCH_VQ439, makerFamily(85))
USBWBF_FAMILY(MOCH_VQ432, makerFamily(86))
USBWBF_FAMILY(VQ433, makerFamily(87))
USBWBF_FAMILY(MOCH_VQ430, makerFamily(89))
USBWBF_FAMILY(MOCH_Keyboard, makerFamily(92))
USBWBF_FAMILY(Mock_SPI, makerFamily(93))
USBWBF_FAMILY(VQ449, makerFamily(94))
USBWBF_FAMILY(ZuroBootloader, kZuroBootloader)
USBWBF_FAMILY(R8N318D, makerFamily(97))
USBWBF_FAMILY(VQ447, makerFamily(98))
USBWBF_FAMILY(Vein_Toskar, makerFamily(99))
USBWBF_FAMILY(VQ441, makerFamily(100))
USBWBF_FAMILY(VQ8XX, makerFamily(101))
USBWBF_FAMILY(MOCH_Fido_7kev, makerFamily(104))
USBWBF_FAMILY(SKFKey, makerFamily(105))
USBWBF_FAMILY(Common80, kCommon80)
USBWBF_FAMILY(VQ449B, makerFamily(109))
USBWBF_FAMILY(VQ448, makerFamily(110))
USBWBF_FAMILY(W851, makerFamily(113))
USBWBF_FAMILY(WirelessKey, makerFamily(115))
USBWBF_FAMILY(Common96, kCommon96)
USBWBF_FAMILY(Common160, kCommon160)

#define USBWBF_ROW(type, family)                                                                             \
    {                                                                                                        \
        type, &g_USBWBF_##family##_FuncList, kIds_##family.vendors, kIds_##family.products,                  \
            kIds_##family.count                                                                              \
    }

const USBWBF_FamilyRow g_USBWBF_FamilyRows[] = {
    {30, &g_USBWBF_FuncList, kGeneric.vendors, kGeneric.products, 1},
    USBWBF_ROW(47, MOH_KTZ),
    USBWBF_ROW(48, MOCH_KTZ),
    USBWBF_ROW(54, MOS_Dunvel),
    USBWBF_ROW(55, MOH_N717),
    USBWBF_ROW(58, MOH_7KEV),
    USBWBF_ROW(64, Pelgo),
    USBWBF_ROW(65, MOS_N716_EW341),
    USBWBF_ROW(66, MOS_N716_J7),
    USBWBF_ROW(67, OKMA),
    USBWBF_ROW(68, MOCH_5RUL),
    USBWBF_ROW(69, MOCH_318_7KEV),
    USBWBF_ROW(70, MOCH_318_VQ),
    USBWBF_ROW(71, MOCH_ELMARO),
    USBWBF_ROW(72, MOCH_KTZ_2V81),
    USBWBF_ROW(73, MOCH_N482),
    USBWBF_ROW(74, MOS_TULVE_ZRV41),
    USBWBF_ROW(75, MOS_TULVE_J7),
    USBWBF_ROW(76, OKMA_Loader),
    USBWBF_ROW(77, MOCH_QB47),
    USBWBF_ROW(78, OKMA96),
    USBWBF_ROW(79, Halbrin),
    USBWBF_ROW(82, Rastol),
    USBWBF_ROW(84, Dorvane),
    USBWBF_ROW(85, MOCH_VQ439),
    USBWBF_ROW(86, MOCH_VQ432),
    USBWBF_ROW(87, VQ433),
    USBWBF_ROW(89, MOCH_VQ430),
    USBWBF_ROW(92, MOCH_Keyboard),
    USBWBF_ROW(93, Mock_SPI),
    USBWBF_ROW(94, VQ449),
    USBWBF_ROW(95, ZuroBootloader),
    USBWBF_ROW(97, R8N318D),
    USBWBF_ROW(98, VQ447),
    USBWBF_ROW(99, Vein_Toskar),
    USBWBF_ROW(100, VQ441),
    USBWBF_ROW(101, VQ8XX),
    USBWBF_ROW(104, MOCH_Fido_7kev),
    USBWBF_ROW(105, SKFKey),
    USBWBF_ROW(106, Common80),
    USBWBF_ROW(109, VQ449B),
    USBWBF_ROW(110, VQ448),
    USBWBF_ROW(113, W851),
    USBWBF_ROW(115, WirelessKey),
    USBWBF_ROW(116, Common96),
    USBWBF_ROW(117, Common160),
};
// Counted from the array itself, so adding or removing a row keeps the count right.
const size_t g_USBWBF_FamilyRowCount = std::size(g_USBWBF_FamilyRows);
