// Self-test object of the radio-terminal key: writes an index file in
// packets and reads a key-usage counter, each exchange one "SAFE" frame
// through the key's transport (no channel, NULL control record).
//
// Index-file record: 8,194 bytes, records back to back in the caller's
// buffer. Each record goes out as three packets (big-endian fields):
// record number (2), part 0/1/2 (1), part length field (2: 0x0C00, 0x0C00,
// 0x0800), then record bytes 0-3071, 3072-6143 or 6144-8193.
#pragma once
#include <cstdint>
#include <memory>

#include "BaseAPIEx_CCIDKey.h"
#include "CmdProtocal_7315Tavrel.h"
#include "DefaultAPI.h"

class TestAPI_7315Tavrel : public TransportAPI<TestAPI, BaseAPIEx_7315Tavrel>
{
public:
    static constexpr uint64_t kRecordSize = 8194;
    static constexpr uint64_t kPartSize[3] = {3072, 3072, 2050};
    static constexpr uint16_t kPartLengthField[3] = {0x0C00, 0x0C00, 0x0800};
    static constexpr uint64_t kPacketHeader = 5;

    explicit TestAPI_7315Tavrel(BaseAPIEx_7315Tavrel *transport);
    ~TestAPI_7315Tavrel() override;

    // Writes `count` records of index file `file` (below 0x80); record k
    // travels as number (file x count + k) mod 65536. ARGUMENTBAD for NULL
    // data or a file of 0x80 and above; 0 with nothing sent for count 0. A
    // transport failure ends the call; the packets sent so far stay sent.
    // One sequence number and the frame type 70 05 serve the whole call.
    CosRet writeIndexFile(void *handle, _cosDeviceContext *context, uint8_t file, uint16_t count,
                          const uint8_t *data) override;
    // APDU 80 EB 00 00 [type]; the counter from reply bytes 7, 1, 2, 3 (most
    // significant first). RECEIVE_DATA_INVALID below 8 reply bytes.
    CosRet getQuantumKeyUsage(void *handle, _cosDeviceContext *context, uint8_t type, uint32_t *usage) override;

private:
    CosRet ready() const;

    std::unique_ptr<uint8_t> m_marker; // the readiness mark
    Tavrel7315_Sequence m_sequence;
};
