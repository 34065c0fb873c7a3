/*
 * Simulates a USB bulk-only transport device. handle() parses a 31-byte command wrapper and
 * records it in history. It then takes at most one queued Fault and runs either the Handler
 * registered for the opcode or the built-in commands. It returns any data-in bytes followed by a
 * 13-byte status wrapper. commandWrapper and statusWrapper build the same layouts for callers.
 * m_handlers, m_faults, m_block and m_history are shared under m_mutex, and a handler runs with
 * the lock released.
 */
#include "fpsim/BulkOnlyDevice.h"

#include <algorithm>

namespace fpsim
{
namespace
{

constexpr size_t kCbwLength = 31;
constexpr size_t kMaxBlock = 16;

void putLe32(std::vector<uint8_t> &out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Reads four little-endian bytes. handle() only calls this after requiring 31 bytes, which keeps
// offsets 4..11 in range.
uint32_t le32(const std::vector<uint8_t> &b, size_t at)
{
    return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
           static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

} // namespace

std::vector<uint8_t> BulkOnlyDevice::commandWrapper(uint32_t tag, uint32_t dataLength, uint8_t flags,
                                                    uint8_t lun, const std::vector<uint8_t> &block)
{
    std::vector<uint8_t> out{'U', 'S', 'B', 'C'};
    putLe32(out, tag);
    putLe32(out, dataLength);
    out.push_back(flags);
    out.push_back(lun);
    // The length byte records the real block size, but only 16 bytes are written: longer blocks
    // are cut and shorter ones are zero-padded. This keeps the wrapper at 4+4+4+1+1+1+16 = 31
    // bytes.
    out.push_back(static_cast<uint8_t>(block.size()));
    for (size_t i = 0; i < kMaxBlock; ++i)
        out.push_back(i < block.size() ? block[i] : 0);
    return out;
}

std::vector<uint8_t> BulkOnlyDevice::statusWrapper(uint32_t tag, uint32_t residue, uint8_t status)
{
    std::vector<uint8_t> out{'U', 'S', 'B', 'S'};
    putLe32(out, tag);
    putLe32(out, residue);
    out.push_back(status);
    return out;
}

void BulkOnlyDevice::onCommand(uint8_t opcode, Handler handler)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_handlers[opcode] = std::move(handler);
}

void BulkOnlyDevice::addFault(Fault fault)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults.push_back(fault);
}

void BulkOnlyDevice::setBlock(std::vector<uint8_t> block)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_block = std::move(block);
}

std::vector<uint8_t> BulkOnlyDevice::block() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_block;
}

std::vector<BulkOnlyDevice::Command> BulkOnlyDevice::history() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_history;
}

BulkOnlyDevice::Answer BulkOnlyDevice::builtIn(const Command &command)
{
    Answer answer;
    // An empty block becomes 0xFF here, and the last condition fails it with status 1 whatever the
    // opcode.
    const uint8_t opcode = command.block.empty() ? 0xFF : command.block[0];
    if (opcode == kVendorWrite && !command.dataIn()) {
        m_block = command.dataOut;
    } else if (opcode == kVendorRead && command.dataIn()) {
        answer.data = m_block;
    } else if (opcode != kTestUnitReady || command.block.empty()) {
        answer.status = 1;
    }
    return answer;
}

Reply BulkOnlyDevice::handle(const std::vector<uint8_t> &request)
{
    Reply reply;
    if (request.size() < kCbwLength || request[0] != 'U' || request[1] != 'S' || request[2] != 'B' ||
        request[3] != 'C') {
        reply.kind = Reply::Kind::None;
        return reply;
    }
    Command command;
    command.tag = le32(request, 4);
    command.dataLength = le32(request, 8);
    command.flags = request[12];
    command.lun = request[13];
    // The block length is capped at 16 so the copy stays inside the wrapper. Everything past byte
    // 31 is taken as the host's data-out stage.
    const size_t blockLength = std::min<size_t>(request[14], kMaxBlock);
    command.block.assign(request.begin() + 15, request.begin() + 15 + static_cast<long>(blockLength));
    command.dataOut.assign(request.begin() + static_cast<long>(kCbwLength), request.end());

    std::unique_lock<std::mutex> lock(m_mutex);
    m_history.push_back(command);
    std::optional<Fault> fault;
    if (!m_faults.empty()) {
        fault = m_faults.front();
        m_faults.pop_front();
    }
    Answer answer;
    const auto found = command.block.empty() ? m_handlers.end() : m_handlers.find(command.block[0]);
    if (found != m_handlers.end()) {
        // The handler is copied before unlocking, so a concurrent onCommand that replaces the map
        // entry cannot destroy the function during the call.
        const Handler handler = found->second;
        lock.unlock();
        answer = handler(command);
        lock.lock();
    } else {
        answer = builtIn(command);
    }
    lock.unlock();

    // NoStatus drops the whole reply, data included. The command is still in history, and its
    // handler or built-in action has already run.
    if (fault == Fault::NoStatus) {
        reply.kind = Reply::Kind::None;
        return reply;
    }
    // A device never sends more than the host asked for.
    if (!command.dataIn())
        answer.data.clear();
    if (answer.data.size() > command.dataLength)
        answer.data.resize(command.dataLength);
    // Bytes of the data stage the device moved: what it sent, or what it took
    // (nothing when the command failed).
    uint32_t moved = static_cast<uint32_t>(answer.data.size());
    // Example: a 512-byte write with dataLength 512 and status 0 gives moved 512 and residue 0,
    // while a failed write gives residue 512. A residue set by the handler overrides this result.
    if (!command.dataIn())
        moved = answer.status == 0 ? static_cast<uint32_t>(command.dataOut.size()) : 0;
    const uint32_t residue = answer.residue.value_or(command.dataLength - std::min(moved, command.dataLength));

    std::vector<uint8_t> status = statusWrapper(command.tag, residue, answer.status);
    // BadSignature changes the fourth signature byte from S to T. WrongTag rebuilds the wrapper
    // with tag + 1.
    if (fault == Fault::BadSignature)
        status[3] = 'T';
    if (fault == Fault::WrongTag)
        status = statusWrapper(command.tag + 1, residue, answer.status);
    // Data comes before the status wrapper, in the same order as the data stage and the status
    // stage on the wire.
    if (command.dataIn() && command.dataLength > 0)
        reply.bytes = answer.data;
    reply.bytes.insert(reply.bytes.end(), status.begin(), status.end());
    return reply;
}

} // namespace fpsim
