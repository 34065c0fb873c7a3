/*
 * Simulates a smart card or card-shaped loader behind a CCID reader. exchange() logs each APDU and
 * passes it to answer(), which builds a reply from the loader mode or the configured CardScript
 * and appends SW1 SW2. Chain state (m_chainIndex, m_nextByte) persists across calls, so a chained
 * read depends on the order of requests. setConfig resets that state, while clear() resets only
 * the log and the counters. Public entry points take m_mutex, and answer() and chainPart() expect
 * it to be held already.
 */
#include "fpsim/ccid/CcidCardSim.h"

namespace fpsim::ccid
{

namespace
{

constexpr uint32_t kCallNotSupported = 0x8000000A;
constexpr uint8_t kEndlessPart = 0x10;

bool isGetResponse(const Bytes &apdu)
{
    // GET RESPONSE matches only when the request is exactly 5 bytes with header 00 C0 00 00. The
    // fifth byte is Le, which the Chain script uses as the part length.
    return apdu.size() == 5 && apdu[0] == 0x00 && apdu[1] == 0xC0 && apdu[2] == 0x00 && apdu[3] == 0x00;
}

void appendSw(Bytes &out, uint8_t sw1, uint8_t sw2)
{
    out.push_back(sw1);
    out.push_back(sw2);
}

} // namespace

CcidCardSim::CcidCardSim(CcidConfig config) : m_config(std::move(config)) {}

void CcidCardSim::setConfig(const CcidConfig &config)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_config = config;
    m_chainIndex = 0;
    m_nextByte = 0;
}

DeviceAnswer CcidCardSim::exchange(const DeviceCall &call)
{
    // Special operations are refused before the lock is taken, so they never reach the APDU log.
    if (call.specialOp != 0)
        return DeviceAnswer::fail(kCallNotSupported);
    std::lock_guard<std::mutex> lock(m_mutex);
    // The APDU is logged before answer() runs, so in loader mode the first APDU sees a size of 1,
    // which matches the 1-based failLine.
    m_apdus.push_back(call.request);
    return DeviceAnswer::ok(answer(call.request));
}

DeviceAnswer CcidCardSim::reset(uint64_t)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_resets;
    return DeviceAnswer::ok(m_config.atr);
}

Bytes CcidCardSim::chainPart(uint8_t le)
{
    Bytes out;
    // An Le of 0 means 256 bytes. Because m_nextByte is uint8_t, the running count wraps back to 0
    // after 0xFF.
    const size_t n = le == 0 ? 256 : le;
    for (size_t i = 0; i < n; ++i)
        out.push_back(m_nextByte++);
    return out;
}

Bytes CcidCardSim::answer(const Bytes &apdu)
{
    Bytes out;
    if (m_config.loader) {
        const unsigned line = static_cast<unsigned>(m_apdus.size());
        if (line == m_config.failLine)
            appendSw(out, 0x6A, 0x82);
        else
            appendSw(out, 0x90, 0x00);
        return out;
    }
    switch (m_config.script) {
    case CardScript::Plain:
        return m_config.plainReply;
    case CardScript::Chain:
        if (!isGetResponse(apdu)) {
            // Any request other than GET RESPONSE restarts the chain at part 0 and byte 0. With an
            // empty chain, the reply is 61 00.
            m_chainIndex = 0;
            m_nextByte = 0;
            appendSw(out, 0x61, m_config.chain.empty() ? 0 : m_config.chain[0]);
            return out;
        }
        ++m_getResponses;
        out = chainPart(apdu[4]);
        // Example with chain {0x10, 0x05}: the first APDU gets 61 10. GET RESPONSE with Le 10 gets
        // bytes 00..0F and 61 05. The next one, with Le 05, gets 10..14 and 90 00.
        ++m_chainIndex;
        if (m_chainIndex < m_config.chain.size())
            appendSw(out, 0x61, m_config.chain[m_chainIndex]);
        else
            appendSw(out, 0x90, 0x00);
        return out;
    case CardScript::WrongLength:
        if (apdu.size() == 5 && apdu[4] == m_config.expectedLe) {
            out = chainPart(m_config.expectedLe);
            appendSw(out, 0x90, 0x00);
        } else {
            appendSw(out, 0x6C, m_config.expectedLe);
        }
        return out;
    case CardScript::EndlessChain:
        if (isGetResponse(apdu)) {
            ++m_getResponses;
            out = chainPart(kEndlessPart);
        }
        // The reply always ends in 61 10, so a caller that keeps sending GET RESPONSE never
        // reaches a final status.
        appendSw(out, 0x61, kEndlessPart);
        return out;
    }
    return out;
}

std::vector<Bytes> CcidCardSim::apdus() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_apdus;
}

unsigned CcidCardSim::getResponses() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_getResponses;
}

unsigned CcidCardSim::resets() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_resets;
}

void CcidCardSim::clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_apdus.clear();
    m_getResponses = 0;
    m_resets = 0;
}

} // namespace fpsim::ccid
