// The fixture of the match-on-host object tests: a connection to a simulated
// module of one sensor row on a temporary root, with helpers that enrol a
// finger and run one verification attempt.
#pragma once
#include <algorithm>
#include <set>

#include "COSCommon.h"
#include "MOHG3Frames.h"
#include "MOHG3Rig.h"

namespace mohtest
{

constexpr uint32_t kNoMatch = toU32(CosRet::DEV_FP_COMMON_ERROR);

inline const std::set<uint32_t> kEnrolGoesOn = {
    toU32(CosRet::DEV_WAITING),
    toU32(CosRet::DEV_FP_GOOD_FINGER),
    toU32(CosRet::DEV_FP_NO_FINGER),
    toU32(CosRet::DEV_FP_NOT_FULL_FINGER),
    toU32(CosRet::DEV_FP_BAD_IMAGE),
    toU32(CosRet::DEV_FP_REDUNDANT),
    toU32(CosRet::DEV_FP_WAIT_FINGEROFF),
    toU32(CosRet::DEV_FP_NOT_FULL_FINGER_ACCEPT),
    toU32(CosRet::DEV_FP_SIMILAR),
    toU32(CosRet::DEV_FP_MULTI_FINGER),
};

class MohFixture
{
protected:
    explicit MohFixture(const RowCase &c) : m_case(c), m_rig(makeRig(c)) {}

    _COSAPIContext *ctx() { return m_rig->context(); }
    const G3SensorParams &row() { return m_rig->sensor(); }
    Rig &rig() { return *m_rig; }

    void pushFinger(uint32_t finger, uint32_t first, uint32_t count)
    {
        for (uint32_t i = first; i < first + count; ++i)
            m_rig->sim().pushCapture(fpsim::G3Capture::frameOf(fingerFrame(row(), finger, i)));
    }

    // Enrols `finger` into `slot`; the codes of every state call, the last one ending it.
    std::vector<uint32_t> enrol(uint64_t slot, uint32_t finger, _COSAPI_FPRecord *record = nullptr)
    {
        const _COSAPI_EnrollFPMessage m = enrolMessage(slot);
        EXPECT_EQ(COSAPI_EnrollFP(ctx(), nullptr, &m), 0u);
        const uint32_t frames = static_cast<uint32_t>(m_case.enrolTimes) + 14;
        pushFinger(finger, 0, frames);
        std::vector<uint32_t> codes;
        for (uint32_t i = 0; i < frames; ++i) {
            codes.push_back(COSAPI_GetEnrollFPState(ctx(), nullptr, record));
            if (kEnrolGoesOn.count(codes.back()) == 0)
                break;
        }
        m_rig->sim().clearCaptures();
        return codes;
    }

    // One verification attempt with a frame of `finger`; the module reports
    // waiting once first. Results in `results` (capacity *count).
    uint32_t verifyOnce(const _COSAPI_VerifyFPMessage &m, uint32_t finger, uint32_t impression,
                        _COSAPI_VerifyFPResult *results, uint64_t *count)
    {
        EXPECT_EQ(COSAPI_VerifyFP(ctx(), nullptr, &m), 0u);
        m_rig->sim().pushCapture(fpsim::G3Capture::wait());
        pushFinger(finger, impression, 1);
        EXPECT_EQ(COSAPI_GetVerifyFPState(ctx(), nullptr, results, count), toU32(CosRet::DEV_WAITING));
        uint32_t rc = toU32(CosRet::DEV_WAITING);
        for (int i = 0; i < 3 && rc == toU32(CosRet::DEV_WAITING); ++i)
            rc = COSAPI_GetVerifyFPState(ctx(), nullptr, results, count);
        m_rig->sim().clearCaptures();
        return rc;
    }

    // A genuine capture that matches (the first of a few impressions that do).
    uint32_t verifyGenuine(const _COSAPI_VerifyFPMessage &m, uint32_t finger, _COSAPI_VerifyFPResult *results,
                           uint64_t *count)
    {
        const uint64_t capacity = *count;
        uint32_t rc = kNoMatch;
        for (uint32_t imp = 16; imp < 24 && rc == kNoMatch; ++imp) {
            *count = capacity;
            rc = verifyOnce(m, finger, imp, results, count);
        }
        return rc;
    }

    RowCase m_case;
    ModuleKeys m_keys;
    HostRoot m_root;
    std::unique_ptr<Rig> m_rig;
};

} // namespace mohtest
