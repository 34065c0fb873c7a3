// The module identifiers the driver's records name, for a connection whose
// identifier read may have been cut short: the owner file's lines and the
// serial of every feature row of the accounts synchronisation examines (the
// listed ones and each recorded owner). What cannot be read adds nothing;
// the reads that decide a deletion refuse on their own.
#include <algorithm>
#include <cstring>
#include <memory>
#include <set>

#include "ruvex_db.h"
#include "ruvex_db_internal.h"
#include "ruvex_owner_record.h"
#include "ruvex_storage_record.h"

using namespace ruvex_db;

namespace
{

void addOnce(std::vector<ModuleId> *out, const uint8_t *serial)
{
    ModuleId id{};
    std::memcpy(id.data(), serial, id.size());
    if (std::find(out->begin(), out->end(), id) == out->end())
        out->push_back(id);
}

} // namespace

void ruvex_recorded_module_ids(const char *deviceName, int32_t biotype, std::vector<ModuleId> *out)
{
    static_assert(kRuvexOwnerSerialSize == kModuleIdSize && kRuvexStorageSerialSize == kModuleIdSize,
                  "identifier size");
    std::vector<RuvexSlotOwner> owners;
    std::set<int32_t> uids;
    if (ruvex_owner_load(&owners) == 0)
        for (const RuvexSlotOwner &o : owners) {
            addOnce(out, o.serial);
            if (o.slot != kRuvexOwnerDroppedSlot)
                uids.insert(o.uid);
        }
    std::vector<int32_t> listed;
    if (ruvex_read_account_uids(&listed) == 0)
        uids.insert(listed.begin(), listed.end());
    Connection db;
    if (db.open() != 0)
        return;
    bio_dev dev{};
    dev.device_name = const_cast<char *>(deviceName);
    dev.biotype = biotype;
    auto storage = std::make_unique<_ruvex_finger_storage>();
    for (int32_t uid : uids) {
        FeatureList features;
        if (readFeatures(db, &dev, uid, 0, -1, &features) != 0)
            continue;
        for (const feature_info *f = features.get(); f != nullptr; f = f->next)
            for (const feature_sample *s = f->sample; s != nullptr; s = s->next)
                if (s->data != nullptr && ruvex_storage_decode(s->data, storage.get()) == 0)
                    addOnce(out, storage->serial);
    }
}
