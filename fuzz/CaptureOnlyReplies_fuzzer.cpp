// The capture-only modules' reply readers over arbitrary reply data: the
// sensor-parameter reply, the hand-back of an image or frame into a caller
// buffer of any size (or none), and the 0x47 builder over any three values.
// Nothing may read past the reply, write past the buffer, or change the
// record or the length on a refusal.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "CaptureOnlyReplies.h"
#include "FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Mode: bits 0-1 the routine; bit 2 a NULL buffer; the next byte the
    // buffer's room (hand-back) and the rest the reply data.
    uint8_t mode = 0;
    if (!fuzzsupport::takeMode(data, size, mode))
        return 0;
    switch (mode & 3) {
    case 0: {
        const auto reply = fuzzsupport::exactCopy(data, size);
        _COSAPI_FPSensorParam p{0xA5A5A5A5, 0xA5A5A5A5, 0xA5A5A5A5};
        const CosRet rc = CaptureOnly_ParseSensorParam(reply.get(), size, &p);
        if (rc != CosRet::OK && (p.param1 != 0xA5A5A5A5 || p.param2 != 0xA5A5A5A5 || p.param3 != 0xA5A5A5A5))
            std::abort();
        if (rc == CosRet::OK && (p.param1 > 0xFF || p.param2 > 0xFF || p.param3 > 0xFF))
            std::abort();
        break;
    }
    case 1: {
        if (size == 0)
            return 0;
        const uint64_t room = data[0];
        ++data;
        --size;
        const auto reply = fuzzsupport::exactCopy(data, size);
        // One byte more than the room, so an empty buffer is still a buffer.
        std::vector<uint8_t> buffer(room + 1);
        uint64_t length = room;
        const bool none = (mode & 4) != 0;
        const CosRet rc = CaptureOnly_HandBack(reply.get(), size, none ? nullptr : buffer.data(), &length);
        if (rc == CosRet::OK && length != size)
            std::abort();
        if (rc != CosRet::OK && length != room)
            std::abort();
        if (rc == CosRet::OK && !none && size != 0 && std::memcmp(buffer.data(), reply.get(), size) != 0)
            std::abort();
        break;
    }
    default: {
        if (size < 12)
            return 0;
        _COSAPI_FPSensorParam p;
        std::memcpy(&p, data, 12);
        uint8_t out[kCaptureOnlySensorParamLength + 1];
        std::memset(out, 0xEE, sizeof out);
        const CosRet rc = CaptureOnly_BuildSensorParam(p, out);
        if (out[kCaptureOnlySensorParamLength] != 0xEE)
            std::abort();
        if (rc != CosRet::OK && out[0] != 0xEE)
            std::abort();
        break;
    }
    }
    return 0;
}
