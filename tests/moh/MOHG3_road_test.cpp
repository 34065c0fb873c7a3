// The whole host road with the real algorithm and the synthetic prints kit:
// one finger enrolled through the module simulator, a genuine capture
// matched and an impostor's refused, on the vendor-class transport and on the
// serial port.
#include <gtest/gtest.h>

#include "MOHG3Frames.h"
#include "MOHG3Rig.h"

namespace mohtest
{
namespace
{

class MohRoad : public ::testing::TestWithParam<RowCase>
{
protected:
    void SetUp() override { m_rig = makeRig(GetParam()); }
    void TearDown() override { m_rig.reset(); }
    _COSAPIContext *ctx() { return m_rig->context(); }
    void push(uint32_t finger, uint32_t impression)
    {
        m_rig->sim().pushCapture(fpsim::G3Capture::frameOf(fingerFrame(m_rig->sensor(), finger, impression)));
    }
    // One verification of one capture after the module reported waiting.
    uint32_t verify(uint32_t finger, uint32_t impression)
    {
        const _COSAPI_VerifyFPMessage m = rangeMessage(7, 1);
        EXPECT_EQ(COSAPI_VerifyFP(ctx(), nullptr, &m), 0u);
        m_rig->sim().pushCapture(fpsim::G3Capture::wait());
        push(finger, impression);
        _COSAPI_VerifyFPResult r[1] = {};
        uint64_t count = 1;
        EXPECT_EQ(COSAPI_GetVerifyFPState(ctx(), nullptr, r, &count), 0x8000001Bu);
        const uint32_t rc = COSAPI_GetVerifyFPState(ctx(), nullptr, r, &count);
        if (rc == 0) {
            EXPECT_EQ(r[0].record.value, 7u);
        }
        COSAPI_FreeFPRecord(&r[0].record);
        m_rig->sim().clearCaptures();
        return rc;
    }

    ModuleKeys m_keys;
    HostRoot m_root;
    std::unique_ptr<Rig> m_rig;
};

// The RI528 sensor also on the serial transport over a pseudo-terminal.
INSTANTIATE_TEST_SUITE_P(Sensors, MohRoad, ::testing::Values(kRowCases[0], kRowCases[3], kPtyRow),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_P(MohRoad, EnrolOneFingerMatchItAndRefuseAnImpostor)
{
    const _COSAPI_EnrollFPMessage m = enrolMessage(7);
    ASSERT_EQ(COSAPI_EnrollFP(ctx(), nullptr, &m), 0u);
    uint32_t rc = 0x80000024;
    uint32_t impression = 0;
    for (; impression < 40 && rc != 0; ++impression) {
        push(2, impression);
        rc = COSAPI_GetEnrollFPState(ctx(), nullptr, nullptr);
        ASSERT_TRUE(rc == 0 || rc == 0x80000024 || rc == 0x80000023 || rc == 0x80000022 || rc == 0x8000001F)
            << std::hex << rc;
    }
    ASSERT_EQ(rc, 0u);
    const Bytes state = m_root.read(stateFileOf(GetParam()));
    ASSERT_EQ(state.size(), 64u);

    int genuine = 0;
    for (uint32_t i = 0; i < 6; ++i)
        genuine += verify(2, impression + i) == 0 ? 1 : 0;
    EXPECT_GE(genuine, 3) << "genuine captures of the enrolled finger";
    for (uint32_t i = 0; i < 4; ++i)
        EXPECT_EQ(verify(11 + i, i), 0x8000001Eu) << "impostor " << i;
}

} // namespace
} // namespace mohtest
