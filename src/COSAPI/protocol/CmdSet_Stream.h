// Command sets whose request is a command byte, a byte stream or a frame the
// caller built. Request data is referenced, not copied (the caller keeps it
// alive for the exchange), except by CmdSet_LockModule. Sets that share a
// layout are one template keyed by the set's row of the name table; each
// instance still derives from CmdSet alone.
#pragma once
#include <cstdint>
#include <vector>

#include "CmdSet.h"

// m_data / m_dataLen: raw streams and caller-built frames.
template <CmdSetId Id> class CmdSet_Stream : public CmdSet
{
public:
    CmdSet_Stream() : CmdSet(Id) {}
    // ARGUMENTBAD for a length without data; a pointer with length 0 is an
    // empty stream.
    CosRet compose(const uint8_t *data, uint64_t len);

    const uint8_t *m_data = nullptr;
    uint64_t m_dataLen = 0;
};

// A stream whose reply ends in a status word (serial loader lines).
template <CmdSetId Id> class CmdSet_StreamSW : public CmdSet
{
public:
    CmdSet_StreamSW() : CmdSet(Id) {}
    CosRet compose(const uint8_t *data, uint64_t len);

    const uint8_t *m_data = nullptr;
    uint64_t m_dataLen = 0;
    uint16_t m_sw = 0;
};

// A command byte with optional data and a status byte in the reply.
template <CmdSetId Id> class CmdSet_Command : public CmdSet
{
public:
    CmdSet_Command() : CmdSet(Id) {}
    // A command without data takes a null pointer and length 0; any other mix
    // of pointer and length is ARGUMENTBAD.
    CosRet compose(uint8_t cmd, const uint8_t *data, uint64_t len);

    uint8_t m_cmd = 0;
    const uint8_t *m_data = nullptr;
    uint64_t m_dataLen = 0;
    uint8_t m_status = 0;
};

// Fingerprint-module command: payload of the module frame is m_cmd then data.
using CmdSet_SModule = CmdSet_Command<CmdSetId::SModule>;
// Secure and fingerprint disk command; the disk protocol overwrites m_cmd with
// the reply block's command byte.
using CmdSet_Merisk = CmdSet_Command<CmdSetId::Merisk>;
// Module frame built by the caller (header and payload); the protocol adds the CRC.
using CmdSet_SModuleBin = CmdSet_Stream<CmdSetId::SModuleBin>;
using CmdSet_BinStream = CmdSet_Stream<CmdSetId::BinStream>;
// Raw bytes the USB vendor-class protocol sends and receives with no envelope.
using CmdSet_PureBinStream = CmdSet_Stream<CmdSetId::PureBinStream>;
// Lock-module package built by the caller; the protocol adds its 16-bit sum.
using CmdSet_LockModuleBin = CmdSet_Stream<CmdSetId::LockModuleBin>;
// Serial loader commands: data as hex text, or text sent as it is.
using CmdSet_JRXBinCmd = CmdSet_StreamSW<CmdSetId::JRXBinCmd>;
using CmdSet_JRXTextCmd = CmdSet_StreamSW<CmdSetId::JRXTextCmd>;

extern template class CmdSet_Stream<CmdSetId::SModuleBin>;
extern template class CmdSet_Stream<CmdSetId::BinStream>;
extern template class CmdSet_Stream<CmdSetId::PureBinStream>;
extern template class CmdSet_Stream<CmdSetId::LockModuleBin>;
extern template class CmdSet_StreamSW<CmdSetId::JRXBinCmd>;
extern template class CmdSet_StreamSW<CmdSetId::JRXTextCmd>;
extern template class CmdSet_Command<CmdSetId::SModule>;
extern template class CmdSet_Command<CmdSetId::Merisk>;

// USB-to-SPI bridge command, in one of three forms (m_kind):
//   1: m_cmd, 16-bit big-endian data length, data
//   2: m_cmd, 16-bit big-endian value (kept in m_dataLen)
//   3: m_cmd alone
// Reply: status byte, then data.
class CmdSet_Simplest : public CmdSet
{
public:
    // Largest data length or value the 16-bit field holds.
    static constexpr uint64_t kMaxField = 0xFFFF;

    CmdSet_Simplest() : CmdSet(CmdSetId::Simplest) {}
    // Form 1. ARGUMENTBAD for a pointer/length mismatch as CmdSet_SModule;
    // DATA_LEN_ERROR for data longer than kMaxField.
    CosRet compose(uint8_t cmd, const uint8_t *data, uint64_t len);
    // Form 2; m_data keeps what it held. DATA_LEN_ERROR above kMaxField.
    CosRet compose(uint8_t cmd, uint64_t value);
    // Form 3.
    CosRet compose(uint8_t cmd);

    uint8_t m_cmd = 0;
    const uint8_t *m_data = nullptr;
    uint64_t m_dataLen = 0;
    uint8_t m_status = 0;
    uint8_t m_kind = 0;
};

// Card-reader command of HID readers: 0x80, m_cmd, P1, P2, one length byte, data.
// Reply: data, then the status word.
class CmdSet_Reader : public CmdSet
{
public:
    // Largest data length the one-byte length field holds.
    static constexpr uint64_t kMaxDataLen = 0xFF;

    CmdSet_Reader() : CmdSet(CmdSetId::Reader) {}
    // ARGUMENTBAD for a pointer/length mismatch as CmdSet_SModule;
    // DATA_LEN_ERROR for data longer than kMaxDataLen.
    CosRet compose(uint8_t cmd, uint8_t p1, uint8_t p2, const uint8_t *data, uint64_t len);

    uint8_t m_cmd = 0;
    uint8_t m_p1 = 0;
    uint8_t m_p2 = 0;
    const uint8_t *m_data = nullptr;
    uint64_t m_dataLen = 0;
    uint16_t m_sw = 0;
};

// One package of the serial fingerprint lock module. The protocol builds the
// package from these fields and stores a received package back through
// compose_package, so request and reply share the fields.
class CmdSet_LockModule : public CmdSet
{
public:
    enum _PackageType : uint8_t {
        PACKAGE_COMMAND = 1,
        PACKAGE_DATA = 2,
        PACKAGE_END_OF_DATA = 3,
        PACKAGE_ACKNOWLEDGEMENT = 4,
    };

    CmdSet_LockModule() : CmdSet(CmdSetId::LockModule) {}
    // ARGUMENTBAD when address is null. The payload becomes a copy of the data,
    // or empty when data is null or len is 0. HOST_MEMORY when the copy cannot
    // be had. On failure the set is unchanged.
    CosRet compose_package(_PackageType type, const uint8_t *address, uint8_t code, const uint8_t *data,
                           uint64_t len);

    _PackageType m_packageType = static_cast<_PackageType>(0);
    // Module address, in the order given.
    uint8_t m_address[4] = {0, 0, 0, 0};
    // Command code (requests) or confirmation code (replies).
    uint8_t m_code = 0;
    std::vector<uint8_t> m_payload;
};

// Command of the disk boot loader; the protocol lays it into the loader's
// 16-byte command block.
class CmdSet_NUQ : public CmdSet
{
public:
    CmdSet_NUQ() : CmdSet(CmdSetId::NUQ) {}
    // ARGUMENTBAD for a length without its pointer, for parameters or data.
    CosRet compose(uint8_t cmd, const uint8_t *param, uint64_t paramLen, const uint8_t *data,
                   uint64_t dataLen);

    uint8_t m_cmd = 0;
    const uint8_t *m_param = nullptr;
    uint64_t m_paramLen = 0;
    const uint8_t *m_data = nullptr;
    uint64_t m_dataLen = 0;
};
