// The status callbacks, the notification numbers of library codes and the
// notification texts.
#include "ruvex_status.h"

#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

#include "COSCommon.h"
#include "ConfigManager.h"
#include "FingerDevice.h"
#include "database/ruvex_db.h"
#include "deviceConfig/bios_info/ruvex_bios.h"
#include "ruvex_log.h"

namespace
{

// Each callback returns this signed form of ARGUMENTBAD when its user record is null, before it
// sets any status.
constexpr int32_t kArgumentBad = static_cast<int32_t>(toU32(CosRet::ARGUMENTBAD));

// Being constexpr, this can serve as a case label in the switches below and as a key in the
// constant tables.
constexpr uint32_t code(CosRet r)
{
    return toU32(r);
}

// ---------------------------------------------------------------- numbers

// Codes outside the two arithmetic ranges, and the exceptions inside them.
struct NotifyRow {
    uint32_t code;
    int32_t notify;
};
// Ruvex_Util_GetNotifyIdFromCOSRet scans these rows before it tries the range arithmetic, so a row
// here wins even for a code that also lies inside a range. Code 0 maps to 1005, the same number as
// kRuvexNotifySuccess.
constexpr NotifyRow kNotifyExceptions[] = {
    {0, 1005},
    {code(CosRet::HOST_MEMORY), 6},
    {code(CosRet::DEV_TIMEOUT), 4},
    {code(CosRet::DEV_FP_WAIT_FINGEROFF), 1092},
    {code(CosRet::DEV_FP_NOT_FULL_FINGER_ACCEPT), 1093},
    {code(CosRet::DEV_FP_SIMILAR), 1042},
};
// Used for codes found neither in the table nor in either range. 1006 lies inside the text range,
// so ruvex_notify_text still finds a constant text for it.
constexpr int32_t kNotifyUnknown = 1006;

// ------------------------------------------------------------------ texts

constexpr int kFirstText = 1005;
// ruvex_notify_text returns null for any number outside 1005..1093 without scanning either table.
constexpr int kLastText = 1093;

struct ConstantText {
    int mid;
    const char *text;
};
// Consulted only after kEnrollTexts. Between them, the two tables give exactly one row to every
// number from 1005 to 1093: 1032, 1036-1042, 1092 and 1093 are in the enrolment table and all
// others are here. So a number that passes the range check always gets a text.
constexpr ConstantText kConstantTexts[] = {
    {1005, "成功"},
    {1006, "未知错误"},
    {1007, "参数错误"},
    {1008, "通信错误"},
    {1009, "权限错误"},
    {1010, "文件未找到"},
    {1011, "加载第三方库失败"},
    {1012, "初始化第三方库失败"},
    {1013, "缓冲区过小"},
    {1014, "内存不足"},
    {1015, "设备连接失败"},
    {1016, "互斥量错误"},
    {1017, "不支持的操作"},
    {1018, "指令无效"},
    {1019, "传入数据无效"},
    {1020, "设备返回数据无效"},
    {1021, "注册失败"},
    {1022, "设备枚举失败"},
    {1023, "设备名称过长"},
    {1024, "设备名称解析失败"},
    {1025, "设备类型无效"},
    {1026, "输入缓冲区不足"},
    {1027, "固件类型不支持"},
    {1028, "磁盘格式化失败"},
    {1029, "函数未实现"},
    {1030, "密码操作错误"},
    {1031, "操作超时"},
    {1033, "设备忙"},
    {1034, "函数无效"},
    {1035, "验证指纹失败"},
    {1043, "存储已满"},
    {1044, "传感器错误"},
    {1045, "存储错误"},
    {1046, "PIN码验证失败"},
    {1047, "操作取消"},
    {1048, "权限错误"},
    {1049, "PIN码已死锁"},
    {1050, "设备状态错误"},
    {1051, "BIO_DEV_RUN_COMMAND_FAIL"},
    {1052, "BIO_DEV_AUTH_FAIL"},
    {1053, "BIO_DEV_PIN_CONFIRM_FAIL"},
    {1054, "BIO_DEV_CHECKDATA_FAIL"},
    {1055, "BIO_DEV_DEV_OPERATING"},
    {1056, "BIO_DEV_PIN_UNINIT"},
    {1057, "BIO_DEV_ALREADY_AVAILABLE"},
    {1058, "BIO_DEV_DATA_NOT_FOUND"},
    {1059, "BIO_DATA_LEN_ERROR"},
    {1060, "BIO_BASEAPI_INVALID"},
    {1061, "BIO_DEV_TYPE_UNSUPPORT"},
    {1062, "BIO_CMD_COMPOSER_INVALID"},
    {1063, "BIO_DEV_STRUCT_INVALID"},
    {1064, "BIO_DEV_P1P2_INVALID"},
    {1065, "BIO_DEV_LE_INVALID"},
    {1066, "BIO_SM_OBJ_ERROR"},
    {1067, "BIO_APP_NOT_OPEN"},
    {1068, "BIO_APP_EXISTS"},
    {1069, "BIO_APP_REOPEN"},
    {1070, "BIO_APP_NOT_FOUND"},
    {1071, "BIO_SYM_KEY_NOT_FOUND"},
    {1072, "BIO_APP_MUTLIOPEN_ERROR"},
    {1073, "BIO_CONT_NOT_FOUND"},
    {1074, "BIO_FILE_EXISTS"},
    {1075, "BIO_CONT_KEYPAIR_NOT_FOUND"},
    {1076, "BIO_CERT_NOT_FOUND"},
    {1077, "BIO_DATA_WRITE_ERROR"},
    {1078, "BIO_ASYM_VERIFY_ERROR"},
    {1079, "BIO_SESSKEY_ALG_INVALID"},
    {1080, "BIO_ASYM_ENC_ERROR"},
    {1081, "BIO_ASYM_DEC_ERROR"},
    {1082, "BIO_ASYM_SIG_ERROR"},
    {1083, "BIO_HASH_ALG_INVALID"},
    {1084, "BIO_NEED_MORE_DATA"},
    {1085, "BIO_KEY_NOT_FOUND"},
    {1086, "BIO_FILE_OFFSET_OVERFLOW"},
    {1087, "BIO_KEYAGREE_DATA_GEN_ERROR"},
    {1088, "BIO_KEYAGREE_ERROR"},
    {1089, "BIO_CON_EXISTS"},
    {1090, "BIO_FILE_SIZE_OVERFLOW"},
    {1091, "正在打开设备"},
};

// Texts that show the enrolment's progress in front while one polls. The
// encouragement rows have three variants; outside an enrolment they ask for
// the next press.
constexpr const char *kPressSensor = "请按压传感器";
// `plain` is used outside an enrolment. The `during` formats take one ssize_t through %zd, and
// "%%" prints a literal percent sign.
struct EnrollText {
    int mid;
    const char *plain;
    // Rows that give one initializer leave [1] and [2] null. ruvex_notify_text tests [1] to decide
    // whether to draw a variant.
    const char *during[3]; // one variant, or three
};
// Scanned before kConstantTexts. 1093 repeats 1037's texts, 1042 repeats 1040's, and 1092 repeats
// 1041's three encouragements.
constexpr EnrollText kEnrollTexts[] = {
    {1032, kPressSensor, {"%zd%%\n请按压传感器"}},
    {1036, "按压过短，请稳定放置手指", {"%zd%%\n按压过短，请稳定放置手指"}},
    {1037, "图像不全，请按压传感器中心区域", {"%zd%%\n图像不全，请按压传感器中心区域"}},
    {1093, "图像不全，请按压传感器中心区域", {"%zd%%\n图像不全，请按压传感器中心区域"}},
    {1038, "按压过短，请再次按压", {"%zd%%\n按压过短，请再次按压"}},
    {1039, "图像不佳，请清洁手指或传感器", {"%zd%%\n图像不佳，请清洁手指或传感器"}},
    {1040, "图像重复过多，请平移手指以更换采集区域", {"%zd%%\n图像重复过多，请平移手指以更换采集区域"}},
    {1042, "图像重复过多，请平移手指以更换采集区域", {"%zd%%\n图像重复过多，请平移手指以更换采集区域"}},
    {1041,
     kPressSensor,
     {"%zd%%\n很好，请继续放下和抬起手指", "%zd%%\n很好，每次触摸时移动一下你的手指", "%zd%%\n很好，请继续录入"}},
    {1092,
     kPressSensor,
     {"%zd%%\n很好，请继续放下和抬起手指", "%zd%%\n很好，每次触摸时移动一下你的手指", "%zd%%\n很好，请继续录入"}},
};

// Which of three variants to show: the thread's own generator, so no caller
// reseeds or draws from the C library's shared one.
unsigned pickVariant()
{
    // Seeded once per thread, from std::random_device, on that thread's first call.
    thread_local std::minstd_rand generator{std::random_device{}()};
    // Yields an index in 0..2 into `during`; for example, a draw of 7 gives 1, the second variant.
    return static_cast<unsigned>(generator() % 3);
}

// ------------------------------------------------------------- callbacks

// Device status 0, then the operation result and the same notification.
void finalStatus(bio_dev *dev, int result)
{
    // The result and the notification get the same number, so finalStatus(dev, 302) sets both to
    // 302. That number is below 1005, so ruvex_notify_text gives null for it.
    bio_set_dev_status(dev, 0);
    bio_set_ops_abs_result(dev, result);
    bio_set_notify_abs_mid(dev, result);
}

// A verification's final numbers: base is 300, 400 or 600.
void verifyFinal(bio_dev *dev, uint32_t state, int base, bool communicationText)
{
    // Final offsets: success base+0, common error +1, cancel +3, timeout +4, every other code +2.
    // For example, a verification timeout ends as 300 + 4 = 304.
    switch (state) {
    case 0:
        finalStatus(dev, base);
        return;
    case code(CosRet::DEV_FP_COMMON_ERROR):
        finalStatus(dev, base + 1);
        return;
    case code(CosRet::DEV_OP_CANCEL):
        finalStatus(dev, base + 3);
        return;
    case code(CosRet::DEV_TIMEOUT):
        finalStatus(dev, base + 4);
        return;
    // Only ruvex_verify_callback passes true. In that case the result is still base+2, but the
    // notification becomes the library code's own number. Identify and search break out of the
    // switch and get base+2 for both.
    case code(CosRet::COMMUNICATE_FAIL):
        if (communicationText) {
            bio_set_dev_status(dev, 0);
            bio_set_ops_abs_result(dev, base + 2);
            bio_set_notify_abs_mid(dev, Ruvex_Util_GetNotifyIdFromCOSRet(static_cast<int32_t>(state)));
            return;
        }
        break;
    default:
        break;
    }
    finalStatus(dev, base + 2);
}

// The matched features of a successful search, into the user record.
uint32_t buildSearchList(RuvexRangeUser *user, const _COSAPI_VerifyFPResult *results, uint64_t count)
{
    // getCurConfig fills `config` through its out-parameter. A nonzero rc is returned unchanged
    // with no list built, and ruvex_search_callback then ends the search with 602.
    DevConfigAll *config = nullptr;
    uint32_t rc = ConfigManager::getInstance()->getCurConfig(&config);
    if (rc != 0)
        return rc;
    // When the BIOS-held fingers are valid, the results are converted through the BIOS helper and
    // the index range is not used. Otherwise the database reads the features within
    // idxStart..idxEnd.
    if (config->getBiosFingers()->getValid() != 0)
        return ruvex_bios_verify_results_2_infolist(user->dev, user->uid, results, count, &user->list);
    return ruvex_db_read_infolist_from_verify_result(user->dev, user->uid, user->idxStart, user->idxEnd, results,
                                                     count, &user->list);
}

} // namespace

int32_t Ruvex_Util_GetNotifyIdFromCOSRet(int32_t signedCode)
{
    // Reinterpreting the code as unsigned lets negative int32 codes compare against the unsigned
    // range bounds and the table keys.
    const uint32_t value = static_cast<uint32_t>(signedCode);
    for (const NotifyRow &row : kNotifyExceptions) {
        if (row.code == value)
            return row.notify;
    }
    // The first range maps to 1005 plus the low 16 bits, so a code here whose low half is 0x0002
    // gives 1007.
    if (value >= code(CosRet::ARGUMENTBAD) && value <= code(CosRet::DEV_FP_GOOD_FINGER))
        return static_cast<int32_t>(1005 + (value & 0xFFFF));
    // The second range adds 1006 instead. Its upper bound 0x80000054 gives 1006 + 0x54 = 1090,
    // which is still inside the text range.
    if (value >= code(CosRet::DEV_STORAGE_FULL) && value <= 0x80000054u)
        return static_cast<int32_t>(1006 + (value & 0xFFFF));
    return kNotifyUnknown;
}

const char *Ruvex_Util_GetCOSAPIRetString(int32_t signedCode)
{
    const uint32_t value = static_cast<uint32_t>(signedCode);
    // Zero is answered here without a table lookup.
    if (value == 0)
        return "OK";
    // Only codes from 0x80000001 up to DEV_LE_INVALID, plus these three fingerprint codes, are
    // passed to COSCommon_GetCOSReturnString. Every other code gets the fixed string.
    const bool named = (value >= 0x80000001u && value <= code(CosRet::DEV_LE_INVALID)) ||
                       value == code(CosRet::DEV_FP_WAIT_FINGEROFF) ||
                       value == code(CosRet::DEV_FP_NOT_FULL_FINGER_ACCEPT) || value == code(CosRet::DEV_FP_SIMILAR);
    return named ? COSCommon_GetCOSReturnString(value) : "unknown error type";
}

const char *ruvex_notify_text(int mid, bool enrolling, uint64_t progress)
{
    if (mid < kFirstText || mid > kLastText)
        return nullptr;
    // The completed enrolment shows its 100 % in front of the success text.
    if (mid == kRuvexNotifySuccess && enrolling && progress >= 100) {
        thread_local char done[64];
        std::snprintf(done, sizeof(done), "%zd%%\n%s", static_cast<ssize_t>(100), "成功");
        return done;
    }
    for (const EnrollText &row : kEnrollTexts) {
        if (row.mid != mid)
            continue;
        if (!enrolling)
            return row.plain;
        // Rows with one variant always use index 0; three-variant rows draw one at random on each
        // call.
        const char *format = row.during[row.during[1] != nullptr ? pickVariant() : 0];
        // The same thread's next call with progress overwrites this buffer, and snprintf truncates
        // anything beyond 511 characters.
        thread_local char buffer[512];
        // Progress is cast to ssize_t to match %zd. With number 1032 and progress 40, the text
        // starts "40%" followed by a newline.
        std::snprintf(buffer, sizeof(buffer), format, static_cast<ssize_t>(progress));
        return buffer;
    }
    for (const ConstantText &row : kConstantTexts) {
        if (row.mid == mid)
            return row.text;
    }
    return nullptr;
}

// The progress argument is ignored; only `state` chooses the branch.
int32_t ruvex_enroll_callback(int32_t state, uint64_t, const _COSAPI_FPRecord *record, void *userData)
{
    auto *user = static_cast<RuvexEnrollUser *>(userData);
    if (user == nullptr)
        return kArgumentBad;
    bio_dev *dev = user->dev;
    // These in-progress states set only the notification, through the library-code mapping. The
    // result and the device status stay as they were.
    switch (static_cast<uint32_t>(state)) {
    case code(CosRet::DEV_WAITING):
    case code(CosRet::DEV_FP_NOT_FULL_FINGER):
    case code(CosRet::DEV_FP_REDUNDANT):
    case code(CosRet::DEV_FP_GOOD_FINGER):
    case code(CosRet::DEV_FP_NOT_FULL_FINGER_ACCEPT):
    case code(CosRet::DEV_FP_SIMILAR):
        bio_set_notify_abs_mid(dev, Ruvex_Util_GetNotifyIdFromCOSRet(state));
        return 0;
    // These three states change nothing, so the previous notification stays on screen.
    case code(CosRet::DEV_FP_NO_FINGER):
    case code(CosRet::DEV_FP_BAD_IMAGE):
    case code(CosRet::DEV_FP_WAIT_FINGEROFF):
        return 0;
    // State 0 carries the finished template, which is filed in the feature database. On success
    // only the notification is set, to 1005. The result is not set here.
    case 0: {
        const uint32_t rc = ruvex_db_write(dev, user->uid, user->idx, user->indexName, record);
        if (rc == 0) {
            bio_set_notify_abs_mid(dev, kRuvexNotifySuccess);
            return 0;
        }
        RUVEX_LOG_ERROR("the enrolment of uid %d, index %d is not kept: the feature database refused it (0x%x)",
                        user->uid, user->idx, static_cast<unsigned>(rc));
        // A refused write ends the enrolment with 202, records the database's code, and returns
        // that code to the loop.
        finalStatus(dev, 202);
        user->storeFailure = rc;
        // The template is deleted from the module once the loop is over.
        _COSAPI_FPRecord *copy = nullptr;
        // If the record is null or the list cannot be allocated, `refused` is left untouched. If
        // the copy fails, the new list is freed rather than kept.
        if (record != nullptr && FingerDevice::newFPList(1, &copy) == 0) {
            if (FingerDevice::copyFPRecord(record, copy) == 0)
                user->refused = copy;
            else
                FingerDevice::freeFPList(copy, 1);
        }
        return static_cast<int32_t>(rc);
    }
    case code(CosRet::DEV_OP_CANCEL):
        finalStatus(dev, 203);
        return 0;
    case code(CosRet::DEV_TIMEOUT):
        finalStatus(dev, 204);
        return 0;
    // The storage-full notification is left in place for 1.5 s before status and result are set.
    // Result 202 is written without calling finalStatus, so the notification is not overwritten
    // with 202.
    case code(CosRet::DEV_STORAGE_FULL):
        bio_set_notify_abs_mid(dev, kRuvexNotifyStorageFull);
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        bio_set_dev_status(dev, 0);
        bio_set_ops_abs_result(dev, 202);
        return 0;
    case code(CosRet::COMMUNICATE_FAIL):
    case code(CosRet::CONNECT_FAIL):
        // The module left or went silent: the last text says so, not the
        // last progress.
        bio_set_dev_status(dev, 0);
        bio_set_ops_abs_result(dev, 202);
        bio_set_notify_abs_mid(dev, Ruvex_Util_GetNotifyIdFromCOSRet(state));
        return 0;
    // Every state not listed above ends the enrolment as 202.
    default:
        finalStatus(dev, 202);
        return 0;
    }
}

int32_t ruvex_verify_callback(int32_t state, uint8_t final, const _COSAPI_VerifyFPResult *, uint64_t, void *userData)
{
    auto *user = static_cast<RuvexVerifyUser *>(userData);
    if (user == nullptr)
        return kArgumentBad;
    // A zero `final` marks an intermediate report: only the notification changes. Otherwise
    // verifyFinal settles the result from base 300.
    if (final == 0)
        bio_set_notify_abs_mid(user->dev, Ruvex_Util_GetNotifyIdFromCOSRet(state));
    else
        verifyFinal(user->dev, static_cast<uint32_t>(state), 300, true);
    return 0;
}

int32_t ruvex_identify_callback(int32_t state, uint8_t final, const _COSAPI_VerifyFPResult *, uint64_t,
                                void *userData)
{
    auto *user = static_cast<RuvexRangeUser *>(userData);
    if (user == nullptr)
        return kArgumentBad;
    // Identify uses base 400 and no communication text, so a communication failure ends as 402 for
    // both numbers.
    if (final == 0)
        bio_set_notify_abs_mid(user->dev, Ruvex_Util_GetNotifyIdFromCOSRet(state));
    else
        verifyFinal(user->dev, static_cast<uint32_t>(state), 400, false);
    return 0;
}

int32_t ruvex_search_callback(int32_t state, uint8_t final, const _COSAPI_VerifyFPResult *results, uint64_t count,
                              void *userData)
{
    auto *user = static_cast<RuvexRangeUser *>(userData);
    if (user == nullptr)
        return kArgumentBad;
    if (final == 0) {
        bio_set_notify_abs_mid(user->dev, Ruvex_Util_GetNotifyIdFromCOSRet(state));
        return 0;
    }
    // A failed final search goes through verifyFinal from base 600 and builds no list.
    if (state != 0) {
        verifyFinal(user->dev, static_cast<uint32_t>(state), 600, false);
        return 0;
    }
    // Only a successful final search fills user->list. If that fails, it ends as 602 and returns
    // the builder's code; otherwise it ends as 600.
    const uint32_t rc = buildSearchList(user, results, count);
    if (rc != 0) {
        finalStatus(user->dev, 602);
        return static_cast<int32_t>(rc);
    }
    finalStatus(user->dev, 600);
    return 0;
}
