/*
 * Builds the HID and e-wallet frame-parameter records. The HID key constructor sets the base
 * values and copies both tags into owned buffers. Each derived constructor runs after it and
 * overrides only the fields it differs in. The HID key and e-wallet destructors free the tag
 * buffers; the other destructors are empty.
 */
#include "ProtocalParam.h"

#include <cstring>
#include <new>

namespace
{

const uint8_t kVrql[4] = {'V', 'R', 'Q', 'L'};

// Frees the old tag before allocating. If allocation fails, the tag is left null with length 0
// rather than keeping stale bytes. The bytes are copied, so the caller's source may be a
// temporary, such as the legacy record's locals.
void takeTag(uint8_t *&tag, uint64_t &tagLen, const uint8_t *bytes, uint64_t len)
{
    delete[] tag;
    tag = new (std::nothrow) uint8_t[len];
    if (tag == nullptr) {
        tagLen = 0;
        return;
    }
    std::memcpy(tag, bytes, len);
    tagLen = len;
}

} // namespace

ProtocalParam::~ProtocalParam() = default;

ProtocalParam_HIDKey::ProtocalParam_HIDKey()
    : m_typePos(4), m_hasType(1), m_type(0xC0), m_timeout(0), m_reportLen(64), m_readTrailing(1)
{
    // The same array serves both tags, but each tag gets its own copy, so the destructor's two
    // delete[] calls free separate buffers.
    setTags(kVrql, sizeof(kVrql), kVrql, sizeof(kVrql));
}

ProtocalParam_HIDKey::~ProtocalParam_HIDKey()
{
    delete[] m_sendTag;
    delete[] m_recvTag;
}

void ProtocalParam_HIDKey::setTags(const uint8_t *send, uint64_t sendLen, const uint8_t *recv,
                                   uint64_t recvLen)
{
    takeTag(m_sendTag, m_sendTagLen, send, sendLen);
    takeTag(m_recvTag, m_recvTagLen, recv, recvLen);
}

ProtocalParam_HIDSKFKey::ProtocalParam_HIDSKFKey()
{
    m_type = 0xD0;
}

ProtocalParam_HIDSKFKey::~ProtocalParam_HIDSKFKey() = default;

ProtocalParam_RV258::ProtocalParam_RV258()
{
    m_readTrailing = 0;
}

ProtocalParam_RV258::~ProtocalParam_RV258() = default;

ProtocalParam_HIDLegacyKey::ProtocalParam_HIDLegacyKey()
{
    const uint8_t send = 0xF1, recv = 0xF2;
    // These replace the "VRQL" tags set by the base constructor; takeTag frees those copies first.
    setTags(&send, 1, &recv, 1);
    m_typePos = 0;
    m_hasType = 0;
    m_type = 0;
    m_reportLen = 255;
}

ProtocalParam_HIDLegacyKey::~ProtocalParam_HIDLegacyKey() = default;

ProtocalParam_HIDEWallet::~ProtocalParam_HIDEWallet()
{
    delete[] m_sendTag;
    delete[] m_recvTag;
}

ProtocalParam_CCIDKey::~ProtocalParam_CCIDKey() = default;

ProtocalParam_7315Tavrel::~ProtocalParam_7315Tavrel() = default;

ProtocalParam_7315TavrelCustom::~ProtocalParam_7315TavrelCustom() = default;
