// Runs the key-store application, file, container and certificate operations
// over arbitrary replies: each exchange of an operation takes the next reply
// off the input (a 16-bit length whose top bit asks for a failing status
// word, then that many data bytes). The name lists, the open, file and
// container records, the read chunks and the exported certificate must never
// be read past their reply nor written past the caller's buffer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "CmdSet_APDU.h"
#include "FuzzInput.h"
#include "RecvParser_SKF.h"
#include "SKFObjects.h"

namespace
{

const uint8_t *g_input = nullptr;
size_t g_left = 0;

CmdCryptParam *noCipher(void *)
{
    return nullptr;
}

CosRet fuzzExchange(void *, void *, _cosDeviceContext *, CmdCryptParam *, ProtocalParam *, CmdSet *,
                    CmdSet *reply)
{
    if (g_left < 2)
        return CosRet::DEV_TIMEOUT;
    const uint16_t header = static_cast<uint16_t>(g_input[0] << 8 | g_input[1]);
    g_input += 2;
    g_left -= 2;
    const std::vector<unsigned char> data = fuzzsupport::take(g_input, g_left, header & 0x7FFF);
    // An exact heap copy, so a read past the reply is caught.
    const auto copy = fuzzsupport::exactCopy(data.data(), data.size());
    const CosRet rc = reply->setInData(copy.get(), data.size());
    if (rc != CosRet::OK)
        return rc;
    static_cast<CmdSet_UKeyEx *>(reply)->m_sw = (header & 0x8000) != 0 ? 0x6A82 : 0x9000;
    return CosRet::OK;
}

std::unique_ptr<ProtocalParam> makeRecord(uint16_t)
{
    return std::make_unique<ProtocalParam>();
}

void check(bool ok)
{
    if (!ok)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Mode: the operation; the next two bytes the caller's capacity.
    uint8_t mode = 0;
    if (!fuzzsupport::takeMode(data, size, mode) || size < 2)
        return 0;
    const uint64_t capacity = static_cast<uint64_t>(data[0] << 8 | data[1]);
    data += 2;
    size -= 2;
    const auto input = fuzzsupport::exactCopy(data, size);
    g_input = input.get();
    g_left = size;

    const skf::LinkRow row = {skf::Link::UKey, "fuzz",  CmdSetId::UKeyEx, 0x10FFFF, 0x10FFFF, 0x10FFFF,
                              makeRecord,      noCipher, fuzzExchange};
    int transport = 0;
    const RecvParser_SKF parser;
    skf::Operation op(row, &transport, &parser, 0);
    std::vector<uint8_t> out(capacity);
    uint8_t *buffer = capacity == 0 ? nullptr : out.data();
    uint64_t n = capacity;
    const uint8_t name[] = {'N', 'A', 'M', 'E'};
    CosRet rc = CosRet::OK;
    switch (mode % 9) {
    case 0:
        rc = skf::enumApplication(op, nullptr, nullptr, buffer, &n);
        break;
    case 1:
        rc = skf::enumFiles(op, nullptr, nullptr, 1, buffer, &n);
        break;
    case 2:
        rc = skf::enumContainer(op, nullptr, nullptr, 1, buffer, &n);
        break;
    case 3:
        rc = skf::exportCertificate(op, nullptr, nullptr, 1, 2, mode >> 4, buffer, &n);
        break;
    case 4: {
        _COSAPI_SKF_AppOpenInfo info{};
        (void)skf::openApplication(op, nullptr, nullptr, name, sizeof name, &info);
        return 0;
    }
    case 5: {
        _COSAPI_SKF_FileInfo info{};
        (void)skf::getFileInfo(op, nullptr, nullptr, 1, name, sizeof name, &info);
        return 0;
    }
    case 6: {
        _COSAPI_SKF_ContainerInfo info{};
        (void)skf::getContainerInfo(op, nullptr, nullptr, 1, name, sizeof name, &info);
        return 0;
    }
    case 7: {
        uint16_t id = 0;
        (void)skf::createOrOpenContainer(op, nullptr, nullptr, 0x42, 1, name, sizeof name, &id);
        return 0;
    }
    default:
        // A read of the whole capacity from a small offset, several chunks.
        rc = skf::readFile(op, nullptr, nullptr, 1, mode >> 4, capacity, name, sizeof name, buffer, &n);
        if (buffer != nullptr)
            check(n == capacity);
        return 0;
    }
    // The listings and the export never report more than they copied.
    if (rc == CosRet::OK && buffer != nullptr)
        check(n <= capacity);
    return 0;
}
