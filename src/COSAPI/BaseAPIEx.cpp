/*
 * Gives every transport family the same base behaviour: an exchange-lock hook that does nothing
 * and reports OK, and two static helpers that turn a caller's optional device context into a
 * complete record. When the caller passes no context, both helpers zero the record.
 */
#include "BaseAPIEx.h"

#include <cstring>

BaseAPIEx::~BaseAPIEx() = default;

CosRet BaseAPIEx::initCommunicateMutex(const char *, uint64_t)
{
    return CosRet::OK;
}

// The copy is field by field because the destination is a different record type. Fields of
// `destination` that are not named below keep whatever they already held.
CosRet BaseAPIEx::init_devctx(const _cosDeviceContext *source, _deviceContext *destination)
{
    // The destination is checked before the source, so a NULL destination is ARGUMENTBAD even when
    // the source is also NULL.
    if (destination == nullptr)
        return CosRet::ARGUMENTBAD;
    if (source == nullptr) {
        std::memset(destination, 0, sizeof(*destination));
        return CosRet::OK;
    }
    destination->direction = source->direction;
    destination->specialOp = source->specialOp;
    destination->specialParam = source->specialParam;
    destination->flag1 = source->flag1;
    destination->baudRate = source->baudRate;
    destination->flowControl = source->flowControl;
    destination->dataBits = source->dataBits;
    destination->parity = source->parity;
    destination->stopBits = source->stopBits;
    destination->timeoutGiven = source->timeoutGiven;
    destination->timeout = source->timeout;
    destination->flag2 = source->flag2;
    destination->lunGiven = source->lunGiven;
    destination->lun = source->lun;
    return CosRet::OK;
}

CosRet BaseAPIEx::init_cosctx(const _cosDeviceContext *source, _cosDeviceContext *destination)
{
    if (destination == nullptr)
        return CosRet::ARGUMENTBAD;
    if (source == nullptr)
        std::memset(destination, 0, sizeof(*destination));
    else
        *destination = *source;
    return CosRet::OK;
}
