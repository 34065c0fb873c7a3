// Self-test objects of the fingerprint modules that speak the SModule command
// set, one per transport: the module's SM4 self test (0xFE 01 / 02), its SM2
// self test (0xFE 00, the answer handed back) and the device-validity check
// (0x08). Every exchange uses the transport's usual frame record and current
// channel (SModuleExchange.h); the serial line's retrying exchange takes the
// object's reply parser.
//
// A ModuleTestRow holds the differences: the mass-storage module always sends
// the device check, the others only when the transport carries the module's
// feature set with the device-check flag; the serial module sends it on a
// copy of the caller's context with a 300 ms timeout.
#pragma once
#include <cstdint>
#include <memory>

#include "BaseAPIEx_Disk.h"
#include "BaseAPIEx_HID.h"
#include "BaseAPIEx_Serial.h"
#include "BaseAPIEx_WBFKey.h"
#include "DefaultAPI.h"
#include "RecvParser_SModule.h"

struct ModuleTestRow {
    bool deviceCheckAlways;  // no feature set consulted
    uint32_t deviceCheckMs;  // 0: the caller's context; else a copy with this timeout
};

extern const ModuleTestRow kModuleTest_Plain, kModuleTest_Felvo, kModuleTest_Serial;

template <class Transport> class ModuleTestAPI : public TransportAPI<TestAPI, Transport>
{
public:
    static constexpr uint8_t CMD_SELF_TEST = 0xFE;
    static constexpr uint8_t CMD_DEVICE_CHECK = 0x08;

    ModuleTestAPI(Transport *transport, const ModuleTestRow &row);
    ~ModuleTestAPI() override;

    // 0xFE [01] for a nonzero kind, [02] for 0; the mapped status.
    CosRet testSM4(void *handle, _cosDeviceContext *context, uint8_t kind) override;
    // 0xFE [00]. ARGUMENTBAD for a NULL length, nothing sent. A NULL result
    // asks for the length; too little room is BUFFER_TOO_SMALL, *length
    // unchanged.
    CosRet testSM2(void *handle, _cosDeviceContext *context, uint8_t *result, uint64_t *length) override;
    // 0x08 when enabled (see above), else 0 with nothing sent.
    CosRet checkDeviceValid(void *handle, _cosDeviceContext *context) override;

protected:
    CosRet ready() const;

    const ModuleTestRow *m_row;
    std::unique_ptr<RecvParser_SModule> m_parser; // the readiness mark; the serial line's retry parser
};

extern template class ModuleTestAPI<BaseAPIEx_WBFKey>;
extern template class ModuleTestAPI<BaseAPIEx_HIDKey>;
extern template class ModuleTestAPI<BaseAPIEx_FelvoModule>;
extern template class ModuleTestAPI<BaseAPIEx_SerialFPModule>;

class TestAPI_WBFFPModule : public ModuleTestAPI<BaseAPIEx_WBFKey>
{
public:
    explicit TestAPI_WBFFPModule(BaseAPIEx_WBFKey *transport) : ModuleTestAPI(transport, kModuleTest_Plain) {}
};
class TestAPI_HIDFPModule : public ModuleTestAPI<BaseAPIEx_HIDKey>
{
public:
    explicit TestAPI_HIDFPModule(BaseAPIEx_HIDKey *transport) : ModuleTestAPI(transport, kModuleTest_Plain) {}
};
class TestAPI_FelvoModule : public ModuleTestAPI<BaseAPIEx_FelvoModule>
{
public:
    explicit TestAPI_FelvoModule(BaseAPIEx_FelvoModule *transport) : ModuleTestAPI(transport, kModuleTest_Felvo) {}
};
class TestAPI_SerialFPModule : public ModuleTestAPI<BaseAPIEx_SerialFPModule>
{
public:
    explicit TestAPI_SerialFPModule(BaseAPIEx_SerialFPModule *transport)
        : ModuleTestAPI(transport, kModuleTest_Serial)
    {
    }
};
