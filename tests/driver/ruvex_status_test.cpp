// The notification numbers of library codes, the notification texts byte for
// byte (with the enrolment progress in front while one polls), and the
// numbers the status callbacks leave in the framework's record.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "biometric_common.h"
#include "ruvex_ops.h"
#include "ruvex_status.h"

namespace
{

// Each row pairs a library code, written unsigned and cast to the signed type the function takes,
// with the notification number it must give. Codes not singled out, such as 0x80000056,
// 0x80010002, 2 and 0xFFFFFFFF, land on 1006 here.
TEST(NotifyNumbers, LibraryCodesMapAsTheTableSays)
{
    const std::pair<uint32_t, int32_t> rows[] = {
        {0, 1005},          {0x80000001, 1006}, {0x80000002, 1007}, {0x80000003, 1008}, {0x80000008, 1013},
        {0x80000009, 6},    {0x8000000A, 1015}, {0x80000019, 1030}, {0x8000001A, 4},    {0x8000001B, 1032},
        {0x8000001E, 1035}, {0x80000020, 1037}, {0x80000024, 1041}, {0x80000025, 1043}, {0x80000029, 1047},
        {0x8000002C, 1050}, {0x8000002D, 1051}, {0x8000003B, 1065}, {0x80000054, 1090}, {0x80000055, 1092},
        {0x80000056, 1006}, {0x8000005D, 1006}, {0x8000005E, 1093}, {0x8000005F, 1042}, {0x80000060, 1006},
        {0x80000061, 1006}, {0x80010002, 1006}, {0x00000002, 1006}, {0xFFFFFFFF, 1006},
    };
    for (const auto &[code, notify] : rows)
        EXPECT_EQ(Ruvex_Util_GetNotifyIdFromCOSRet(static_cast<int32_t>(code)), notify) << std::hex << code;

    // No code reaches the numbers reserved for other texts.
    std::set<int32_t> reached;
    // The sweep covers every code from 0x80000000 through 0x80000070 inclusive (113 codes),
    // including codes the table above does not list.
    for (uint32_t code = 0x80000000; code <= 0x80000070; ++code)
        reached.insert(Ruvex_Util_GetNotifyIdFromCOSRet(static_cast<int32_t>(code)));
    // 1014, 1031 and 1091 have texts of their own further down, yet no code in the sweep may map
    // onto them.
    for (int32_t never : {1014, 1031, 1091})
        EXPECT_EQ(reached.count(never), 0u) << never;
}

// Names are compared by content, not by pointer. Codes without a name get the shared "unknown
// error type" text: a positive code such as 7, a neighbour of named codes such as 0x8000003C, and
// 0x80000060 or 0x80000061 even though the table above maps them.
TEST(NotifyNumbers, CodeNamesForLogLines)
{
    const std::pair<uint32_t, const char *> rows[] = {
        {0, "OK"},
        {0x80000001, "UNKOWN"},
        {0x8000001A, "DEV_TIMEOUT"},
        {0x8000003B, "DEV_LE_INVALID"},
        {0x8000003C, "unknown error type"},
        {0x80000055, "DEV_FP_WAIT_FINGEROFF"},
        {0x8000005E, "DEV_FP_NOT_FULL_FINGER_ACCEPT"},
        {0x8000005F, "DEV_FP_SIMILAR"},
        {0x80000060, "unknown error type"},
        {0x80000061, "unknown error type"},
        {7, "unknown error type"},
    };
    for (const auto &[code, name] : rows)
        EXPECT_STREQ(Ruvex_Util_GetCOSAPIRetString(static_cast<int32_t>(code)), name) << std::hex << code;
}

// A null result becomes "(null)", so EXPECT_EQ can compare a std::string and never builds one from
// a null pointer, which would be undefined.
std::string text(int mid, bool enrolling = false, uint64_t progress = 0)
{
    const char *t = ruvex_notify_text(mid, enrolling, progress);
    return t != nullptr ? t : "(null)";
}

TEST(NotifyTexts, ConstantTextsByteForByte)
{
    // A few as raw UTF-8 bytes, so the source file's encoding cannot hide a change.
    EXPECT_EQ(text(1005), "\xE6\x88\x90\xE5\x8A\x9F");
    // Raw bytes fix the exact UTF-8 encoding. The table below repeats these numbers in source-file
    // text, so both forms must agree.
    EXPECT_EQ(text(1043), "\xE5\xAD\x98\xE5\x82\xA8\xE5\xB7\xB2\xE6\xBB\xA1");
    EXPECT_EQ(text(1091), "\xE6\xAD\xA3\xE5\x9C\xA8\xE6\x89\x93\xE5\xBC\x80\xE8\xAE\xBE\xE5\xA4\x87");
    const std::pair<int, const char *> rows[] = {
        {1005, "成功"},           {1006, "未知错误"},         {1007, "参数错误"},
        {1008, "通信错误"},       {1009, "权限错误"},         {1010, "文件未找到"},
        {1011, "加载第三方库失败"}, {1012, "初始化第三方库失败"}, {1013, "缓冲区过小"},
        {1014, "内存不足"},       {1015, "设备连接失败"},     {1016, "互斥量错误"},
        {1017, "不支持的操作"},   {1018, "指令无效"},         {1019, "传入数据无效"},
        {1020, "设备返回数据无效"}, {1021, "注册失败"},         {1022, "设备枚举失败"},
        {1023, "设备名称过长"},   {1024, "设备名称解析失败"}, {1025, "设备类型无效"},
        {1026, "输入缓冲区不足"}, {1027, "固件类型不支持"},   {1028, "磁盘格式化失败"},
        {1029, "函数未实现"},     {1030, "密码操作错误"},     {1031, "操作超时"},
        {1033, "设备忙"},         {1034, "函数无效"},         {1035, "验证指纹失败"},
        {1043, "存储已满"},       {1044, "传感器错误"},       {1045, "存储错误"},
        {1046, "PIN码验证失败"},  {1047, "操作取消"},         {1048, "权限错误"},
        {1049, "PIN码已死锁"},    {1050, "设备状态错误"},     {1051, "BIO_DEV_RUN_COMMAND_FAIL"},
        {1065, "BIO_DEV_LE_INVALID"}, {1072, "BIO_APP_MUTLIOPEN_ERROR"}, {1090, "BIO_FILE_SIZE_OVERFLOW"},
        {1091, "正在打开设备"},
    };
    // Each constant text is checked twice: once outside enrolment, and once enrolling at 46%. The
    // second check proves these numbers never take a progress prefix.
    for (const auto &[mid, expected] : rows) {
        EXPECT_EQ(text(mid), expected) << mid;
        EXPECT_EQ(text(mid, true, 46), expected) << mid << " has no progress";
    }
    // The code-name texts run without a gap from 1051 to 1090.
    for (int mid = 1051; mid <= 1090; ++mid)
        EXPECT_EQ(text(mid).rfind("BIO_", 0), 0u) << mid;
    // Numbers without a text give a null pointer. This includes 4 and 6, which library codes do
    // map to above, and negative numbers. The call is made directly because text() would hide the
    // null.
    for (int mid : {0, 4, 6, 100, 1004, 1094, 2000, -1})
        EXPECT_EQ(ruvex_notify_text(mid, false, 0), nullptr) << mid;
    // Enrolment mode gives 4 and 6 no text either.
    for (int mid : {4, 6})
        EXPECT_EQ(ruvex_notify_text(mid, true, 46), nullptr) << mid;
}

TEST(NotifyTexts, EnrolmentTextsCarryTheProgressOnlyWhileEnrolling)
{
    // Outside enrolment the plain text comes back. While enrolling, the decimal progress, a '%'
    // and a newline go in front, e.g. 46 gives "46%\n" plus the text. The values 0 and 100 check
    // both ends of the range.
    const std::tuple<int, const char *> rows[] = {
        {1032, "请按压传感器"},
        {1036, "按压过短，请稳定放置手指"},
        {1037, "图像不全，请按压传感器中心区域"},
        {1093, "图像不全，请按压传感器中心区域"},
        {1038, "按压过短，请再次按压"},
        {1039, "图像不佳，请清洁手指或传感器"},
        {1040, "图像重复过多，请平移手指以更换采集区域"},
        {1042, "图像重复过多，请平移手指以更换采集区域"},
    };
    for (const auto &[mid, plain] : rows) {
        EXPECT_EQ(text(mid), plain) << mid;
        EXPECT_EQ(text(mid, true, 46), std::string("46%\n") + plain) << mid;
        EXPECT_EQ(text(mid, true, 0), std::string("0%\n") + plain) << mid;
        EXPECT_EQ(text(mid, true, 100), std::string("100%\n") + plain) << mid;
    }
    // The worked example, as bytes.
    EXPECT_EQ(text(1037, true, 46), "46%\n\xE5\x9B\xBE\xE5\x83\x8F\xE4\xB8\x8D\xE5\x85\xA8\xEF\xBC\x8C"
                                    "\xE8\xAF\xB7\xE6\x8C\x89\xE5\x8E\x8B\xE4\xBC\xA0\xE6\x84\x9F\xE5\x99\xA8"
                                    "\xE4\xB8\xAD\xE5\xBF\x83\xE5\x8C\xBA\xE5\x9F\x9F");

    // At progress 12, numbers 1041 and 1092 each pick one of these three texts. Over 200 draws,
    // every result must fall in the set and all three must turn up. How often each one appears is
    // not checked.
    const std::set<std::string> variants = {"12%\n很好，请继续放下和抬起手指", "12%\n很好，每次触摸时移动一下你的手指",
                                            "12%\n很好，请继续录入"};
    for (int mid : {1041, 1092}) {
        std::set<std::string> seen;
        for (int i = 0; i < 200; ++i) {
            const std::string t = text(mid, true, 12);
            EXPECT_EQ(variants.count(t), 1u) << t;
            seen.insert(t);
        }
        EXPECT_EQ(seen, variants) << "every variant is shown now and then";
        // Outside enrolment both numbers give the same text as 1032.
        EXPECT_EQ(text(mid), "请按压传感器");
    }
}

// Choosing a variant leaves the C library's generator as the caller seeded it.
TEST(NotifyTexts, VariantChoiceDoesNotTouchTheCLibraryGenerator)
{
    // The first eight values rand gives after srand(1234) are recorded. The generator is then
    // reseeded the same way, and a variant-choosing call is made before each rand. Equal sequences
    // show the choice neither draws from rand nor reseeds it.
    std::srand(1234);
    std::vector<int> expected;
    for (int i = 0; i < 8; ++i)
        expected.push_back(std::rand());
    std::srand(1234);
    std::vector<int> got;
    for (int i = 0; i < 8; ++i) {
        ruvex_notify_text(1041, true, 50);
        got.push_back(std::rand());
    }
    EXPECT_EQ(got, expected);
}

// Each thread formats into its own buffer: a text another thread asks for at
// the same time never shows through.
TEST(NotifyTexts, ProgressTextsArePerThread)
{
    std::vector<std::thread> threads;
    std::vector<int> wrong(4, 0);
    // Four threads ask for 1032 with their own progress, 10 to 13. Each counts mismatches only in
    // its own element of wrong, so the threads never write the same element.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &wrong] {
            const std::string expected = std::to_string(10 + t) + "%\n请按压传感器";
            for (int i = 0; i < 2000; ++i) {
                const char *p = ruvex_notify_text(1032, true, static_cast<uint64_t>(10 + t));
                // The yield lets other threads format between this call and the read below. A
                // shared buffer would then show another thread's percentage.
                std::this_thread::yield();
                if (expected != p)
                    ++wrong[t];
            }
        });
    }
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

TEST(NotifyTexts, OperationTextFollowsTheRecordsNotification)
{
    // A zeroed record carries no device, so 1037 comes without a progress prefix. A null record
    // gives a null text.
    bio_dev dev{};
    EXPECT_EQ(ops_get_notify_mid_mesg(nullptr), nullptr);
    bio_set_notify_abs_mid(&dev, 1037);
    EXPECT_STREQ(ops_get_notify_mid_mesg(&dev), "图像不全，请按压传感器中心区域") << "no device: no enrolment";
    bio_set_notify_abs_mid(&dev, 1043);
    EXPECT_STREQ(ops_get_notify_mid_mesg(&dev), "存储已满");
    // Numbers without a text, 202 among them, give null even when set on a record.
    for (int mid : {4, 6, 202}) {
        bio_set_notify_abs_mid(&dev, mid);
        EXPECT_EQ(ops_get_notify_mid_mesg(&dev), nullptr) << mid;
    }
}

// Numbers holds the three values the framework keeps per device, so one EXPECT_EQ compares them
// all. Its operator<< prints failures as (status, result, notify).
struct Numbers {
    int status, result, notify;
    bool operator==(const Numbers &o) const
    {
        return status == o.status && result == o.result && notify == o.notify;
    }
};
std::ostream &operator<<(std::ostream &os, const Numbers &n)
{
    return os << "(" << n.status << ", " << n.result << ", " << n.notify << ")";
}
Numbers numbers(bio_dev *dev)
{
    return {bio_get_dev_status(dev), bio_get_ops_result(dev), bio_get_notify_mid(dev)};
}

TEST(StatusCallbacks, VerificationFinalStatesByOperation)
{
    struct Row {
        uint32_t state;
        Numbers verify, identify, search;
    };
    // Each row gives the triple left by the verify, identify and search callbacks for one final
    // state. Every callback starts from (9, 9, 9), so untouched values stay 9. For 0x80000003,
    // verify sets result 302 but notification 1008, that code's own number from the first table.
    // Identify and search keep the notification equal to the result.
    const Row rows[] = {
        {0, {0, 300, 300}, {0, 400, 400}, {9, 9, 9}},
        {0x8000001E, {0, 301, 301}, {0, 401, 401}, {0, 601, 601}},
        {0x80000029, {0, 303, 303}, {0, 403, 403}, {0, 603, 603}},
        {0x8000001A, {0, 304, 304}, {0, 404, 404}, {0, 604, 604}},
        {0x80000003, {0, 302, 1008}, {0, 402, 402}, {0, 602, 602}},
        {0x8000002C, {0, 302, 302}, {0, 402, 402}, {0, 602, 602}},
        {0x80000001, {0, 302, 302}, {0, 402, 402}, {0, 602, 602}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << r.state);
        bio_dev dev{};
        const auto state = static_cast<int32_t>(r.state);
        bio_set_all_status(&dev, 9, 9, 9);
        RuvexVerifyUser v{&dev, 1000, 1};
        // The second argument is 1 here and 0 in the next test, where only the notification
        // changes.
        EXPECT_EQ(ruvex_verify_callback(state, 1, nullptr, 0, &v), 0);
        EXPECT_EQ(numbers(&dev), r.verify);
        bio_set_all_status(&dev, 9, 9, 9);
        RuvexRangeUser i{&dev, 1000, 0, -1, nullptr};
        EXPECT_EQ(ruvex_identify_callback(state, 1, nullptr, 0, &i), 0);
        EXPECT_EQ(numbers(&dev), r.identify);
        // The state-0 search column stays (9, 9, 9) in the table but is never checked.
        if (r.state != 0) { // a successful search reads the database (system tests)
            bio_set_all_status(&dev, 9, 9, 9);
            RuvexRangeUser s{&dev, 1000, 0, -1, nullptr};
            EXPECT_EQ(ruvex_search_callback(state, 1, nullptr, 0, &s), 0);
            EXPECT_EQ(numbers(&dev), r.search);
            // After a failed search the record's list stays null.
            EXPECT_EQ(s.list, nullptr);
        }
    }
}

TEST(StatusCallbacks, IntermediateStatesOnlyNotify)
{
    // Passed with 0, these states leave status and result at 9 and set only the code's
    // notification number. 0x80000003 also appears in the table above, where passed with 1 it sets
    // all three values.
    for (uint32_t state : {0x8000001Bu, 0x80000022u, 0x80000003u}) {
        bio_dev dev{};
        bio_set_all_status(&dev, 9, 9, 9);
        RuvexVerifyUser v{&dev, 1000, 1};
        RuvexRangeUser r{&dev, 1000, 0, -1, nullptr};
        const int32_t notify = Ruvex_Util_GetNotifyIdFromCOSRet(static_cast<int32_t>(state));
        EXPECT_EQ(ruvex_verify_callback(static_cast<int32_t>(state), 0, nullptr, 0, &v), 0);
        EXPECT_EQ(numbers(&dev), (Numbers{9, 9, notify}));
        bio_set_all_status(&dev, 9, 9, 9);
        EXPECT_EQ(ruvex_identify_callback(static_cast<int32_t>(state), 0, nullptr, 0, &r), 0);
        EXPECT_EQ(numbers(&dev), (Numbers{9, 9, notify}));
        bio_set_all_status(&dev, 9, 9, 9);
        EXPECT_EQ(ruvex_search_callback(static_cast<int32_t>(state), 0, nullptr, 0, &r), 0);
        EXPECT_EQ(numbers(&dev), (Numbers{9, 9, notify}));
    }
}

TEST(StatusCallbacks, EnrolmentStates)
{
    struct Row {
        uint32_t state;
        Numbers after;
    };
    // Prompt states set only the notification. 0x8000001F, 0x80000022 and 0x80000055 change
    // nothing. The rest end the enrolment with status 0 and result 202, 203 or 204. For 0x80000025
    // the notification is 1043, that code's own number, rather than the result.
    const Row rows[] = {
        {0x8000001B, {9, 9, 1032}}, {0x80000020, {9, 9, 1037}}, {0x80000023, {9, 9, 1040}},
        {0x80000024, {9, 9, 1041}}, {0x8000005E, {9, 9, 1093}}, {0x8000005F, {9, 9, 1042}},
        {0x8000001F, {9, 9, 9}},    {0x80000022, {9, 9, 9}},    {0x80000055, {9, 9, 9}},
        {0x80000029, {0, 203, 203}}, {0x8000001A, {0, 204, 204}}, {0x8000002C, {0, 202, 202}},
        {0x80000025, {0, 202, 1043}},
        // A module that left or went silent: its text (通信错误, 设备连接失败), not the last progress.
        {0x80000003, {0, 202, 1008}}, {0x8000000A, {0, 202, 1015}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << r.state);
        bio_dev dev{};
        bio_set_all_status(&dev, 9, 9, 9);
        RuvexEnrollUser u{&dev, 1000, 1, "thumb", 0, nullptr};
        EXPECT_EQ(ruvex_enroll_callback(static_cast<int32_t>(r.state), 50, nullptr, &u), 0);
        EXPECT_EQ(numbers(&dev), r.after);
        // None of these states changes storeFailure in the user record.
        EXPECT_EQ(u.storeFailure, 0u);
    }
}

TEST(StatusCallbacks, NullUserRecordSetsNothing)
{
    // Each callback refuses a null user record with 0x80000002, the code the first table maps to
    // 1007. No record is given, so nothing else can change.
    constexpr int32_t kArgumentBad = static_cast<int32_t>(0x80000002);
    EXPECT_EQ(ruvex_enroll_callback(0x8000001B, 0, nullptr, nullptr), kArgumentBad);
    EXPECT_EQ(ruvex_verify_callback(0, 1, nullptr, 0, nullptr), kArgumentBad);
    EXPECT_EQ(ruvex_identify_callback(0, 1, nullptr, 0, nullptr), kArgumentBad);
    EXPECT_EQ(ruvex_search_callback(0, 1, nullptr, 0, nullptr), kArgumentBad);
}

} // namespace
