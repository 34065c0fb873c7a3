// A simulated USB smart-card reader with one slot, speaking the bulk messages
// of the USB CCID class (written from the class's message layouts, not from
// the library). Put it on the bus with the USB test bed's InterfaceKind::Ccid.
//
//   request            reply
//   0x62 IccPowerOn    0x80 DataBlock with the ATR (card present) or failed, error FE (no card)
//   0x63 IccPowerOff   0x81 SlotStatus, card inactive
//   0x65 GetSlotStatus 0x81 SlotStatus
//   0x6F XfrBlock      0x80 DataBlock with the APDU handler's answer (default 90 00)
//   anything else      0x81 SlotStatus, command failed, error 00 (not supported)
//
// Every reply carries the request's slot and sequence number. One-shot faults
// bend the next reply into one of the malformed shapes a host must refuse.
#pragma once
#include "fpsim/ByteModule.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace fpsim
{

enum class CcidFault {
    ShortReply,    // only the first 9 bytes of the header
    WrongType,     // SlotStatus where a DataBlock belongs and the reverse
    WrongSequence, // sequence number + 1
    WrongSlot,     // slot 1
    LengthBeyond,  // length field 4 more than the data sent
    ErrorByte,     // command failed, error byte FE (ICC mute)
    TimeExtension, // a time-extension reply first, then the real one
    NoReply,       // nothing: the host's read times out
    Unplug,        // the reader leaves the bus instead of answering
};

class CcidReader : public ByteModule
{
public:
    struct Seen {
        uint8_t type;
        uint8_t slot;
        uint8_t sequence;
        std::vector<uint8_t> data;
    };

    CcidReader();

    Reply handle(const std::vector<uint8_t> &request) override;

    void setAtr(std::vector<uint8_t> atr);
    void setCardPresent(bool present);
    // Answers each APDU; the default returns 90 00.
    void setApduHandler(std::function<std::vector<uint8_t>(const std::vector<uint8_t> &)> handler);
    // Applies to the next reply; faults queue in order.
    void addFault(CcidFault fault);

    std::vector<Seen> history() const;

    // NotifySlotChange for slot 0: 0x50, then changed bit and present bit.
    static std::vector<uint8_t> slotChange(bool present);

private:
    mutable std::mutex mutex_;
    std::vector<uint8_t> atr_;
    bool cardPresent_ = true;
    std::function<std::vector<uint8_t>(const std::vector<uint8_t> &)> apdu_;
    std::deque<CcidFault> faults_;
    std::vector<Seen> history_;
};

} // namespace fpsim
