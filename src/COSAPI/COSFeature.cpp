#include "COSFeature.h"

#include "CommUtil_Helper.h"

COSFeature::~COSFeature() = default;

CosRet COSFeature::setFeatures(const uint8_t *, uint64_t, const uint8_t *, uint64_t)
{
    return CosRet::NOT_SUPPORTED;
}

CosRet COSFeature::setFeatures(_COSAPI_COSTYPE, const uint8_t *, uint64_t, const uint8_t *, uint64_t)
{
    return CosRet::NOT_SUPPORTED;
}

COSFeature_USBMultiCard::COSFeature_USBMultiCard() : m_littleEndian(CommUtil_IsLittleEndian() ? 1 : 0) {}

// The information bytes are not read and no member changes, so OK only means the version is long
// enough.
CosRet COSFeature_USBMultiCard::setFeatures(const uint8_t *version, uint64_t versionLength, const uint8_t *,
                                            uint64_t)
{
    return version != nullptr && versionLength >= 4 ? CosRet::OK : CosRet::ARGUMENTBAD;
}

namespace
{

constexpr uint64_t kVersionLength = 4;
constexpr uint64_t kInfoLength = 16;
// Index of the line digit, an ASCII character, within the 16 information bytes.
constexpr uint64_t kLineDigitOffset = 6;

constexpr uint8_t kLineJ7 = 1;
constexpr uint8_t kLineZLK = 5;

uint8_t productLine(const uint8_t *version)
{
    return version[0] & 0x0F;
}

// Bytes 2 and 3 big-endian: 0x01 and 0x0A give revision 266.
uint16_t revisionOf(const uint8_t *version)
{
    return static_cast<uint16_t>(version[2] << 8 | version[3]);
}

bool versionUsable(const uint8_t *version, uint64_t length)
{
    return version != nullptr && length >= kVersionLength;
}

bool infoUsable(const uint8_t *info, uint64_t length)
{
    return info != nullptr && length >= kInfoLength;
}

// Thresholds above which a revision earns each group of flags.
constexpr int kAlways = -1;
constexpr int kNever = 0x10000; // above every 16-bit revision

// Customers by COS type of product lines 2 to 4.
struct CosTypeCustomer {
    _COSAPI_COSTYPE cosType;
    uint32_t customer;
};
constexpr CosTypeCustomer kMevuCustomers[] = {
    {33, 12}, {24, 5}, {53, 4}, {61, 4}, {63, 4}, {66, 16}, {150, 16}, {151, 16}, {75, 32},
};

constexpr _COSAPI_COSTYPE kSerialCOSTypes[] = {18, 20, 32, 34, 52};

// Each group of flags is earned when the revision is above its threshold:
// base is secure channel, list verification and device check; full is
// feature 7 and features 9 to 12.
struct RevisionRule {
    int base;
    int feature4;
    int productIdQuery;
    int full;
};

// A revision is 0 to 65535, so kAlways earns its group at every revision and kNever at none. The
// comparisons are strict, so a revision equal to a threshold does not earn it.
void applyRevisionRule(COSFeature_FPModule &set, const RevisionRule &rule, uint16_t revision)
{
    const int v = revision;
    if (v > rule.base) {
        set.m_secureChannel = 1;
        set.m_listVerify = 1;
        set.m_deviceCheck = 1;
    }
    if (v > rule.feature4)
        set.m_feature4 = 1;
    if (v > rule.productIdQuery)
        set.m_productIdQuery = 1;
    if (v > rule.full) {
        set.m_feature7 = 1;
        set.m_feature9 = 1;
        set.m_feature10 = 1;
        set.m_feature11 = 1;
        set.m_feature12 = 1;
    }
}

} // namespace

COSFeature_FPModule::~COSFeature_FPModule() = default;

CosRet COSFeature_FPModule::setFeatures(_COSAPI_COSTYPE cosType, const uint8_t *version,
                                        uint64_t versionLength, const uint8_t *info, uint64_t infoLength)
{
    if (version == nullptr || versionLength == 0)
        return CosRet::ARGUMENTBAD;
    const uint8_t line = productLine(version);
    CosRet ret = CosRet::OK;
    if (line == kLineJ7) {
        ret = setJ7Features(version, versionLength, info, infoLength);
        // The flag is read after the feature rule, so the revision just applied decides. A flag
        // left set by an earlier call also skips the customer rule.
        if (ret == CosRet::OK && !m_productIdQuery)
            ret = setJ7Customers(cosType, version, versionLength, info, infoLength);
    } else if (line >= 2 && line <= 4) {
        ret = setMevuFeatures(version, versionLength, info, infoLength);
        if (ret == CosRet::OK && !m_productIdQuery)
            ret = setMevuCustomers(cosType, version, versionLength, info, infoLength);
    } else if (line == kLineZLK) {
        ret = setZLKFeatures(version, versionLength, info, infoLength);
    }
    return ret;
}

CosRet COSFeature_FPModule::setJ7Features(const uint8_t *version, uint64_t versionLength, const uint8_t *info,
                                          uint64_t infoLength)
{
    if (!infoUsable(info, infoLength) || !versionUsable(version, versionLength))
        return CosRet::ARGUMENTBAD;
    // Example: line digit '4' and revision 10 earn the base group (10 > 1), feature 4 (10 > 7) and
    // the product-identifier query (10 > 9), but not the full group, which needs a revision above
    // 13. setFeatures then skips the customer rule.
    static constexpr RevisionRule kDigits0To3 = {1, 7, 11, 13};
    static constexpr RevisionRule kDigit4 = {1, 7, 9, 13};
    static constexpr RevisionRule kOtherDigit = {kAlways, kAlways, 11, 13};
    const uint8_t digit = info[kLineDigitOffset];
    const RevisionRule &rule = digit >= '0' && digit <= '3' ? kDigits0To3
                               : digit == '4'               ? kDigit4
                                                            : kOtherDigit;
    applyRevisionRule(*this, rule, revisionOf(version));
    return CosRet::OK;
}

CosRet COSFeature_FPModule::setJ7Customers(_COSAPI_COSTYPE cosType, const uint8_t *, uint64_t,
                                           const uint8_t *info, uint64_t infoLength)
{
    if (!infoUsable(info, infoLength))
        return CosRet::ARGUMENTBAD;
    // The line digit alone picks the code, except for '1', which also depends on the COS type. An
    // unrecognised digit stores the unknown code, and the call still returns OK.
    switch (info[kLineDigitOffset]) {
    case '0':
        m_customerCode = 0;
        break;
    case '1':
        if (isSerialCOSType(cosType) == CosRet::OK)
            m_customerCode = 1;
        else if (cosType == 51)
            m_customerCode = 14;
        else
            m_customerCode = COSFEATURE_CUSTOMER_UNKNOWN;
        break;
    case '2':
        m_customerCode = 3;
        break;
    case '3':
        m_customerCode = 2;
        break;
    case '4':
        m_customerCode = 4;
        break;
    default:
        m_customerCode = COSFEATURE_CUSTOMER_UNKNOWN;
        break;
    }
    return CosRet::OK;
}

CosRet COSFeature_FPModule::setMevuFeatures(const uint8_t *version, uint64_t versionLength, const uint8_t *,
                                            uint64_t)
{
    if (!versionUsable(version, versionLength))
        return CosRet::ARGUMENTBAD;
    // Revision 8, for example, earns the base group and feature 4 but not the query, which needs a
    // revision above 10, so the customer rule runs. The full group is never earned on these lines.
    static constexpr RevisionRule kMevu = {1, 6, 10, kNever};
    applyRevisionRule(*this, kMevu, revisionOf(version));
    return CosRet::OK;
}

CosRet COSFeature_FPModule::setMevuCustomers(_COSAPI_COSTYPE cosType, const uint8_t *version,
                                             uint64_t versionLength, const uint8_t *, uint64_t)
{
    if (!versionUsable(version, versionLength))
        return CosRet::ARGUMENTBAD;
    // The table is searched first and its first match wins, so a listed COS type never reaches the
    // serial test below.
    for (const CosTypeCustomer &row : kMevuCustomers) {
        if (row.cosType == cosType) {
            m_customerCode = row.customer;
            return CosRet::OK;
        }
    }
    uint32_t customer = COSFEATURE_CUSTOMER_UNKNOWN;
    if (isSerialCOSType(cosType) == CosRet::OK) {
        switch (productLine(version)) {
        case 2:
            if (version[1] == 0 || version[1] == 2)
                customer = 13;
            else if (version[1] == 3)
                customer = 4;
            break;
        case 3:
            customer = 5;
            break;
        case 4:
            customer = 6;
            break;
        default:
            break;
        }
    }
    // The code is always overwritten, so a COS type that matches nothing replaces an earlier code
    // with the unknown one.
    m_customerCode = customer;
    return CosRet::OK;
}

CosRet COSFeature_FPModule::setZLKFeatures(const uint8_t *version, uint64_t versionLength, const uint8_t *,
                                           uint64_t)
{
    if (!versionUsable(version, versionLength))
        return CosRet::ARGUMENTBAD;
    static constexpr RevisionRule kZLK = {kAlways, kAlways, kAlways, kNever};
    applyRevisionRule(*this, kZLK, revisionOf(version));
    return CosRet::OK;
}

CosRet COSFeature_FPModule::isSerialCOSType(_COSAPI_COSTYPE cosType)
{
    for (_COSAPI_COSTYPE serial : kSerialCOSTypes)
        if (serial == cosType)
            return CosRet::OK;
    return CosRet::IN_DATA_INVALID;
}
