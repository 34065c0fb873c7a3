// Driver identifiers and the per-record status, result and notification
// numbers. One process-wide mutex guards the numbers of every record: the
// setters run on operation threads while the host reads them and asks the
// driver for texts on others, and the three numbers must change together.
#include "biometric_common.h"

#include <atomic>
#include <mutex>

namespace
{

std::mutex g_statusMutex;
std::atomic<int> g_nextDriverId{0};

struct Snapshot {
    bio_status_listener listener;
    void *data;
    int status;
    int result;
    int mid;
};

// Applies the numbers named in 'changed' and hands the listener the state
// this call left, outside the lock so it may call back in.
void update(bio_dev *dev, unsigned changed, int status, int result, int mid)
{
    if (dev == nullptr) {
        return;
    }
    Snapshot snap;
    {
        std::lock_guard<std::mutex> lock(g_statusMutex);
        if (changed & BIO_CHANGED_DEV_STATUS) {
            dev->fw_dev_status = status;
        }
        if (changed & BIO_CHANGED_OPS_RESULT) {
            dev->fw_ops_result = result;
        }
        if (changed & BIO_CHANGED_NOTIFY_MID) {
            dev->fw_notify_mid = mid;
        }
        snap = {dev->fw_listener, dev->fw_listener_data, dev->fw_dev_status, dev->fw_ops_result,
                dev->fw_notify_mid};
    }
    if (snap.listener != nullptr) {
        snap.listener(dev, changed, snap.status, snap.result, snap.mid, snap.data);
    }
}

int readNumber(bio_dev *dev, int32_t bio_dev::*field)
{
    if (dev == nullptr) {
        return -1;
    }
    std::lock_guard<std::mutex> lock(g_statusMutex);
    return dev->*field;
}

} // namespace

extern "C" {

int bio_get_empty_driver_id(void)
{
    return g_nextDriverId.fetch_add(1);
}

int bio_dev_is_enable(bio_dev *dev, void *conf)
{
    (void)conf;
    return dev != nullptr ? 1 : 0;
}

void bio_set_dev_status(bio_dev *dev, int status)
{
    update(dev, BIO_CHANGED_DEV_STATUS, status, 0, 0);
}

void bio_set_ops_result(bio_dev *dev, int result)
{
    update(dev, BIO_CHANGED_OPS_RESULT, 0, result, 0);
}

void bio_set_ops_abs_result(bio_dev *dev, int result)
{
    update(dev, BIO_CHANGED_OPS_RESULT, 0, result, 0);
}

void bio_set_notify_mid(bio_dev *dev, int mid)
{
    update(dev, BIO_CHANGED_NOTIFY_MID, 0, 0, mid);
}

void bio_set_notify_abs_mid(bio_dev *dev, int mid)
{
    update(dev, BIO_CHANGED_NOTIFY_MID, 0, 0, mid);
}

void bio_set_all_status(bio_dev *dev, int status, int result, int mid)
{
    update(dev, BIO_CHANGED_DEV_STATUS | BIO_CHANGED_OPS_RESULT | BIO_CHANGED_NOTIFY_MID, status, result,
           mid);
}

int bio_get_dev_status(bio_dev *dev)
{
    return readNumber(dev, &bio_dev::fw_dev_status);
}

int bio_get_ops_result(bio_dev *dev)
{
    return readNumber(dev, &bio_dev::fw_ops_result);
}

int bio_get_notify_mid(bio_dev *dev)
{
    return readNumber(dev, &bio_dev::fw_notify_mid);
}

void bio_set_status_listener(bio_dev *dev, bio_status_listener listener, void *data)
{
    if (dev == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(g_statusMutex);
    dev->fw_listener = listener;
    dev->fw_listener_data = data;
}

} // extern "C"
