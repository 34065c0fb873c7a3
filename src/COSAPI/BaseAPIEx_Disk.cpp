/*
 * Implements the disk-style transports, which split each command into a send-only write and a
 * receive-only read. Three local helpers build these halves: blockExchange wraps and transfers,
 * blockWrite adds the send-only context, and blockRead reads a given length and unwraps into the
 * same CmdSet. The module bridge and the boot loader expose the halves directly. The disk-block
 * template also keys the channel cipher from the key settings, puts a write or read CDB prefix
 * into a local copy of the caller's record, and repeats reads while the device answers idle, timed
 * on an injectable clock.
 */
#include "BaseAPIEx_Disk.h"

#include <new>
#include <openssl/crypto.h>

#include "BaseAPIEx_Exchange.h"
#include "CmdControlParam.h"

using baseapiex::ExchangeBuffer;

namespace
{

// Cipher identifiers of the disk channel: AES-256-ECB.
constexpr _CmdCryptAlgID kDiskAlgorithm = 2;
constexpr _CmdCryptMode kDiskMode = 1;

// Wraps `set` with the given context direction and exchanges once; `in`
// null for a write. *inLen holds the length asked for and then received.
CosRet blockExchange(CmdProtocal *protocol, void *handle, const _deviceContext &context, CmdCryptParam *crypt,
                     ProtocalParam *param, const CmdSet *set, ExchangeBuffer *in, uint64_t *inLen)
{
    // wrap fills `out` and sets outLen to the framed length.
    ExchangeBuffer out;
    uint64_t outLen = 0;
    CosRet rc = baseapiex::wrap(protocol, crypt, param, set, out, outLen);
    if (rc != CosRet::OK)
        return rc;
    // A NULL `in` selects a write: the request goes out and no reply pointers are passed.
    if (in == nullptr)
        return baseapiex::transfer(handle, context, out.data(), outLen, nullptr, nullptr);
    if (!in->ok())
        return CosRet::HOST_MEMORY;
    // A requested length longer than the buffer fails before any I/O, so a read can never ask the
    // transport for more room than `in` has.
    if (*inLen > in->size())
        return CosRet::BUFFER_TOO_SMALL;
    rc = baseapiex::transfer(handle, context, out.data(), outLen, in->data(), inLen);
    // transfer writes the received count back through inLen, and used() records it so the unwrap
    // sees only those bytes.
    in->used(*inLen);
    return rc;
}

// Writes `set` in one send-only exchange.
CosRet blockWrite(CmdProtocal *protocol, void *handle, const _cosDeviceContext *context, CmdCryptParam *crypt,
                  ProtocalParam *param, const CmdSet *set)
{
    _deviceContext deviceContext;
    const CosRet rc = baseapiex::context(context, baseapiex::kSendOnly, deviceContext);
    if (rc != CosRet::OK)
        return rc;
    return blockExchange(protocol, handle, deviceContext, crypt, param, set, nullptr, nullptr);
}

// Exchanges `set` for a reply of inLen bytes and unwraps it into `set`.
CosRet blockRead(CmdProtocal *protocol, void *handle, const _deviceContext &context, CmdCryptParam *crypt,
                 ProtocalParam *param, CmdSet *set, uint64_t inLen)
{
    ExchangeBuffer in;
    const CosRet rc = blockExchange(protocol, handle, context, crypt, param, set, &in, &inLen);
    if (rc != CosRet::OK)
        return rc;
    // The same CmdSet is wrapped as the read request and is then overwritten by the unwrapped
    // reply.
    return protocol->unwrapCmd(crypt, param, in.data(), inLen, set);
}

// The caller's read length on a copy that says which half of the exchange
// this is.
ProtocalParam_FelvoModule felvoHalf(const ProtocalParam_FelvoModule &param, uint8_t write)
{
    // Only the read length and the half marker are carried over; every other field keeps the
    // default of a fresh ProtocalParam_FelvoModule.
    ProtocalParam_FelvoModule half;
    half.m_readLenGiven = param.m_readLenGiven;
    half.m_readLen = param.m_readLen;
    half.m_write = write;
    return half;
}

} // namespace

// ---- module bridge

BaseAPIEx_FelvoModule::BaseAPIEx_FelvoModule()
{
    m_cmdProtocal = new (std::nothrow) CmdProtocal_FelvoModule();
    m_cryptParam.allocBuffers();
}

BaseAPIEx_FelvoModule::~BaseAPIEx_FelvoModule()
{
    delete m_cmdProtocal;
    m_cmdProtocal = nullptr;
}

CosRet BaseAPIEx_FelvoModule::sendCommand(void *handle, const _cosDeviceContext *context,
                                          CmdCryptParam *crypt, CmdControlParam *control,
                                          ProtocalParam_FelvoModule *param, CmdSet *command, CmdSet *reply)
{
    // The read is attempted only after the write returns OK. Both halves read the caller's `param`
    // without changing it.
    const CosRet rc = sendOutput(handle, context, crypt, control, param, command);
    if (rc != CosRet::OK)
        return rc;
    return sendInput(handle, context, crypt, control, param, reply);
}

CosRet BaseAPIEx_FelvoModule::sendOutput(void *handle, const _cosDeviceContext *context, CmdCryptParam *crypt,
                                         CmdControlParam *, ProtocalParam_FelvoModule *param, CmdSet *command)
{
    if (param == nullptr)
        return CosRet::ARGUMENTBAD;
    // m_write is 1 for the write half and 0 for the read half below.
    ProtocalParam_FelvoModule local = felvoHalf(*param, 1);
    _deviceContext deviceContext;
    CosRet rc = baseapiex::context(context, baseapiex::kSendOnly, deviceContext);
    if (rc != CosRet::OK)
        return rc;
    ExchangeBuffer in;
    uint64_t inLen = in.size();
    return blockExchange(m_cmdProtocal, handle, deviceContext, crypt, &local, command, &in, &inLen);
}

CosRet BaseAPIEx_FelvoModule::sendInput(void *handle, const _cosDeviceContext *context, CmdCryptParam *crypt,
                                        CmdControlParam *, ProtocalParam_FelvoModule *param, CmdSet *reply)
{
    if (param == nullptr)
        return CosRet::ARGUMENTBAD;
    ProtocalParam_FelvoModule local = felvoHalf(*param, 0);
    _deviceContext deviceContext;
    CosRet rc = baseapiex::context(context, baseapiex::kReceiveOnly, deviceContext);
    if (rc != CosRet::OK)
        return rc;
    // A read length is used only when it is flagged as given. For example, m_readLenGiven 0 with
    // m_readLen 64 still reads kDefaultReadLen bytes.
    return blockRead(m_cmdProtocal, handle, deviceContext, crypt, &local, reply,
                     local.m_readLenGiven != 0 ? local.m_readLen
                                               : ProtocalParam_FelvoModule::kDefaultReadLen);
}

// ---- disk boot loader

BaseAPIEx_SimpleDisk::BaseAPIEx_SimpleDisk() : BaseAPIEx_SimpleDisk(new (std::nothrow) CmdProtocal_SimpleDisk())
{
}

// Takes ownership of `protocol`. A NULL protocol makes each half return ARGUMENTBAD.
BaseAPIEx_SimpleDisk::BaseAPIEx_SimpleDisk(CmdProtocal *protocol)
{
    m_cmdProtocal = protocol;
}

BaseAPIEx_SimpleDisk::~BaseAPIEx_SimpleDisk()
{
    delete m_cmdProtocal;
    m_cmdProtocal = nullptr;
}

CosRet BaseAPIEx_SimpleDisk::sendCommand(void *, const _cosDeviceContext *, CmdCryptParam *,
                                         CmdControlParam *, ProtocalParam_SimpleDisk *, CmdSet *, CmdSet *)
{
    return CosRet::NOT_SUPPORTED;
}

CosRet BaseAPIEx_SimpleDisk::sendOutput(void *handle, const _cosDeviceContext *context, CmdCryptParam *crypt,
                                        CmdControlParam *, ProtocalParam_SimpleDisk *param, CmdSet *command)
{
    // The write half requires a protocol, a record and a command before anything is sent.
    if (m_cmdProtocal == nullptr || param == nullptr || command == nullptr)
        return CosRet::ARGUMENTBAD;
    return blockWrite(m_cmdProtocal, handle, context, crypt, param, command);
}

CosRet BaseAPIEx_SimpleDisk::sendInput(void *handle, const _cosDeviceContext *context, CmdCryptParam *crypt,
                                       CmdControlParam *, ProtocalParam_SimpleDisk *param, CmdSet *command)
{
    if (m_cmdProtocal == nullptr || param == nullptr || command == nullptr)
        return CosRet::ARGUMENTBAD;
    _deviceContext deviceContext;
    const CosRet rc = baseapiex::context(context, baseapiex::kReceiveOnly, deviceContext);
    if (rc != CosRet::OK)
        return rc;
    // The boot loader reads exactly param->m_readLength bytes; there is no default length here.
    return blockRead(m_cmdProtocal, handle, deviceContext, crypt, param, command, param->m_readLength);
}

// ---- disk blocks

template <typename Param, bool kReadLengthFlag>
BaseAPIEx_DiskBlock<Param, kReadLengthFlag>::BaseAPIEx_DiskBlock(CmdProtocal *protocol, COSKeyId key)
    : m_clock(BaseAPIEx_SystemClock())
{
    // The protocol is owned from here on. The crypt buffers are allocated before useKey stores the
    // channel key in them.
    m_cmdProtocal = protocol;
    m_cryptParam.allocBuffers();
    useKey(key);
}

template <typename Param, bool kReadLengthFlag>
BaseAPIEx_DiskBlock<Param, kReadLengthFlag>::~BaseAPIEx_DiskBlock()
{
    delete m_cmdProtocal;
    m_cmdProtocal = nullptr;
}

template <typename Param, bool kReadLengthFlag>
void BaseAPIEx_DiskBlock<Param, kReadLengthFlag>::useKey(COSKeyId key)
{
    // length enters as the buffer's size and COSKeySettings_Get replaces it with the key's length.
    uint8_t value[CmdCryptParam::kBufferSize];
    uint64_t length = sizeof value;
    // If the key cannot be read, the key is set to empty rather than left as it was, so a later
    // useKey never keeps a previous family's key.
    if (COSKeySettings_Get(key, value, &length) == CosRet::OK)
        m_cryptParam.setSymmKey(kDiskAlgorithm, kDiskMode, value, length, nullptr, 0);
    else
        m_cryptParam.setSymmKey(kDiskAlgorithm, kDiskMode, nullptr, 0, nullptr, 0);
    // The stack copy of the key is wiped whether or not the lookup succeeded.
    OPENSSL_cleanse(value, sizeof value);
}

template <typename Param, bool kReadLengthFlag>
CosRet
BaseAPIEx_DiskBlock<Param, kReadLengthFlag>::sendCommand(void *handle, const _cosDeviceContext *context,
                                                         CmdCryptParam *crypt, CmdControlParam *control,
                                                         Param *param, CmdSet *command, CmdSet *reply)
{
    if (param == nullptr)
        return CosRet::ARGUMENTBAD;
    // sendOutput and sendInput write m_hasBlock into the record they are given, so working on a
    // copy leaves the caller's record unchanged. Only the fields listed here reach the protocol.
    Param local;
    local.m_rawBlock = param->m_rawBlock;
    if constexpr (kReadLengthFlag)
        local.m_replyLengthGiven = param->m_replyLengthGiven;
    local.m_replyLength = param->m_replyLength;
    local.m_hasBlock = param->m_hasBlock;
    // The write half carries the write CDB prefix, and the read half below carries the read
    // prefix.
    local.m_cdbPrefix = m_thirdPartyWrite;
    local.m_cdbPrefixLength = sizeof m_thirdPartyWrite;
    const CosRet rc = sendOutput(handle, context, crypt, control, &local, command);
    if (rc != CosRet::OK)
        return rc;
    local.m_cdbPrefix = m_thirdPartyRead;
    local.m_cdbPrefixLength = sizeof m_thirdPartyRead;
    // Without a length flag, the read after a command is always one block; with the flag, readOnce
    // chooses from the caller's fields.
    if constexpr (!kReadLengthFlag)
        local.m_replyLength = kBlockSize;
    return sendInput(handle, context, crypt, control, &local, reply);
}

template <typename Param, bool kReadLengthFlag>
CosRet BaseAPIEx_DiskBlock<Param, kReadLengthFlag>::sendOutput(void *handle, const _cosDeviceContext *context,
                                                               CmdCryptParam *crypt, CmdControlParam *,
                                                               Param *param, CmdSet *command)
{
    if (m_cmdProtocal == nullptr || param == nullptr || command == nullptr)
        return CosRet::ARGUMENTBAD;
    // When called directly, this marks the caller's own record as carrying a block.
    param->m_hasBlock = 1;
    return blockWrite(m_cmdProtocal, handle, context, crypt, param, command);
}

template <typename Param, bool kReadLengthFlag>
CosRet BaseAPIEx_DiskBlock<Param, kReadLengthFlag>::readOnce(void *handle, const _deviceContext &context,
                                                             CmdCryptParam *crypt, Param *param,
                                                             CmdSet *reply)
{
    // SafeDisk uses m_replyLength as given. Mevu uses it only when m_replyLengthGiven is nonzero
    // and otherwise reads kBlockSize bytes.
    uint64_t inLen = param->m_replyLength;
    if constexpr (kReadLengthFlag)
        inLen = param->m_replyLengthGiven != 0 ? param->m_replyLength : kBlockSize;
    return blockRead(m_cmdProtocal, handle, context, crypt, param, reply, inLen);
}

template <typename Param, bool kReadLengthFlag>
CosRet BaseAPIEx_DiskBlock<Param, kReadLengthFlag>::sendInput(void *handle, const _cosDeviceContext *context,
                                                              CmdCryptParam *crypt, CmdControlParam *control,
                                                              Param *param, CmdSet *reply)
{
    if (m_cmdProtocal == nullptr || param == nullptr || reply == nullptr)
        return CosRet::ARGUMENTBAD;
    // Marks the record as a read, overwriting the value any earlier write half left in it.
    param->m_hasBlock = 0;
    _deviceContext deviceContext;
    CosRet rc = baseapiex::context(context, baseapiex::kReceiveOnly, deviceContext);
    if (rc != CosRet::OK)
        return rc;
    // Only an explicit m_waitWhileIdle of 0 gives a single read. A NULL control, or any other
    // value, repeats the read while the device answers idle.
    if (control != nullptr && control->m_waitWhileIdle == 0)
        return readOnce(handle, deviceContext, crypt, param, reply);

    // The first read always runs. After that, with a limit L, a read at start + L still happens
    // and one at start + L + 1 returns DEV_TIMEOUT. If the clock reads at or below start, the
    // limit is not checked. The reads follow each other without sleeping.
    const uint64_t start = m_clock.now();
    for (bool first = true;; first = false) {
        const uint64_t now = m_clock.now();
        if (!first && now > start && now - start > kIdleLimitMs)
            return CosRet::DEV_TIMEOUT;
        rc = readOnce(handle, deviceContext, crypt, param, reply);
        // Any result other than DEV_RETURN_IDLE ends the loop, whether it is success or an error.
        if (rc != CosRet::DEV_RETURN_IDLE)
            return rc;
    }
}

// SafeDisk always reads fixed blocks, while Mevu honours the caller's reply-length flag.
template class BaseAPIEx_DiskBlock<ProtocalParam_SafeDisk, false>;
template class BaseAPIEx_DiskBlock<ProtocalParam_Mevu, true>;

BaseAPIEx_SafeDisk::BaseAPIEx_SafeDisk() : BaseAPIEx_SafeDisk(new (std::nothrow) CmdProtocal_SafeDisk()) {}
// SafeDisk's channel is keyed from the SafeDiskChannel setting.
BaseAPIEx_SafeDisk::BaseAPIEx_SafeDisk(CmdProtocal *protocol)
    : BaseAPIEx_DiskBlock(protocol, COSKeyId::SafeDiskChannel)
{
}
BaseAPIEx_SafeDisk::~BaseAPIEx_SafeDisk() = default;

BaseAPIEx_Mevu::BaseAPIEx_Mevu() : BaseAPIEx_Mevu(new (std::nothrow) CmdProtocal_Mevu()) {}
// Mevu's channel is keyed from the MevuChannel setting.
BaseAPIEx_Mevu::BaseAPIEx_Mevu(CmdProtocal *protocol) : BaseAPIEx_DiskBlock(protocol, COSKeyId::MevuChannel)
{
}
BaseAPIEx_Mevu::~BaseAPIEx_Mevu() = default;

// The Mevu constructor first keys the channel with the MevuChannel setting, and useKey then
// replaces it. If the SafeDiskChannel setting is missing, the key ends up empty rather than
// keeping the Mevu key.
BaseAPIEx_MevuVQ::BaseAPIEx_MevuVQ() : BaseAPIEx_Mevu()
{
    useKey(COSKeyId::SafeDiskChannel);
}
// Same re-keying as above, applied to a protocol supplied by the caller.
BaseAPIEx_MevuVQ::BaseAPIEx_MevuVQ(CmdProtocal *protocol) : BaseAPIEx_Mevu(protocol)
{
    useKey(COSKeyId::SafeDiskChannel);
}
BaseAPIEx_MevuVQ::~BaseAPIEx_MevuVQ() = default;
