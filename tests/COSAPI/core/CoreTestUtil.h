// Helpers of the core tests: an instance assembled from a core as the factory
// assembles it for a connection, and generic views of an instance's members.
#pragma once
#include <algorithm>
#include <memory>
#include <optional>
#include <typeindex>
#include <typeinfo>

#include "COSFactory.h"
#include "COSInstance.h"
#include "FamilyCores.h"

namespace coretest
{

enum class Slot { EWallet, FP, Auth, Dev, SKF, Disk, Test, Reader, NFRV, Tax, Printer, HSWQ, SPI };
constexpr Slot kSlots[] = {Slot::EWallet, Slot::FP,   Slot::Auth,   Slot::Dev,  Slot::SKF,
                           Slot::Disk,    Slot::Test, Slot::Reader, Slot::NFRV, Slot::Tax,
                           Slot::Printer, Slot::HSWQ, Slot::SPI};

// The dynamic type of the object p points at: typeid of a named reference,
// so that the operand plainly has no side effects to evaluate.
template <class Pointer> std::type_index dynamicType(const Pointer &p)
{
    const auto &object = *p;
    return std::type_index(typeid(object));
}

inline const char *slotName(Slot s)
{
    static const char *const names[] = {"ewallet", "fp",   "auth", "dev",     "skf",  "disk", "test",
                                        "reader",  "nfrv", "tax",  "printer", "hswq", "spi"};
    return names[static_cast<int>(s)];
}

// Builds the instance of `core` as a connection does (COSFactory): its
// transport, then every API getter in slot order; on a failure nothing built
// is left and the code is returned.
inline CosRet assemble(CommonCore &core, std::unique_ptr<COSInstance> &out)
{
    COSInstance *raw = nullptr;
    const CosRet ret = COSFactory::assembleInstance(core, &raw);
    out.reset(raw);
    return ret;
}

template <class F> auto visit(const COSInstance &inst, Slot slot, F f)
{
    switch (slot) {
    case Slot::EWallet:
        return f(inst.m_ewalletAPI);
    case Slot::FP:
        return f(inst.m_fpAPI);
    case Slot::Auth:
        return f(inst.m_authAPI);
    case Slot::Dev:
        return f(inst.m_devAPI);
    case Slot::SKF:
        return f(inst.m_skfAPI);
    case Slot::Disk:
        return f(inst.m_diskAPI);
    case Slot::Test:
        return f(inst.m_testAPI);
    case Slot::Reader:
        return f(inst.m_readerAPI);
    case Slot::NFRV:
        return f(inst.m_nfrvAPI);
    case Slot::Tax:
        return f(inst.m_taxAPI);
    case Slot::Printer:
        return f(inst.m_printerAPI);
    case Slot::HSWQ:
        return f(inst.m_hswqAPI);
    case Slot::SPI:
        break;
    }
    return f(inst.m_spiAPI);
}

inline const void *member(const COSInstance &inst, Slot slot)
{
    return visit(inst, slot, [](auto *p) { return static_cast<const void *>(p); });
}

inline std::type_index dynamicType(const COSInstance &inst, Slot slot)
{
    return visit(inst, slot, [](auto *p) { return std::type_index(typeid(*p)); });
}

// The transport an API object was handed, as BaseAPIEx (NULL when the object
// holds none of the known transport classes).
template <class Base, class... Transports> const BaseAPIEx *transportAmong(Base *api)
{
    const BaseAPIEx *found = nullptr;
    auto one = [&](auto *tag) {
        using T = std::remove_pointer_t<decltype(tag)>;
        if (found == nullptr)
            if (auto *held = dynamic_cast<TransportAPI<Base, T> *>(api))
                found = held->transport();
    };
    (one(static_cast<Transports *>(nullptr)), ...);
    return found;
}

template <class Base> const BaseAPIEx *transportOf(Base *api)
{
    if constexpr (std::is_same_v<Base, SKFAPI>) {
        const BaseAPIEx *member = nullptr;
        auto one = [&](auto *tag) {
            using M = std::remove_pointer_t<decltype(tag)>;
            if (auto *m = dynamic_cast<M *>(api); m != nullptr && member == nullptr)
                member = m->transport();
        };
        one(static_cast<SKFAPI_SKFUKey *>(nullptr));
        one(static_cast<SKFAPI_SKFUartUKey *>(nullptr));
        one(static_cast<SKFAPI_SKFKey *>(nullptr));
        one(static_cast<SKFAPI_SKFSerial *>(nullptr));
        one(static_cast<SKFAPI_7315Tavrel *>(nullptr));
        if (member != nullptr)
            return member;
    }
    if constexpr (std::is_same_v<Base, FPAPI>) {
        if (auto *key = dynamic_cast<FPKeyAPI *>(api))
            return key->transport();
    }
    return transportAmong<Base, BaseAPIEx_WBFKey, BaseAPIEx_HIDKey, BaseAPIEx_HIDEWallet, BaseAPIEx_CCIDKey,
                          BaseAPIEx_7315Tavrel, BaseAPIEx_FelvoModule, BaseAPIEx_SimpleDisk,
                          BaseAPIEx_SafeDisk, BaseAPIEx_Mevu, BaseAPIEx_MevuVQ, BaseAPIEx_SerialFPModule,
                          BaseAPIEx_SerialLockFPModule, BaseAPIEx_SerialSimple, BaseAPIEx_SerialJRX,
                          BaseAPIEx_USBMockSPI, BaseAPIEx_Prosk, BaseAPIEx_Bluetooth,
                          BaseAPIEx_ProskCryptStore>(api);
}

inline const BaseAPIEx *heldTransport(const COSInstance &inst, Slot slot)
{
    return visit(inst, slot, [](auto *p) -> const BaseAPIEx * {
        if constexpr (std::is_same_v<std::remove_pointer_t<decltype(p)>, EWalletAPI>)
            return nullptr;
        else
            return transportOf(p);
    });
}

// The COS type a device API was constructed with, if it takes one.
template <class... Transports> std::optional<uint32_t> cosTypeAmong(DevAPI *dev)
{
    std::optional<uint32_t> found;
    auto one = [&](auto *tag) {
        using T = std::remove_pointer_t<decltype(tag)>;
        if (found)
            return;
        if (auto *a = dynamic_cast<CosTypeAPI<DevAPI, T> *>(dev))
            found = a->cosType();
        else if (auto *g = dynamic_cast<G3CosTypeDevAPI<T> *>(dev))
            found = g->cosType();
    };
    (one(static_cast<Transports *>(nullptr)), ...);
    return found;
}

// The COS type of a module family's full device class (the Pure ones have none).
template <class... Full> std::optional<uint32_t> fullClassCosType(DevAPI *dev)
{
    std::optional<uint32_t> out;
    ((out = out ? out : (dynamic_cast<Full *>(dev) != nullptr
                             ? std::optional<uint32_t>(dynamic_cast<Full *>(dev)->cosType())
                             : std::nullopt)),
     ...);
    return out;
}

inline std::optional<uint32_t> devCosType(DevAPI *dev)
{
    if (auto *moc = dynamic_cast<DevAPI_WBFMOCFPModule *>(dev))
        return moc->cosType();
    if (auto cos = fullClassCosType<DevAPI_HIDMOCFPModule, DevAPI_FelvoModule, DevAPI_SerialMOCFPModule,
                                    DevAPI_SerialMOHFPModule, DevAPI_SerialMOH80FPModule,
                                    DevAPI_SerialMOHG3FPModule, DevAPI_WBFMOH160FPModule, DevAPI_WBFMOH96FPModule,
                                    DevAPI_WBFMOHFPModule, DevAPI_WBFMOHG3FPModule, DevAPI_WBFMOSFPModulePure>(dev))
        return cos;
    return cosTypeAmong<BaseAPIEx_WBFKey, BaseAPIEx_HIDKey, BaseAPIEx_SerialFPModule, BaseAPIEx_FelvoModule>(
        dev);
}

// The channel-cipher flag a fingerprint-disk API object was constructed with.
template <class Base> std::optional<bool> channelCipher(Base *api)
{
    if (auto *a = dynamic_cast<CipherFlagAPI<Base, BaseAPIEx_MevuVQ> *>(api))
        return a->channelCipher();
    return std::nullopt;
}

} // namespace coretest
