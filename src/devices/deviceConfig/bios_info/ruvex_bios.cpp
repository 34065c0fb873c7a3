/*
 * Serves the BIOS fingerprint mode's reads. A framework uid is mapped to an account name, the name
 * to the configuration's BIOS finger entry, and the entry's slot to a template on the module,
 * giving back a one-entry slot reference. The conversion helpers turn reference lists, plain or
 * taken from verify results, into framework feature lists through ruvex_record_2_feature_info, and
 * ruvex_bios_read_infolist chains the read and the conversion. get_days turns a firmware date into
 * the firmware's day number.
 */
#include "ruvex_bios.h"

#include "bios_account.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ctime>
#include <string>
#include <vector>

#include "COSCommon.h"
#include "ConfigManager.h"
#include "DeviceManager.h"
#include "FingerDevice.h"
#include "bios_info.h"
#include "ruvex_log.h"
#include "ruvex_storage_feature.h"

namespace
{

constexpr uint32_t kArgumentBad = toU32(CosRet::ARGUMENTBAD);
constexpr uint32_t kNotSupported = toU32(CosRet::NOT_SUPPORTED);
constexpr uint32_t kNotFound = toU32(CosRet::DEV_DATA_NOT_FOUND);
constexpr size_t kFeatureNameMax = 32;
constexpr size_t kSerialCompareMax = 32;

using ruvex_log::Leave;

// In the BIOS mode only the firmware's fingers are compared and listed: a
// user without one gets a refusal that says where the fingers come from.
void warnNoBiosFinger(int32_t uid, const char *why)
{
    RUVEX_LOG_WARN("no finger for uid %d: \"bios_fingers\" in the configuration file \"%s\" switches the BIOS "
                   "fingerprint mode on, in which listing, verification, identification and search use only the "
                   "fingers the machine's firmware enrolled, and %s; enrol the finger in the firmware's setup, or "
                   "remove \"bios_fingers\" to enrol through this driver",
                   uid, ConfigManager::getConfigPath().c_str(), why);
}

// The record's device, kept alive while it is used.
std::shared_ptr<FingerDevice> deviceOf(const bio_dev *dev)
{
    // The shared pointer keeps the device alive for the caller's scope. A null record gives null,
    // which each caller here refuses as a bad argument.
    return dev != nullptr ? DeviceManager::getInstance()->deviceIn(&dev->dev_priv) : nullptr;
}

// Owns a template list from getFPList or ruvex_bios_finger_read and frees it with
// FingerDevice::freeFPList when the scope ends, so every early return releases it.
struct TemplateList {
    _COSAPI_FPRecord *list = nullptr;
    uint64_t count = 0;
    ~TemplateList() { FingerDevice::freeFPList(list, count); }
};

// The template reference of entry i of either input list.
const _COSAPI_FPRecord &refAt(const _COSAPI_FPRecord *records, uint64_t i)
{
    return records[i];
}
const _COSAPI_FPRecord &refAt(const _COSAPI_VerifyFPResult *results, uint64_t i)
{
    return results[i].record;
}

// One feature per reference, each put at the head of the list.
template <typename Entry>
uint32_t referencesToFeatures(bio_dev *dev, int32_t uid, const Entry *entries, uint64_t count,
                              feature_info **out)
{
    if (out == nullptr)
        return kArgumentBad;
    *out = nullptr;
    if (entries == nullptr)
        return kArgumentBad;
    // Each new feature is pushed at the head, so references 0, 1, 2 give a list reading 2, 1, 0. A
    // count of 0 returns a null list and 0.
    feature_info *list = nullptr;
    for (uint64_t i = 0; i < count; ++i) {
        char name[kFeatureNameMax + 1];
        std::snprintf(name, sizeof(name), "finger_%d_%zu", uid, static_cast<size_t>(i));
        feature_info *feature = nullptr;
        const uint32_t rc =
            ruvex_record_2_feature_info(dev, uid, static_cast<int32_t>(i), name, &refAt(entries, i), &feature);
        if (rc != 0) {
            // A failed conversion frees the features made so far and leaves *out null.
            bio_sto_free_feature_info_list(list);
            return rc;
        }
        feature->next = list;
        list = feature;
    }
    *out = list;
    return 0;
}

} // namespace

uint32_t ruvex_bios_finger_read(bio_dev *dev, int32_t uid, _COSAPI_FPRecord **list, uint64_t *count)
{
    RUVEX_LOG_ENTER();
    Leave leave{__func__};
    const std::shared_ptr<FingerDevice> device = deviceOf(dev);
    if (device == nullptr || list == nullptr || count == nullptr)
        return leave.rc = kArgumentBad;

    std::string user;
    if (!ruvex_bios_account_name(uid, user)) {
        warnNoBiosFinger(uid, "the account database has no account of that uid");
        return leave.rc = kNotSupported;
    }
    RUVEX_LOG("user name: %s", user.c_str());
    DevConfigAll *config = nullptr;
    leave.rc = ConfigManager::getInstance()->getCurConfig(&config);
    if (leave.rc != 0)
        return leave.rc;
    // The mode counts as on only with a valid BIOS finger entry set; otherwise nothing is read
    // from the module.
    const DevConfigBIOSFinger *bios = config->getBiosFingers();
    if (bios == nullptr || bios->getValid() == 0)
        return leave.rc = kNotSupported;

    const DevConfigBIOSFinger::userDetail *detail = nullptr;
    // The first entry whose account name equals the user wins; later entries with the same name
    // are never looked at.
    for (uint64_t i = 0; i < bios->getUserDetailCount(); ++i) {
        if (bios->getUserDetail(i).userName == user) {
            detail = &bios->getUserDetail(i);
            RUVEX_LOG("biosIndex = %zd, fingerIndex = %d", static_cast<ssize_t>(i),
                      static_cast<int>(detail->fingerId));
            break;
        }
    }
    if (detail == nullptr) {
        const std::string why =
            "the firmware's user table \"" + bios_info_path() + "\" names no finger of the account \"" + user + "\"";
        warnNoBiosFinger(uid, why.c_str());
        return leave.rc = kNotSupported;
    }

    TemplateList templates;
    leave.rc = device->getFPList(&templates.list, &templates.count);
    if (leave.rc != 0)
        return leave.rc;
    // Only the first template's type is checked. A module that lists by data rather than by slot
    // index cannot be matched against a slot number.
    if (templates.count != 0 && templates.list[0].type != COSAPI_FPDATA_INDEX)
        return leave.rc = kNotSupported;
    // at starts one past the end, so it still equals count when no slot value equals the finger
    // id, including for an empty list.
    uint64_t at = templates.count;
    for (uint64_t i = 0; i < templates.count; ++i) {
        if (templates.list[i].value == static_cast<uint64_t>(detail->fingerId)) {
            at = i;
            break;
        }
    }
    if (at == templates.count) {
        const std::string why = "the slot " + std::to_string(detail->fingerId) + " the firmware names for the account \"" +
                                user + "\" holds no template on the module";
        warnNoBiosFinger(uid, why.c_str());
        return leave.rc = kNotFound;
    }

    // The firmware's table carries no serial of the module that holds its
    // templates: a mismatch is only logged. Lengths only; serials are
    // identifiers and stay out of the log.
    const std::vector<uint8_t> &biosSerial = detail->serial;
    const uint8_t *deviceSerial = device->getDevInfo()->pbSerialNumber;
    // The firmware serial is compared as a prefix of the module's serial. One longer than 32 bytes
    // counts as a mismatch without being read.
    const bool same = biosSerial.size() <= kSerialCompareMax &&
                      std::memcmp(biosSerial.data(), deviceSerial, biosSerial.size()) == 0;
    if (same) {
        RUVEX_LOG("matched fpList[%zd].data.fingerIndex = %d", static_cast<ssize_t>(at),
                  static_cast<int>(detail->fingerId));
    } else {
        RUVEX_LOG("matched fpList[%zd].data.fingerIndex = %d, but sn not matched", static_cast<ssize_t>(at),
                  static_cast<int>(detail->fingerId));
        RUVEX_LOG("bios sn: length %zu, device sn: length %zu", biosSerial.size(), kSerialCompareMax);
    }

    // The result is a fresh record built from the finger id, not taken from the module's list,
    // which templates frees on return. The caller frees this record with FingerDevice::freeFPList.
    _COSAPI_FPRecord *made = nullptr;
    leave.rc = FingerDevice::newFPRecord(static_cast<uint64_t>(detail->fingerId), &made);
    if (leave.rc != 0)
        return leave.rc;
    *list = made;
    *count = 1;
    return 0;
}

uint32_t ruvex_bios_records_2_infolist(bio_dev *dev, int32_t uid, const _COSAPI_FPRecord *records,
                                       uint64_t count, feature_info **out)
{
    RUVEX_LOG_ENTER();
    Leave leave{__func__};
    return leave.rc = referencesToFeatures(dev, uid, records, count, out);
}

uint32_t ruvex_bios_verify_results_2_infolist(bio_dev *dev, int32_t uid, const _COSAPI_VerifyFPResult *results,
                                              uint64_t count, feature_info **out)
{
    RUVEX_LOG_ENTER();
    Leave leave{__func__};
    return leave.rc = referencesToFeatures(dev, uid, results, count, out);
}

uint32_t ruvex_bios_read_infolist(bio_dev *dev, int32_t uid, feature_info **out)
{
    RUVEX_LOG_ENTER();
    Leave leave{__func__};
    if (out != nullptr)
        *out = nullptr;
    if (deviceOf(dev) == nullptr || out == nullptr)
        return leave.rc = kArgumentBad;
    // Freed on return; the features built from it carry the encoded reference, not the list.
    TemplateList finger;
    leave.rc = ruvex_bios_finger_read(dev, uid, &finger.list, &finger.count);
    if (leave.rc != 0)
        return leave.rc;
    return leave.rc = ruvex_bios_records_2_infolist(dev, uid, finger.list, finger.count, out);
}

int32_t get_days(const EFI_TIME *time)
{
    if (time == nullptr)
        return 0;
    std::tm day{};
    day.tm_year = time->Year - 1900;
    day.tm_mon = time->Month - 1;
    day.tm_mday = time->Day;
    // With daylight saving forced off, mktime reads the date as local standard time at midnight.
    day.tm_isdst = 0;
    const time_t seconds = std::mktime(&day);
    // The low 32 bits as a signed number, as the firmware counts.
    const auto low = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(seconds)));
    return low / 86400 + 2;
}
