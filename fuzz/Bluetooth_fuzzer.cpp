// Feeds arbitrary bytes to the Bluetooth protocol's reply routines (every
// accepted set, plain and keyed channel, with and without a reply buffer) and
// to the opening of sealed e-wallet frames (with no, a short or a large
// output). No routine may read past the bytes given; a success must deliver
// no more data than the input holds; data that seals must open back to
// itself.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "BtEWallet.h"
#include "CmdProtocal_Bluetooth.h"
#include "FuzzChannel.h"

namespace
{

using fuzzsupport::channel;
using fuzzsupport::checkParsed;
using fuzzsupport::exactCopy;
using fuzzsupport::takeMode;

const uint8_t kKey[32] = {0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe, 0x2b, 0x73, 0xae,
                          0xf0, 0x85, 0x7d, 0x77, 0x81, 0x1f, 0x35, 0x2c, 0x07, 0x3b, 0x61,
                          0x08, 0xd7, 0x2d, 0x98, 0x10, 0xa3, 0x09, 0x14, 0xdf, 0xf4};
const uint8_t kIv[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                         0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};

std::unique_ptr<CmdSet> makeSet(unsigned which)
{
    switch (which % 3) {
    case 0:
        return std::make_unique<CmdSet_BinStream>();
    case 1:
        return std::make_unique<CmdSet_SModuleBin>();
    default:
        return std::make_unique<CmdSet_SModule>();
    }
}

void protocolReply(uint8_t mode, const uint8_t *reply, size_t size)
{
    const CmdCryptParam *crypt = (mode & 2) ? &channel() : nullptr;
    auto set = makeSet(mode >> 3);
    CmdProtocal_Bluetooth protocol;
    checkParsed(*set, size, (mode & 4) != 0,
                [&](CmdSet &s) { return protocol.unwrapCmd(crypt, nullptr, reply, size, &s); });
}

void sealedFrame(uint8_t mode, const uint8_t *in, size_t size)
{
    // Output: none (length query), a few bytes, or room for everything.
    const unsigned room = (mode >> 1) % 3;
    std::vector<uint8_t> out(room == 1 ? 3 : size + 1);
    uint64_t outLen = out.size();
    const uint32_t rc = BtEWallet_Inner_ReceiveData_Decrypt(kKey, sizeof kKey, kIv, in, size,
                                                            room == 0 ? nullptr : out.data(), &outLen);
    if (rc == 0 && outLen + 2 > size)
        std::abort();

    // Whatever seals opens back to the same bytes.
    if (size == 0 || size > kBtEWalletMaxDataLen)
        return;
    std::vector<uint8_t> sealed(BtEWallet_SealedLen(size));
    uint64_t sealedLen = sealed.size();
    if (BtEWallet_Inner_SendData_Encrypt(kKey, sizeof kKey, kIv, in, size, sealed.data(), &sealedLen) != 0 ||
        sealedLen != sealed.size())
        std::abort();
    std::vector<uint8_t> opened(size);
    uint64_t openedLen = opened.size();
    if (BtEWallet_Inner_ReceiveData_Decrypt(kKey, sizeof kKey, kIv, sealed.data(), sealedLen, opened.data(),
                                            &openedLen) != 0 ||
        openedLen != size || std::memcmp(opened.data(), in, size) != 0)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The first byte picks the reader and its options.
    uint8_t mode = 0;
    if (!takeMode(data, size, mode))
        return 0;
    const auto input = exactCopy(data, size);
    if ((mode & 1) != 0)
        protocolReply(mode, input.get(), size);
    else
        sealedFrame(mode, input.get(), size);
    return 0;
}
