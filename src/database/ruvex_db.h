// The bridge between the module's template slots and the framework's feature
// database: features are written with one base64 sample naming a template on
// the module, and read back as the template references that still exist on
// the connected module (and, with serial binding, were made on it).
//
// Every function takes the framework's device record: its device name and
// biometric type file the features, its private pointer is the connected
// FingerDevice. Each call opens its own database connection and closes it
// before returning. A connection that cannot be opened is 0x80000007 and
// nothing is read or changed.
#pragma once
#include <cstdint>
#include <vector>

#include "COSAPI_FPRecord.h"
#include "ModuleIdentity.h"
#include "biometric_common.h"
#include "biometric_storage.h"
#include "ruvex_storage_feature.h"

// Code of a framework database that cannot be opened or read.
constexpr uint32_t kRuvexDbFailure = 0x80000007;
// Appended to the name of a feature whose template is not on this module.
constexpr const char *kRuvexInvalidSuffix = "_无效指纹";

// Files one feature; a store the database refuses is kRuvexDbFailure.
uint32_t ruvex_db_write(bio_dev *dev, int32_t uid, int32_t index, const char *indexName,
                        const _COSAPI_FPRecord *record);
// The user's references of the index range (inclusive, -1: no upper bound)
// that exist on the module. list null: count only; with a list, nothing found
// is 0x80000034 and the caller frees the list (FingerDevice::freeFPList).
uint32_t ruvex_db_read_range(bio_dev *dev, int32_t uid, int32_t first, int32_t last, _COSAPI_FPRecord **list,
                             uint64_t *count);
uint32_t ruvex_db_read_single(bio_dev *dev, int32_t uid, int32_t index, _COSAPI_FPRecord **list,
                              uint64_t *count);
// Every feature of the range; one whose template is not on this module gets
// kRuvexInvalidSuffix appended to its name. No features: null list, 0.
uint32_t ruvex_db_read_infolist(bio_dev *dev, int32_t uid, int32_t first, int32_t last, feature_info **out);
// Every feature of the range as the database holds it, without a device to
// compare with (no feature is marked). No features: null list, 0.
uint32_t ruvex_db_read_infolist_all(bio_dev *dev, int32_t uid, int32_t first, int32_t last, feature_info **out);
// The features of the range that one of the verify results names.
uint32_t ruvex_db_read_infolist_from_verify_result(bio_dev *dev, int32_t uid, int32_t first, int32_t last,
                                                   const _COSAPI_VerifyFPResult *results, uint64_t resultCount,
                                                   feature_info **out);
// Deletes the features of the range from the database (not from the module);
// a deletion the database refuses is kRuvexDbFailure.
uint32_t ruvex_db_delete_range(bio_dev *dev, int32_t uid, int32_t first, int32_t last);

// The user ids whose features the synchronisation examines: every account
// the system's user database lists (NSS getpwent; the passwd-format file
// named by ZEL_T7410_PASSWD instead when set), whatever its uid, in listing
// order. uids null: count only; a smaller room (count on entry) is
// 0x80000008 with the count needed. An account source that cannot be read
// is 0x80000005.
uint32_t ruvex_get_possible_uids(int32_t *uids, uint64_t *count);
// The same list in one read.
uint32_t ruvex_read_account_uids(std::vector<int32_t> *uids);

// Two-way synchronisation at open: first features whose templates are gone
// from the module are deleted from the database, then templates no feature
// names are deleted from the module. Neither runs in BIOS fingerprint mode or
// with the device's synchronisation setting off. A row that is not a record
// is never deleted and keeps the slots it could name; a slot with a recorded
// owner (ruvex_owner_record.h) goes only when that owner's own features no
// longer name it. A refused deletion is kRuvexDbFailure once the others ran.
uint32_t ruvex_sync_invalid_db(bio_dev *dev);
uint32_t ruvex_sync_invalid_device_record(bio_dev *dev);

// Adds to out, once each, the module identifiers the owner file and the
// feature rows of the driver (deviceName, biotype) name, for the accounts
// the synchronisation examines. A source that cannot be read adds nothing.
void ruvex_recorded_module_ids(const char *deviceName, int32_t biotype, std::vector<ModuleId> *out);
