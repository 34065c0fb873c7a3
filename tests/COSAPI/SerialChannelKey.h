// Keys the channel of a serial key-store link on both ends: the library's
// serial transport enciphers its frames from then on and the simulator's
// serial framer deciphers them. Key byte i is keyBase + i, IV byte i ivBase + i.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "BaseAPIEx_Serial.h"
#include "COSCommon.h"
#include "fpsim/Wire.h"
#include "fpsim/keystore/LinkFramers.h"

namespace keystore_test
{

inline ::testing::AssertionResult keySerialChannel(BaseAPIEx_SerialFPModule *serial,
                                                   fpsim::keystore::SerialFrameFramer &framer,
                                                   uint8_t keyBase, uint8_t ivBase)
{
    if (serial == nullptr)
        return ::testing::AssertionFailure() << "the link's transport is not the serial one";
    fpsim::Key16 key{}, iv{};
    for (int i = 0; i < 16; ++i) {
        key[i] = static_cast<uint8_t>(keyBase + i);
        iv[i] = static_cast<uint8_t>(ivBase + i);
    }
    if (serial->m_cryptParam.allocBuffers() != CosRet::OK)
        return ::testing::AssertionFailure() << "no channel key buffers";
    std::memcpy(serial->m_cryptParam.m_key, key.data(), 16);
    serial->m_cryptParam.m_keyLen = 16;
    std::memcpy(serial->m_cryptParam.m_iv, iv.data(), 16);
    serial->m_cryptParam.m_ivLen = 16;
    serial->m_curCryptParam = &serial->m_cryptParam;
    framer.setChannelKey(key, iv);
    return ::testing::AssertionSuccess();
}

} // namespace keystore_test
