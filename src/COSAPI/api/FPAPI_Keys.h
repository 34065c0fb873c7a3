// Fingerprint objects of the keys that keep templates in slots on the device
// and are driven by extended APDUs: the HID fingerprint keys (class FE, the
// module key among them) and the SKF keys (class 80, over HID, the serial
// module frame, the USB envelope and its cascade form).
//
// One implementation, FPKeyAPI; each class is a profile (its commands, how
// its lists, results and deletes look, which extras it has) plus the link
// row its exchanges run over (skf::LinkRow: parameter record, command set,
// channel cipher, transport call).
#pragma once
#include <cstdint>

#include "BaseAPIEx_Clock.h"
#include "BaseAPIEx_HID.h"
#include "BaseAPIEx_Serial.h"
#include "BaseAPIEx_WBFKey.h"
#include "FPAPI.h"
#include "FPKeyReplies.h"
#include "FPSlotLists.h"
#include "SKFLink.h"

class RecvParser_SKF;

namespace fpkey
{

// One command of a profile: header, header with Le, or header with a fixed
// data text.
struct Command {
    enum class Form : uint8_t { None, Header, Le, Text };
    Form form = Form::None;
    uint8_t ins = 0;
    uint8_t p1 = 0;
    uint8_t p2 = 0;
    uint16_t le = 0;
    const char *text = nullptr; // sent without its terminator
};

// How a delete of one slot is sent.
enum class OneDelete : uint8_t {
    P1Text,    // P1 = i + 1, the profile's delete text as data
    P2Byte,    // P1 = 01, P2 = i + 1, one data byte i
    P1NoData   // P1 = i + 1, empty data (Lc 0)
};

// A delete of a count other than one record.
enum class ManyDelete : uint8_t { EachInTurn, ArgumentBad, NotSupported };

// Sensor images.
enum class Image : uint8_t {
    None,
    Polled, // type 3: start, poll until ready, then blocks of at most 3400 bytes; abort on every exit
    Blocks  // type 1: block count, then the blocks; no abort
};

struct Profile {
    uint8_t cla;
    bool fullSet; // false: only abortFP is offered
    Command enrol, enrolState, verify, verifyState, matched, abort, list, deleteAll, userId;
    OneDelete oneDelete;
    ManyDelete manyDelete;
    Entry listEntry;
    Entry matchEntry;
    // A data record handed to a slot list or a result receives the key's
    // user identifier instead of the slot.
    bool listUserIdForData;
    bool matchUserIdForData;
    // The verify state: a status word 6F xx returns its code without the
    // second read, and the state F8 (verified without authentication) is a
    // match.
    bool skfVerifyState;
    // The enrolment state's result when no new slot is found: false: `out`
    // emptied and OK; true: a data `out` gets the user identifier, any other
    // is emptied with ARGUMENTBAD.
    bool skfEnrolOut;
    bool verifyById; // verifyFP(u16) sends the identifier
    Image image;
    bool exportImport; // enrolment data and templates out and in, enrolment from an image
};

// Image poll of the polled image read: pause between polls and overall
// deadline.
constexpr uint64_t kImagePollPauseMs = 20;
constexpr uint64_t kImagePollDeadlineMs = 60000;
// Largest slot index a command can name (P1/P2 carry index + 1 in one byte,
// and 00 is the delete-all request).
constexpr uint64_t kMaxSlotIndex = 254;

} // namespace fpkey

class FPKeyAPI : public FPAPI
{
public:
    // `base` and `transport` are the same object, as its own class and as the
    // class the link row's exchange casts it to.
    FPKeyAPI(BaseAPIEx *base, void *transport, const fpkey::Profile &profile, const skf::LinkRow &link,
             const skf::LinkRow *imageLink);
    ~FPKeyAPI() override;

    CosRet enrollFP(void *handle, _cosDeviceContext *context, const _COSAPI_EnrollFPMessage *message) override;
    CosRet getEnrollFPState(void *handle, _cosDeviceContext *context, const _COSAPI_GetFPStatusParam *param,
                            _COSAPI_FPRecord *out) override;
    CosRet verifyFP(void *handle, _cosDeviceContext *context, const _COSAPI_VerifyFPMessage *message) override;
    CosRet verifyFP(void *handle, _cosDeviceContext *context, uint16_t id) override;
    CosRet getVerifyFPState(void *handle, _cosDeviceContext *context, const _COSAPI_GetFPStatusParam *param,
                            _COSAPI_VerifyFPResult *results, uint64_t *count) override;
    CosRet abortFP(void *handle, _cosDeviceContext *context) override;
    CosRet getFPList(void *handle, _cosDeviceContext *context, _COSAPI_FPRecord *records,
                     uint64_t *count) override;
    CosRet deleteFP(void *handle, _cosDeviceContext *context, const _COSAPI_FPRecord *records,
                    uint64_t count) override;
    CosRet getEnrollFPData(void *handle, _cosDeviceContext *context, uint8_t *buffer, uint64_t *length) override;
    CosRet getEnrollFPModule(void *handle, _cosDeviceContext *context, uint8_t *buffer,
                             uint64_t *length) override;
    CosRet importFPData(void *handle, _cosDeviceContext *context, const uint8_t *data, uint64_t length) override;
    CosRet importFPModule(void *handle, _cosDeviceContext *context, const uint8_t *data,
                          uint64_t length) override;
    CosRet enrollImage(void *handle, _cosDeviceContext *context) override;
    CosRet getSensorImage(void *handle, _cosDeviceContext *context, uint8_t kind, uint8_t *buffer,
                          uint64_t *length) override;

    // The key's 32-byte user identifier (the SKF keys; every slot index
    // yields the same bytes). RECEIVE_DATA_INVALID for fewer than 32 bytes,
    // BUFFER_TOO_SMALL for more.
    CosRet getUserID(void *handle, _cosDeviceContext *context, uint64_t index, uint8_t *out);

    // The clock of the polled image read (tests shorten its deadline).
    void setClock(const BaseAPIEx_Clock &clock) { m_clock = clock; }

    BaseAPIEx *transport() const { return m_base; }

protected:
    BaseAPIEx *m_base;
    void *m_transport;

private:
    CosRet ready() const;
    CosRet run(skf::Operation &op, void *handle, _cosDeviceContext *context, const fpkey::Command &command,
               bool wantData) const;
    CosRet send(void *handle, _cosDeviceContext *context, const fpkey::Command &command) const;
    // Sends a state read and maps the state byte; `op` keeps the reply.
    CosRet readState(skf::Operation &op, void *handle, _cosDeviceContext *context,
                     const fpkey::Command &command, CosRet *state) const;
    fpkey::UserIdFill userIdFill(void *handle, _cosDeviceContext *context, bool wanted);
    CosRet exportBlob(void *handle, _cosDeviceContext *context, uint8_t ins, uint8_t *buffer, uint64_t *length);
    CosRet importBlob(void *handle, _cosDeviceContext *context, uint8_t ins, const uint8_t *data,
                      uint64_t length);
    CosRet polledImage(void *handle, _cosDeviceContext *context, uint8_t kind, uint8_t *buffer,
                       uint64_t *length);
    CosRet blockImage(void *handle, _cosDeviceContext *context, uint8_t kind, uint8_t *buffer,
                      uint64_t *length);

    const fpkey::Profile &m_profile;
    const skf::LinkRow &m_link;
    const skf::LinkRow *m_imageLink;
    RecvParser_SKF *m_parser;
    FPSlotLists m_slots;
    BaseAPIEx_Clock m_clock;
};

// HID fingerprint key (type byte C0, "u2f" texts, one byte per slot).
class FPAPI_Key final : public FPKeyAPI
{
public:
    explicit FPAPI_Key(BaseAPIEx_HIDKey *transport);
};

// HID fingerprint module key (type byte C0, 32-byte identifiers, export and
// import).
class FPAPI_ModuleKey final : public FPKeyAPI
{
public:
    explicit FPAPI_ModuleKey(BaseAPIEx_HIDKey *transport);
};

// SKF key over HID (type byte D0); data records receive the user identifier.
class FPAPI_SKFKey final : public FPKeyAPI
{
public:
    explicit FPAPI_SKFKey(BaseAPIEx_HIDKey *transport);
};

// SKF key over the serial module frame (the transport's channel cipher).
class FPAPI_SKFSerial final : public FPKeyAPI
{
public:
    explicit FPAPI_SKFSerial(BaseAPIEx_SerialFPModule *transport);
};

// SKF key over the USB envelope.
class FPAPI_SKFUKey final : public FPKeyAPI
{
public:
    explicit FPAPI_SKFUKey(BaseAPIEx_WBFKey *transport);
};

// SKF key over the cascaded USB envelope with the module frame.
class FPAPI_SKFUartUKey final : public FPKeyAPI
{
public:
    explicit FPAPI_SKFUartUKey(BaseAPIEx_WBFKey *transport);
};

// SKF key of the HID module family: the abort only.
class FPAPI_HIDMOSSKFModule final : public FPKeyAPI
{
public:
    explicit FPAPI_HIDMOSSKFModule(BaseAPIEx_HIDKey *transport);
};
