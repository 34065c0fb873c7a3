// One command of the fingerprint modules' SModule command set over the
// transport a module sits behind, with that transport's usual frame record
// and its current channel (encrypted exactly while the module's device object
// has one on), a NULL control record and the reply status mapped by
// RecvParser_SModule. The serial line uses its retrying exchange, which needs
// the caller's reply parser. Shared by the modules' self-test and partner
// extension objects.
#pragma once
#include <cstdint>
#include <vector>

#include "BaseAPIEx_Disk.h"
#include "BaseAPIEx_HID.h"
#include "BaseAPIEx_Serial.h"
#include "BaseAPIEx_WBFKey.h"
#include "CmdSet_Stream.h"

class RecvParser_SModule;

namespace smodule
{

// Request data that still fit the envelope's 16-bit length with the module
// frame around them (command byte, frame header and CRC).
constexpr uint64_t kMaxRequestData = 0xFFFF - 10 - 1;

// One command through the transport's plain sendCommand (on the serial line
// not the retrying form, so no reply parser is needed), under the caller's
// context or, for a timeout not 0, a copy carrying it (OpContext): `command`
// composed with the data (a NULL pointer and length 0 for none), `reply`
// readied and filled, and its status mapped by RecvParser_SModule.
CosRet commandOnce(BaseAPIEx_WBFKey &t, void *h, const _cosDeviceContext *c, uint64_t timeoutMs, uint8_t command,
                   const uint8_t *data, uint64_t length, CmdSet_SModule &reply);
CosRet commandOnce(BaseAPIEx_SerialFPModule &t, void *h, const _cosDeviceContext *c, uint64_t timeoutMs,
                   uint8_t command, const uint8_t *data, uint64_t length, CmdSet_SModule &reply);

CosRet transfer(BaseAPIEx_WBFKey &t, void *h, const _cosDeviceContext *c, CmdSet_SModule &out, CmdSet_SModule &in,
                RecvParser_SModule *parser);
CosRet transfer(BaseAPIEx_HIDKey &t, void *h, const _cosDeviceContext *c, CmdSet_SModule &out, CmdSet_SModule &in,
                RecvParser_SModule *parser);
CosRet transfer(BaseAPIEx_FelvoModule &t, void *h, const _cosDeviceContext *c, CmdSet_SModule &out,
                CmdSet_SModule &in, RecvParser_SModule *parser);
CosRet transfer(BaseAPIEx_SerialFPModule &t, void *h, const _cosDeviceContext *c, CmdSet_SModule &out,
                CmdSet_SModule &in, RecvParser_SModule *parser);

// The two halves around one exchange: `prepare` composes `command` with the
// data (none for length 0) into `out` and readies `in` for the reply;
// `finish` maps the reply status and on 0 puts the reply data (possibly none)
// into `reply` when given.
CosRet prepare(uint8_t command, const uint8_t *data, uint64_t length, CmdSet_SModule &out,
               CmdSet_SModule &in);
CosRet finish(const CmdSet_SModule &in, std::vector<uint8_t> *reply);

// Composes `command` with the data, exchanges it and maps the reply status;
// on 0 the reply data go to `reply` when given.
CosRet runCommand(CosRet (*send)(void *, void *, const _cosDeviceContext *, CmdSet_SModule &, CmdSet_SModule &,
                                 RecvParser_SModule *),
                  void *transport, void *handle, const _cosDeviceContext *context, uint8_t command,
                  const uint8_t *data, uint64_t length, std::vector<uint8_t> *reply, RecvParser_SModule *parser);

template <class Transport>
CosRet command(Transport &t, void *handle, const _cosDeviceContext *context, uint8_t code, const uint8_t *data,
               uint64_t length, std::vector<uint8_t> *reply, RecvParser_SModule *parser)
{
    auto send = [](void *tr, void *h, const _cosDeviceContext *c, CmdSet_SModule &out, CmdSet_SModule &in,
                   RecvParser_SModule *p) { return transfer(*static_cast<Transport *>(tr), h, c, out, in, p); };
    return runCommand(send, &t, handle, context, code, data, length, reply, parser);
}

// NULL `out` answers the length; too little room is BUFFER_TOO_SMALL with
// nothing copied and *length unchanged.
CosRet handBack(const std::vector<uint8_t> &bytes, uint8_t *out, uint64_t *length);

} // namespace smodule
