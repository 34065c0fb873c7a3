// What the database bridge and the synchronisation share: the database
// connection, owned feature lists, and a sample read against the connected
// module.
#pragma once
#include <cstdint>
#include <memory>

#include "COSCommon.h"
#include "FingerDevice.h"
#include "ruvex_db.h"
#include "ruvex_log.h"

namespace ruvex_db
{

// The record's device, kept alive for the caller (a hot-plug open may let
// the manager drop it meanwhile); null when it names none.
std::shared_ptr<FingerDevice> sharedDeviceOf(const bio_dev *dev);

using ruvex_log::Leave;

// One connection, closed by the destructor.
class Connection
{
public:
    Connection() = default;
    ~Connection() { close(); }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;
    // 0, or kRuvexDbFailure when the framework gives no handle.
    uint32_t open();
    void close();
    sqlite3 *get() const { return m_db; }

private:
    sqlite3 *m_db = nullptr;
};

struct FeatureListFree {
    void operator()(feature_info *list) const { bio_sto_free_feature_info_list(list); }
};
using FeatureList = std::unique_ptr<feature_info, FeatureListFree>;

struct RecordFree {
    void operator()(_COSAPI_FPRecord *record) const { FingerDevice::freeFPRecord(record); }
};
using Record = std::unique_ptr<_COSAPI_FPRecord, RecordFree>;

// A template list from FingerDevice::getFPList, freed with it.
struct TemplateList {
    _COSAPI_FPRecord *list = nullptr;
    uint64_t count = 0;
    ~TemplateList() { FingerDevice::freeFPList(list, count); }
};

// The features of (uid, the record's biotype and device name) in the range.
// A null list is told apart from a failed read by the database's own result
// code, so that a failure is never taken for "no features".
uint32_t readFeatures(const Connection &db, const bio_dev *dev, int32_t uid, int32_t first, int32_t last,
                      FeatureList *out);

// One sample read against the connected module.
struct SampleRef {
    bool decoded = false;  // a well-formed record
    bool ownModule = false; // its serial is this module's, or may be its short form
    bool sameId = false;   // its serial is this module's identifier itself: evidence for a deletion
    bool bound = false;    // passes the serial binding (always with binding off): keeps its template
    // May authenticate: binding off, or the serial is the identifier this
    // connection read, byte for byte, and that read was not taken for a
    // longer identifier on record. A row under another form of it (a short
    // form, or one the read is a short form of) may be another module's of
    // the same batch: it keeps its template and opens nothing.
    bool trusted = false;
    bool otherForm = false; // its serial and the read identifier are forms of one another, yet not trusted
    size_t storedStem = 0;  // bytes before the filling: the row's serial
    size_t readStem = 0;    // and the identifier this connection read
    uint32_t refCode = 0;  // code of making the reference from it
    Record ref;            // the reference, when decoded, bound and made
};
SampleRef readSample(const FingerDevice *device, const feature_sample *sample);
// A sample that names no template anyone can tell: not a record, or a
// record of this module (or of any, without binding) with no reference. It
// proves nothing about the module's slots, so nothing is deleted for it.
// A reference that could not be made for want of memory is the host's
// failure, not the row's (outOfMemory).
inline bool outOfMemory(const SampleRef &r)
{
    return r.refCode == toU32(CosRet::HOST_MEMORY);
}
inline bool unreadable(const SampleRef &r)
{
    return !r.decoded || (r.bound && r.refCode != 0 && !outOfMemory(r));
}
// The error line of such a sample: the row and what was expected.
void logUnreadable(const feature_info *feature, const feature_sample *sample);
// Names at notice, once per row and process, a row filed under another form
// of the module's identifier, which verifies nothing: re-enrol the finger.
void logOtherForm(const feature_info *feature, const SampleRef &r);

// Position of the first template identical to ref, or -1; log: each
// comparison is logged with the position and the code's name.
int64_t findIdentical(const _COSAPI_FPRecord *ref, const _COSAPI_FPRecord *templates, uint64_t count, bool log);

} // namespace ruvex_db
