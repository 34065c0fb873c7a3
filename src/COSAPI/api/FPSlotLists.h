// The before / after slot lists of the families whose device chooses the slot
// of a new template: the slots are listed when an enrolment starts and again
// when it completes, and the first slot of the second list missing from the
// first is the new template (FPAPI::findDiff with room for one record).
#pragma once
#include <cstdint>
#include <functional>

#include "COSAPI_FPRecord.h"
#include "COSCommon.h"

class FPSlotLists
{
public:
    static constexpr uint64_t kCapacity = 128;
    // Fills `records` (room in *count on entry) with the device's slots and
    // sets *count: the family's getFPList.
    using Lister = std::function<CosRet(_COSAPI_FPRecord *records, uint64_t *count)>;

    // Makes both lists of 128 records (COSAPI_NewFPRecord).
    FPSlotLists();
    // Frees them (COSAPI_DeleteFPRecord).
    ~FPSlotLists();

    // Lists the slots into the before-list; more than 128 slots give the
    // lister's BUFFER_TOO_SMALL. HOST_MEMORY when the lists could not be made.
    CosRet before(const Lister &list);
    // Lists the slots into the after-list and copies the first slot the
    // before-list lacks into `out`. No new slot (the device reused a listed
    // one) empties `out` and gives OK, so an old record never seems to name
    // the new template; a second new slot gives BUFFER_TOO_SMALL with the
    // first copied. `out` NULL only lists and gives OK.
    CosRet after(const Lister &list, _COSAPI_FPRecord *out);

    FPSlotLists(const FPSlotLists &) = delete;
    FPSlotLists &operator=(const FPSlotLists &) = delete;

private:
    _COSAPI_FPRecord *m_before = nullptr;
    uint64_t m_beforeCount = 0;
    _COSAPI_FPRecord *m_after = nullptr;
    uint64_t m_afterCount = 0;
};
