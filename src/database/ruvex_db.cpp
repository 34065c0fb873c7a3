/*
 * Connects the fingerprint module's stored templates with the framework's feature database. Each
 * read opens its own Connection, fetches the rows of a uid and index range, and decodes every
 * sample with readSample into a SampleRef. The SampleRef's flags say whether the row belongs to
 * this module, judged by module identifier when binding is on, and when it does it holds a rebuilt
 * template record. Callers then look that record up among the module's held templates with
 * findIdentical, or among verify results, to count, copy, mark or filter rows. The account listing
 * at the end gathers uids from the system's passwd database or from a file named by the
 * environment.
 */
#include "ruvex_db.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <tuple>

#include <pwd.h>
#include <sqlite3.h>

#include "COSCommon.h"
#include "DeviceManager.h"
#include "ruvex_db_internal.h"
#include "ruvex_log.h"
#include "ruvex_storage_record.h"

namespace ruvex_db
{

// A null dev gives a null device, which every caller rejects as a bad argument; otherwise the
// device is looked up by the address of dev's private data.
std::shared_ptr<FingerDevice> sharedDeviceOf(const bio_dev *dev)
{
    return dev != nullptr ? DeviceManager::getInstance()->deviceIn(&dev->dev_priv) : nullptr;
}

uint32_t Connection::open()
{
    // Closing first means a second open never leaves the earlier handle open.
    close();
    m_db = bio_sto_connect_db();
    if (m_db == nullptr) {
        RUVEX_LOG_ERROR("the framework's feature database cannot be opened (bio_sto_connect_db gave no "
                        "connection): what needs it is not done (enrolment, listing, synchronisation); the "
                        "framework's own log names the file and why; give the service's user read and write "
                        "access to that file and write access to its folder");
        return kRuvexDbFailure;
    }
    return 0;
}

void Connection::close()
{
    if (m_db != nullptr) {
        bio_sto_disconnect_db(m_db);
        m_db = nullptr;
    }
}

uint32_t readFeatures(const Connection &db, const bio_dev *dev, int32_t uid, int32_t first, int32_t last,
                      FeatureList *out)
{
    out->reset(bio_sto_get_feature_info(db.get(), uid, dev->biotype, dev->device_name, first, last));
    if (*out)
        return 0;
    // An empty list means either no rows or a failure, and the database's last code tells them
    // apart: OK, ROW or DONE count as an empty range, returned with 0.
    const int rc = sqlite3_errcode(db.get());
    if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE) {
        RUVEX_LOG_ERROR("the feature database cannot be read: the features of uid %d, driver \"%s\": %s "
                        "(database code %d)",
                        uid, dev->device_name != nullptr ? dev->device_name : "", sqlite3_errmsg(db.get()), rc);
        return kRuvexDbFailure;
    }
    return 0;
}

// Fills a SampleRef step by step and returns early. An undecodable sample leaves decoded false,
// and a row not bound to this module stops before any template record is built, so refCode and ref
// keep their defaults. With binding off, every decoded row is bound and trusted.
SampleRef readSample(const FingerDevice *device, const feature_sample *sample)
{
    SampleRef r;
    if (sample == nullptr || sample->data == nullptr)
        return r;
    auto storage = std::make_unique<_ruvex_finger_storage>();
    if (ruvex_storage_decode(sample->data, storage.get()) != 0)
        return r;
    r.decoded = true;
    // A row made while the module's identifier was read short is found as
    // its own; only one under the identifier itself may be deleted for it.
    r.ownModule = moduleIdNames(storage->serial, device->getDevInfo()->pbSerialNumber);
    r.sameId =
        std::memcmp(storage->serial, device->getDevInfo()->pbSerialNumber, sizeof(storage->serial)) == 0;
    const bool binding = device->getDevFeature()->m_sn_binding != 0;
    const uint8_t *read = device->getDevInfo()->moduleId;
    r.bound = !binding || r.ownModule;
    // Trusted needs the whole identifier read and all kModuleIdSize bytes equal. A row that only
    // agrees with a cut identifier is bound but not trusted, and is then flagged otherForm.
    r.trusted = !binding || (device->moduleIdWhole() && std::memcmp(storage->serial, read, kModuleIdSize) == 0);
    r.otherForm = !r.trusted && (r.ownModule || moduleIdCutFormOf(storage->serial, read) ||
                                 moduleIdCutFormOf(read, storage->serial));
    r.storedStem = moduleIdStem(storage->serial);
    r.readStem = moduleIdStem(read);
    if (!r.bound)
        return r;
    _COSAPI_FPRecord *made = nullptr;
    r.refCode = FingerDevice::newFPRecord(static_cast<_COSAPI_FPDataType>(storage->type), storage->data,
                                          ruvex_storage_get_length(storage.get()), &made);
    r.ref.reset(made);
    return r;
}

void logUnreadable(const feature_info *feature, const feature_sample *sample)
{
    RUVEX_LOG_ERROR("the feature database row of uid %d, index %d (driver \"%s\"), sample %d, is not a valid "
                    "record: expected the base64 text of one %zu-byte feature record naming a template; the row "
                    "is kept and no template is deleted for it",
                    feature->uid, feature->index, feature->driver != nullptr ? feature->driver : "",
                    sample != nullptr ? sample->no : 0, sizeof(_ruvex_finger_storage));
}

void logOtherForm(const feature_info *feature, const SampleRef &r)
{
    if (!r.otherForm)
        return;
    // The set holds each driver, uid and index once per process, so a row is noticed once however
    // often it is read; the mutex guards it against concurrent reads.
    static std::mutex lock;
    static std::set<std::tuple<std::string, int, int>> named;
    const std::string driver = feature->driver != nullptr ? feature->driver : "";
    {
        std::lock_guard<std::mutex> hold(lock);
        if (!named.emplace(driver, feature->uid, feature->index).second)
            return;
    }
    // The shorter of the two was cut: the row's (filed while the module's
    // identifier read short) or this read.
    const bool rowShort = r.storedStem < r.readStem;
    // For example, a stored stem of 6 bytes against a read one of 8 blames the row.
    RUVEX_LOG_NOTICE("the feature database row of uid %d, index %d (driver \"%s\") was filed under a module "
                     "identifier of %zu bytes before the 0xFF filling, and this connection read %zu%s: modules of "
                     "one batch begin alike, so it is used for no verification, identification or search here, "
                     "and its template is kept; %s",
                     feature->uid, feature->index, driver.c_str(), r.storedStem, r.readStem,
                     r.storedStem == r.readStem ? ", taken for a longer one on record"
                                                : " that agree with it as far as the shorter goes",
                     rowShort ? "it was filed while the identifier read short: enrol that finger again on its "
                                "module, and delete this entry"
                              : "this connection's identifier read short: unplug the module and plug it in "
                                "again");
}

// Returns the first template index that isFingerIdentical reports as 0, or -1 when none does or
// count is 0.
int64_t findIdentical(const _COSAPI_FPRecord *ref, const _COSAPI_FPRecord *templates, uint64_t count, bool log)
{
    for (uint64_t i = 0; i < count; ++i) {
        const uint32_t rc = FingerDevice::isFingerIdentical(&templates[i], ref);
        if (log)
            RUVEX_LOG("fpList %zd and tempRecord isFingerIdentical return %s", static_cast<size_t>(i),
                      COSCommon_GetCOSReturnString(rc));
        if (rc == 0)
            return static_cast<int64_t>(i);
    }
    return -1;
}

} // namespace ruvex_db

using namespace ruvex_db;

namespace
{

constexpr uint32_t kArgumentBad = toU32(CosRet::ARGUMENTBAD);
constexpr uint32_t kNotFound = toU32(CosRet::DEV_DATA_NOT_FOUND);
constexpr uint32_t kHostMemory = toU32(CosRet::HOST_MEMORY);

// Reads the range's features over a connection of its own, closed again
// before the caller compares anything.
uint32_t readRange(const bio_dev *dev, int32_t uid, int32_t first, int32_t last, FeatureList *out)
{
    Connection db;
    uint32_t rc = db.open();
    if (rc == 0)
        rc = readFeatures(db, dev, uid, first, last, out);
    if (rc == 0)
        print_feature_info(out->get());
    return rc;
}

// Gives the feature a new framework string: its name with the suffix.
uint32_t markInvalid(feature_info *feature)
{
    // A null name becomes the suffix alone.
    std::string name = feature->index_name != nullptr ? feature->index_name : "";
    name += kRuvexInvalidSuffix;
    char *renamed = bio_sto_new_str(name.c_str());
    if (renamed == nullptr)
        return kHostMemory;
    // The old string is freed only once the new one exists, so on failure the feature keeps its
    // name and the caller gets kHostMemory.
    free(feature->index_name);
    feature->index_name = renamed;
    return 0;
}

} // namespace

uint32_t ruvex_db_write(bio_dev *dev, int32_t uid, int32_t index, const char *indexName,
                        const _COSAPI_FPRecord *record)
{
    RUVEX_LOG_ENTER();
    Leave leave{__func__};
    feature_info *made = nullptr;
    // The record becomes a framework feature held by feature; a conversion failure returns before
    // the database is opened.
    leave.rc = ruvex_record_2_feature_info(dev, uid, index, indexName, record, &made);
    if (leave.rc != 0)
        return leave.rc;
    FeatureList feature(made);
    print_feature_info(feature.get());
    Connection db;
    leave.rc = db.open();
    if (leave.rc != 0)
        return leave.rc;
    // A feature the database did not take would leave a template no one
    // names, which the next synchronisation deletes: report it.
    if (bio_sto_set_feature_info(db.get(), feature.get()) != 0) {
        RUVEX_LOG_ERROR("the feature database refused to store the feature of uid %d, index %d", uid, index);
        return leave.rc = kRuvexDbFailure;
    }
    return 0;
}

uint32_t ruvex_db_read_range(bio_dev *dev, int32_t uid, int32_t first, int32_t last, _COSAPI_FPRecord **list,
                             uint64_t *count)
{
    RUVEX_LOG_ENTER();
    Leave leave{__func__};
    const std::shared_ptr<FingerDevice> device = sharedDeviceOf(dev);
    if (count == nullptr || device == nullptr)
        return leave.rc = kArgumentBad;
    // Every template the module holds: a row may name one outside the window
    // (enrolled before its start moved), which still is that user's finger.
    TemplateList templates;
    // The module's list is fetched before the database is read, and every comparison below uses
    // this one snapshot.
    leave.rc = device->getFPList(&templates.list, &templates.count, FingerDevice::Slots::Held);
    if (leave.rc != 0)
        return leave.rc;
    FeatureList features;
    leave.rc = readRange(dev, uid, first, last, &features);
    if (leave.rc != 0)
        return leave.rc;
    // An empty range counts as 0 matches for a count-only call and as not found for a list
    // request.
    if (!features) {
        if (list != nullptr)
            return leave.rc = kNotFound;
        *count = 0;
        return 0;
    }

    // First pass counts, the second copies the stored references in the same order.
    uint64_t matched = 0;
    for (const feature_info *f = features.get(); f != nullptr; f = f->next) {
        for (const feature_sample *s = f->sample; s != nullptr; s = s->next) {
            // Every sample counts on its own, so a feature with two samples found on the module
            // adds 2. Samples not decoded or not trusted are skipped, while a failing template
            // rebuild ends the whole call.
            SampleRef r = readSample(device.get(), s);
            if (unreadable(r))
                logUnreadable(f, s);
            logOtherForm(f, r);
            if (!r.decoded || !r.trusted)
                continue;
            if (r.refCode != 0)
                return leave.rc = r.refCode;
            if (findIdentical(r.ref.get(), templates.list, templates.count, true) >= 0)
                ++matched;
        }
    }
    // A null list asks only for the count, which may be 0.
    if (list == nullptr) {
        *count = matched;
        return 0;
    }
    if (matched == 0)
        return leave.rc = kNotFound;

    _COSAPI_FPRecord *out = nullptr;
    leave.rc = FingerDevice::newFPList(matched, &out);
    if (leave.rc != 0)
        return leave.rc;
    uint64_t filled = 0;
    // The second pass decodes again with the same tests and stops at matched, so copies land in
    // first-pass order and never pass the list's end. It logs nothing, because the first pass
    // already did.
    for (const feature_info *f = features.get(); f != nullptr && filled < matched; f = f->next) {
        for (const feature_sample *s = f->sample; s != nullptr && filled < matched; s = s->next) {
            SampleRef r = readSample(device.get(), s);
            if (!r.decoded || !r.trusted || r.refCode != 0)
                continue;
            if (findIdentical(r.ref.get(), templates.list, templates.count, false) < 0)
                continue;
            leave.rc = FingerDevice::copyFPRecord(r.ref.get(), &out[filled]);
            if (leave.rc != 0) {
                // The partly filled list is freed and *list is left untouched.
                FingerDevice::freeFPList(out, matched);
                return leave.rc;
            }
            ++filled;
        }
    }
    *list = out;
    *count = matched;
    return 0;
}

uint32_t ruvex_db_read_single(bio_dev *dev, int32_t uid, int32_t index, _COSAPI_FPRecord **list,
                              uint64_t *count)
{
    // One index is the range from it to itself.
    return ruvex_db_read_range(dev, uid, index, index, list, count);
}

// Unlike the other reads, this one compares nothing with the module: every row in range is handed
// over, and the caller owns the list.
uint32_t ruvex_db_read_infolist_all(bio_dev *dev, int32_t uid, int32_t first, int32_t last, feature_info **out)
{
    RUVEX_LOG_ENTER();
    Leave leave{__func__};
    if (dev == nullptr || out == nullptr)
        return leave.rc = kArgumentBad;
    *out = nullptr;
    FeatureList features;
    leave.rc = readRange(dev, uid, first, last, &features);
    if (leave.rc == 0)
        *out = features.release();
    return leave.rc;
}

uint32_t ruvex_db_read_infolist(bio_dev *dev, int32_t uid, int32_t first, int32_t last, feature_info **out)
{
    RUVEX_LOG_ENTER();
    Leave leave{__func__};
    const std::shared_ptr<FingerDevice> device = sharedDeviceOf(dev);
    if (device == nullptr || out == nullptr)
        return leave.rc = kArgumentBad;
    *out = nullptr;
    TemplateList templates;
    leave.rc = device->getFPList(&templates.list, &templates.count, FingerDevice::Slots::Held);
    if (leave.rc != 0)
        return leave.rc;
    RUVEX_LOG("fpCount = %zd", static_cast<size_t>(templates.count));
    FeatureList features;
    leave.rc = readRange(dev, uid, first, last, &features);
    // An empty range returns 0 with *out null.
    if (leave.rc != 0 || !features)
        return leave.rc;

    // A feature stays valid only when each sample decodes, is trusted and matches a held template.
    // The first failing sample ends the check, and the feature is renamed with the suffix, not
    // removed. A feature with no samples stays valid.
    for (feature_info *f = features.get(); f != nullptr; f = f->next) {
        bool valid = true;
        for (const feature_sample *s = f->sample; s != nullptr && valid; s = s->next) {
            SampleRef r = readSample(device.get(), s);
            // The serials are module identifiers: only whether they agree is logged.
            RUVEX_LOG("sn_binding = %d, device and storage serial numbers %s",
                      device->getDevFeature()->m_sn_binding, r.ownModule ? "agree" : "differ");
            if (unreadable(r))
                logUnreadable(f, s);
            logOtherForm(f, r);
            if (!r.decoded || !r.trusted) {
                valid = false;
                break;
            }
            // A failing template rebuild returns before *out is set.
            if (r.refCode != 0)
                return leave.rc = r.refCode;
            valid = findIdentical(r.ref.get(), templates.list, templates.count, true) >= 0;
        }
        if (!valid) {
            leave.rc = markInvalid(f);
            if (leave.rc != 0)
                return leave.rc;
        }
    }
    *out = features.release();
    return 0;
}

uint32_t ruvex_db_read_infolist_from_verify_result(bio_dev *dev, int32_t uid, int32_t first, int32_t last,
                                                   const _COSAPI_VerifyFPResult *results, uint64_t resultCount,
                                                   feature_info **out)
{
    RUVEX_LOG_ENTER();
    Leave leave{__func__};
    const std::shared_ptr<FingerDevice> device = sharedDeviceOf(dev);
    // Results may be null only when there are none.
    if (device == nullptr || out == nullptr || (results == nullptr && resultCount > 0))
        return leave.rc = kArgumentBad;
    *out = nullptr;
    FeatureList features;
    leave.rc = readRange(dev, uid, first, last, &features);
    if (leave.rc != 0 || !features)
        return leave.rc;

    // The list leaves its owner so rows can be unlinked by hand; from here, every early return
    // must free head.
    feature_info *head = features.release();
    feature_info **link = &head;
    // link points at the pointer to the current feature, so dropping one is a single store. With
    // A, B, C and B unmatched, A's next becomes C and B is freed.
    while (*link != nullptr) {
        feature_info *f = *link;
        bool matched = false;
        for (const feature_sample *s = f->sample; s != nullptr && !matched; s = s->next) {
            SampleRef r = readSample(device.get(), s);
            if (!r.decoded || !r.trusted)
                continue;
            if (r.refCode != 0) {
                bio_sto_free_feature_info_list(head);
                return leave.rc = r.refCode;
            }
            // A feature is kept when any of its trusted samples is identical to any verify result;
            // a feature with no samples, or none trusted, is dropped.
            for (uint64_t i = 0; i < resultCount && !matched; ++i) {
                const uint32_t rc = FingerDevice::isFingerIdentical(&results[i].record, r.ref.get());
                RUVEX_LOG("verifyResult %zd and tempRecord isFingerIdentical return %s", static_cast<size_t>(i),
                          COSCommon_GetCOSReturnString(rc));
                matched = rc == 0;
            }
        }
        if (matched) {
            link = &f->next;
        } else {
            *link = f->next;
            bio_sto_free_feature_info(f);
        }
    }
    *out = head;
    return 0;
}

uint32_t ruvex_db_delete_range(bio_dev *dev, int32_t uid, int32_t first, int32_t last)
{
    RUVEX_LOG_ENTER();
    Leave leave{__func__};
    if (dev == nullptr)
        return leave.rc = kArgumentBad;
    Connection db;
    leave.rc = db.open();
    if (leave.rc != 0)
        return leave.rc;
    if (bio_sto_clean_feature_info(db.get(), uid, dev->biotype, dev->device_name, first, last) != 0) {
        // A last of -1 is logged as the last index.
        const std::string upper = last == -1 ? std::string("the last") : std::to_string(last);
        RUVEX_LOG_ERROR("the feature database refused to delete the features of uid %d, indices %d to %s "
                        "(nothing was deleted, on the module either)",
                        uid, first, upper.c_str());
        return leave.rc = kRuvexDbFailure;
    }
    return 0;
}

namespace
{

// Every listing failure is reported as this one code.
constexpr uint32_t kAccountsUnreadable = toU32(CosRet::FILE_NOT_FOUND);
// getpwent keeps one listing per process.
std::mutex g_accountsLock;

// Walks one listing: next(entry, buffer, size, result) is getpwent_r or
// fgetpwent_r over a stream. ENOENT ends the listing; ERANGE grows the buffer.
template <typename Next>
uint32_t collectUids(Next next, std::vector<int32_t> *uids)
{
    // The buffer starts at 4096 bytes and doubles on each ERANGE; once it reaches 1 MiB, ERANGE is
    // a failure.
    std::vector<char> buffer(4096);
    for (;;) {
        passwd entry{};
        passwd *result = nullptr;
        const int rc = next(&entry, buffer.data(), buffer.size(), &result);
        if (rc == 0 && result != nullptr) {
            uids->push_back(static_cast<int32_t>(result->pw_uid));
            continue;
        }
        // A 0 with no entry also ends the listing, as ENOENT does.
        if (rc == ENOENT || (rc == 0 && result == nullptr))
            return 0;
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        RUVEX_LOG("listing the accounts failed (%d)", rc);
        return kAccountsUnreadable;
    }
}

} // namespace

uint32_t ruvex_read_account_uids(std::vector<int32_t> *uids)
{
    if (uids == nullptr)
        return kArgumentBad;
    uids->clear();
    // A non-empty variable names a passwd-format file that is read instead of the system database.
    // secure_getenv returns null when the process runs with raised privileges, so such a process
    // uses the system database.
    const char *file = secure_getenv("ZEL_T7410_PASSWD");
    if (file != nullptr && file[0] != '\0') {
        // The mode "re" opens read-only with close-on-exec, a glibc extension.
        FILE *stream = std::fopen(file, "re");
        if (stream == nullptr) {
            RUVEX_LOG("cannot open the account file");
            return kAccountsUnreadable;
        }
        const uint32_t rc = collectUids(
            [stream](passwd *e, char *b, size_t n, passwd **r) { return fgetpwent_r(stream, e, b, n, r); }, uids);
        std::fclose(stream);
        // A partial list is cleared, so callers get all uids or none.
        if (rc != 0)
            uids->clear();
        return rc;
    }
    // setpwent, getpwent_r and endpwent share one process-wide position, so the lock keeps two
    // listings from interleaving.
    std::lock_guard<std::mutex> lock(g_accountsLock);
    setpwent();
    const uint32_t rc =
        collectUids([](passwd *e, char *b, size_t n, passwd **r) { return getpwent_r(e, b, n, r); }, uids);
    endpwent();
    if (rc != 0)
        uids->clear();
    return rc;
}

// Uses the two-call pattern: a null uids gives the count, and a buffer too small gets *count set
// to the size needed and BUFFER_TOO_SMALL, so 3 accounts with *count 2 give *count 3. The accounts
// are read again on each call, so the number can change between the calls.
uint32_t ruvex_get_possible_uids(int32_t *uids, uint64_t *count)
{
    if (count == nullptr)
        return kArgumentBad;
    std::vector<int32_t> all;
    const uint32_t rc = ruvex_read_account_uids(&all);
    if (rc != 0)
        return rc;
    if (uids == nullptr) {
        *count = all.size();
        return 0;
    }
    if (*count < all.size()) {
        *count = all.size();
        return toU32(CosRet::BUFFER_TOO_SMALL);
    }
    std::copy(all.begin(), all.end(), uids);
    *count = all.size();
    return 0;
}
