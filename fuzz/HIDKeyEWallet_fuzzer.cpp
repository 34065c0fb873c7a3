// The HID keys' device-information readers and the e-wallet protocol's
// reply side over arbitrary bytes: the five readers into a record, and the
// e-wallet's unwrap (encrypted under a fixed session key or plain) into each
// set it takes, and its body decryption with any capacity. Nothing may read
// past the reply or write past the record or the set's buffer.
#include <cstdint>
#include <cstring>
#include <vector>

#include "../src/COSAPI/api/HIDKeyReplies.h"
#include "CmdProtocal_HIDEWallet.h"
#include "CmdSet_APDU.h"
#include "CmdSet_Stream.h"
#include "FuzzInput.h"

namespace
{

using Reader = CosRet (*)(const uint8_t *, uint64_t, _COSAPI_DevInfo *);
constexpr Reader kReaders[] = {hidkey::readKeySerial, hidkey::readLegacySerial, hidkey::readModuleVersion,
                               hidkey::readModuleSerial, hidkey::readModuleText};

struct Session {
    CmdCryptParam crypt;
    Session()
    {
        crypt.allocBuffers();
        uint8_t key[32];
        for (int i = 0; i < 32; ++i)
            key[i] = static_cast<uint8_t>(i * 5);
        const uint8_t iv[16] = {};
        crypt.setSymmKey(2, 2, key, sizeof key, iv, sizeof iv);
    }
};

template <class Set>
void unwrapInto(const CmdCryptParam *crypt, const uint8_t *data, size_t size, bool buffer)
{
    CmdProtocal_HIDEWallet protocol;
    Set set;
    if (buffer)
        set.resetInData();
    protocol.unwrapCmd(crypt, nullptr, data, size, &set);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    uint8_t mode = 0;
    if (!fuzzsupport::takeMode(data, size, mode))
        return 0;
    const std::unique_ptr<uint8_t[]> copy = fuzzsupport::exactCopy(data, size);
    const uint8_t *in = size == 0 ? nullptr : copy.get();
    static Session session;
    const CmdCryptParam *crypt = (mode & 0x10) ? &session.crypt : nullptr;
    const bool buffer = (mode & 0x20) == 0;
    switch (mode & 0x0F) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 4: {
        _COSAPI_DevInfo info;
        std::memset(&info, 0xA5, sizeof info);
        kReaders[mode & 0x0F](in, size, &info);
        break;
    }
    case 5:
        unwrapInto<CmdSet_UKey>(crypt, in, size, buffer);
        break;
    case 6:
        unwrapInto<CmdSet_UKeyEx>(crypt, in, size, buffer);
        break;
    case 7:
        unwrapInto<CmdSet_UKeyEx_LittleEndian>(crypt, in, size, buffer);
        break;
    case 8:
        unwrapInto<CmdSet_BinStream>(crypt, in, size, buffer);
        break;
    default: {
        // Any capacity from the mode's high bits, up to the body's size.
        std::vector<uint8_t> out(size * ((mode >> 6) + 1) / 4);
        uint64_t len = out.size();
        CmdProtocal_HIDEWallet::decryptData(session.crypt.m_key, session.crypt.m_iv, in, size,
                                            out.empty() ? nullptr : out.data(), &len);
        break;
    }
    }
    return 0;
}
