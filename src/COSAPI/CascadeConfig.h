// Cascade framing of the USB vendor-class transport: an envelope body sent in
// chunks, each behind its own header and length field. The transport fills
// in the values.
#pragma once
#include <cstdint>
#include <vector>

struct CascadeConfig {
    std::vector<uint8_t> m_chunkHeader; // header of a non-last chunk
    uint64_t m_chunkLenSize = 0;        // its length-field size
    std::vector<uint8_t> m_lastHeader;  // header of the last chunk
    uint64_t m_lastLenSize = 0;         // its length-field size
    uint64_t m_chunkSize = 0;           // body bytes per chunk
};
