// A small driver used only to test biohost before the real driver exists.
// It exports ops_configure and answers the operations with the numbers a
// driver reports, keeping its features in the framework database. Built
// twice: the full driver, and (FAKE_DRIVER_BARE) one that installs no
// operations at all.
#include "biometric_common.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace
{

// Serves both as the device name and as the driver key under which features are stored, read and
// cleaned.
const char kDeviceName[] = "fakefp";

#ifndef FAKE_DRIVER_BARE
// g_mutex guards the flags, progress and text buffer below, which the operation thread, fakeStop
// on another thread and fakeNotifyText all touch; g_cv wakes a waiting enrolment.
std::mutex g_mutex;
std::condition_variable g_cv;
bool g_stop = false;
bool g_enrolling = false;
int g_progress = 0;
// fakeNotifyText formats into this shared buffer and returns it, so each formatted text lasts only
// until the next one.
char g_text[512];

// Verifying this index also sends notifications without a plain text.
constexpr int kOddNoticesIdx = 99;

// An enrolment named "wait" blocks until it is stopped (at most this long).
constexpr auto kWaitCap = std::chrono::seconds(60);

// Ends an operation: status back to 0, then the same code as both the result and the notification
// id.
void finalResult(bio_dev *dev, int r)
{
    bio_set_dev_status(dev, 0);
    bio_set_ops_abs_result(dev, r);
    bio_set_notify_abs_mid(dev, r);
}

// Opens a connection for this one read; the caller owns the list, which is null when nothing
// matches.
feature_info *readRange(bio_dev *dev, int uid, int first, int last)
{
    sqlite3 *db = bio_sto_connect_db();
    feature_info *list = bio_sto_get_feature_info(db, uid, dev->biotype, dev->device_name, first, last);
    bio_sto_disconnect_db(db);
    return list;
}

bool storeFeature(bio_dev *dev, int uid, int idx, const char *name)
{
    // The stored sample is the base64 of these 5 bytes, ending in the index: 8 characters plus the
    // terminator, within the 16-byte buffer.
    unsigned char ref[5] = {1, 0, 0, 0, static_cast<unsigned char>(idx)};
    char text[16];
    bio_base64_encode(ref, text, sizeof ref);
    feature_info *f = bio_sto_new_feature_info(uid, dev->biotype, dev->device_name, idx, name);
    f->sample = bio_sto_new_feature_sample(1, bio_sto_new_str(text));
    sqlite3 *db = bio_sto_connect_db();
    int ret = bio_sto_set_feature_info(db, f);
    bio_sto_disconnect_db(db);
    bio_sto_free_feature_info_list(f);
    return ret == 0;
}

int fakeDiscover(bio_dev *)
{
    return 1;
}

// Status 101 and notification 1091 (the opening text) during the open, then 0, 100, 100 all at
// once.
int fakeOpen(bio_dev *dev)
{
    bio_set_dev_status(dev, 101);
    bio_set_notify_abs_mid(dev, 1091);
    bio_set_all_status(dev, 0, 100, 100);
    return 0;
}

// Close reports only status changes, 1001 then 0; no result is set.
void fakeClose(bio_dev *dev)
{
    bio_set_dev_status(dev, 1001);
    bio_set_dev_status(dev, 0);
}

// Blocks up to kWaitCap for fakeStop; the result is 203 when stopped and 204 when the wait ran
// out, and the return is -1 either way.
int waitForStop(bio_dev *dev)
{
    bio_set_notify_abs_mid(dev, 1032);
    std::unique_lock<std::mutex> lock(g_mutex);
    bool stopped = g_cv.wait_for(lock, kWaitCap, [] { return g_stop; });
    // Cleared under the lock, so the stop this wait consumed does not end a later wait at once.
    g_stop = false;
    lock.unlock();
    finalResult(dev, stopped ? 203 : 204);
    return -1;
}

int fakeEnroll(bio_dev *dev, int, int uid, int idx, const char *name)
{
    bio_set_dev_status(dev, 201);
    if (std::strcmp(name, "wait") == 0) {
        return waitForStop(dev);
    }
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_enrolling = true;
    }
    // p runs 0, 25, 50, 75, 100: five notifications, 1032 first and 1041 after, while g_enrolling
    // makes their text carry the percentage.
    for (int p = 0; p <= 100; p += 25) {
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            // Written before the notification, so fakeNotifyText reads this step's percentage if
            // it is asked for the text.
            g_progress = p;
        }
        bio_set_notify_abs_mid(dev, p == 0 ? 1032 : 1041);
    }
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_enrolling = false;
    }
    if (!storeFeature(dev, uid, idx, name)) {
        finalResult(dev, 202);
        return -1;
    }
    return 0;
}

int fakeVerify(bio_dev *dev, int, int uid, int idx)
{
    bio_set_dev_status(dev, 301);
    bio_set_notify_abs_mid(dev, 1032);
    if (idx == kOddNoticesIdx) {
        bio_set_notify_abs_mid(dev, 1008); // a text with control characters
        bio_set_notify_abs_mid(dev, 4);    // no driver text: the framework's
        bio_set_notify_abs_mid(dev, 1234); // no text anywhere
    }
    feature_info *list = readRange(dev, uid, idx, idx);
    // 300 when the index holds a feature, 301 when it does not.
    finalResult(dev, list != nullptr ? 300 : 301);
    bio_sto_free_feature_info_list(list);
    return 0;
}

int fakeIdentify(bio_dev *dev, int, int uid, int first, int last)
{
    bio_set_dev_status(dev, 401);
    feature_info *list = readRange(dev, uid, first, last);
    finalResult(dev, list != nullptr ? 400 : 401);
    bio_sto_free_feature_info_list(list);
    return uid;
}

feature_info *fakeSearch(bio_dev *dev, int, int uid, int first, int last)
{
    bio_set_dev_status(dev, 601);
    feature_info *list = readRange(dev, uid, first, last);
    finalResult(dev, list != nullptr ? 600 : 601);
    // The list is handed back to the caller, not freed here.
    return list;
}

int fakeClean(bio_dev *dev, int, int uid, int first, int last)
{
    bio_set_dev_status(dev, 701);
    sqlite3 *db = bio_sto_connect_db();
    int ret = bio_sto_clean_feature_info(db, uid, dev->biotype, dev->device_name, first, last);
    bio_sto_disconnect_db(db);
    // 700 when the clean succeeded and 701 otherwise, for both the result and the notification.
    bio_set_all_status(dev, 0, ret == 0 ? 700 : 701, ret == 0 ? 700 : 701);
    return ret == 0 ? 0 : -1;
}

feature_info *fakeList(bio_dev *dev, int, int uid, int first, int last)
{
    bio_set_dev_status(dev, 801);
    feature_info *list = readRange(dev, uid, first, last);
    // 800 whatever the list holds, even when it is empty.
    bio_set_all_status(dev, 0, 800, 800);
    return list;
}

int fakeStop(bio_dev *)
{
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_stop = true;
    }
    // Notified after the lock is released.
    g_cv.notify_all();
    return 0;
}

// Texts for the notification ids this driver sends; literals are cast to char * and must not be
// written or freed, and the enrolment text reads like "25%\n" followed by the message. Other ids
// get null.
char *fakeNotifyText(bio_dev *dev)
{
    int mid = bio_get_notify_mid(dev);
    std::lock_guard<std::mutex> lock(g_mutex);
    switch (mid) {
    case 1091:
        return const_cast<char *>("正在打开设备");
    case 1032:
    case 1041:
        if (g_enrolling) {
            std::snprintf(g_text, sizeof g_text, "%d%%\n%s", g_progress,
                          mid == 1032 ? "请按压传感器" : "很好，请继续录入");
            return g_text;
        }
        return const_cast<char *>("请按压传感器");
    case 1008:
        return const_cast<char *>("\x1b[31mescape\x1b[0m");
    default:
        return nullptr;
    }
}
#endif

// Releases the names ops_configure made with copyText, using delete[] to match their new[].
void fakeFree(bio_dev *dev)
{
    delete[] dev->device_name;
    delete[] dev->full_name;
    dev->device_name = nullptr;
    dev->full_name = nullptr;
}

char *copyText(const std::string &s)
{
    char *p = new char[s.size() + 1];
    std::memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

} // namespace

// Exported with default visibility so the host can find it by name; biohost reports a library
// without it. The bare build installs only configure and free, which info lists. The configuration
// path is read from the environment and shown in the full name, with (none) when it is unset.
extern "C" __attribute__((visibility("default"))) int ops_configure(bio_dev *dev, void *conf)
{
    const char *config = secure_getenv("ZEL_T7410_CONFIG");
    dev->driver_id = bio_get_empty_driver_id();
    dev->device_name = copyText(kDeviceName);
    dev->full_name = copyText(std::string("Fake driver, config ") + (config != nullptr ? config : "(none)"));
    dev->biotype = 0;
    dev->ops.ops_configure = ops_configure;
    dev->ops.ops_free = fakeFree;
#ifndef FAKE_DRIVER_BARE
    dev->ops.ops_discover = fakeDiscover;
    dev->ops.ops_open = fakeOpen;
    dev->ops.ops_close = fakeClose;
    dev->ops.ops_enroll = fakeEnroll;
    dev->ops.ops_verify = fakeVerify;
    dev->ops.ops_identify = fakeIdentify;
    dev->ops.ops_search = fakeSearch;
    dev->ops.ops_clean = fakeClean;
    dev->ops.ops_get_feature_list = fakeList;
    dev->ops.ops_stop_by_user = fakeStop;
    dev->ops.ops_get_notify_mid_mesg = fakeNotifyText;
#endif
    bio_set_dev_status(dev, 0);
    bio_set_ops_result(dev, 0);
    bio_set_notify_mid(dev, 0);
    dev->enable = bio_dev_is_enable(dev, conf);
    return 0;
}
