// Synchronisation of the framework's database with the module's template
// slots. It must never lose a template a user still owns: the users examined
// are every account the system lists, a module template is deleted only when
// every read of the database succeeded and no examined user's feature names
// it, and with serial binding on only features made on this module are ever
// deleted from the database.
#include <vector>

#include "COSCommon.h"
#include "ConfigManager.h"
#include "ruvex_db.h"
#include "ruvex_db_internal.h"
#include "ruvex_log.h"

using namespace ruvex_db;

namespace
{

// 0 with *run set when the step may change anything: not in BIOS
// fingerprint mode, and with the device's synchronisation setting on.
uint32_t mayRun(const FingerDevice *device, bool *run)
{
    *run = false;
    DevConfigAll *config = nullptr;
    const uint32_t rc = ConfigManager::getInstance()->getCurConfig(&config);
    if (rc != 0)
        return rc;
    if (config->getBiosFingers()->getValid() != 0) {
        RUVEX_LOG("BIOS fingerprint mode: the database is not synchronised");
        return 0;
    }
    if (device->getDevFeature()->m_sync_device_records == 0) {
        RUVEX_LOG("synchronisation switched off for this device");
        return 0;
    }
    *run = true;
    return 0;
}

// What the database step does with one feature.
bool featureToDelete(const FingerDevice *device, const feature_info *feature, const TemplateList &templates)
{
    const bool binding = device->getDevFeature()->m_sn_binding != 0;
    bool allOwn = true;
    for (const feature_sample *s = feature->sample; s != nullptr; s = s->next) {
        SampleRef r = readSample(device, s);
        if (!r.ownModule)
            allOwn = false;
        if (!r.decoded || !r.bound || r.refCode != 0)
            continue;
        if (findIdentical(r.ref.get(), templates.list, templates.count, false) >= 0)
            return false;
    }
    // Under serial binding a feature with a sample of another module, or one
    // that cannot be read, may belong to a module that is not here: kept.
    return !binding || allOwn;
}

} // namespace

uint32_t ruvex_sync_invalid_db(bio_dev *dev)
{
    RUVEX_LOG_ENTER();
    Leave leave{__func__};
    FingerDevice *device = deviceOf(dev);
    if (device == nullptr)
        return leave.rc = toU32(CosRet::ARGUMENTBAD);
    bool run = false;
    leave.rc = mayRun(device, &run);
    if (leave.rc != 0 || !run)
        return leave.rc;

    TemplateList templates;
    leave.rc = device->getFPList(&templates.list, &templates.count);
    if (leave.rc != 0)
        return leave.rc;
    std::vector<int32_t> uids;
    leave.rc = ruvex_read_account_uids(&uids);
    if (leave.rc != 0)
        return leave.rc;
    Connection db;
    leave.rc = db.open();
    if (leave.rc != 0)
        return leave.rc;

    for (int32_t uid : uids) {
        FeatureList features;
        const uint32_t rc = readFeatures(db, dev, uid, 0, -1, &features);
        if (rc != 0) {
            // Nothing of this user is touched; the others are still examined.
            if (leave.rc == 0)
                leave.rc = rc;
            continue;
        }
        for (const feature_info *f = features.get(); f != nullptr; f = f->next) {
            if (!featureToDelete(device, f, templates))
                continue;
            (void)bio_sto_clean_feature_info(db.get(), uid, dev->biotype, dev->device_name, f->index, f->index);
            RUVEX_LOG("remove invalid info, uid=%d, index=%d", uid, f->index);
        }
    }
    return leave.rc;
}

uint32_t ruvex_sync_invalid_device_record(bio_dev *dev)
{
    RUVEX_LOG_ENTER();
    Leave leave{__func__};
    FingerDevice *device = deviceOf(dev);
    if (device == nullptr)
        return leave.rc = toU32(CosRet::ARGUMENTBAD);
    bool run = false;
    leave.rc = mayRun(device, &run);
    if (leave.rc != 0 || !run)
        return leave.rc;

    TemplateList templates;
    leave.rc = device->getFPList(&templates.list, &templates.count);
    if (leave.rc != 0)
        return leave.rc;
    std::vector<int32_t> uids;
    leave.rc = ruvex_read_account_uids(&uids);
    if (leave.rc != 0)
        return leave.rc;

    // Every examined user's references, read once before anything is
    // deleted; one failed read and no template is deleted.
    std::vector<Record> owned;
    {
        Connection db;
        leave.rc = db.open();
        if (leave.rc != 0)
            return leave.rc;
        for (int32_t uid : uids) {
            FeatureList features;
            leave.rc = readFeatures(db, dev, uid, 0, -1, &features);
            if (leave.rc != 0)
                return leave.rc;
            for (const feature_info *f = features.get(); f != nullptr; f = f->next) {
                for (const feature_sample *s = f->sample; s != nullptr; s = s->next) {
                    SampleRef r = readSample(device, s);
                    if (r.decoded && r.bound && r.refCode == 0 && r.ref)
                        owned.push_back(std::move(r.ref));
                }
            }
        }
    }

    for (uint64_t i = 0; i < templates.count; ++i) {
        bool named = false;
        for (const Record &ref : owned) {
            if (FingerDevice::isFingerIdentical(&templates.list[i], ref.get()) == 0) {
                named = true;
                break;
            }
        }
        if (named)
            continue;
        leave.rc = device->deleteFPList(&templates.list[i], 1);
        if (leave.rc != 0)
            return leave.rc;
        RUVEX_LOG("delete invalid device record: fpList[%zd].dataType = %d", static_cast<size_t>(i),
                  static_cast<int>(templates.list[i].type));
        if (templates.list[i].type == COSAPI_FPDATA_INDEX)
            RUVEX_LOG("delete invalid device record: fpList[%zd].data.fingerIndex = %zd", static_cast<size_t>(i),
                      static_cast<size_t>(templates.list[i].value));
    }
    return 0;
}
