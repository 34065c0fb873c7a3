// Command protocols of the families whose requests are APDUs or raw byte
// streams with nothing around them: CCID keys and readers, the TF crypto
// card, and the block disk (which accepts no set at all). They differ only
// in the sets they accept, listed in dispatch order (the HID e-wallet's,
// which can encrypt, is CmdProtocal_HIDEWallet.h):
//
//   protocol                      accepted sets
//   CmdProtocal_CCIDKey           BINSTREAM, UKEYEX, UKEY
//   CmdProtocal_Prosk             BINSTREAM, UKEYEX
//   CmdProtocal_ProskCryptStore   none
//
// An APDU goes out as its set serialises it; a reply of at least 2 bytes ends
// in SW1 SW2 (stored in the set's m_sw), the bytes before are its data, and a
// shorter reply is RECEIVE_DATA_INVALID. A byte stream goes out unchanged and
// the whole reply is its data. The cipher and parameter records are not read.
#pragma once
#include <cstdint>

#include "CmdProtocal.h"

class CmdProtocal_ApduFamily : public CmdProtocal
{
public:
    ~CmdProtocal_ApduFamily() override;

    CosRet wrapCmd(const CmdCryptParam *crypt, ProtocalParam *param, const CmdSet *set, uint8_t *out,
                   uint64_t *outLen) override;
    CosRet unwrapCmd(const CmdCryptParam *crypt, ProtocalParam *param, const uint8_t *in, uint64_t inLen,
                     CmdSet *set) override;

protected:
    CmdProtocal_ApduFamily(const CmdSetId *accepted, uint64_t count) : m_accepted(accepted), m_count(count) {}

private:
    const CmdSetId *m_accepted;
    uint64_t m_count;
};

class CmdProtocal_CCIDKey : public CmdProtocal_ApduFamily
{
public:
    CmdProtocal_CCIDKey();
    ~CmdProtocal_CCIDKey() override;
};

class CmdProtocal_Prosk : public CmdProtocal_ApduFamily
{
public:
    CmdProtocal_Prosk();
    ~CmdProtocal_Prosk() override;
};

class CmdProtocal_ProskCryptStore : public CmdProtocal_ApduFamily
{
public:
    CmdProtocal_ProskCryptStore();
    ~CmdProtocal_ProskCryptStore() override;
};

// The TF crypto card's frame parameters: none.
class ProtocalParam_Prosk : public ProtocalParam
{
public:
    ~ProtocalParam_Prosk() override;
};
