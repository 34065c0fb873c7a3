// The module simulator behind a thin wrapper that answers chosen plain
// commands with scripted replies (status and data), for lengths and statuses
// the simulator never sends. Everything else goes to the simulator.
#pragma once
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "fpsim/SimModule.h"
#include "fpsim/Wire.h"

namespace simtest
{

// The simulator, with scripted answers (status and data) to chosen plain
// commands.
class ScriptedModule : public fpsim::ByteModule
{
public:
    explicit ScriptedModule(fpsim::SimModule &sim) : m_sim(sim) {}
    void answer(uint8_t command, uint8_t status, const fpsim::Bytes &data)
    {
        m_answers[command] = {status, data};
    }
    void clear() { m_answers.clear(); }
    // Command bytes answered from the script, in order.
    const std::vector<uint8_t> &scripted() const { return m_scripted; }

    fpsim::Reply handle(const std::vector<uint8_t> &request) override
    {
        fpsim::Bytes body;
        fpsim::Frame frame;
        if (fpsim::parseEnvelope(request, body) == fpsim::WireError::None &&
            fpsim::parseFrame(body, frame) == fpsim::WireError::None &&
            (frame.flag & fpsim::kFlagEncrypted) == 0 && !frame.payload.empty()) {
            auto found = m_answers.find(frame.payload[0]);
            if (found != m_answers.end()) {
                m_scripted.push_back(frame.payload[0]);
                fpsim::Bytes payload{found->second.first};
                payload.insert(payload.end(), found->second.second.begin(), found->second.second.end());
                fpsim::Reply r;
                r.bytes = fpsim::envelope(fpsim::moduleFrame(0x00, payload));
                return r;
            }
        }
        return m_sim.handle(request);
    }

private:
    fpsim::SimModule &m_sim;
    std::map<uint8_t, std::pair<uint8_t, fpsim::Bytes>> m_answers;
    std::vector<uint8_t> m_scripted;
};

} // namespace simtest
