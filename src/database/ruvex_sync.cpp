// Synchronisation of the framework's database with the module's template
// slots. It must never lose a template a user still owns: a slot whose owner
// the driver recorded at enrolment is deleted only when that owner's own
// features no longer name it (whether or not the system lists the account);
// a slot without a recorded owner only when no feature of any account the
// system lists names it and the owner file never dropped a line of this
// module. One failed read, or one row that is not a record among the
// features asked, and the slot stays. With serial binding on only features
// made on this module are ever deleted from the database, and a row that is
// not a record is never deleted. Only this module's identifier itself is
// evidence: a row or line under a short form of it, or a connection whose
// identifier was read short, finds records and deletes none. Only the slot
// window is synchronisation's: a template outside it, and a row naming one,
// stays.
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "COSCommon.h"
#include "ConfigManager.h"
#include "ruvex_db.h"
#include "ruvex_db_internal.h"
#include "ruvex_log.h"
#include "ruvex_owner_record.h"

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

// What both steps start from: the device, its template slots and the
// accounts the system lists.
struct SyncStart {
    // Held for the whole synchronisation: a detach on the hot-plug thread
    // may drop the record's device meanwhile.
    std::shared_ptr<FingerDevice> held;
    FingerDevice *device = nullptr;
    // Every template the module holds, the window's and the others: a row
    // is compared with all of them, a template outside the window is kept.
    TemplateList templates;
    std::vector<uint64_t> slots; // the slot of each template
    std::vector<int32_t> uids;
};

// 0 with *run set and *start filled when the step may change anything; a
// record without a device is 0x80000002, a failed read its own code.
uint32_t beginSync(bio_dev *dev, SyncStart *start, bool *run)
{
    *run = false;
    start->held = ruvex_db::sharedDeviceOf(dev);
    start->device = start->held.get();
    if (start->device == nullptr)
        return toU32(CosRet::ARGUMENTBAD);
    bool allowed = false;
    uint32_t rc = mayRun(start->device, &allowed);
    if (rc != 0 || !allowed)
        return rc;
    rc = start->device->getFPList(&start->templates.list, &start->templates.count, FingerDevice::Slots::Held,
                                  &start->slots);
    if (rc != 0)
        return rc;
    rc = ruvex_read_account_uids(&start->uids);
    if (rc != 0)
        return rc;
    *run = true;
    return 0;
}

// Runs one step between the entry and exit lines of `function`, once the
// device, its slots and the accounts are read and the step may run.
uint32_t runSync(const char *function, bio_dev *dev, uint32_t (*step)(bio_dev *, const SyncStart &))
{
    RUVEX_LOG("enter function %s", function);
    Leave leave{function};
    SyncStart start;
    bool run = false;
    leave.rc = beginSync(dev, &start, &run);
    if (leave.rc == 0 && run && !start.device->moduleIdWhole()) {
        // The identifier on record that the cut read was taken for may be
        // another module's (modules of one batch begin alike): what its
        // records name is not this module's to delete.
        RUVEX_LOG_NOTICE("synchronisation deletes nothing while the module's identifier is read short (%s): its "
                         "records are found under the identifier on record that begins like it, which may be "
                         "another module's",
                         function);
        return leave.rc;
    }
    if (leave.rc == 0 && run)
        leave.rc = step(dev, start);
    return leave.rc;
}

// What the database step does with one feature.
bool featureToDelete(const FingerDevice *device, const feature_info *feature, const TemplateList &templates)
{
    const bool binding = device->getDevFeature()->m_sn_binding != 0;
    bool allOwn = true;
    for (const feature_sample *s = feature->sample; s != nullptr; s = s->next) {
        SampleRef r = readSample(device, s);
        // A row that does not read may name a template that is still here.
        if (unreadable(r) || outOfMemory(r)) {
            if (unreadable(r))
                logUnreadable(feature, s);
            return false;
        }
        // A row filed under a short form of the identifier may be another
        // module's of the same batch: found, never deleted on its word.
        if (!r.sameId)
            allOwn = false;
        if (!r.bound)
            continue;
        if (findIdentical(r.ref.get(), templates.list, templates.count, false) >= 0)
            return false;
        // A slot outside the window is not synchronisation's to judge.
        if (r.ref->type == COSAPI_FPDATA_INDEX && !device->inWindow(r.ref->value))
            return false;
    }
    // Under serial binding a feature with a sample of another module, or one
    // that cannot be read, may belong to a module that is not here: kept.
    return !binding || allOwn;
}

// The database step: every feature no template on the module matches is
// deleted from the database.
uint32_t removeStaleFeatures(bio_dev *dev, const SyncStart &start)
{
    FingerDevice *device = start.device;
    const TemplateList &templates = start.templates;
    const std::vector<int32_t> &uids = start.uids;
    Connection db;
    uint32_t result = db.open();
    if (result != 0)
        return result;

    for (int32_t uid : uids) {
        FeatureList features;
        const uint32_t rc = readFeatures(db, dev, uid, 0, -1, &features);
        if (rc != 0) {
            // Nothing of this user is touched; the others are still examined.
            if (result == 0)
                result = rc;
            continue;
        }
        for (const feature_info *f = features.get(); f != nullptr; f = f->next) {
            if (!featureToDelete(device, f, templates))
                continue;
            if (bio_sto_clean_feature_info(db.get(), uid, dev->biotype, dev->device_name, f->index, f->index) != 0) {
                RUVEX_LOG_ERROR("the feature database refused to delete the stale feature of uid %d, index %d",
                                uid, f->index);
                if (result == 0)
                    result = kRuvexDbFailure;
                continue;
            }
            RUVEX_LOG("remove invalid info, uid=%d, index=%d", uid, f->index);
        }
    }
    return result;
}

} // namespace

uint32_t ruvex_sync_invalid_db(bio_dev *dev)
{
    return runSync(__func__, dev, removeStaleFeatures);
}

namespace
{

// What one user's features say about the module's slots: the references
// they make, and whether one of their rows does not read.
struct UserRefs {
    std::vector<Record> refs;
    bool unreadableRow = false;
};

// Reads one user's features (the per-uid read, whatever the account list
// says); a failed read is its code.
uint32_t readUserRefs(const Connection &db, bio_dev *dev, const FingerDevice *device, int32_t uid, UserRefs *out)
{
    FeatureList features;
    const uint32_t rc = readFeatures(db, dev, uid, 0, -1, &features);
    if (rc != 0)
        return rc;
    for (const feature_info *f = features.get(); f != nullptr; f = f->next) {
        for (const feature_sample *s = f->sample; s != nullptr; s = s->next) {
            SampleRef r = readSample(device, s);
            if (outOfMemory(r))
                return r.refCode;
            if (unreadable(r)) {
                logUnreadable(f, s);
                out->unreadableRow = true;
            } else if (r.bound && r.ref) {
                out->refs.push_back(std::move(r.ref));
            }
        }
    }
    return 0;
}

bool names(const UserRefs &user, const _COSAPI_FPRecord *slot)
{
    for (const Record &ref : user.refs)
        if (FingerDevice::isFingerIdentical(slot, ref.get()) == 0)
            return true;
    return false;
}

// The templates synchronisation deleted, told once at notice when it ends
// (a failure part way included): a database that does not hold the module's
// features (a new one, another one) empties the module, and says so.
class DeletedTemplates
{
public:
    DeletedTemplates() = default;
    DeletedTemplates(const DeletedTemplates &) = delete;
    DeletedTemplates &operator=(const DeletedTemplates &) = delete;
    ~DeletedTemplates()
    {
        if (m_count == 0)
            return;
        RUVEX_LOG_NOTICE("synchronisation deleted %zu template%s from the module that no feature of its recorded "
                         "owner or of the accounts the system lists names (%s%s): a database that does not hold "
                         "this module's features (a new or another one) empties the module; enrol them again, and "
                         "open the module only with the framework's own database",
                         m_count, m_count == 1 ? "" : "s", m_slots.empty() ? "held as data" : "slots ",
                         m_slots.c_str());
    }
    void add(const _COSAPI_FPRecord *slot)
    {
        ++m_count;
        if (slot->type != COSAPI_FPDATA_INDEX)
            return;
        m_slots += (m_slots.empty() ? "" : ", ") + std::to_string(slot->value);
    }

private:
    size_t m_count = 0;
    std::string m_slots;
};

// The enrolled fingers the slot window leaves out (its start moved past
// them, or the module holds more slots than a list carries): kept and
// working, told at notice when the slots differ from the last time this
// process told them.
class OutsideWindow
{
public:
    void add(uint64_t slot) { m_slots += (m_slots.empty() ? "" : ", ") + std::to_string(slot); }
    void tell(const FingerDevice &device)
    {
        static std::mutex lock;
        static std::string told;
        {
            std::lock_guard<std::mutex> hold(lock);
            if (told == m_slots)
                return;
            told = m_slots;
        }
        if (m_slots.empty())
            return;
        const uint64_t start = device.getDevFeature()->m_start_enroll_id;
        const uint64_t end = std::min<uint64_t>(start + kFingerListCapacity, device.getDevInfo()->capacity);
        RUVEX_LOG_NOTICE("enrolled fingerprints lie in slots %s, outside the slots %zu to %zu this driver enrols "
                         "into and synchronises (\"start_enroll_id\" in \"support_cos_types\" of the "
                         "configuration file \"%s\" and the %zu templates a list carries): they are kept, and "
                         "still verify, are listed and can be deleted; to enrol into their slots again, set "
                         "\"start_enroll_id\" so that the window holds them",
                         m_slots.c_str(), static_cast<size_t>(start), static_cast<size_t>(end - 1),
                         ConfigManager::getConfigPath().c_str(), static_cast<size_t>(kFingerListCapacity));
    }

private:
    std::string m_slots;
};

// The module step: every slot no owner's features name any more is deleted.
uint32_t removeUnownedSlots(bio_dev *dev, const SyncStart &start)
{
    FingerDevice *device = start.device;
    const TemplateList &templates = start.templates;
    const std::vector<int32_t> &uids = start.uids;

    std::vector<RuvexSlotOwner> owners;
    uint32_t rc = ruvex_owner_load(&owners);
    if (rc != 0)
        return rc; // a record that does not read keeps every slot
    const uint8_t *serial = device->getDevInfo()->pbSerialNumber;
    static_assert(sizeof(device->getDevInfo()->pbSerialNumber) == kRuvexOwnerSerialSize, "serial size");
    // Lines filed while the identifier was read short are found as this
    // module's and stay as they are (another module of the same batch may
    // begin alike: they may be its lines). A module whose lines the file
    // dropped to keep its limit has slots whose line is gone.
    const bool linesDropped = ruvex_owner_dropped(owners, serial);

    // Every listed user's references, and those of each recorded owner the
    // list does not hold, read once before anything is deleted; a failed
    // read of a listed user and no template is deleted.
    std::map<int32_t, UserRefs> users;
    std::map<int32_t, uint32_t> ownerReadFailed;
    bool listedUnreadable = false;
    {
        Connection db;
        rc = db.open();
        if (rc != 0)
            return rc;
        for (int32_t uid : uids) {
            if (users.count(uid) != 0)
                continue;
            rc = readUserRefs(db, dev, device, uid, &users[uid]);
            if (rc != 0)
                return rc;
            listedUnreadable = listedUnreadable || users[uid].unreadableRow;
        }
        for (const RuvexSlotOwner &o : owners) {
            if (o.slot == kRuvexOwnerDroppedSlot || users.count(o.uid) != 0 ||
                ownerReadFailed.count(o.uid) != 0)
                continue;
            UserRefs refs;
            const uint32_t read = readUserRefs(db, dev, device, o.uid, &refs);
            if (read != 0)
                ownerReadFailed[o.uid] = read;
            else
                users[o.uid] = std::move(refs);
        }
    }

    // Once the owner file refuses a change (its lock held elsewhere for the
    // whole wait, say) the next would wait as long and fail alike: the lines
    // stay, warned of, and the next synchronisation removes them.
    uint32_t forgetRc = 0;
    const auto forget = [&](const std::vector<uint32_t> &slots, const char *what) {
        if (forgetRc == 0)
            forgetRc = ruvex_owner_forget(serial, slots);
        if (forgetRc != 0)
            RUVEX_LOG_WARN("the slot owner file still names %s", what);
    };
    DeletedTemplates deleted;
    OutsideWindow outside;
    for (uint64_t i = 0; i < templates.count; ++i) {
        const _COSAPI_FPRecord *slot = &templates.list[i];
        bool keep = false;
        for (const auto &user : users)
            keep = keep || names(user.second, slot);
        int32_t owner = -1;
        bool exactLine = false;
        const bool owned =
            slot->type == COSAPI_FPDATA_INDEX && slot->value <= UINT32_MAX &&
            ruvex_owner_find(owners, serial, static_cast<uint32_t>(slot->value), &owner, &exactLine);
        if (i >= start.slots.size() || !device->inWindow(start.slots[i])) {
            // Kept whatever names it; an enrolled finger is told of.
            if ((keep || owned) && i < start.slots.size())
                outside.add(start.slots[i]);
            continue;
        }
        if (!keep && owned) {
            // The owner's own features decide; a read that failed, or a row
            // of theirs that does not read, keeps the slot. A line filed under
            // a short form of the identifier may be another module's slot of
            // the same number: it keeps the slot, and decides nothing more.
            const auto found = users.find(owner);
            keep = !exactLine || ownerReadFailed.count(owner) != 0 || found == users.end() ||
                   found->second.unreadableRow;
        } else if (!keep) {
            // No recorded owner: the listed accounts decide, as long as every
            // row of theirs reads, and unless the owner file dropped lines of
            // this module to keep its limit (the slot's may be among them,
            // naming an account the system does not list).
            keep = listedUnreadable || linesDropped;
        }
        if (keep)
            continue;
        rc = device->deleteFPList(slot, 1);
        if (rc != 0)
            return rc;
        deleted.add(slot);
        if (owned)
            forget({static_cast<uint32_t>(slot->value)}, "a deleted slot");
        RUVEX_LOG("delete invalid device record: fpList[%zd].dataType = %d", static_cast<size_t>(i),
                  static_cast<int>(slot->type));
        if (slot->type == COSAPI_FPDATA_INDEX)
            RUVEX_LOG("delete invalid device record: fpList[%zd].data.fingerIndex = %zd", static_cast<size_t>(i),
                      static_cast<size_t>(slot->value));
    }
    // A line for a slot of this module that holds no template (an enrolment
    // cancelled or failed after its owner was filed) names nobody's finger:
    // the list read whole says so. A line outside the window stays, as its
    // slot would.
    std::vector<uint32_t> empty;
    for (uint64_t i = 0; i < templates.count; ++i)
        if (templates.list[i].type != COSAPI_FPDATA_INDEX)
            return 0; // templates held as data: the list names no slots
    for (const RuvexSlotOwner &o : owners) {
        if (std::memcmp(o.serial, serial, kRuvexOwnerSerialSize) != 0 || !device->inWindow(o.slot) ||
            o.slot == kRuvexOwnerDroppedSlot)
            continue;
        bool held = false;
        for (uint64_t i = 0; i < templates.count && !held; ++i)
            held = templates.list[i].type == COSAPI_FPDATA_INDEX && templates.list[i].value == o.slot;
        if (!held)
            empty.push_back(o.slot);
    }
    if (!empty.empty())
        forget(empty, "slots that hold no template");
    outside.tell(*device);
    return 0;
}

} // namespace

uint32_t ruvex_sync_invalid_device_record(bio_dev *dev)
{
    return runSync(__func__, dev, removeUnownedSlots);
}
