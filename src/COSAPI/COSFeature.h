// Firmware feature sets. A module's device object derives its feature set
// once per connection from the version word and the last 16 bytes of the
// serial number of its device information, and the module's API objects
// consult it before they use an optional command.
#pragma once
#include <cstdint>

#include "COSAPI_Types.h"
#include "COSCommon.h"

// Base of the feature sets of the families that have one; both forms answer
// NOT_SUPPORTED unless a family overrides them.
class COSFeature
{
public:
    COSFeature() = default;
    virtual ~COSFeature();

    virtual CosRet setFeatures(const uint8_t *version, uint64_t versionLength, const uint8_t *info,
                               uint64_t infoLength);
    virtual CosRet setFeatures(_COSAPI_COSTYPE cosType, const uint8_t *version, uint64_t versionLength,
                               const uint8_t *info, uint64_t infoLength);
};

// The HID multi-card reader's feature set: nothing to derive.
class COSFeature_USBMultiCard : public COSFeature
{
public:
    COSFeature_USBMultiCard();
    using COSFeature::setFeatures;
    // OK for a version of at least 4 bytes, ARGUMENTBAD otherwise; sets nothing.
    CosRet setFeatures(const uint8_t *version, uint64_t versionLength, const uint8_t *info,
                       uint64_t infoLength) override;

    uint8_t m_littleEndian; // the host's byte order, taken at construction
    uint8_t m_reserved = 0;
};

// Customer code of a module whose customer is not known.
constexpr uint32_t COSFEATURE_CUSTOMER_UNKNOWN = 0xFFFF;

// Feature set of a fingerprint module. The version word is the 4 bytes of the
// device information: byte 0 holds the product line in its low 4 bits, bytes 2
// and 3 the firmware revision, big-endian. The information bytes are the last
// 16 bytes of the serial number; byte 6 of them is the line digit.
// Rules only ever set flags; a later call never clears one.
class COSFeature_FPModule
{
public:
    COSFeature_FPModule() = default;
    virtual ~COSFeature_FPModule();

    // Runs the product line's feature rule and, unless the module reports its
    // own product identifier, its customer rule. Lines other than 1 to 5 set
    // nothing. A failing rule's code is returned; flags it set stay set.
    virtual CosRet setFeatures(_COSAPI_COSTYPE cosType, const uint8_t *version, uint64_t versionLength,
                               const uint8_t *info, uint64_t infoLength);

    // Product line 1.
    CosRet setJ7Features(const uint8_t *version, uint64_t versionLength, const uint8_t *info,
                         uint64_t infoLength);
    CosRet setJ7Customers(_COSAPI_COSTYPE cosType, const uint8_t *version, uint64_t versionLength,
                          const uint8_t *info, uint64_t infoLength);
    // Product lines 2 to 4.
    CosRet setMevuFeatures(const uint8_t *version, uint64_t versionLength, const uint8_t *info,
                           uint64_t infoLength);
    CosRet setMevuCustomers(_COSAPI_COSTYPE cosType, const uint8_t *version, uint64_t versionLength,
                            const uint8_t *info, uint64_t infoLength);
    // Product line 5.
    CosRet setZLKFeatures(const uint8_t *version, uint64_t versionLength, const uint8_t *info,
                          uint64_t infoLength);

    // OK for the serial module COS types, IN_DATA_INVALID otherwise.
    static CosRet isSerialCOSType(_COSAPI_COSTYPE cosType);

    // Flags, 0 or 1.
    uint8_t m_secureChannel = 0;   // accepts a channel key
    uint8_t m_listVerify = 0;      // verifies against a list of records
    uint8_t m_deviceCheck = 0;     // answers the device-validity self-test
    uint8_t m_feature4 = 0;        // set by the rules; read by no operation
    uint8_t m_selfReportState = 0; // reports enrolment and verify states itself; no rule sets it
    uint8_t m_productIdQuery = 0;  // reports its product identifier (customer rules are then skipped)
    uint8_t m_feature7 = 0;        // set by the rules; read by no operation
    // Stands in for the product identifier when the module cannot report one.
    uint32_t m_customerCode = COSFEATURE_CUSTOMER_UNKNOWN;
    uint8_t m_feature9 = 0; // features 9 to 12: set by the rules; read by no operation
    uint8_t m_feature10 = 0;
    uint8_t m_feature11 = 0;
    uint8_t m_feature12 = 0;
    // Template slots the module reported when its features were derived (the
    // capacity of its device information), 0 when its family reports none: a
    // slot list must carry a bit for each of them.
    uint64_t m_slotCapacity = 0;
};
