// The connect-time steps and the secure channel of the fingerprint modules
// that speak the USB module's command set: the feature set derived from the
// module's serial number and version word, the IV the module gives at connect
// (0xB1), the session key wrapped to the module public key (0xB5), and the
// host's switch to SM4-CBC. Shared by every transport those modules sit behind.
#pragma once
#include <cstdint>
#include <memory>

#include "COSAPI_Types.h"
#include "COSCommon.h"
#include "COSFeature.h"
#include "CmdCryptParam.h"
#include "DevAPI.h"

// Reads the serial number and adjusted version word through the device
// object's own getDeviceInfo, derives `feature` from them for the COS type
// and, once derived, publishes it as the transport's feature set
// (`published`). Where the family reports a capacity, the same read gives
// the feature's slot capacity. A failure of either step is returned; nothing
// is published then.
CosRet WBFModuleChannel_PublishFeatures(DevAPI &dev, void *handle, _cosDeviceContext *context,
                                        _COSAPI_COSTYPE cosType, COSFeature_FPModule &feature,
                                        COSFeature_FPModule *&published);

// Wraps `key` with SM2 to the module public key (the library setting
// COSKeyId::ModulePublicKey). Failures of the wrap are converted to library
// codes; a failed allocation is HOST_MEMORY.
CosRet WBFModuleChannel_WrapKey(const uint8_t *key, uint64_t keyLength, std::unique_ptr<uint8_t[]> &wrapped,
                                uint64_t *wrappedLength);

// Stores the module's IV in the channel record (SM4-CBC, no key yet). The
// channel stays as it was; the key step checks the IV's length.
void WBFModuleChannel_StoreIv(CmdCryptParam &record, const uint8_t *iv, uint64_t ivLength);

// After the module took the key: stores it and points `active` at the record.
// A key the host cannot store leaves the channel off.
CosRet WBFModuleChannel_SwitchOn(CmdCryptParam &record, CmdCryptParam *&active, const uint8_t *key,
                                 uint64_t keyLength);
