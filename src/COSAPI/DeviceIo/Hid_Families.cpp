// The identifier filters of the HID rows, and each row's enumerator, send
// entry and function list. Filters are data; an enumerator only hands its
// family's pairs to the common enumerator.
#include <iterator>

#include "DeviceIo_Usb.h"
#include "Hid.h"

namespace
{

// Vendor identifier written into every entry that products() fills, so each filter table here
// pairs this one vendor with its own product identifiers.
constexpr uint16_t kMakerVendor = 0x5D3B;

template <size_t N> using IdTable = DeviceIo_UsbIdTable<N>;

// The maker's products: the listed ones, then the ranges [first, last].
template <size_t N>
constexpr IdTable<N> products(std::initializer_list<uint16_t> listed,
                              std::initializer_list<std::pair<uint16_t, uint16_t>> ranges = {})
{
    // Value-initialised, so slots beyond the filled count stay zero.
    IdTable<N> t{};
    // n is the next free slot. N must be at least the listed identifiers plus every value of every
    // inclusive range: kIds_Dunvel needs 2 + (0x0F2F - 0x0F25 + 1) = 13, and kIds_OmbrikR8_KTZ
    // needs 1 + (0x0F39 - 0x0F31 + 1) = 10.
    size_t n = 0;
    for (uint16_t p : listed) {
        t.vendors[n] = kMakerVendor;
        t.products[n++] = p;
    }
    for (const auto &r : ranges)
        for (uint32_t p = r.first; p <= r.second; ++p) {
            t.vendors[n] = kMakerVendor;
            t.products[n++] = static_cast<uint16_t>(p);
        }
    // count is the number of slots actually filled, which can be below N; consumers get it
    // alongside the arrays.
    t.count = static_cast<uint32_t>(n);
    return t;
}

// A one-entry table for a family matched by a single product identifier.
constexpr IdTable<1> single(uint16_t product)
{
    return products<1>({product});
}

// Passes the table's arrays and count to the shared HID enumerator; buffer, length and count go
// through unchanged, so the output format and size rules are those of Hid_Inner_EnumDevice_Ex.
template <size_t N> uint32_t enumerate(const IdTable<N> &ids, char *buffer, uint64_t *length, uint64_t *count)
{
    return Hid_Inner_EnumDevice_Ex(ids.vendors, ids.products, ids.count, buffer, length, count);
}

// These tables are constexpr at namespace scope and live for the whole program, so
// g_Hid_FamilyRows can keep pointers to their arrays.
constexpr auto kIds_EWallet_Enterprise = single(0x0102);
constexpr auto kIds_EWallet_Solo = single(0x0101);
constexpr auto kIds_EWallet_Admin = single(0x0006);
constexpr auto kIds_EWallet_Bio = single(0x0401);
constexpr auto kIds_CommonKey = single(0x0701);
constexpr auto kIds_FPKey = single(0x0901);
constexpr auto kIds_Zorvik = single(0x0B01);
// kIds_Y2 and kIds_MultiCard_Reader hold the same product identifier, so rows 12 and 26 carry
// identical filters.
constexpr auto kIds_Y2 = single(0x00C4);
constexpr auto kIds_SKFKey = products<2>({0x0009, 0x100C});
constexpr auto kIds_FPModuleKey = single(0x0C01);
constexpr auto kIds_EWallet_Vosk = single(0x0103);
constexpr auto kIds_MultiCard_Reader = single(0x00C4);
constexpr auto kIds_FPModule = single(0x0F01);
constexpr auto kIds_OmbrikR8 = single(0x0F04);
constexpr auto kIds_OmbrikR8Loader = single(0x0F03);
constexpr auto kIds_WBFLoader = single(0x0202);
// One listed identifier plus the nine values 0x0F31 through 0x0F39, ten entries in all.
constexpr auto kIds_OmbrikR8_KTZ = products<10>({0x0F05}, {{0x0F31, 0x0F39}});
constexpr auto kIds_OmbrikR8_FENDRO = single(0x0F06);
constexpr auto kIds_Legacy_GMKey = single(0x0803);
constexpr auto kIds_Dunvel = products<13>({0x0F0A, 0x0F22}, {{0x0F25, 0x0F2F}});
constexpr auto kIds_MOCH_KTZ = single(0x0F09);
constexpr auto kIds_HD_Dunvel = single(0x0F0C);
constexpr auto kIds_MOCHLoader = single(0x0F07);
constexpr auto kIds_Vein_Toskar = single(0x0F0E);
constexpr auto kIds_MOCLoader = single(0x0F20);
constexpr auto kIds_N547 = single(0x0F41);
constexpr auto kIds_N547Loader = single(0x0F40);
constexpr auto kIds_Pelgo = single(0x0F50);
constexpr auto kIds_Corvanta = single(0x0F51);
constexpr auto kIds_KWN318 = single(0x0F52);
constexpr auto kIds_RastolLoader = single(0x0F21);
// 0x0F22 is also one of the identifiers listed for kIds_Dunvel.
constexpr auto kIds_VQ430Loader = single(0x0F22);
constexpr auto kIds_VQ430 = single(0x0F23);
constexpr auto kIds_VQ448Loader = single(0x0106);
constexpr auto kIds_VQ449Loader = single(0x0F24);
constexpr auto kIds_RV258 = single(0x0F61);
constexpr auto kIds_RV258Loader = single(0x0F60);

} // namespace

// Every send entry performs the same exchange; the rows keep their own names.
#define HID_SEND_DEF(name)                                                                                   \
    extern "C" uint32_t Hid_SendCmd##name##_Ex(void *handle, const _deviceContext *context,                  \
                                               const uint8_t *request, uint64_t requestLength,               \
                                               uint8_t *reply, uint64_t *replyLength)                        \
    {                                                                                                        \
        return Hid_Inner_SendCmd_Ex(static_cast<USB_HID_DEVICE *>(handle), context, request, requestLength,  \
                                    reply, replyLength);                                                     \
    }
// The empty argument defines Hid_SendCmd_Ex. Every entry casts the handle to USB_HID_DEVICE and
// forwards the request and reply buffers to Hid_Inner_SendCmd_Ex.
HID_SEND_DEF()
HID_SEND_DEF(_Zorvik)
HID_SEND_DEF(_SKF)
HID_SEND_DEF(_FPModuleKey)
HID_SEND_DEF(_FPModule)
HID_SEND_DEF(_OmbrikR8)
HID_SEND_DEF(_OmbrikR8Loader)
HID_SEND_DEF(_WBFLoader)
HID_SEND_DEF(_OmbrikR8_KTZ)
HID_SEND_DEF(_OmbrikR8_FENDRO)
HID_SEND_DEF(_Legacy_GMKey)
HID_SEND_DEF(_Dunvel)
HID_SEND_DEF(_MOCH_KTZ)
HID_SEND_DEF(_HD_Dunvel)
HID_SEND_DEF(_MOCHLoader)
HID_SEND_DEF(_Vein_Toskar)
HID_SEND_DEF(_MOCLoader)
HID_SEND_DEF(_N547)
HID_SEND_DEF(_N547Loader)
HID_SEND_DEF(_Pelgo)
HID_SEND_DEF(_Corvanta)
HID_SEND_DEF(_KWN318)
HID_SEND_DEF(_RastolLoader)
HID_SEND_DEF(_VQ430Loader)
HID_SEND_DEF(_VQ430)
HID_SEND_DEF(_VQ448Loader)
HID_SEND_DEF(_VQ449Loader)
HID_SEND_DEF(_RV258)
HID_SEND_DEF(_RV258Loader)

#define HID_ROW_DEF(family, send)                                                                            \
    extern "C" uint32_t Hid_EnumDevice_##family##_Ex(const _cosDeviceContext *, char *buffer,                \
                                                     uint64_t *length, uint64_t *count)                      \
    {                                                                                                        \
        return enumerate(kIds_##family, buffer, length, count);                                              \
    }                                                                                                        \
    extern "C" const _deviceFuncList g_Hid_##family##_FuncList = {Hid_EnumDevice_##family##_Ex,              \
                                                                  Hid_Connect_Ex, Hid_DisConnect_Ex,         \
                                                                  Hid_SendCmd##send##_Ex, Hid_Reset_Ex};
HID_FAMILIES(HID_ROW_DEF)

#define HID_ROW(type, family)                                                                                \
    {                                                                                                        \
        type, &g_Hid_##family##_FuncList, kIds_##family.vendors, kIds_##family.products, kIds_##family.count \
    }

const Hid_FamilyRow g_Hid_FamilyRows[] = {
    HID_ROW(5, EWallet_Enterprise),
    HID_ROW(6, EWallet_Solo),
    HID_ROW(7, EWallet_Admin),
    HID_ROW(8, EWallet_Bio),
    HID_ROW(9, CommonKey),
    HID_ROW(10, FPKey),
    HID_ROW(11, Zorvik),
    HID_ROW(12, Y2),
    HID_ROW(21, SKFKey),
    HID_ROW(22, FPModuleKey),
    HID_ROW(25, EWallet_Vosk),
    HID_ROW(26, MultiCard_Reader),
    HID_ROW(29, FPModule),
    HID_ROW(35, OmbrikR8),
    HID_ROW(36, OmbrikR8Loader),
    HID_ROW(37, WBFLoader),
    HID_ROW(42, OmbrikR8_KTZ),
    HID_ROW(44, OmbrikR8_FENDRO),
    HID_ROW(45, Legacy_GMKey),
    HID_ROW(46, Dunvel),
    HID_ROW(49, MOCH_KTZ),
    HID_ROW(53, HD_Dunvel),
    HID_ROW(56, MOCHLoader),
    HID_ROW(57, Vein_Toskar),
    HID_ROW(59, MOCLoader),
    HID_ROW(61, N547),
    HID_ROW(62, N547Loader),
    HID_ROW(63, Pelgo),
    HID_ROW(80, Corvanta),
    HID_ROW(81, KWN318),
    HID_ROW(83, RastolLoader),
    HID_ROW(90, VQ430Loader),
    HID_ROW(91, VQ430),
    HID_ROW(96, VQ448Loader),
    HID_ROW(103, VQ449Loader),
    HID_ROW(111, RV258),
    HID_ROW(112, RV258Loader),
};
// Derived from the array itself, so adding or removing a row keeps the count right without further
// edits.
const size_t g_Hid_FamilyRowCount = std::size(g_Hid_FamilyRows);
