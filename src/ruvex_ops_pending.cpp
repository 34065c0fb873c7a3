// Operations whose device session this build does not have yet. Each one
// answers the way the framework sees that operation fail with no device
// opened: the failure numbers and return value of its "no device" path.
#include "ruvex_ops.h"

#include "COSCommon.h"
#include "ruvex_log.h"

namespace
{

constexpr uint32_t kNoDevice = toU32(CosRet::CONNECT_FAIL);
constexpr uint32_t kNotSupported = toU32(CosRet::NOT_SUPPORTED);

} // namespace

extern "C" {

void ops_close(bio_dev *dev)
{
    RUVEX_LOG_ENTER();
    bio_set_dev_status(dev, 1001);
    bio_set_dev_status(dev, 0);
    RUVEX_LOG_LEAVE(0);
}

int ops_enroll(bio_dev *dev, int, int, int, const char *)
{
    RUVEX_LOG_ENTER();
    bio_set_all_status(dev, 0, 202, 202);
    RUVEX_LOG_LEAVE(kNoDevice);
    return -1;
}

int ops_verify(bio_dev *dev, int, int, int)
{
    RUVEX_LOG_ENTER();
    bio_set_all_status(dev, 0, 302, 302);
    RUVEX_LOG_LEAVE(kNoDevice);
    return -1;
}

int ops_identify(bio_dev *dev, int, int uid, int, int)
{
    RUVEX_LOG_ENTER();
    bio_set_all_status(dev, 0, 402, 402);
    RUVEX_LOG_LEAVE(kNoDevice);
    return uid;
}

feature_info *ops_search(bio_dev *dev, int, int, int, int)
{
    RUVEX_LOG_ENTER();
    bio_set_all_status(dev, 0, 602, 602);
    RUVEX_LOG_LEAVE(kNoDevice);
    return nullptr;
}

int ops_clean(bio_dev *dev, int, int, int, int)
{
    RUVEX_LOG_ENTER();
    bio_set_all_status(dev, 0, 701, 701);
    RUVEX_LOG_LEAVE(kNoDevice);
    return -1;
}

feature_info *ops_get_feature_list(bio_dev *dev, int, int, int, int)
{
    RUVEX_LOG_ENTER();
    bio_set_dev_status(dev, 801);
    bio_set_all_status(dev, 0, 801, 801);
    RUVEX_LOG_LEAVE(kNotSupported);
    return nullptr;
}

int ops_stop_by_user(bio_dev *)
{
    RUVEX_LOG_ENTER();
    RUVEX_LOG_LEAVE(0); // nothing runs that could be stopped
    return 0;
}

char *ops_get_notify_mid_mesg(bio_dev *)
{
    RUVEX_LOG_ENTER();
    RUVEX_LOG_LEAVE(0); // no text: the framework shows its own
    return nullptr;
}

} // extern "C"
