#include "ruvex_storage_feature.h"

#include <memory>

#include "COSCommon.h"
#include "DeviceManager.h"
#include "FingerDevice.h"
#include "ruvex_log.h"
#include "ruvex_storage_record.h"

namespace
{

constexpr uint32_t kArgumentBad = toU32(CosRet::ARGUMENTBAD);
constexpr uint32_t kHostMemory = toU32(CosRet::HOST_MEMORY);

struct FeatureListFree {
    void operator()(feature_info *list) const { bio_sto_free_feature_info_list(list); }
};

} // namespace

uint32_t ruvex_record_2_feature_info(bio_dev *dev, int32_t uid, int32_t index, const char *indexName,
                                     const _COSAPI_FPRecord *record, feature_info **out)
{
    RUVEX_LOG_ENTER();
    ruvex_log::Leave leave{__func__};
    const std::shared_ptr<FingerDevice> device =
        dev != nullptr ? DeviceManager::getInstance()->deviceIn(&dev->dev_priv) : nullptr;
    if (record == nullptr || out == nullptr || indexName == nullptr || device == nullptr)
        return leave.rc = kArgumentBad;
    auto storage = std::make_unique<_ruvex_finger_storage>();
    // Filed under the identifier as read: the serial number differs from it
    // only while it is one on record found through a short form, which may
    // be another module's (FingerDevice::moduleIdWhole).
    static_assert(sizeof(device->getDevInfo()->moduleId) == sizeof(device->getDevInfo()->pbSerialNumber),
                  "identifier size");
    leave.rc = ruvex_storage_pack(device->getDevInfo()->version, device->getDevInfo()->moduleId, record,
                                  storage.get());
    if (leave.rc != 0)
        return leave.rc;
    auto text = std::make_unique<char[]>(kRuvexStorageTextLength + 1);
    leave.rc = ruvex_storage_encode(storage.get(), text.get(), kRuvexStorageTextLength + 1);
    if (leave.rc != 0)
        return leave.rc;

    std::unique_ptr<feature_info, FeatureListFree> feature(
        bio_sto_new_feature_info(uid, dev->biotype, dev->device_name, index, indexName));
    if (!feature)
        return leave.rc = kHostMemory;
    // The sample owns the framework's copy of the text (released with it).
    feature->sample = bio_sto_new_feature_sample(1, bio_sto_new_str(text.get()));
    if (feature->sample == nullptr || feature->sample->data == nullptr)
        return leave.rc = kHostMemory;
    *out = feature.release();
    return 0;
}
