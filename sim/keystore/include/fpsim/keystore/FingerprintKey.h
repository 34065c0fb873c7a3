// The fingerprint engine of the key-store simulator SKS: a key that keeps
// templates in slots it chooses itself, added to an ApduEngine's table.
// Written without the library's headers.
//
//   family     class  commands
//   HidKey     FE     71 enrol, 72 verify, 73 delete (P1 = slot + 1, 00 all),
//                     75 state, 76 list (a byte per slot), 77/78 image
//                     (start, poll: state + block count, 78 01 k blocks),
//                     10 abort
//   ModuleKey  FE     71, 72, 73 (P1 01, P2 slot + 1, data slot; P1 00 all),
//                     74 abort, 75 state (75 01: identifiers of the matched
//                     templates), 76 list (32-byte identifiers), 77 enrol
//                     from image, 79 image (79 00: block count, 79 01 k),
//                     7C/7E import, 7D/7F export
//   Skf        80     F1 enrol, F2 verify (data: a 16-bit identifier or
//                     none), F3 delete (P1 = slot + 1, 00 all), F4 abort,
//                     F5 state (F5 01: matched slots), F6 list, 7F user id
//
// An enrolment or verification runs after its start command: each state
// read takes the next byte of the user's script (`pushStates`); once the
// script is empty the operation ends (enrolment: the chosen slot is stored)
// and the state reads answer the final byte. Status words can be scripted
// per INS (`scriptSw`, one-shot, answered with no data).
#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "fpsim/keystore/ApduEngine.h"

namespace fpsim::keystore
{

enum class FingerprintFamily { HidKey, ModuleKey, Skf };

class FingerprintKey
{
public:
    FingerprintKey(ApduEngine &engine, FingerprintFamily family);

    // Stored templates: slot -> 32-byte identifier.
    void store(uint8_t slot);
    std::vector<uint8_t> slots() const;
    // The slot the next enrolment fills (may be a stored one); default the
    // lowest free slot.
    void setNextEnrolSlot(uint8_t slot);
    // State bytes answered by the next state reads of a running operation.
    void pushStates(const std::vector<uint8_t> &states);
    // The final state of an enrolment / verification (default E1).
    void setFinalState(uint8_t state);
    // The slots a verification matches (default: every stored slot).
    void setMatches(const std::vector<uint8_t> &slots);
    void setUserId(const Bytes &id);
    // The image and the largest block it is sent in.
    void setImage(const Bytes &image, size_t blockSize);
    // Image polls answered with this state before the image is ready;
    // `forever` keeps answering it.
    void setImageWait(unsigned polls, uint8_t state, bool forever = false);
    void setExports(const Bytes &enrolData, const Bytes &templ);
    Bytes imported(uint8_t ins) const;
    void scriptSw(uint8_t ins, uint16_t sw);
    // The identifier a verification started with (Skf), if any.
    std::optional<uint16_t> verifyId() const;
    unsigned aborts() const;

    static Bytes identifierOf(uint8_t slot);

private:
    enum class Op { None, Enrol, Verify };
    ApduAnswer handle(const ApduCommand &c);
    ApduAnswer stateRead(const ApduCommand &c);
    ApduAnswer deleteSlots(const ApduCommand &c);
    ApduAnswer image(const ApduCommand &c);
    void finish();
    uint8_t chooseSlot() const;

    mutable std::mutex m_mutex;
    FingerprintFamily m_family;
    uint8_t m_cla;
    std::map<uint8_t, Bytes> m_slots;
    std::optional<uint8_t> m_nextSlot;
    std::deque<uint8_t> m_states;
    uint8_t m_finalState = 0xE1;
    uint8_t m_lastState = 0xE0;
    Op m_op = Op::None;
    std::optional<std::vector<uint8_t>> m_matches;
    std::vector<uint8_t> m_matched;
    Bytes m_userId;
    Bytes m_image;
    size_t m_blockSize = 3400;
    unsigned m_imageWait = 0;
    uint8_t m_imageWaitState = 0xE7;
    bool m_imageWaitForever = false;
    Bytes m_enrolData, m_template;
    std::map<uint8_t, Bytes> m_imported;
    std::map<uint8_t, std::deque<uint16_t>> m_sw;
    std::optional<uint16_t> m_verifyId;
    unsigned m_aborts = 0;
};

} // namespace fpsim::keystore
