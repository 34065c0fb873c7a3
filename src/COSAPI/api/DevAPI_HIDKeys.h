// Device objects of the HID keys (BaseAPIEx_HIDKey with the HID key
// protocol): the HID key, the legacy HID key (another report framing), the
// fingerprint module key, the multi-card reader's device object and its card
// slots. initdevice creates the transport's exchange lock and sends nothing.
//
// Each exchange runs the common road of hidkey::exchange (transport and
// parser checks, a fresh reply set, the class's report record, the status
// word mapped by RecvParser_SKF for APDUs and reader frames); outputs follow
// hidkey::deliver. Lengths that a one-byte length field cannot carry (a
// serial number for 80 38, a reader APDU) are refused with DATA_LEN_ERROR
// before anything is sent.
#pragma once
#include <cstdarg>
#include <cstdint>

#include "BaseAPIEx_HID.h"
#include "COSFeature.h"
#include "DefaultAPI.h"
#include "RecvParser_SKF.h"

namespace hidkey
{

// Report framing of an exchange: "VRQL" with type byte C0 and 64-byte
// reports, or the legacy F1/F2 tags, no type byte, 255-byte reports.
enum class Framing : uint8_t { Key, Legacy };

// Output convention: a null `out` only stores n; a capacity *outLen below n
// gives BUFFER_TOO_SMALL with *outLen unchanged; otherwise the n bytes are
// copied and *outLen set to n.
CosRet deliver(const uint8_t *data, uint64_t n, uint8_t *out, uint64_t *outLen);

} // namespace hidkey

// Shared body of the HID key device objects: the parser marker, the
// supported mask, the device-information checks and initdevice.
class DevAPI_HIDKeyFamily : public TransportAPI<DevAPI, BaseAPIEx_HIDKey>
{
public:
    using Ctx = _cosDeviceContext;

    ~DevAPI_HIDKeyFamily() override;
    DevAPI_HIDKeyFamily(const DevAPI_HIDKeyFamily &) = delete;
    DevAPI_HIDKeyFamily &operator=(const DevAPI_HIDKeyFamily &) = delete;

    // For tests: an object whose parser was never made.
    void dropParser();

    CosRet getSupportedDevInfo(uint32_t *mask) override;
    // BASEAPI_INVALID without transport, RECVPARSER_INVALID without parser,
    // ARGUMENTBAD without record; a requested bit outside the supported mask
    // is NOT_SUPPORTED with nothing sent. The groups are fetched in the
    // class's order; the first failure ends the call, earlier groups stay.
    CosRet getDeviceInfo(void *handle, Ctx *context, uint32_t mask, _COSAPI_DevInfo *info) override;
    CosRet initdevice(void *handle, Ctx *context, const uint8_t *path, uint64_t length) override;

protected:
    DevAPI_HIDKeyFamily(BaseAPIEx_HIDKey *transport, uint32_t supported, hidkey::Framing framing);
    virtual CosRet fetchInfo(void *handle, Ctx *context, uint32_t mask, _COSAPI_DevInfo *info) = 0;
    // Raw pass-through: the bytes unchanged, the whole reply delivered, no
    // status word examined. BASEAPI_INVALID without transport, command or
    // length pointer.
    CosRet rawCommand(void *handle, Ctx *context, const uint8_t *command, uint64_t length, uint8_t *out,
                      uint64_t *outLength);
    // The same, its arguments read from the variadic sendCommand slot.
    CosRet rawCommand(void *handle, Ctx *context, va_list args);

    RecvParser_SKF *m_recvParser;
    uint32_t m_supported;
    hidkey::Framing m_framing;
};

class DevAPI_HIDKey : public DevAPI_HIDKeyFamily
{
public:
    explicit DevAPI_HIDKey(BaseAPIEx_HIDKey *transport);
    ~DevAPI_HIDKey() override;

    // ...: const uint8_t *serial, uint64_t length
    CosRet writeSN(void *handle, Ctx *context, ...) override;
    // 80 38 00 00 Lc serial; the status word is the result. ARGUMENTBAD
    // without serial; DATA_LEN_ERROR above 255 bytes.
    CosRet writeSN(void *handle, Ctx *context, const uint8_t *serial, uint64_t length);
    // 00 FA 00 00 00; the reply data is the challenge. ARGUMENTBAD for a null
    // buffer or length pointer.
    CosRet getChallenge(void *handle, Ctx *context, uint8_t *challenge, uint64_t *length) override;
    // ...: const uint8_t *command, uint64_t length, uint8_t *reply, uint64_t *replyLength
    CosRet sendCommand(void *handle, Ctx *context, ...) override;

protected:
    // 0x8: 80 30 00 00 00 00 19; fewer than 17 data bytes is
    // RECEIVE_DATA_INVALID; reply bytes 9-16 become the serial's first eight
    // bytes, the rest of the field zero.
    CosRet fetchInfo(void *handle, Ctx *context, uint32_t mask, _COSAPI_DevInfo *info) override;
};

class DevAPI_HIDLegacyKey : public DevAPI_HIDKeyFamily
{
public:
    explicit DevAPI_HIDLegacyKey(BaseAPIEx_HIDKey *transport);
    ~DevAPI_HIDLegacyKey() override;

    // ...: const uint8_t *command, uint64_t length, uint8_t *reply, uint64_t *replyLength
    CosRet sendCommand(void *handle, Ctx *context, ...) override;

protected:
    // 0x8: 80 30 00 00 19 in the legacy framing; fewer than 17 data bytes is
    // UNKOWN; reply bytes 9-16 become 16 upper-case hex characters.
    CosRet fetchInfo(void *handle, Ctx *context, uint32_t mask, _COSAPI_DevInfo *info) override;
};

class DevAPI_ModuleKey : public DevAPI_HIDKeyFamily
{
public:
    explicit DevAPI_ModuleKey(BaseAPIEx_HIDKey *transport);
    ~DevAPI_ModuleKey() override;

protected:
    // 0x10 (80 3A: version word), 0x8 (80 39: serial), 0x8000 (FE 77:
    // version text), in that order. A serial reply shorter than eight bytes
    // fills only the bytes that came.
    CosRet fetchInfo(void *handle, Ctx *context, uint32_t mask, _COSAPI_DevInfo *info) override;
};

class DevAPI_HIDMultiCard : public DevAPI_HIDKeyFamily
{
public:
    explicit DevAPI_HIDMultiCard(BaseAPIEx_HIDKey *transport);
    ~DevAPI_HIDMultiCard() override;

    // Made with the object; no operation consults it.
    COSFeature_USBMultiCard *feature() const { return m_feature; }

protected:
    // 0x10: version word 0, nothing sent.
    CosRet fetchInfo(void *handle, Ctx *context, uint32_t mask, _COSAPI_DevInfo *info) override;

private:
    COSFeature_USBMultiCard *m_feature;
};

// The multi-card reader's slots: reader frames 80 cmd slot 00 Lc data, the
// reply data then the reader's status word. They pass the transport's current
// channel cipher (none while the channel is plain).
class ReaderAPI_HIDMultiCard : public TransportAPI<ReaderAPI, BaseAPIEx_HIDKey>
{
public:
    using Ctx = _cosDeviceContext;

    explicit ReaderAPI_HIDMultiCard(BaseAPIEx_HIDKey *transport);
    ~ReaderAPI_HIDMultiCard() override;
    ReaderAPI_HIDMultiCard(const ReaderAPI_HIDMultiCard &) = delete;
    ReaderAPI_HIDMultiCard &operator=(const ReaderAPI_HIDMultiCard &) = delete;

    void dropParser();

    // Command 20: the answer to reset. ARGUMENTBAD without length pointer.
    CosRet powerOn(void *handle, Ctx *context, uint64_t slot, uint8_t *atr, uint64_t *atrLength) override;
    // Command 24; reply data discarded.
    CosRet powerOff(void *handle, Ctx *context, uint64_t slot) override;
    // Command 22 with the APDU. ARGUMENTBAD for a missing APDU or length
    // pointer or length 0; DATA_LEN_ERROR above 255 bytes.
    CosRet sendAPDU(void *handle, Ctx *context, uint64_t slot, const uint8_t *command, uint64_t length,
                    uint8_t *reply, uint64_t *replyLength) override;
    // NOT_SUPPORTED.
    CosRet warmReset(void *handle, Ctx *context, uint64_t slot, uint8_t *atr, uint64_t *atrLength) override;
    CosRet coldReset(void *handle, Ctx *context, uint64_t slot, uint8_t *atr, uint64_t *atrLength) override;

private:
    CosRet readerCommand(void *handle, Ctx *context, uint8_t command, uint64_t slot, const uint8_t *data,
                         uint64_t length, uint8_t *out, uint64_t *outLength);

    RecvParser_SKF *m_recvParser;
};
