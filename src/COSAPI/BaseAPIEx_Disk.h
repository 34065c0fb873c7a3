// Transport objects of the families reached through the SCSI disk transport
// (request bytes: command-block length, command block, data):
//
//   class                    exchange
//   BaseAPIEx_FelvoModule    module frame in a vendor write, reply frame by a vendor read
//   BaseAPIEx_SimpleDisk     disk boot loader: a command block out, or out and a block back
//   BaseAPIEx_SafeDisk       a 512-byte disk block by WRITE BUFFER, the answer by READ
//   BaseAPIEx_Mevu           BUFFER, read again while the disk answers idle (at most 15 s)
//   BaseAPIEx_MevuVQ         as BaseAPIEx_Mevu, with the secure disks' channel key
//
// The disk classes key their channel cipher (AES-256, algorithm 2, mode 1)
// with their family's 32-byte key from COSKeySettings when constructed. The
// disk transports make their own protocols; the loader's makes
// CmdProtocal_SimpleDisk, or takes the one handed to its constructor (owned
// from then on; without one every exchange is ARGUMENTBAD).
// Transport failures are converted once.
#pragma once
#include <cstdint>

#include "BaseAPIEx.h"
#include "BaseAPIEx_Clock.h"
#include "COSKeySettings.h"
#include "CmdCryptParam.h"
#include "CmdProtocal.h"
#include "CmdProtocal_Disk.h"
#include "CmdProtocal_FelvoModule.h"
#include "CmdProtocal_SimpleDisk.h"
#include "CmdSet.h"
#include "ProtocalParam_Disk.h"

class CmdControlParam;
class COSFeature_FPModule;

class BaseAPIEx_FelvoModule : public BaseAPIEx
{
public:
    BaseAPIEx_FelvoModule();
    ~BaseAPIEx_FelvoModule() override;

    // sendOutput, then on success sendInput.
    CosRet sendCommand(void *handle, const _cosDeviceContext *context, CmdCryptParam *crypt,
                       CmdControlParam *control, ProtocalParam_FelvoModule *param, CmdSet *command,
                       CmdSet *reply);
    // The write command block carrying the frame (direction 1). The caller's
    // record is not changed.
    CosRet sendOutput(void *handle, const _cosDeviceContext *context, CmdCryptParam *crypt,
                      CmdControlParam *control, ProtocalParam_FelvoModule *param, CmdSet *command);
    // The read command block (direction 2) asking for the record's reply
    // length when given, else 1,000 bytes; a length over 102,400 is
    // BUFFER_TOO_SMALL.
    CosRet sendInput(void *handle, const _cosDeviceContext *context, CmdCryptParam *crypt,
                     CmdControlParam *control, ProtocalParam_FelvoModule *param, CmdSet *reply);

    CmdCryptParam *m_curCryptParam = nullptr;
    CmdCryptParam m_cryptParam;
    COSFeature_FPModule *m_feature = nullptr;
};

class BaseAPIEx_SimpleDisk : public BaseAPIEx
{
public:
    BaseAPIEx_SimpleDisk();
    explicit BaseAPIEx_SimpleDisk(CmdProtocal *protocol);
    ~BaseAPIEx_SimpleDisk() override;

    // NOT_SUPPORTED: the loader's commands are either writes or reads.
    CosRet sendCommand(void *handle, const _cosDeviceContext *context, CmdCryptParam *crypt,
                       CmdControlParam *control, ProtocalParam_SimpleDisk *param, CmdSet *command,
                       CmdSet *reply);
    // The command with the write direction; no reply is read.
    CosRet sendOutput(void *handle, const _cosDeviceContext *context, CmdCryptParam *crypt,
                      CmdControlParam *control, ProtocalParam_SimpleDisk *param, CmdSet *command);
    // The command with the read direction, asking for the record's length
    // (over 102,400: BUFFER_TOO_SMALL), the reply unwrapped into the same set.
    CosRet sendInput(void *handle, const _cosDeviceContext *context, CmdCryptParam *crypt,
                     CmdControlParam *control, ProtocalParam_SimpleDisk *param, CmdSet *command);
};

// What the secure and the fingerprint disks share; `Param` is the family's
// record, `kReadLengthFlag` whether a read honours m_replyLengthGiven (else
// m_replyLength is always the length read).
template <typename Param, bool kReadLengthFlag> class BaseAPIEx_DiskBlock : public BaseAPIEx
{
public:
    // Vendor command blocks: WRITE BUFFER mode 02 buffer 05 and READ BUFFER
    // mode 01 buffer 05, 0x14F bytes.
    static constexpr uint8_t m_thirdPartyWrite[16] = {0x3B, 0x02, 0x05, 0, 0, 0,    0,    0,
                                                      0,    0,    0,    0, 0, 0x01, 0x4F, 0};
    static constexpr uint8_t m_thirdPartyRead[16] = {0x3C, 0x01, 0x05, 0, 0, 0,    0,    0,
                                                     0,    0,    0,    0, 0, 0x01, 0x4F, 0};
    static constexpr uint64_t kBlockSize = 512;
    // How long reads go on while the disk answers idle.
    static constexpr uint64_t kIdleLimitMs = 15000;

    ~BaseAPIEx_DiskBlock() override;

    // Writes the request with the vendor write block, then reads the answer
    // with the vendor read block (sendInput). The caller's record is not
    // changed.
    CosRet sendCommand(void *handle, const _cosDeviceContext *context, CmdCryptParam *crypt,
                       CmdControlParam *control, Param *param, CmdSet *command, CmdSet *reply);
    // Sets the record's m_hasBlock to 1 and writes (direction 1).
    CosRet sendOutput(void *handle, const _cosDeviceContext *context, CmdCryptParam *crypt,
                      CmdControlParam *control, Param *param, CmdSet *command);
    // Sets m_hasBlock to 0 and reads. With a control record whose first byte
    // is 0, once; otherwise again while the protocol answers DEV_RETURN_IDLE,
    // until kIdleLimitMs have passed since the first read (DEV_TIMEOUT).
    CosRet sendInput(void *handle, const _cosDeviceContext *context, CmdCryptParam *crypt,
                     CmdControlParam *control, Param *param, CmdSet *reply);

    void setClock(const BaseAPIEx_Clock &clock) { m_clock = clock; }

    CmdCryptParam *m_curCryptParam = nullptr;
    CmdCryptParam m_cryptParam;

protected:
    BaseAPIEx_DiskBlock(CmdProtocal *protocol, COSKeyId key);
    // Re-keys the channel cipher with another setting's key.
    void useKey(COSKeyId key);

private:
    CosRet readOnce(void *handle, const _deviceContext &context, CmdCryptParam *crypt, Param *param,
                    CmdSet *reply);
    BaseAPIEx_Clock m_clock;
};

// Each disk transport makes its own protocol (CmdProtocal_SafeDisk,
// CmdProtocal_Mevu); the constructor taking one (owned from then on) lets a
// test put another in its place.
class BaseAPIEx_SafeDisk : public BaseAPIEx_DiskBlock<ProtocalParam_SafeDisk, false>
{
public:
    BaseAPIEx_SafeDisk();
    explicit BaseAPIEx_SafeDisk(CmdProtocal *protocol);
    ~BaseAPIEx_SafeDisk() override;
};

class BaseAPIEx_Mevu : public BaseAPIEx_DiskBlock<ProtocalParam_Mevu, true>
{
public:
    BaseAPIEx_Mevu();
    explicit BaseAPIEx_Mevu(CmdProtocal *protocol);
    ~BaseAPIEx_Mevu() override;
};

class BaseAPIEx_MevuVQ : public BaseAPIEx_Mevu
{
public:
    BaseAPIEx_MevuVQ();
    explicit BaseAPIEx_MevuVQ(CmdProtocal *protocol);
    ~BaseAPIEx_MevuVQ() override;
};
