// The identifier filters of the bulk-only families: each validator accepts its
// family's (vendor, product) pairs, each enumerator hands its validator to the
// common enumerator. Only the disk loader's list is a registry row.
#include <iterator>

#include "DeviceIo_Usb.h"
#include "MassStorageLibusb.h"

namespace
{

// IdTable<N> is DeviceIo_UsbIdTable<N>. The code below reads its vendors and products arrays and
// its count, and fills the two arrays position by position.
template <size_t N> using IdTable = DeviceIo_UsbIdTable<N>;

// Builds a table of one (vendor, product) pair. Because it is constexpr, every single-pair family
// table below is fixed at compile time.
constexpr IdTable<1> single(uint16_t vendor, uint16_t product)
{
    return {{vendor}, {product}};
}

// Hands the table's two arrays and its count to DeviceIo_Usb_MatchIds together with the device
// descriptor. The match result is converted with toU32 so that the extern "C" validators can
// return it unchanged.
template <size_t N> uint32_t validate(const IdTable<N> &ids, const libusb_device_descriptor *descriptor)
{
    return toU32(DeviceIo_Usb_MatchIds(descriptor, ids.vendors, ids.products, ids.count));
}

// The loader's pair is the only one whose enumerator is also placed in g_MassFPDiskLoader_FuncList
// below.
constexpr auto kIds_FPDiskLoader = single(0x706B, 0x807A);
constexpr auto kIds_Common = single(0x5D3B, 0x0501);
constexpr auto kIds_3639 = single(0x13FD, 0x3639);
constexpr auto kIds_3861 = single(0x13FD, 0x3861);
constexpr auto kIds_261 = single(0x0015, 0x0029);
// The only two-pair table. Vendors and products pair up by index, giving (0x5D3B, 0x0D01) and
// (0x706B, 0x807A). The second pair is the same as kIds_FPDiskLoader, so a device with that pair
// passes both the loader and the KEZUDisk validators.
constexpr IdTable<2> kIds_KEZUDisk = {{0x5D3B, 0x706B}, {0x0D01, 0x807A}};
constexpr auto kIds_BlockDisk = single(0x5D3B, 0x0D10);
constexpr auto kIds_FeLumDisk1 = single(0x5D3B, 0x0D03);
constexpr auto kIds_FeLumDisk2 = single(0x5D3B, 0x0D04);
constexpr auto kIds_FeLumDisk3 = single(0x5D3B, 0x0D05);
constexpr auto kIds_FPDiskTestCOS = single(0x5D3B, 0x000B);
constexpr auto kIds_FelvoN546 = single(0x5D3B, 0x0F02);
constexpr auto kIds_TFCard = single(0x5D3B, 0x0801);
constexpr auto kIds_ToskarDisk = single(0x5D3B, 0x0D0F);
constexpr auto kIds_TaxDisk = single(0x5D3B, 0x0D06);
constexpr auto kIds_Block2Disk = single(0x5D3B, 0x0D11);
constexpr auto kIds_VQDisk = single(0x5D3B, 0x0D13);

} // namespace

// validator name part, enumerator name part, identifier table
#define MASS_LIBUSB_FAMILY(check, enumName, ids)                                                             \
    extern "C" uint32_t MassStorage_Inner_IsValidDevice##check##_Libusb(                                     \
        const struct libusb_device_descriptor *descriptor)                                                    \
    {                                                                                                        \
        return validate(ids, descriptor);                                                                    \
    }                                                                                                        \
    extern "C" uint32_t MassStorage_EnumDevice##enumName##_Ex_Libusb(const _cosDeviceContext *, char *buffer, \
                                                                     uint64_t *length, uint64_t *count)      \
    {                                                                                                        \
        return MassStorage_Inner_EnumDevice_Ex_Libusb(MassStorage_Inner_IsValidDevice##check##_Libusb, buffer, \
                                                      length, count);                                        \
    }

// Each line defines one validator and one enumerator; the enumerator ignores its context and
// passes the validator to MassStorage_Inner_EnumDevice_Ex_Libusb as the filter. For example,
// (_3639, _3639, kIds_3639) yields MassStorage_Inner_IsValidDevice_3639_Libusb and
// MassStorage_EnumDevice_3639_Ex_Libusb. The empty arguments of the common family yield
// MassStorage_Inner_IsValidDevice_Libusb and MassStorage_EnumDevice_Ex_Libusb. The test family's
// two name parts differ: _FPDiskTestCOS for the validator and _FPDisk_TestCOS for the enumerator.
MASS_LIBUSB_FAMILY(_FPDiskLoader, _FPDiskLoader, kIds_FPDiskLoader)
MASS_LIBUSB_FAMILY(, , kIds_Common)
MASS_LIBUSB_FAMILY(_3639, _3639, kIds_3639)
MASS_LIBUSB_FAMILY(_3861, _3861, kIds_3861)
MASS_LIBUSB_FAMILY(_261, _261, kIds_261)
MASS_LIBUSB_FAMILY(_KEZUDisk, _KEZUDisk, kIds_KEZUDisk)
MASS_LIBUSB_FAMILY(_BlockDisk, _BlockDisk, kIds_BlockDisk)
MASS_LIBUSB_FAMILY(_FeLumDisk1, _FeLumDisk1, kIds_FeLumDisk1)
MASS_LIBUSB_FAMILY(_FeLumDisk2, _FeLumDisk2, kIds_FeLumDisk2)
MASS_LIBUSB_FAMILY(_FeLumDisk3, _FeLumDisk3, kIds_FeLumDisk3)
MASS_LIBUSB_FAMILY(_FPDiskTestCOS, _FPDisk_TestCOS, kIds_FPDiskTestCOS)
MASS_LIBUSB_FAMILY(_FelvoN546, _FelvoN546, kIds_FelvoN546)
MASS_LIBUSB_FAMILY(_TFCard, _TFCard, kIds_TFCard)
MASS_LIBUSB_FAMILY(_ToskarDisk, _ToskarDisk, kIds_ToskarDisk)
MASS_LIBUSB_FAMILY(_TaxDisk, _TaxDisk, kIds_TaxDisk)
MASS_LIBUSB_FAMILY(_Block2Disk, _Block2Disk, kIds_Block2Disk)
MASS_LIBUSB_FAMILY(_VQDisk, _VQDisk, kIds_VQDisk)

extern "C" const _deviceFuncList g_MassFPDiskLoader_FuncList = {
    MassStorage_EnumDevice_FPDiskLoader_Ex_Libusb, MassStorage_Connect_Ex_Libusb,
    MassStorage_DisConnect_Ex_Libusb, MassStorage_SendCmd_Ex_Libusb, MassStorage_Reset_Ex_Libusb};

// Pastes the same name parts as MASS_LIBUSB_FAMILY. Each row's arguments must therefore repeat its
// family line exactly, or the pasted names refer to functions that were never defined. The vendor
// and product pointers point into the namespace-scope tables above, whose static storage keeps
// them valid for the program's lifetime.
#define MASS_LIBUSB_ROW(check, enumName, ids)                                                                \
    {MassStorage_Inner_IsValidDevice##check##_Libusb, MassStorage_EnumDevice##enumName##_Ex_Libusb,           \
     ids.vendors, ids.products, ids.count}

// One row per family defined above, in the same order, which makes 17 rows. Each row carries the
// validator, the enumerator and the family's identifiers.
const MassStorage_FamilyRow_Libusb g_MassStorage_FamilyRows_Libusb[] = {
    MASS_LIBUSB_ROW(_FPDiskLoader, _FPDiskLoader, kIds_FPDiskLoader),
    MASS_LIBUSB_ROW(, , kIds_Common),
    MASS_LIBUSB_ROW(_3639, _3639, kIds_3639),
    MASS_LIBUSB_ROW(_3861, _3861, kIds_3861),
    MASS_LIBUSB_ROW(_261, _261, kIds_261),
    MASS_LIBUSB_ROW(_KEZUDisk, _KEZUDisk, kIds_KEZUDisk),
    MASS_LIBUSB_ROW(_BlockDisk, _BlockDisk, kIds_BlockDisk),
    MASS_LIBUSB_ROW(_FeLumDisk1, _FeLumDisk1, kIds_FeLumDisk1),
    MASS_LIBUSB_ROW(_FeLumDisk2, _FeLumDisk2, kIds_FeLumDisk2),
    MASS_LIBUSB_ROW(_FeLumDisk3, _FeLumDisk3, kIds_FeLumDisk3),
    MASS_LIBUSB_ROW(_FPDiskTestCOS, _FPDisk_TestCOS, kIds_FPDiskTestCOS),
    MASS_LIBUSB_ROW(_FelvoN546, _FelvoN546, kIds_FelvoN546),
    MASS_LIBUSB_ROW(_TFCard, _TFCard, kIds_TFCard),
    MASS_LIBUSB_ROW(_ToskarDisk, _ToskarDisk, kIds_ToskarDisk),
    MASS_LIBUSB_ROW(_TaxDisk, _TaxDisk, kIds_TaxDisk),
    MASS_LIBUSB_ROW(_Block2Disk, _Block2Disk, kIds_Block2Disk),
    MASS_LIBUSB_ROW(_VQDisk, _VQDisk, kIds_VQDisk),
};
// std::size takes the count from the array itself, so adding or removing a row needs no separate
// count edit.
const size_t g_MassStorage_FamilyRowCount_Libusb = std::size(g_MassStorage_FamilyRows_Libusb);
