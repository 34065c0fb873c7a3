/*
 * Simulates a CCID reader. handle() takes a PC_to_RDR message (a 10-byte header, then data) and
 * logs its type, slot, sequence and data. It then builds the matching RDR_to_PC reply and lets at
 * most one queued CcidFault distort or suppress it. Power-on returns the ATR and XfrBlock passes
 * the data to the APDU handler, but only while a card is present. All state is guarded by mutex_,
 * which stays held while the APDU handler runs, so the handler must not call back into the reader.
 */
#include "fpsim/CcidReader.h"

namespace fpsim
{
namespace
{

constexpr size_t kHeader = 10;
constexpr uint8_t kPowerOn = 0x62, kPowerOff = 0x63, kSlotStatusReq = 0x65, kXfrBlock = 0x6F;
constexpr uint8_t kDataBlock = 0x80, kSlotStatus = 0x81;
// bStatus: command status in bits 7-6, card status in bits 1-0.
constexpr uint8_t kCardActive = 0x00, kCardInactive = 0x01, kNoCard = 0x02;
constexpr uint8_t kFailed = 0x40, kTimeExtension = 0x80;
constexpr uint8_t kErrorIccMute = 0xFE, kErrorNotSupported = 0x00;

// Lays out the 10-byte header: type, 32-bit little-endian length, slot, sequence, status, error,
// one zero byte, then the data. The length is passed separately so a fault can make it disagree
// with the data.
std::vector<uint8_t> message(uint8_t type, uint8_t slot, uint8_t seq, uint8_t status, uint8_t error,
                             const std::vector<uint8_t> &data, uint32_t lengthField)
{
    std::vector<uint8_t> m{type};
    for (int shift = 0; shift < 32; shift += 8)
        m.push_back(static_cast<uint8_t>((lengthField >> shift) & 0xFF));
    m.insert(m.end(), {slot, seq, status, error, 0});
    m.insert(m.end(), data.begin(), data.end());
    return m;
}

} // namespace

CcidReader::CcidReader()
    : atr_{0x3B, 0x8C, 0x80, 0x01, 0x50, 0x4B, 0x9D, 0x74, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1B},
      apdu_([](const std::vector<uint8_t> &) {
          return std::vector<uint8_t>{0x90, 0x00};
      })
{
}

void CcidReader::setAtr(std::vector<uint8_t> atr)
{
    std::lock_guard<std::mutex> lock(mutex_);
    atr_ = std::move(atr);
}

void CcidReader::setCardPresent(bool present)
{
    std::lock_guard<std::mutex> lock(mutex_);
    cardPresent_ = present;
}

void CcidReader::setApduHandler(std::function<std::vector<uint8_t>(const std::vector<uint8_t> &)> handler)
{
    std::lock_guard<std::mutex> lock(mutex_);
    apdu_ = std::move(handler);
}

void CcidReader::addFault(CcidFault fault)
{
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.push_back(fault);
}

std::vector<CcidReader::Seen> CcidReader::history() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return history_;
}

std::vector<uint8_t> CcidReader::slotChange(bool present)
{
    // Two-byte slot-change notification. The second byte always has bit 1 set and has bit 0 set
    // only when a card is present, so it is 0x03 with a card and 0x02 without.
    return {0x50, static_cast<uint8_t>(0x02 | (present ? 0x01 : 0x00))};
}

Reply CcidReader::handle(const std::vector<uint8_t> &request)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Reply reply;
    if (request.size() < kHeader) {
        reply.kind = Reply::Kind::None;
        return reply;
    }
    const uint8_t type = request[0], slot = request[5], seq = request[6];
    history_.push_back({type, slot, seq, std::vector<uint8_t>(request.begin() + kHeader, request.end())});

    // These defaults serve power-off, the slot status request and unknown types: a slot-status
    // reply showing the card as inactive or absent.
    uint8_t replyType = kSlotStatus, status = cardPresent_ ? kCardInactive : kNoCard, error = 0;
    std::vector<uint8_t> data;
    switch (type) {
    case kPowerOn:
        replyType = kDataBlock;
        if (cardPresent_) {
            status = kCardActive;
            data = atr_;
        } else {
            status = kFailed | kNoCard;
            error = kErrorIccMute;
        }
        break;
    case kPowerOff:
        break;
    case kSlotStatusReq:
        break;
    case kXfrBlock:
        replyType = kDataBlock;
        if (cardPresent_) {
            status = kCardActive;
            data = apdu_(history_.back().data);
        } else {
            status = kFailed | kNoCard;
            error = kErrorIccMute;
        }
        break;
    default:
        // Unknown message types keep the card bits, add the failed flag and report error 0.
        status = static_cast<uint8_t>(kFailed | status);
        error = kErrorNotSupported;
        break;
    }

    uint8_t replySlot = slot, replySeq = seq;
    auto lengthField = static_cast<uint32_t>(data.size());
    bool timeExtension = false;
    size_t cut = 0;
    if (!faults_.empty()) {
        const CcidFault fault = faults_.front();
        faults_.pop_front();
        switch (fault) {
        case CcidFault::ShortReply:
            // With a cut of 9 bytes, the reply stops one byte short of a full header.
            cut = kHeader - 1;
            break;
        case CcidFault::WrongType:
            replyType = replyType == kDataBlock ? kSlotStatus : kDataBlock;
            break;
        case CcidFault::WrongSequence:
            replySeq = static_cast<uint8_t>(seq + 1);
            break;
        case CcidFault::WrongSlot:
            // Slot 1 differs from the request only when the request named another slot.
            replySlot = 1;
            break;
        case CcidFault::LengthBeyond:
            // The length field claims 4 more bytes than are actually sent.
            lengthField += 4;
            break;
        case CcidFault::ErrorByte:
            // Keeps the card-status bits, forces the failed flag and the mute error, and drops any
            // data, including an ATR.
            status = kFailed | (status & 0x03);
            error = kErrorIccMute;
            data.clear();
            lengthField = 0;
            break;
        case CcidFault::TimeExtension:
            timeExtension = true;
            break;
        case CcidFault::NoReply:
            reply.kind = Reply::Kind::None;
            return reply;
        case CcidFault::Unplug:
            reply.kind = Reply::Kind::Unplug;
            return reply;
        }
    }
    std::vector<uint8_t> bytes = message(replyType, replySlot, replySeq, status, error, data, lengthField);
    // The truncation happens after the length field is written, so the reply's header is
    // incomplete.
    if (cut != 0)
        bytes.resize(cut);
    if (timeExtension) {
        // The wait message uses the request's slot and sequence, status 0x80 and error byte 1. It
        // is placed before the real reply in the same transfer.
        std::vector<uint8_t> wait = message(replyType, slot, seq, kTimeExtension, 1, {}, 0);
        bytes.insert(bytes.begin(), wait.begin(), wait.end());
    }
    reply.bytes = std::move(bytes);
    return reply;
}

} // namespace fpsim
