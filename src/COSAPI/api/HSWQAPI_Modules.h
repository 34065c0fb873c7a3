// The partner extension of the match-on-chip modules, one implementation over
// the HID reports (HSWQAPI_HIDMOCFPModule) and the USB vendor-class link
// (HSWQAPI_WBFMOH160FPModule): self data (0x50), per-slot template (0x51 /
// 0x52), hash (0x53 / 0x54) and name (0x55 / 0x56), a FIDO tunnel (0x5F) and
// the multi-finger switch (0xA6 [55 | FF] writes it, 0xA5 reads it).
//
// Checks in order: transport (BASEAPI_INVALID), reply parser
// (RECVPARSER_INVALID), the operation's arguments (ARGUMENTBAD, then
// DATA_LEN_ERROR), exchange, status. Per-slot operations take an index
// record; its slot travels as one byte, so a slot above 255 is ARGUMENTBAD
// rather than a byte that would name another slot. Request data that would
// not fit the frame (a template or FIDO command too long) is DATA_LEN_ERROR
// with nothing sent.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "BaseAPIEx_HID.h"
#include "BaseAPIEx_WBFKey.h"
#include "DefaultAPI.h"
#include "RecvParser_SModule.h"

template <class Transport> class HSWQModuleAPI : public TransportAPI<HSWQAPI, Transport>
{
public:
    enum Command : uint8_t {
        CMD_SELF_DATA = 0x50,
        CMD_SET_TEMPLATE = 0x51,
        CMD_GET_TEMPLATE = 0x52,
        CMD_SET_HASH = 0x53,
        CMD_GET_HASH = 0x54,
        CMD_SET_NAME = 0x55,
        CMD_GET_NAME = 0x56,
        CMD_FIDO = 0x5F,
        CMD_SET_MULTI_FINGER = 0xA6,
        CMD_GET_MULTI_FINGER = 0xA5,
    };
    static constexpr uint64_t kSelfDataLength = 32;
    static constexpr uint64_t kHashLength = 32;
    static constexpr uint64_t kNameField = 96; // the name and at least one zero byte
    static constexpr uint8_t kMultiFingerOn = 0x55;
    static constexpr uint8_t kMultiFingerOff = 0xFF;

    explicit HSWQModuleAPI(Transport *transport);
    ~HSWQModuleAPI() override;

    using Ctx = _cosDeviceContext;
    using Rec = const _COSAPI_FPRecord *;
    CosRet setSelfData(void *handle, Ctx *context, const uint8_t *data, uint64_t length) override;
    CosRet setTemplate(void *handle, Ctx *context, Rec record, const uint8_t *data, uint64_t length) override;
    CosRet getTemplate(void *handle, Ctx *context, Rec record, uint8_t *buffer, uint64_t *length) override;
    CosRet setHash(void *handle, Ctx *context, Rec record, const uint8_t *data, uint64_t length) override;
    CosRet getHash(void *handle, Ctx *context, Rec record, uint8_t *buffer, uint64_t *length) override;
    CosRet setFingerName(void *handle, Ctx *context, Rec record, const char *name) override;
    // The name up to its first zero byte (or the reply's end); the length
    // counts the terminator.
    CosRet getFingerName(void *handle, Ctx *context, Rec record, char *buffer, uint64_t *length) override;
    CosRet sendFidoCommand(void *handle, Ctx *context, const uint8_t *command, uint64_t length,
                           uint8_t *reply, uint64_t *replyLength) override;
    CosRet setMultiFingerFlag(void *handle, Ctx *context, uint8_t flag) override;
    // 1 when the module answers 0x55, 0 for any other byte;
    // RECEIVE_DATA_INVALID for an empty answer.
    CosRet getMultiFingerFlag(void *handle, Ctx *context, uint8_t *flag) override;

protected:
    CosRet ready() const;
    CosRet run(void *handle, const Ctx *context, uint8_t command, const std::vector<uint8_t> &data,
               std::vector<uint8_t> *reply);
    // A per-slot read: [slot] out, the reply's data back.
    // One slot's reply handed back to the caller, reshaped first when `shape` is given.
    using Shape = std::vector<uint8_t> (*)(const uint8_t *data, uint64_t length);
    CosRet readSlot(void *handle, Ctx *context, uint8_t command, Rec record, uint8_t *buffer,
                    uint64_t *length, Shape shape = nullptr);

    std::unique_ptr<RecvParser_SModule> m_parser; // the readiness mark
};

extern template class HSWQModuleAPI<BaseAPIEx_HIDKey>;
extern template class HSWQModuleAPI<BaseAPIEx_WBFKey>;

class HSWQAPI_HIDMOCFPModule : public HSWQModuleAPI<BaseAPIEx_HIDKey>
{
public:
    using HSWQModuleAPI::HSWQModuleAPI;
};
class HSWQAPI_WBFMOH160FPModule : public HSWQModuleAPI<BaseAPIEx_WBFKey>
{
public:
    using HSWQModuleAPI::HSWQModuleAPI;
};
