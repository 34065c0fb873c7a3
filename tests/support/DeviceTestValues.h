// Device-held values for the tests: the values the simulated devices are
// configured with, and the library's settings set to the same values for as
// long as a ScopedDeviceValues lives. They differ from the library's
// defaults, so a test that passes proves the value came from the setting.
// Later families add their values here (external-auth keys, mode word, ...).
#pragma once
#include <array>
#include <cstdint>

#include <gtest/gtest.h>

#include "COSKeySettings.h"

namespace test_values
{

// 32-byte channel key of the secure disks and of the MevuVQ fingerprint disks.
inline constexpr std::array<uint8_t, 32> kSafeDiskChannelKey = {
    'T', 'e', 's', 't', 'S', 'a', 'f', 'e', 'D', 'i', 's', 'k', 'K', 'e', 'y', '-',
    '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
// 32-byte channel key of the other fingerprint disks.
inline constexpr std::array<uint8_t, 32> kMevuChannelKey = {
    'T', 'e', 's', 't', 'M', 'e', 'v', 'u', 'D', 'i', 's', 'k', 'K', 'e', 'y', '-',
    'f', 'e', 'd', 'c', 'b', 'a', '9', '8', '7', '6', '5', '4', '3', '2', '1', '0'};
// The disk block's trailer word.
inline constexpr uint32_t kDiskTrailerWord = 0x54455354; // "TSET" little-endian

// Channel key a fingerprint disk of the COS type holds: none for the plain
// disk (177), the Mevu key for the Mevu disks (13, 14, 15), the secure disks'
// key for the disks on the MevuVQ transport (22, 29, 30, 17, 59).
inline const uint8_t *fpDiskChannelKey(uint32_t cosType)
{
    switch (cosType) {
    case 177:
        return nullptr;
    case 13:
    case 14:
    case 15:
        return kMevuChannelKey.data();
    default:
        return kSafeDiskChannelKey.data();
    }
}

// Sets the library's settings to the test values; the destructor brings the
// defaults back.
class ScopedDeviceValues
{
public:
    ScopedDeviceValues()
    {
        const uint8_t trailer[4] = {
            static_cast<uint8_t>(kDiskTrailerWord), static_cast<uint8_t>(kDiskTrailerWord >> 8),
            static_cast<uint8_t>(kDiskTrailerWord >> 16), static_cast<uint8_t>(kDiskTrailerWord >> 24)};
        EXPECT_EQ(COSKeySettings_Set(COSKeyId::SafeDiskChannel, kSafeDiskChannelKey.data(),
                                     kSafeDiskChannelKey.size()),
                  CosRet::OK);
        EXPECT_EQ(COSKeySettings_Set(COSKeyId::MevuChannel, kMevuChannelKey.data(), kMevuChannelKey.size()),
                  CosRet::OK);
        EXPECT_EQ(COSKeySettings_Set(COSKeyId::DiskTrailerWord, trailer, sizeof trailer), CosRet::OK);
    }
    ~ScopedDeviceValues()
    {
        COSKeySettings_Reset(COSKeyId::SafeDiskChannel);
        COSKeySettings_Reset(COSKeyId::MevuChannel);
        COSKeySettings_Reset(COSKeyId::DiskTrailerWord);
    }
    ScopedDeviceValues(const ScopedDeviceValues &) = delete;
    ScopedDeviceValues &operator=(const ScopedDeviceValues &) = delete;
};

// The fingerprint disks' external-authentication keys (index 0 and 1), the
// boot-loader mode word and the module loader block (command 0x7A).
inline constexpr std::array<uint8_t, 32> kDiskAuthKey0 = {
    'T', 'e', 's', 't', 'D', 'i', 's', 'k', 'A', 'u', 't', 'h', 'K', 'e', 'y', '0',
    '-', 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o'};
inline constexpr std::array<uint8_t, 32> kDiskAuthKey1 = {
    'T', 'e', 's', 't', 'D', 'i', 's', 'k', 'A', 'u', 't', 'h', 'K', 'e', 'y', '1',
    '-', 'p', 'q', 'r', 's', 't', 'u', 'v', 'w', 'x', 'y', 'z', '0', '1', '2', '3'};
inline constexpr std::array<uint8_t, 7> kDiskLoaderModeWord = {'T', 'S', 'T', 'L', 'O', 'A', 'D'};
// The Mevu disk's device-authentication tag (18) and text (10).
inline constexpr std::array<uint8_t, 18> kMevuAuthTag = {'T', 'e', 's', 't', 'M', 'e', 'v', 'u', 'P',
                                                         'l', 'a', 't', 'f', 'o', 'r', 'm', '1', '8'};
inline constexpr std::array<uint8_t, 10> kMevuAuthText = {'T', 'e', 's', 't', 'M', 'e', 'v', 'u', 'T', 'x'};
inline std::array<uint8_t, 128> fpModuleLoaderBlock()
{
    std::array<uint8_t, 128> b{};
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = static_cast<uint8_t>(0x80 ^ (i * 7));
    return b;
}

// Sets the fingerprint disks' settings to the values above; the destructor
// brings the defaults back.
class ScopedFPDiskValues
{
public:
    ScopedFPDiskValues()
    {
        const auto block = fpModuleLoaderBlock();
        EXPECT_EQ(COSKeySettings_Set(COSKeyId::DiskAuthKey0, kDiskAuthKey0.data(), kDiskAuthKey0.size()),
                  CosRet::OK);
        EXPECT_EQ(COSKeySettings_Set(COSKeyId::DiskAuthKey1, kDiskAuthKey1.data(), kDiskAuthKey1.size()),
                  CosRet::OK);
        EXPECT_EQ(COSKeySettings_Set(COSKeyId::DiskLoaderModeWord, kDiskLoaderModeWord.data(),
                                     kDiskLoaderModeWord.size()),
                  CosRet::OK);
        EXPECT_EQ(COSKeySettings_Set(COSKeyId::FPModuleLoaderBlock, block.data(), block.size()), CosRet::OK);
        EXPECT_EQ(COSKeySettings_Set(COSKeyId::MevuAuthTag, kMevuAuthTag.data(), kMevuAuthTag.size()),
                  CosRet::OK);
        EXPECT_EQ(COSKeySettings_Set(COSKeyId::MevuAuthText, kMevuAuthText.data(), kMevuAuthText.size()),
                  CosRet::OK);
    }
    ~ScopedFPDiskValues()
    {
        COSKeySettings_Reset(COSKeyId::DiskAuthKey0);
        COSKeySettings_Reset(COSKeyId::DiskAuthKey1);
        COSKeySettings_Reset(COSKeyId::DiskLoaderModeWord);
        COSKeySettings_Reset(COSKeyId::FPModuleLoaderBlock);
        COSKeySettings_Reset(COSKeyId::MevuAuthTag);
        COSKeySettings_Reset(COSKeyId::MevuAuthText);
    }
    ScopedFPDiskValues(const ScopedFPDiskValues &) = delete;
    ScopedFPDiskValues &operator=(const ScopedFPDiskValues &) = delete;
};

} // namespace test_values
