// Device object of the USB fingerprint modules that match on the chip, reached
// through the vendor-class transport (BaseAPIEx_WBFKey): device information,
// the module's secure channel, signatures with the module's SM2 key, format,
// switch to the boot loader, erasure of the user firmware, selective suspend
// and caller-built frames.
//
// DevAPI_WBFMOCFPModulePure is the same object without a COS type: it has no
// initialisation, format, sign or channel-key commands, so its channel stays
// plain and its feature set keeps its defaults.
//
// Both are rows of the module family engine (DevAPI_ModuleFamilies.h,
// kModuleFamily_WBFMOCPure and kModuleFamily_WBFMOC): device information in
// the order information (0xA1), presses, product identifier, version text,
// module identifier, the first failure ending the call; a switch to the boot
// loader whose COMMUNICATE_FAIL (the module left the bus before its reply)
// counts as success; at initdevice a 32 ms drain of what the module still had
// queued before the feature set is read and published and the IV stored.
//
// Module commands (a command byte and its data; the reply is a status byte and
// data). "channel" commands are encrypted exactly while the transport's channel
// is on; "plain" ones never are. The status goes through RecvParser_SModule
// unless noted.
//
//   byte  command               channel  reply data
//   0xA1  device information    channel  see WBFModuleInfo.h
//   0xB7  presses               channel  see WBFModuleInfo.h
//   0xA7  product identifier    channel  see WBFModuleInfo.h
//   0xA9  version text          channel  see WBFModuleInfo.h
//   0xFC  module identifier     channel  see WBFModuleInfo.h
//   0xB1  channel IV            plain    any length, all of it the IV
//   0xB5  session key           plain    not read (data: the SM2-wrapped key)
//   0xB0  key import            plain    not read (data: the caller's bytes)
//   0xB2  format                channel  not read
//   0xB4  sign                  channel  the signature
//   0xFD  to loader             plain    not read, status not mapped (data: the 4-byte guard)
//   0xFE  clear                 channel  not read (data: the 128-byte guard)
//
// The channel: initdevice stores the IV the module gives (0xB1) in the
// transport's channel record; setCommCryptKey wraps a 16-byte SM4 key to the
// module public key (the library setting COSKeyId::ModulePublicKey), sends it
// with 0xB5 and, once the module accepted it and the host stored it, points
// the transport's channel at the record: every later channel command is then
// SM4-CBC under that key and IV, and a plain reply to it is refused.
#pragma once
#include "DevAPI_ModuleFamilies.h"

class DevAPI_WBFMOCFPModulePure : public WBFModulePure<kModuleFamily_WBFMOCPure>
{
public:
    using WBFModulePure::WBFModulePure;
};

class DevAPI_WBFMOCFPModule : public FullModule<DevAPI_WBFMOCFPModulePure, kModuleFamily_WBFMOC>
{
public:
    using FullModule::FullModule;
};
