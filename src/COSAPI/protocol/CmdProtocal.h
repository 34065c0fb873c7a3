// Command protocols: one per transport family, owned by its transport object.
// wrapCmd turns a command set into the bytes the transport sends; unwrapCmd
// turns the received bytes back into the in-set. Protocols do no I/O, keep no
// state between calls and hold no locks.
//
// Conventions every protocol follows:
// - Dispatch by the set's name in the protocol's fixed order (dispatchSet):
//   a null set is ARGUMENTBAD, an unaccepted name CMDSET_NOT_SUPPORT.
// - Wrap answers a size query when `out` is null; otherwise *outLen is the
//   capacity, and a smaller one is BUFFER_TOO_SMALL with nothing written
//   (deliver).
// - Malformed replies are RECEIVE_DATA_INVALID; cipher failures come through
//   the utility-code conversion.
// - `crypt` is null on a plain channel; `param` is the transport family's
//   frame-parameter record.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "COSCommon.h"
#include "CmdCryptParam.h"
#include "CmdSet.h"
#include "ProtocalParam.h"

class CmdProtocal
{
public:
    CmdProtocal() = default;
    virtual ~CmdProtocal();
    CmdProtocal(const CmdProtocal &) = delete;
    CmdProtocal &operator=(const CmdProtocal &) = delete;

    // Sync bytes that open every reply frame of a byte-stream transport. Only
    // the serial protocols override these; the base answers NOT_SUPPORTED.
    virtual CosRet getSyncByteLen(uint64_t *len);
    virtual CosRet checkSyncBytes(const uint8_t *data, uint64_t len);
    virtual CosRet checkSyncByte(uint8_t byte, uint64_t position);

    virtual CosRet wrapCmd(const CmdCryptParam *crypt, ProtocalParam *param, const CmdSet *set, uint8_t *out,
                           uint64_t *outLen) = 0;
    virtual CosRet unwrapCmd(const CmdCryptParam *crypt, ProtocalParam *param, const uint8_t *in,
                             uint64_t inLen, CmdSet *set) = 0;

    const std::string &getName() const { return m_name; }

protected:
    // Finds the set's name among `accepted`, compared in the order given, and
    // stores the first match in *found. ARGUMENTBAD for a null set,
    // CMDSET_NOT_SUPPORT when no name matches. The set's type is never looked
    // at, only its name.
    static CosRet dispatchSet(const CmdSet *set, const CmdSetId *accepted, uint64_t count, CmdSetId *found);

    // Size-query rule of every wrap: ARGUMENTBAD for a null outLen; with a
    // null out only the size is stored; a capacity below the size is
    // BUFFER_TOO_SMALL and writes nothing; otherwise the bytes are copied and
    // their number stored.
    static CosRet deliver(const std::vector<uint8_t> &bytes, uint8_t *out, uint64_t *outLen);

    // Left empty: no protocol names itself.
    std::string m_name;
};
