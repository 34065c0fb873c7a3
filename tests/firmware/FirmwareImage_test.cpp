// The firmware image built into the test programs (the simulator driver's
// image): what it holds, and the digest check that guards every download.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <openssl/sha.h>

#include "firmware/FirmwareImage.h"
#include "fpsim/FirmwareImage.h"

namespace
{

using Bytes = std::vector<uint8_t>;

Bytes hex(const std::string &text)
{
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

_T7410FirmwareImage imageOf(const Bytes &data, const Bytes &digest, const char *text = "x")
{
    _T7410FirmwareImage image{data.empty() ? nullptr : data.data(), data.size(), text, {}};
    std::memcpy(image.sha256, digest.data(), std::min<size_t>(digest.size(), sizeof image.sha256));
    return image;
}

TEST(FirmwareImage, BuiltInTestImageIsTheSimulatorsImageWithItsDigest)
{
    const _T7410FirmwareImage *image = T7410Firmware_BuiltIn();
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->length, 248736u);
    EXPECT_STREQ(image->versionText, "V1.0.3_01|");
    const Bytes expected = fpsim::buildFirmwareImage("V1.0.3_01|", 0x00010003, 248624);
    ASSERT_EQ(expected.size(), image->length);
    EXPECT_EQ(std::memcmp(expected.data(), image->data, expected.size()), 0);

    uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(expected.data(), expected.size(), digest);
    EXPECT_EQ(std::memcmp(digest, image->sha256, sizeof digest), 0);
    EXPECT_EQ(T7410Firmware_Check(image), 0u);

    // The simulated loader takes it as an image of its format, with the text.
    fpsim::FirmwareImageInfo info;
    ASSERT_EQ(fpsim::parseFirmwareImage(image->data, image->length, info), fpsim::ImageError::None);
    EXPECT_EQ(info.versionText, "V1.0.3_01|");
}

// FIPS 180-2 vectors: "abc" and the empty message.
const Bytes kAbc = {'a', 'b', 'c'};
const Bytes kAbcDigest = hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
const Bytes kEmptyDigest = hex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

TEST(FirmwareImage, CheckComparesTheBytesWithTheDigestTheyCarry)
{
    _T7410FirmwareImage good = imageOf(kAbc, kAbcDigest);
    EXPECT_EQ(T7410Firmware_Check(&good), 0u);
    _T7410FirmwareImage empty = imageOf({}, kEmptyDigest);
    EXPECT_EQ(T7410Firmware_Check(&empty), 0u);

    Bytes otherDigest = kAbcDigest;
    otherDigest[31] ^= 1;
    _T7410FirmwareImage wrongDigest = imageOf(kAbc, otherDigest);
    EXPECT_EQ(T7410Firmware_Check(&wrongDigest), 0x8000000Eu);
    const Bytes abd = {'a', 'b', 'd'};
    _T7410FirmwareImage wrongBytes = imageOf(abd, kAbcDigest);
    EXPECT_EQ(T7410Firmware_Check(&wrongBytes), 0x8000000Eu);

    EXPECT_EQ(T7410Firmware_Check(nullptr), 0x80000002u);
    _T7410FirmwareImage missing{nullptr, 3, "x", {}};
    EXPECT_EQ(T7410Firmware_Check(&missing), 0x80000002u);
}

TEST(FirmwareImage, UpdateRefusesBeforeReachingTheDevice)
{
    // No connection at all: a refused check must come first, or this would
    // answer the interface's NULL-context code instead.
    Bytes otherDigest = kAbcDigest;
    otherDigest[0] ^= 0x80;
    _T7410FirmwareImage wrong = imageOf(kAbc, otherDigest);
    EXPECT_EQ(T7410Firmware_Update(nullptr, nullptr, &wrong, nullptr, nullptr), 0x8000000Eu);
    EXPECT_EQ(T7410Firmware_Update(nullptr, nullptr, nullptr, nullptr, nullptr), 0x80000002u);
    _T7410FirmwareImage good = imageOf(kAbc, kAbcDigest);
    EXPECT_EQ(T7410Firmware_Update(nullptr, nullptr, &good, nullptr, nullptr), 0x80000002u);
}

} // namespace
