/*
 * Keeps a fixed registry of 128 slots, each pairing a device-type number with a table of five
 * transport functions, and routes enumeration, connection and I/O through it. Slots 0 to 105 start
 * from the built-in rows. A user type either takes over the slot in 32 to 127 that already holds
 * its type or takes the first free slot from 106 on, and its table is a heap copy tracked by an
 * ownership flag. Enumeration runs every slot's enumerator in slot order inside one USB scope and
 * flattens the returned path lists into the caller's array. Connect finds the slot by type and
 * wraps the transport handle in a _deviceHandle, through which disconnect, send and reset dispatch
 * without consulting the registry again.
 */
#include "DeviceIo.h"

#include <array>
#include <cstring>
#include <memory>
#include <new>

#include "BtEWallet.h"
#include "CCID.h"
#include "MassStorage.h"
#include "SerialComm.h"
#include "MassStorageLibusb.h"
#include "DeviceIo_Usb.h"
#include "Hid.h"
#include "USBWBF.h"

namespace
{

// Total registry size; every per-slot array and every search bound uses it, and findSlot returns
// it to mean "not found".
constexpr size_t kSlotCount = 128;
// Slots 0 to 105 take their starting contents from kBuiltinRows; slots 106 to 127 start free.
constexpr size_t kBuiltinSlotCount = 106;
// The user functions search from here, so a type held only in slots 0 to 31 can be neither read,
// replaced nor deleted through them.
constexpr size_t kFirstUserSlot = 32;

struct BuiltinRow {
    uint32_t type;
    const _deviceFuncList *list; // null: this transport is not part of the library, the slot is free
};

// The built-in rows in slot order, which is the order of enumeration.
constexpr BuiltinRow kBuiltinRows[kBuiltinSlotCount] = {
    {13, &g_CCID_FuncList},
    {5, &g_Hid_EWallet_Enterprise_FuncList},
    {6, &g_Hid_EWallet_Solo_FuncList},
    {7, &g_Hid_EWallet_Admin_FuncList},
    {8, &g_Hid_EWallet_Bio_FuncList},
    {9, &g_Hid_CommonKey_FuncList},
    {10, &g_Hid_FPKey_FuncList},
    {11, &g_Hid_Zorvik_FuncList},
    {12, &g_Hid_Y2_FuncList},
    {15, &g_BluetoothCommon_FuncList},
    {16, &g_MassStorage_FuncList},
    {17, &g_MassMevu3639_FuncList},
    {18, &g_MassMevu3861_FuncList},
    {19, &g_MassMevu261_FuncList},
    {20, &g_SerailComm_FuncList},
    {21, &g_Hid_SKFKey_FuncList},
    {22, &g_Hid_FPModuleKey_FuncList},
    {23, &g_MassKEZUDisk_FuncList},
    {24, &g_MassBlockDisk_FuncList},
    {25, &g_Hid_EWallet_Vosk_FuncList},
    {26, &g_Hid_MultiCard_Reader_FuncList},
    {27, &g_MassFeLumDisk1_FuncList},
    {32, &g_MassFeLumDisk2_FuncList},
    {33, &g_MassFeLumDisk3_FuncList},
    {28, &g_MassFPDiskLoader_FuncList},
    {29, &g_Hid_FPModule_FuncList},
    {30, &g_USBWBF_FuncList},
    {31, &g_MassFPDisk_TestCOS_FuncList},
    {34, &g_MassFelvoN546_FuncList},
    {35, &g_Hid_OmbrikR8_FuncList},
    {36, &g_Hid_OmbrikR8Loader_FuncList},
    {37, &g_Hid_WBFLoader_FuncList},
    {38, &g_MassTFCard_FuncList},
    {39, &g_BluetoothKeyboard_FuncList},
    {42, &g_Hid_OmbrikR8_KTZ_FuncList},
    {43, &g_MassToskarDisk_FuncList},
    {44, &g_Hid_OmbrikR8_FENDRO_FuncList},
    {45, &g_Hid_Legacy_GMKey_FuncList},
    {46, &g_Hid_Dunvel_FuncList},
    {47, &g_USBWBF_MOH_KTZ_FuncList},
    {48, &g_USBWBF_MOCH_KTZ_FuncList},
    {49, &g_Hid_MOCH_KTZ_FuncList},
    {50, &g_MassTaxDisk_FuncList},
    {52, &g_CCID_KFDLoader_FuncList},
    {53, &g_Hid_HD_Dunvel_FuncList},
    {54, &g_USBWBF_MOS_Dunvel_FuncList},
    {55, &g_USBWBF_MOH_N717_FuncList},
    {56, &g_Hid_MOCHLoader_FuncList},
    {57, &g_Hid_Vein_Toskar_FuncList},
    {58, &g_USBWBF_MOH_7KEV_FuncList},
    {59, &g_Hid_MOCLoader_FuncList},
    {60, &g_BluetoothPrinter_FuncList},
    {61, &g_Hid_N547_FuncList},
    {62, &g_Hid_N547Loader_FuncList},
    {63, &g_Hid_Pelgo_FuncList},
    {64, &g_USBWBF_Pelgo_FuncList},
    {65, &g_USBWBF_MOS_N716_EW341_FuncList},
    {66, &g_USBWBF_MOS_N716_J7_FuncList},
    {67, &g_USBWBF_OKMA_FuncList},
    {68, &g_USBWBF_MOCH_5RUL_FuncList},
    {69, &g_USBWBF_MOCH_318_7KEV_FuncList},
    {70, &g_USBWBF_MOCH_318_VQ_FuncList},
    {71, &g_USBWBF_MOCH_ELMARO_FuncList},
    {72, &g_USBWBF_MOCH_KTZ_2V81_FuncList},
    {73, &g_USBWBF_MOCH_N482_FuncList},
    {74, &g_USBWBF_MOS_TULVE_ZRV41_FuncList},
    {75, &g_USBWBF_MOS_TULVE_J7_FuncList},
    {76, &g_USBWBF_OKMA_Loader_FuncList},
    {77, &g_USBWBF_MOCH_QB47_FuncList},
    {78, &g_USBWBF_OKMA96_FuncList},
    {79, &g_USBWBF_Halbrin_FuncList},
    {80, &g_Hid_Corvanta_FuncList},
    {81, &g_Hid_KWN318_FuncList},
    {82, &g_USBWBF_Rastol_FuncList},
    {83, &g_Hid_RastolLoader_FuncList},
    {84, &g_USBWBF_Dorvane_FuncList},
    {85, &g_USBWBF_MOCH_VQ439_FuncList},
    {86, &g_USBWBF_MOCH_VQ432_FuncList},
    {87, &g_USBWBF_VQ433_FuncList},
    {89, &g_USBWBF_MOCH_VQ430_FuncList},
    {90, &g_Hid_VQ430Loader_FuncList},
    {91, &g_Hid_VQ430_FuncList},
    {92, &g_USBWBF_MOCH_Keyboard_FuncList},
    {93, &g_USBWBF_Mock_SPI_FuncList},
    {94, &g_USBWBF_VQ449_FuncList},
    {95, &g_USBWBF_ZuroBootloader_FuncList},
    {96, &g_Hid_VQ448Loader_FuncList},
    {97, &g_USBWBF_R8N318D_FuncList},
    {98, &g_USBWBF_VQ447_FuncList},
    {99, &g_USBWBF_Vein_Toskar_FuncList},
    {100, &g_USBWBF_VQ441_FuncList},
    {101, &g_USBWBF_VQ8XX_FuncList},
    {103, &g_Hid_VQ449Loader_FuncList},
    {104, &g_USBWBF_MOCH_Fido_7kev_FuncList},
    {105, &g_USBWBF_SKFKey_FuncList},
    {106, &g_USBWBF_Common80_FuncList},
    {107, &g_MassBlock2Disk_FuncList},
    {108, &g_MassVQDisk_FuncList},
    {109, &g_USBWBF_VQ449B_FuncList},
    {110, &g_USBWBF_VQ448_FuncList},
    {111, &g_Hid_RV258_FuncList},
    {112, &g_Hid_RV258Loader_FuncList},
    {113, &g_USBWBF_W851_FuncList},
    {115, &g_USBWBF_WirelessKey_FuncList},
    {116, &g_USBWBF_Common96_FuncList},
    {117, &g_USBWBF_Common160_FuncList},
};

// Type column for static initialisation. A row with a null list is written as 0 so its slot counts
// as free, and slots 106 to 127 stay 0 from the value-initialised array.
constexpr std::array<uint32_t, kSlotCount> builtinTypes()
{
    std::array<uint32_t, kSlotCount> types{};
    for (size_t slot = 0; slot < kBuiltinSlotCount; ++slot)
        types[slot] = kBuiltinRows[slot].list != nullptr ? kBuiltinRows[slot].type : 0;
    return types;
}

// List column matching builtinTypes slot for slot; slots 106 to 127 start null.
constexpr std::array<const _deviceFuncList *, kSlotCount> builtinLists()
{
    std::array<const _deviceFuncList *, kSlotCount> lists{};
    for (size_t slot = 0; slot < kBuiltinSlotCount; ++slot)
        lists[slot] = kBuiltinRows[slot].list;
    return lists;
}

// The registry: device type per slot (0 = free) and the slot's list. A list
// allocated by DeviceIo_AddUserDeviceType is marked owned; built-in lists are
// constant data and never freed.
std::array<uint32_t, kSlotCount> g_DevTypeList = builtinTypes();
std::array<const _deviceFuncList *, kSlotCount> g_DevFuncLists = builtinLists();
// All false at start, because every starting list is built-in constant data.
std::array<bool, kSlotCount> g_DevFuncListOwned{};

// Slot of `type` among first..127, or kSlotCount.
size_t findSlot(uint32_t type, size_t first)
{
    for (size_t slot = first; slot < kSlotCount; ++slot)
        if (g_DevTypeList[slot] == type)
            return slot;
    return kSlotCount;
}

bool isBuiltinSlot(size_t slot)
{
    // A slot below 106 whose built-in row has no list is treated as a user slot here.
    return slot < kBuiltinSlotCount && kBuiltinRows[slot].list != nullptr;
}

// Frees the list only when this module allocated it; a built-in list is just unhooked. Either way
// the slot is left with a null list, so the caller must install a new list or clear the type
// afterwards.
void dropOwnedList(size_t slot)
{
    if (g_DevFuncListOwned[slot])
        delete g_DevFuncLists[slot];
    g_DevFuncListOwned[slot] = false;
    g_DevFuncLists[slot] = nullptr;
}

// Walks the `n` NUL-terminated paths a row wrote into buffer[0..length) and
// appends them to the caller's elements from *total on.
DevRet collectPaths(uint32_t type, const char *buffer, uint64_t length, uint64_t n,
                    _deviceEnumElement *elements, uint64_t capacity, uint64_t *total, bool *overflow)
{
    // Example: buffer "ab\0cde\0\0" with length 8 and n 2. The first path ends at offset 2 (length
    // 2, next offset 3) and the second ends at 6 (length 3, next offset 7). The final extra NUL is
    // never read, because the loop stops after n paths.
    uint64_t offset = 0;
    for (uint64_t i = 0; i < n; ++i) {
        // Running out of bytes before n paths are seen means the row's count and its buffer
        // disagree.
        if (offset >= length)
            return DevRet::DEVNAME_PARSE_FAIL;
        const void *end = std::memchr(buffer + offset, '\0', length - offset);
        if (end == nullptr)
            return DevRet::DEVNAME_PARSE_FAIL;
        const uint64_t pathLength = static_cast<uint64_t>(static_cast<const char *>(end) - (buffer + offset));
        // With no array only the count grows, and paths are not length-checked.
        if (elements != nullptr) {
            // A path past the capacity is still counted, so *count reports the full total, and the
            // flag turns the final code into BUFFER_TOO_SMALL.
            if (*total >= capacity) {
                *overflow = true;
            } else {
                // At most 511 characters, so the copy together with its NUL fits the 512-byte
                // field.
                if (pathLength > DEVICEIO_MAX_PATH_LENGTH)
                    return DevRet::DEVNAME_TOO_LONG;
                _deviceEnumElement &element = elements[*total];
                // Zeroing the whole field first leaves no bytes from an earlier use after the NUL.
                std::memset(element.path, 0, sizeof element.path);
                std::memcpy(element.path, buffer + offset, pathLength + 1);
                element.type = type;
            }
        }
        ++*total;
        offset += pathLength + 1;
    }
    return DevRet::OK;
}

} // namespace

extern "C" uint32_t DeviceIo_EnumDevice_Ex(const _cosDeviceContext *context, _deviceEnumElement *elements,
                                           uint64_t *count)
{
    if (count == nullptr)
        return toU32(DevRet::ARGUMENTBAD);
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[DEVICEIO_ENUM_BUFFER_SIZE]);
    if (!buffer)
        return toU32(DevRet::HOST_MEMORY);

    // *count is read as the capacity before anything is written. It is replaced only after a full
    // pass, so an error return leaves it holding the capacity while elements may already be partly
    // filled.
    const uint64_t capacity = *count;
    uint64_t total = 0;
    bool overflow = false;
    // The USB rows read the bus once between them.
    const DeviceIo_UsbEnumScope oneReading;
    // Slot order fixes the output order: each type's devices appear at its slot's position, so
    // user types in 106 to 127 come last.
    for (size_t slot = 0; slot < kSlotCount; ++slot) {
        const _deviceFuncList *list = g_DevFuncLists[slot];
        // Free slots, unhooked lists and rows without an enumerator are skipped.
        if (g_DevTypeList[slot] == 0 || list == nullptr || list->EnumDevice == nullptr)
            continue;
        // Each row gets the whole buffer as capacity and reports back how many bytes it used.
        uint64_t length = DEVICEIO_ENUM_BUFFER_SIZE;
        uint64_t n = 0;
        // Cleared for every row so a shorter answer never leaves an earlier row's paths behind its
        // own.
        std::memset(buffer.get(), 0, DEVICEIO_ENUM_BUFFER_SIZE);
        if (list->EnumDevice(context, buffer.get(), &length, &n) != 0 || n == 0)
            continue; // a row that finds nothing or fails leaves the others alone
        // A length of 0 with paths found, or one beyond the buffer, would send the parse into
        // bytes the row never wrote or outside the buffer, so the whole enumeration stops.
        if (length == 0 || length > DEVICEIO_ENUM_BUFFER_SIZE)
            return toU32(DevRet::DEVNAME_PARSE_FAIL);
        const DevRet rc =
            collectPaths(g_DevTypeList[slot], buffer.get(), length, n, elements, capacity, &total, &overflow);
        // A parse failure ends the call at once; elements written for earlier rows stay written.
        if (rc != DevRet::OK)
            return toU32(rc);
    }
    *count = total;
    return toU32(overflow ? DevRet::BUFFER_TOO_SMALL : DevRet::OK);
}

extern "C" uint32_t DeviceIo_Connect_Ex(const _deviceEnumElement *element, const _cosDeviceContext *context,
                                        void **handle)
{
    // Cleared first so every failure below leaves the caller holding null.
    if (handle != nullptr)
        *handle = nullptr;
    if (element == nullptr || handle == nullptr)
        return toU32(DevRet::ARGUMENTBAD);
    if (element->type == 0)
        return toU32(DevRet::DEVTYPE_INVALID);
    const size_t slot = findSlot(element->type, 0);
    if (slot == kSlotCount)
        return toU32(DevRet::DEVTYPE_INVALID);
    const _deviceFuncList *list = g_DevFuncLists[slot];
    // A type with no list, or no Connect entry, is known but cannot be opened.
    if (list == nullptr || list->Connect == nullptr)
        return toU32(DevRet::DEV_FUNC_INVALID);

    // A transport reads the path as a string: it must end inside the element.
    if (std::memchr(element->path, '\0', sizeof element->path) == nullptr)
        return toU32(DevRet::DEVNAME_TOO_LONG);

    // Allocated before the transport is called, so a failed allocation never leaves an open
    // transport handle with nowhere to go.
    auto *dh = new (std::nothrow) _deviceHandle();
    if (dh == nullptr)
        return toU32(DevRet::HOST_MEMORY);
    // The transport's code is passed through unchanged. On failure the wrapper is freed and
    // *handle stays null.
    const uint32_t rc = list->Connect(element->path, context, &dh->devHandle);
    if (rc != 0) {
        delete dh;
        return rc;
    }
    dh->type = element->type;
    // The handle keeps the list pointer itself and later calls dispatch through it. The list must
    // therefore stay alive while the handle exists, which is why a type must not be replaced or
    // deleted while a handle of it is held.
    dh->funcList = list;
    *handle = dh;
    return toU32(DevRet::OK);
}

extern "C" uint32_t DeviceIo_DisConnect_Ex(void *handle, const _cosDeviceContext *context)
{
    // Only null is caught; any other pointer is taken to be one handed out by DeviceIo_Connect_Ex.
    auto *dh = static_cast<_deviceHandle *>(handle);
    if (dh == nullptr)
        return toU32(DevRet::ARGUMENTBAD);
    if (dh->funcList == nullptr || dh->funcList->DisConnect == nullptr)
        return toU32(DevRet::DEV_FUNC_INVALID);
    const uint32_t rc = dh->funcList->DisConnect(dh->devHandle, context);
    if (rc == 0)
        delete dh; // a failed close keeps the handle for another attempt
    return rc;
}

extern "C" uint32_t DeviceIo_Inner_DisConnectRelease(void *handle, const _cosDeviceContext *context)
{
    auto *dh = static_cast<_deviceHandle *>(handle);
    if (dh == nullptr)
        return toU32(DevRet::ARGUMENTBAD);
    // Code reported when the row has no DisConnect entry; the wrapper is freed in either case.
    uint32_t rc = toU32(DevRet::DEV_FUNC_INVALID);
    if (dh->funcList != nullptr && dh->funcList->DisConnect != nullptr)
        rc = dh->funcList->DisConnect(dh->devHandle, context);
    delete dh;
    return rc;
}

extern "C" uint32_t DeviceIo_SendCmd_Ex(void *handle, const _deviceContext *context, const uint8_t *request,
                                        uint64_t requestLength, uint8_t *reply, uint64_t *replyLength)
{
    auto *dh = static_cast<_deviceHandle *>(handle);
    if (dh == nullptr)
        return toU32(DevRet::ARGUMENTBAD);
    if (dh->funcList == nullptr || dh->funcList->SendCmd == nullptr)
        return toU32(DevRet::DEV_FUNC_INVALID);
    // Pure dispatch: capacity and reply rules are the transport's own.
    return dh->funcList->SendCmd(dh->devHandle, context, request, requestLength, reply, replyLength);
}

extern "C" uint32_t DeviceIo_Reset_Ex(void *handle, const _deviceContext *context, uint8_t *reply,
                                      uint64_t *replyLength)
{
    auto *dh = static_cast<_deviceHandle *>(handle);
    if (dh == nullptr)
        return toU32(DevRet::ARGUMENTBAD);
    if (dh->funcList == nullptr || dh->funcList->Reset == nullptr)
        return toU32(DevRet::DEV_FUNC_INVALID);
    // Pure dispatch, as for SendCmd.
    return dh->funcList->Reset(dh->devHandle, context, reply, replyLength);
}

extern "C" uint32_t DeviceIo_GetUserDevFuncList(uint32_t type, _deviceFuncList *list)
{
    if (type == 0)
        return toU32(DevRet::ARGUMENTBAD);
    // Searching from slot 32 makes a type held only in 0 to 31 answer DEVTYPE_INVALID. A null list
    // turns the call into a check that the type has a table.
    const size_t slot = findSlot(type, kFirstUserSlot);
    if (slot == kSlotCount)
        return toU32(DevRet::DEVTYPE_INVALID);
    if (g_DevFuncLists[slot] == nullptr)
        return toU32(DevRet::DEV_FUNC_INVALID);
    if (list != nullptr)
        *list = *g_DevFuncLists[slot];
    return toU32(DevRet::OK);
}

extern "C" uint32_t DeviceIo_AddUserDeviceType(uint32_t type, const _deviceFuncList *list)
{
    if (type == 0 || list == nullptr)
        return toU32(DevRet::ARGUMENTBAD);
    // Example: type 38, whose built-in row sits in slot 32, is found here, and its built-in list
    // is replaced by an owned copy. Type 13, whose row is in slot 0, is not found from 32 and
    // takes the first free slot from 106 on.
    size_t slot = findSlot(type, kFirstUserSlot);
    // Slots 0..105 belong to the built-in rows, also to those whose transport
    // this library leaves out: a new type goes after them, so its devices are
    // enumerated after every built-in row's.
    if (slot == kSlotCount)
        slot = findSlot(0, kBuiltinSlotCount);
    // None of the 22 slots from 106 to 127 is free.
    if (slot == kSlotCount)
        return toU32(DevRet::DEVTYPE_INVALID);
    // The new list exists before the old one goes: when it cannot be had,
    // the slot stays exactly as it was.
    auto *copy = new (std::nothrow) _deviceFuncList(*list);
    if (copy == nullptr)
        return toU32(DevRet::HOST_MEMORY);
    // Frees a previous user copy, or just unhooks a built-in list, which stays intact in
    // kBuiltinRows.
    dropOwnedList(slot);
    g_DevFuncLists[slot] = copy;
    g_DevFuncListOwned[slot] = true;
    g_DevTypeList[slot] = type;
    return toU32(DevRet::OK);
}

extern "C" uint32_t DeviceIo_DeleteUserDeviceType(uint32_t type)
{
    if (type == 0)
        return toU32(DevRet::ARGUMENTBAD);
    const size_t slot = findSlot(type, kFirstUserSlot);
    if (slot == kSlotCount)
        return toU32(DevRet::DEVTYPE_INVALID);
    if (isBuiltinSlot(slot)) {
        // A built-in row is never removed; a user list that replaced it goes
        // and the built-in list comes back.
        if (!g_DevFuncListOwned[slot])
            return toU32(DevRet::DEVTYPE_INVALID);
        // Frees the user copy; the built-in list and type are put back as they were.
        dropOwnedList(slot);
        g_DevFuncLists[slot] = kBuiltinRows[slot].list;
        g_DevTypeList[slot] = kBuiltinRows[slot].type;
        return toU32(DevRet::OK);
    }
    // Frees the copy and marks the slot free (type 0). Enumeration then skips it, and
    // AddUserDeviceType can take it again when it lies at 106 or above.
    dropOwnedList(slot);
    g_DevTypeList[slot] = 0;
    return toU32(DevRet::OK);
}
