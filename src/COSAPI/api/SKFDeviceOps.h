// The key-store device operations shared by the five members: secure
// messaging (command encryption, command MACs, PIN keys), the device label,
// information block, random numbers and raw commands, device authentication
// and the PIN operations. Each runs over one member through skf::Member: the
// member's interface, for the auxiliary slots called through it, and a fresh
// skf::Operation per device operation.
#pragma once
#include <cstdint>

#include "COSCommon.h"
#include "DeviceContext.h"
#include "SKFAPI.h"
#include "SKFLink.h"

// The device-information block, as the device sends it: no field is
// converted, every multi-byte field holds the device's byte order.
struct _COSAPI_SKF_DevInfo {
    uint8_t value0[2];
    uint8_t value2[2];
    uint8_t block[160];
    uint8_t serialNumber[32]; // block bytes 160..191, reply bytes 164..195
    uint8_t value196[2];
    uint8_t version[2]; // reply bytes 198 and 199
    uint8_t values200[6][4];
    uint8_t values224[3][2];
    uint8_t value230;
    uint8_t value231;
    uint8_t value232[2];
};
static_assert(sizeof(_COSAPI_SKF_DevInfo) == 234, "device-information block");

// The three bytes of a PIN's state, in reply order.
struct _COSAPI_SKF_PinInfo {
    uint8_t bytes[3];
};

namespace skf
{

// Size of the device-information block, and of its part the device objects read.
constexpr uint64_t kDevInfoLength = 234;
constexpr uint64_t kDevInfoCoreLength = 200;
constexpr uint64_t kPinKeyLength = 16;
constexpr uint64_t kMaxPinLength = 16;
constexpr uint64_t kMaxLabelLength = 32;
constexpr uint64_t kChallengeLength = 8;
constexpr uint64_t kMacLength = 4;

struct Member {
    SKFAPI &api;
    void *self;
    Operation (*begin)(void *self);
    Operation operation() const { return begin(self); }
};

// SHA-1 over the PIN zero-padded to 16 bytes, its first 16 bytes. A PIN over
// 16 bytes is ARGUMENTBAD.
CosRet pinKey(const uint8_t *pin, uint64_t pinLength, uint8_t key[kPinKeyLength]);

// The framed block of encryptCmd: length (2 bytes, low first), input, 0x80,
// zeros to `n` bytes.
void frame(const uint8_t *in, uint64_t inLength, uint8_t *out, uint64_t n);

CosRet encryptCmd(const Member &m, uint32_t alg, const uint8_t *key, uint64_t keyLength, const uint8_t *iv,
                  uint64_t ivLength, const uint8_t *in, uint64_t inLength, uint8_t *out, uint64_t *outLength,
                  bool noFraming);
CosRet doCmdMAC(const Member &m, void *handle, _cosDeviceContext *context, uint32_t alg, const uint8_t *key,
                uint64_t keyLength, const uint8_t *command, uint64_t commandLength, uint8_t *mac,
                uint64_t *macLength);

CosRet setLabel(const Member &m, void *handle, _cosDeviceContext *context, const uint8_t *label,
                uint64_t length);
CosRet getDevInfo(const Member &m, void *handle, _cosDeviceContext *context, _COSAPI_SKF_DevInfo *info);
CosRet genRandom(const Member &m, void *handle, _cosDeviceContext *context, uint8_t *out, uint64_t count);
CosRet sendCommand(const Member &m, void *handle, _cosDeviceContext *context, const uint8_t *request,
                   uint64_t length, uint8_t *out, uint64_t *outLength);

CosRet devAuth(const Member &m, void *handle, _cosDeviceContext *context, uint32_t alg,
               const uint8_t *cryptogram, uint64_t length);
CosRet changeDevAuthKey(const Member &m, void *handle, _cosDeviceContext *context, uint32_t alg,
                        const uint8_t *currentKey, uint64_t currentLength, const uint8_t *newKey,
                        uint64_t newLength);
// Provisioning only: the new device key goes in clear (80 12). Nothing in
// the library calls it.
CosRet changeDevAuthKey_Plain(const Member &m, void *handle, _cosDeviceContext *context, const uint8_t *data,
                              uint64_t length);
CosRet verifyPin(const Member &m, void *handle, _cosDeviceContext *context, uint8_t pinType, uint16_t appId,
                 const uint8_t *pin, uint64_t pinLength);
CosRet changePin(const Member &m, void *handle, _cosDeviceContext *context, uint8_t pinType, uint16_t appId,
                 const uint8_t *oldPin, uint64_t oldLength, const uint8_t *newPin, uint64_t newLength);
CosRet unlockPin(const Member &m, void *handle, _cosDeviceContext *context, uint16_t appId,
                 const uint8_t *authPin, uint64_t authLength, const uint8_t *newPin, uint64_t newLength);
CosRet getPinInfo(const Member &m, void *handle, _cosDeviceContext *context, uint8_t pinType, uint16_t appId,
                  _COSAPI_SKF_PinInfo *info);
CosRet clearSecureState(const Member &m, void *handle, _cosDeviceContext *context, uint16_t appId);

// P2 of devAuth and changeDevAuthKey: SM1 2, SM4 0, SSF33 1 (first match in
// that order); -1 for an identifier of none of the families.
int authP2(uint32_t alg);

} // namespace skf
