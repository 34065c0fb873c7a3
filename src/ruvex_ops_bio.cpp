// The biometric operations: each takes the device ops_open published in the
// record, chooses its records from the framework database (or, in the BIOS
// fingerprint mode, from the BIOS finger table), runs the device's polling
// loop with its status callback and reports the framework's numbers.
#include <chrono>
#include <thread>
#include <vector>

#include "COSCommon.h"
#include "ConfigManager.h"
#include "DeviceManager.h"
#include "FingerDevice.h"
#include "database/ruvex_db.h"
#include "database/ruvex_owner_record.h"
#include "deviceConfig/bios_info/ruvex_bios.h"
#include "ruvex_log.h"
#include "ruvex_ops.h"
#include "ruvex_status.h"

namespace
{

constexpr uint32_t kNoDevice = toU32(CosRet::CONNECT_FAIL);
constexpr uint32_t kCommunicationFailed = toU32(CosRet::COMMUNICATE_FAIL);
constexpr uint32_t kNotSupported = toU32(CosRet::NOT_SUPPORTED);
constexpr uint32_t kStorageFull = toU32(CosRet::DEV_STORAGE_FULL);
constexpr uint32_t kNotFound = toU32(CosRet::DEV_DATA_NOT_FOUND);
// Bad images a verification may restart on.
constexpr uint64_t kVerifyBadImageBudget = 3;
// How long the storage-full text stays before the result is reported.
constexpr std::chrono::milliseconds kStorageFullPause{1000};

// The record's device, kept alive until the caller lets it go: a hot-plug
// open or detach on another thread may let the manager drop it meanwhile.
std::shared_ptr<FingerDevice> deviceOf(bio_dev *dev)
{
    return dev == nullptr ? nullptr : DeviceManager::getInstance()->deviceIn(&dev->dev_priv);
}

// An operation that failed before it reached the device's loop (reading its
// records, which asks the module for its slots, included): cancelled (the
// number after `failed`) when a stop was asked meanwhile, whatever failed.
uint32_t endsBeforeTheDevice(bio_dev *dev, const FingerDevice *device, uint32_t rc, int failed)
{
    if (device->stopAsked()) {
        RUVEX_LOG("a stop was asked while the operation read its records (0x%x): it is cancelled",
                  static_cast<unsigned>(rc));
        rc = toU32(CosRet::DEV_OP_CANCEL);
        ++failed;
    }
    bio_set_all_status(dev, 0, failed, failed);
    return rc;
}

// The configuration and whether it switches the BIOS fingerprint mode on.
uint32_t biosMode(bool *on)
{
    DevConfigAll *config = nullptr;
    const uint32_t rc = ConfigManager::getInstance()->getCurConfig(&config);
    if (rc == 0)
        *on = config->getBiosFingers()->getValid() != 0;
    return rc;
}

// An enrolment or deletion the BIOS fingerprint mode refuses, told with the
// key that switches the mode on.
void warnBiosRefusal(const char *operation)
{
    RUVEX_LOG_WARN("%s refused: \"bios_fingers\" in the configuration file \"%s\" switches the BIOS fingerprint "
                   "mode on, in which the machine's firmware owns the module's slots; remove \"bios_fingers\" to "
                   "enrol and delete through this driver",
                   operation, ConfigManager::getConfigPath().c_str());
}

// A template list read for one operation, released when it goes.
struct RecordList {
    _COSAPI_FPRecord *list = nullptr;
    uint64_t count = 0;
    RecordList() = default;
    RecordList(const RecordList &) = delete;
    RecordList &operator=(const RecordList &) = delete;
    ~RecordList()
    {
        if (list != nullptr)
            FingerDevice::freeFPList(list, count);
    }
};

// The records a verification of the user's index range compares with.
uint32_t readRangeRecords(bio_dev *dev, int uid, int first, int last, RecordList *records)
{
    bool bios = false;
    uint32_t rc = biosMode(&bios);
    if (rc != 0)
        return rc;
    if (bios)
        return ruvex_bios_finger_read(dev, uid, &records->list, &records->count);
    return ruvex_db_read_range(dev, uid, first, last, &records->list, &records->count);
}

// The slots of a template list that are slot indices.
std::vector<uint32_t> slotsOf(const _COSAPI_FPRecord *list, uint64_t count)
{
    std::vector<uint32_t> slots;
    for (uint64_t i = 0; i < count; ++i)
        if (list[i].type == COSAPI_FPDATA_INDEX && list[i].value <= UINT32_MAX)
            slots.push_back(static_cast<uint32_t>(list[i].value));
    return slots;
}

// Deleted slots have no owner any more; a stale line only keeps an empty
// slot's number, which the next enrolment into it replaces. Owner lines are
// filed and forgotten under the identifier as read, never under one found
// through its short form (FingerDevice::moduleIdWhole): that may be another
// module's.
void forgetOwners(const FingerDevice *device, const _COSAPI_FPRecord *list, uint64_t count)
{
    const std::vector<uint32_t> slots = slotsOf(list, count);
    if (!slots.empty() && ruvex_owner_forget(device->getDevInfo()->moduleId, slots) != 0)
        RUVEX_LOG_WARN("the slot owner file still names deleted slots");
}

// The enrolment's owner is on file before the module is asked to enrol, so
// a template whose final reply is lost is still known as the user's. The
// enrolment holds the device's mutexes meanwhile: a stop ends the wait for
// the file's lock at once (the enrolment is cancelled before the module
// starts it), a lock that stays taken fails the enrolment, and a refused
// file names its accounts by number (their names were looked up by the
// check before the device was held).
// The enrolment's callbacks' user data, with the device that runs it (the
// record may name another by now).
struct EnrolmentUser : RuvexEnrollUser {
    const FingerDevice *device;
};

uint32_t recordOwner(uint64_t slot, void *userData)
{
    const auto *user = static_cast<const EnrolmentUser *>(static_cast<const RuvexEnrollUser *>(userData));
    const FingerDevice *device = user->device;
    if (slot > UINT32_MAX || device == nullptr)
        return toU32(CosRet::IN_DATA_INVALID);
    const RuvexOwnerNoAccountNames numbersOnly;
    return ruvex_owner_set(device->getDevInfo()->moduleId, static_cast<uint32_t>(slot), user->uid,
                           [device] { return device->stopAsked(); });
}

// The enrolment failures no earlier line explains (the owner file, the
// database and the stop say theirs where they happen).
void explainFailedEnrolment(const FingerDevice *device, uint32_t rc)
{
    const fingerDevFeature *feature = device->getDevFeature();
    switch (rc) {
    case kStorageFull:
        RUVEX_LOG_WARN("enrolment refused: the module is full (storage full): slots %zu to %zu, those this driver "
                       "may use, all hold a template (the module reports %u slots, the driver lists at most %zu "
                       "templates); delete a fingerprint to enrol another",
                       static_cast<size_t>(feature->m_start_enroll_id),
                       static_cast<size_t>(feature->m_start_enroll_id + feature->m_max_total_record_count - 1),
                       static_cast<unsigned>(device->getDevInfo()->capacity),
                       static_cast<size_t>(kFingerListCapacity));
        break;
    case kNoDevice:
    case kCommunicationFailed:
        RUVEX_LOG_ERROR("the enrolment failed: the fingerprint module stopped answering (0x%x), unplugged or "
                        "hung; plug it in again and enrol again (the next open removes any template it left)",
                        static_cast<unsigned>(rc));
        break;
    default:
        break;
    }
}

uint32_t enroll(bio_dev *dev, FingerDevice *device, int uid, int idx, const char *name)
{
    bool bios = false;
    uint32_t rc = biosMode(&bios);
    if (rc == 0 && bios) {
        warnBiosRefusal("enrolment");
        rc = kNotSupported;
    }
    uint64_t count = 0;
    if (rc == 0)
        rc = ruvex_db_read_range(dev, uid, 0, -1, nullptr, &count);
    if (rc != 0) {
        return endsBeforeTheDevice(dev, device, rc, 202);
    }
    const uint64_t limit = device->getDevFeature()->m_max_user_record_count;
    if (limit != 0 && count >= limit) {
        RUVEX_LOG_WARN("enrolment refused: uid %d has %zu fingerprints on this device, the limit "
                       "\"max_user_record_count\" %zu of the configuration file \"%s\" (storage full); delete one "
                       "of them, or raise the limit (0: no limit)",
                       uid, static_cast<size_t>(count), static_cast<size_t>(limit),
                       ConfigManager::getConfigPath().c_str());
        bio_set_notify_abs_mid(dev, kRuvexNotifyStorageFull);
        std::this_thread::sleep_for(kStorageFullPause);
        bio_set_dev_status(dev, 0);
        bio_set_ops_abs_result(dev, 202);
        return kStorageFull;
    }
    // The owner file and its lock are looked at before the device is held:
    // one the enrolment may not use refuses it here, its message naming
    // accounts, with nothing started.
    EnrolmentUser user{{dev, uid, idx, name, 0, nullptr}, device};
    rc = ruvex_owner_check([device] { return device->stopAsked(); });
    if (rc != 0) {
        ruvex_enroll_callback(static_cast<int32_t>(rc), 0, nullptr, static_cast<RuvexEnrollUser *>(&user));
        return rc;
    }
    rc = device->enroll(ruvex_enroll_callback, static_cast<RuvexEnrollUser *>(&user), recordOwner);
    if (user.refused != nullptr) {
        // The database refused the feature: the module must not keep a
        // template that no feature names.
        const uint32_t deleted = device->deleteFPList(user.refused, 1);
        if (deleted != 0)
            RUVEX_LOG_ERROR("deleting the template the database refused failed: 0x%x",
                            static_cast<unsigned>(deleted));
        else
            forgetOwners(device, user.refused, 1);
        FingerDevice::freeFPList(user.refused, 1);
    }
    if (rc == 0 && user.storeFailure != 0)
        rc = user.storeFailure;
    explainFailedEnrolment(device, rc);
    return rc;
}

uint32_t verify(bio_dev *dev, FingerDevice *device, int uid, int idx)
{
    RecordList records;
    bool bios = false;
    uint32_t rc = biosMode(&bios);
    if (rc == 0) {
        rc = bios ? ruvex_bios_finger_read(dev, uid, &records.list, &records.count)
                  : ruvex_db_read_single(dev, uid, idx, &records.list, &records.count);
    }
    if (rc != 0) {
        return endsBeforeTheDevice(dev, device, rc, 302);
    }
    RuvexVerifyUser user{dev, uid, idx};
    return device->verify(records.list, records.count, kVerifyBadImageBudget, ruvex_verify_callback, &user);
}

uint32_t identify(bio_dev *dev, FingerDevice *device, int uid, int first, int last)
{
    RecordList records;
    uint32_t rc = readRangeRecords(dev, uid, first, last, &records);
    if (rc != 0) {
        return endsBeforeTheDevice(dev, device, rc, 402);
    }
    RuvexRangeUser user{dev, uid, first, last, nullptr};
    return device->verify(records.list, records.count, kVerifyBadImageBudget, ruvex_identify_callback, &user);
}

uint32_t search(bio_dev *dev, FingerDevice *device, int uid, int first, int last, feature_info **out)
{
    RecordList records;
    uint32_t rc = readRangeRecords(dev, uid, first, last, &records);
    if (rc != 0) {
        return endsBeforeTheDevice(dev, device, rc, 602);
    }
    RuvexRangeUser user{dev, uid, first, last, nullptr};
    rc = device->verify(records.list, records.count, kVerifyBadImageBudget, ruvex_search_callback, &user);
    if (rc == 0) {
        *out = user.list;
    } else if (user.list != nullptr) {
        bio_sto_free_feature_info_list(user.list);
    }
    return rc;
}

uint32_t clean(bio_dev *dev, FingerDevice *device, int uid, int first, int last)
{
    bool bios = false;
    uint32_t rc = biosMode(&bios);
    if (rc == 0 && bios) {
        warnBiosRefusal("deletion");
        rc = kNotSupported;
    }
    if (rc == 0) {
        RecordList records;
        const uint32_t read = ruvex_db_read_range(dev, uid, first, last, &records.list, &records.count);
        // Templates that cannot be told (the module or the database did not
        // answer) are not left behind rows that are gone: nothing is deleted.
        if (read != 0 && read != kNotFound) {
            RUVEX_LOG_ERROR("the features of uid %d are not deleted: their templates could not be read (0x%x)", uid,
                            static_cast<unsigned>(read));
            rc = read;
        }
        // The database decides the outcome; the templates go only once it has
        // let the rows go, so a refused deletion leaves both sides agreeing.
        if (rc == 0)
            rc = ruvex_db_delete_range(dev, uid, first, last);
        if (rc == 0 && read == 0) {
            // A module step that failed is judged by the module's slots read
            // again: templates that are gone are a deletion that happened.
            // Templates that are left are reported: the rows are gone, and
            // the next open synchronises (also on the same connection) and
            // removes them, as their recorded owner's features no longer
            // name them.
            bool undecided = false;
            rc = device->deleteFPList(records.list, records.count, &undecided);
            if (rc != 0 && undecided)
                RUVEX_LOG_ERROR("the features of uid %d are deleted, but the module's deletion of their templates "
                                "failed (0x%x) and its slots could not be read again, so whether it deleted them "
                                "cannot be told: the next open removes any that are left",
                                uid, static_cast<unsigned>(rc));
            else if (rc != 0)
                RUVEX_LOG_ERROR("the features of uid %d are deleted, but the module did not delete their "
                                "templates (0x%x): the next open removes them",
                                uid, static_cast<unsigned>(rc));
            else
                forgetOwners(device, records.list, records.count);
        }
    }
    if (rc == 0)
        bio_set_all_status(dev, 0, 700, 700);
    else
        bio_set_all_status(dev, 0, 701, 701);
    return rc;
}

uint32_t featureList(bio_dev *dev, int uid, int first, int last, feature_info **out)
{
    bool bios = false;
    uint32_t rc = biosMode(&bios);
    if (rc == 0) {
        if (bios)
            rc = ruvex_bios_read_infolist(dev, uid, out);
        else if (deviceOf(dev) == nullptr)
            rc = ruvex_db_read_infolist_all(dev, uid, first, last, out); // no module to compare with
        else
            rc = ruvex_db_read_infolist(dev, uid, first, last, out);
    }
    if (rc == 0)
        bio_set_all_status(dev, 0, 800, 800);
    else
        bio_set_all_status(dev, 0, 801, 801);
    return rc;
}

} // namespace

extern "C" {

int ops_enroll(bio_dev *dev, int, int uid, int idx, const char *idx_name)
{
    RUVEX_LOG_ENTER();
    const std::shared_ptr<FingerDevice> device = deviceOf(dev);
    if (device == nullptr) {
        if (dev != nullptr)
            bio_set_all_status(dev, 0, 202, 202);
        RUVEX_LOG_LEAVE(kNoDevice);
        return -1;
    }
    // Begun before the status shows it busy: a stop the framework asks
    // once it sees the status finds the operation, however early.
    FingerDevice::Operation operation(*device, FingerDevice::Operation::Kind::Enrolment);
    bio_set_dev_status(dev, 201);
    const uint32_t rc = enroll(dev, device.get(), uid, idx, idx_name);
    RUVEX_LOG_LEAVE(rc);
    return rc == 0 ? 0 : -1;
}

int ops_verify(bio_dev *dev, int, int uid, int idx)
{
    RUVEX_LOG_ENTER();
    const std::shared_ptr<FingerDevice> device = deviceOf(dev);
    if (device == nullptr) {
        if (dev != nullptr)
            bio_set_all_status(dev, 0, 302, 302);
        RUVEX_LOG_LEAVE(kNoDevice);
        return -1;
    }
    FingerDevice::Operation operation(*device, FingerDevice::Operation::Kind::Comparison);
    bio_set_dev_status(dev, 301);
    const uint32_t rc = verify(dev, device.get(), uid, idx);
    RUVEX_LOG_LEAVE(rc);
    return rc == 0 ? 0 : -1;
}

int ops_identify(bio_dev *dev, int, int uid, int idx_start, int idx_end)
{
    RUVEX_LOG_ENTER();
    const std::shared_ptr<FingerDevice> device = deviceOf(dev);
    if (device == nullptr) {
        if (dev != nullptr)
            bio_set_all_status(dev, 0, 402, 402);
        RUVEX_LOG_LEAVE(kNoDevice);
        return uid;
    }
    FingerDevice::Operation operation(*device, FingerDevice::Operation::Kind::Comparison);
    bio_set_dev_status(dev, 401);
    const uint32_t rc = identify(dev, device.get(), uid, idx_start, idx_end);
    RUVEX_LOG_LEAVE(rc);
    return uid;
}

feature_info *ops_search(bio_dev *dev, int, int uid, int idx_start, int idx_end)
{
    RUVEX_LOG_ENTER();
    const std::shared_ptr<FingerDevice> device = deviceOf(dev);
    if (device == nullptr) {
        if (dev != nullptr)
            bio_set_all_status(dev, 0, 602, 602);
        RUVEX_LOG_LEAVE(kNoDevice);
        return nullptr;
    }
    FingerDevice::Operation operation(*device, FingerDevice::Operation::Kind::Comparison);
    bio_set_dev_status(dev, 601);
    feature_info *list = nullptr;
    const uint32_t rc = search(dev, device.get(), uid, idx_start, idx_end, &list);
    RUVEX_LOG_LEAVE(rc);
    return list;
}

int ops_clean(bio_dev *dev, int, int uid, int idx_start, int idx_end)
{
    RUVEX_LOG_ENTER();
    const std::shared_ptr<FingerDevice> device = deviceOf(dev);
    if (device == nullptr) {
        if (dev != nullptr)
            bio_set_all_status(dev, 0, 701, 701);
        RUVEX_LOG_LEAVE(kNoDevice);
        return -1;
    }
    bio_set_dev_status(dev, 701);
    const uint32_t rc = clean(dev, device.get(), uid, idx_start, idx_end);
    RUVEX_LOG_LEAVE(rc);
    return rc == 0 ? 0 : -1;
}

feature_info *ops_get_feature_list(bio_dev *dev, int, int uid, int idx_start, int idx_end)
{
    RUVEX_LOG_ENTER();
    if (dev == nullptr) {
        RUVEX_LOG_LEAVE(toU32(CosRet::ARGUMENTBAD));
        return nullptr;
    }
    bio_set_dev_status(dev, 801);
    feature_info *list = nullptr;
    const uint32_t rc = featureList(dev, uid, idx_start, idx_end, &list);
    RUVEX_LOG_LEAVE(rc);
    return list;
}

int ops_stop_by_user(bio_dev *dev)
{
    RUVEX_LOG_ENTER();
    const std::shared_ptr<FingerDevice> device = deviceOf(dev);
    // With no device in the record (a hot-plug open is replacing it), an
    // operation may still run on the one it replaces: it is stopped too.
    const uint32_t rc = device == nullptr ? DeviceManager::getInstance()->stopOperations() : device->stop();
    RUVEX_LOG_LEAVE(rc);
    return rc == 0 ? 0 : -1;
}

char *ops_get_notify_mid_mesg(bio_dev *dev)
{
    RUVEX_LOG_ENTER();
    if (dev == nullptr) {
        RUVEX_LOG_LEAVE(toU32(CosRet::ARGUMENTBAD));
        return nullptr;
    }
    const std::shared_ptr<FingerDevice> device = deviceOf(dev);
    const bool enrolling = device != nullptr && device->isOPEnroll() != 0;
    const uint64_t progress = device != nullptr ? device->getEnrollProgress() : 0;
    const char *text = ruvex_notify_text(bio_get_notify_mid(dev), enrolling, progress);
    RUVEX_LOG_LEAVE(0);
    // The framework only reads the text.
    return const_cast<char *>(text);
}

} // extern "C"
