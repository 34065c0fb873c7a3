// Command sets: one object describes one request of one command family and, in
// a second instance, receives its reply. Protocols pick their routine by the
// set's name (getName), never by the object's type, so each name is part of its
// set's contract. Sets do no I/O, hold no locks and check only their own
// arguments.
#pragma once
#include <cstdint>
#include <string>

#include "COSCommon.h"

// Every command set, in the order of the name table.
enum class CmdSetId : uint8_t {
    SModule,
    SModuleBin,
    BinStream,
    PureBinStream,
    Simplest,
    Reader,
    LockModule,
    LockModuleBin,
    NUQ,
    JRXBinCmd,
    JRXTextCmd,
    Merisk,
    UKey,
    UKeyBin,
    UKeyEx,
    UKeyEx2,
    UKeyEx_LittleEndian,
    UartUKeyEx,
};
constexpr unsigned kCmdSetCount = 18;
static_assert(static_cast<unsigned>(CmdSetId::UartUKeyEx) + 1 == kCmdSetCount);

// The set's name as protocols compare it ("CMDSET_SMODULE", ...).
const std::string &CmdSet_Name(CmdSetId id);

// Size of every reply buffer: the size of the transports' exchange buffers.
constexpr uint64_t kCmdSetInDataSize = 102400;

class CmdSet
{
public:
    explicit CmdSet(CmdSetId id) : m_name(CmdSet_Name(id)) {}
    virtual ~CmdSet();
    CmdSet(const CmdSet &) = delete;
    CmdSet &operator=(const CmdSet &) = delete;

    const std::string &getName() const { return m_name; }

    // Readies an in-set for one exchange: the reply buffer is taken on the
    // first call (one of the thread's kept exchange blocks, so a set made for
    // one exchange costs the heap nothing) and reused afterwards; the capacity is reset to its full size,
    // since an unwrap leaves the delivered length behind. HOST_MEMORY when the
    // buffer cannot be had (the set then stays a size-only in-set).
    CosRet resetInData();

    // Reply convention of every unwrap routine, called after the reply's status
    // fields are stored: without a reply buffer only the length is recorded;
    // data longer than the capacity gives BUFFER_TOO_SMALL and leaves the set as
    // it was; otherwise the data is copied and its length recorded.
    CosRet setInData(const uint8_t *data, uint64_t len);

private:
    const std::string &m_name;
    // How much of m_inData setInData has written: wiped when the set goes.
    uint64_t m_inDataWritten = 0;

public:
    // Before an exchange the capacity of m_inData; after an unwrap the number of
    // reply bytes delivered, or needed when m_inData is null.
    uint64_t m_inDataLen = 0;
    // Reply buffer, owned; null until resetInData. Only setInData writes it.
    uint8_t *m_inData = nullptr;
};
