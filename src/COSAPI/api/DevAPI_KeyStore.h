// Device objects of the key-store families (HID, serial, USB and UART-bridge
// keys): device information from the key store's information block, the
// transport's preparation at connection, and raw commands. One logic over
// the member's link row (SKFLink.h); the classes differ only in their row
// of the table in DevAPI_KeyStore.cpp. Every other device operation keeps
// the DevAPI default.
#pragma once
#include <cstdint>

#include "BaseAPIEx_HID.h"
#include "BaseAPIEx_Serial.h"
#include "BaseAPIEx_WBFKey.h"
#include "DefaultAPI.h"
#include "KeyStoreAPIs.h"
#include "RecvParser_SKF.h"

template <skf::Link L>
class DevAPI_KeyStore final : public TransportAPI<DevAPI, typename skf::LinkTransport<L>::type>
{
public:
    using Transport = typename skf::LinkTransport<L>::type;
    using Ctx = _cosDeviceContext;

    // Serial number (0x8), version word (0x10), capacity (0x800), first
    // enrol index (0x1000), press counts (0x20000, 0x100000).
    static constexpr uint32_t kSupported = 0x121818;

    explicit DevAPI_KeyStore(Transport *transport);
    ~DevAPI_KeyStore() override;
    DevAPI_KeyStore(const DevAPI_KeyStore &) = delete;
    DevAPI_KeyStore &operator=(const DevAPI_KeyStore &) = delete;

    // For tests: an object whose parser was never made.
    void dropParser();

    CosRet getSupportedDevInfo(uint32_t *mask) override;
    // One device-information exchange for every accepted flag set; a flag
    // outside the mask is NOT_SUPPORTED with nothing sent; a block under 200
    // bytes is RECEIVE_DATA_INVALID with the record untouched.
    CosRet getDeviceInfo(void *handle, Ctx *context, uint32_t flags, _COSAPI_DevInfo *info) override;
    // The transport's exchange lock (named on the HID transport, nothing on
    // the others).
    CosRet initdevice(void *handle, Ctx *context, const uint8_t *path, uint64_t length) override;
    // ...: const uint8_t *request, uint64_t length, uint8_t *out, uint64_t *outLength
    CosRet sendCommand(void *handle, Ctx *context, ...) override;
    // The request as the class's raw set, the reply under the key-store
    // output convention; no status word is examined. BASEAPI_INVALID without
    // a transport, a request or a length pointer.
    CosRet sendCommand(void *handle, Ctx *context, const uint8_t *request, uint64_t length, uint8_t *out,
                       uint64_t *outLength);

private:
    RecvParser_SKF *m_recvParser;
};

extern template class DevAPI_KeyStore<skf::Link::HIDKey>;
extern template class DevAPI_KeyStore<skf::Link::Serial>;
extern template class DevAPI_KeyStore<skf::Link::UKey>;
extern template class DevAPI_KeyStore<skf::Link::UartUKey>;

using DevAPI_SKFKey = DevAPI_KeyStore<skf::Link::HIDKey>;
using DevAPI_SKFSerial = DevAPI_KeyStore<skf::Link::Serial>;
using DevAPI_SKFUKey = DevAPI_KeyStore<skf::Link::UKey>;
using DevAPI_SKFUartUKey = DevAPI_KeyStore<skf::Link::UartUKey>;
