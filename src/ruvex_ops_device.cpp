// Discovery, opening and detaching: the operations that bridge the framework
// and the device session. The framework record's device pointer is handed
// out by the device manager, which clears it when it deletes that device.
#include "ruvex_ops.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "COSCommon.h"
#include "ConfigManager.h"
#include "DeviceManager.h"
#include "database/ruvex_db.h"
#include "ruvex_log.h"
#include "ruvex_status.h"
#include "ruvex_util.h"

namespace
{

// Framework numbers of an open: running, its notification, done, failed.
constexpr int kOpenRunning = 101;
constexpr int kOpenNotify = kRuvexNotifyOpening;
constexpr int kOpenDone = 100;
constexpr int kOpenFailed = 101;

// A configuration with no device family finds nothing on any bus: that is
// the cause to name, not the plug or the node. True when it said so.
bool explainNoFamilies()
{
    DevConfigAll *config = nullptr;
    if (ConfigManager::getInstance()->getCurConfig(&config) != 0 || config->getSupportCOSTypeCount() != 0)
        return false;
    RUVEX_LOG_WARN("no module is looked for: \"support_cos_types\" in the configuration file \"%s\" is empty; "
                   "write the module's entry there (the sample's, \"cos_type\" 202 for the T7410)",
                   ConfigManager::getConfigPath().c_str());
    return true;
}

// The filtered devices, the first one offered a firmware update (which may
// replace it by the element it enumerates as afterwards).
uint32_t discoverDevice(_COSAPI_ENUM_ELEMENT *first)
{
    std::vector<_COSAPI_ENUM_ELEMENT> list(kFingerEnumCapacity);
    uint64_t count = list.size();
    uint32_t rc = FingerDevice::enumDevice(list.data(), &count);
    if (rc != 0)
        return rc;
    if (count == 0) {
        (void)explainNoFamilies();
        return toU32(CosRet::ENUM_FAIL);
    }
    _cosDeviceContext context{};
    FingerDevice::getDeviceContext(&context);
    rc = FingerDevice::try_update_firmware(&list[0], &context);
    if (rc != 0)
        RUVEX_LOG("firmware update before discovery returned 0x%x", static_cast<unsigned>(rc));
    *first = list[0];
    return 0;
}

uint32_t discover(bio_dev *dev)
{
    _COSAPI_ENUM_ELEMENT first{};
    uint32_t rc = discoverDevice(&first);
    if (rc != 0)
        return rc;
    DevConfigAll *config = nullptr;
    rc = ConfigManager::getInstance()->getCurConfig(&config);
    if (rc != 0)
        return rc;
    if (config->getHardwareType() == DEV_CONFIG_HW_UART && dev != nullptr) {
        // The element's path is terminated within its 512 bytes, so it fits.
        const size_t length = strnlen(first.path, sizeof(first.path) - 1);
        std::memset(dev->serial_path, 0, sizeof(dev->serial_path));
        std::memcpy(dev->serial_path, first.path, length);
    }
    return 0;
}

uint32_t open(bio_dev *dev)
{
    std::shared_ptr<FingerDevice> device;
    uint8_t already = 0;
    DeviceManager *manager = DeviceManager::getInstance();
    // A module identifier that may have been read short is judged against
    // what this driver's records name (its connections from now on).
    const std::string name = dev->device_name != nullptr ? dev->device_name : "";
    const int32_t biotype = dev->biotype;
    FingerDevice::setModuleIdRecords(
        [name, biotype](std::vector<ModuleId> *out) { ruvex_recorded_module_ids(name.c_str(), biotype, out); });
    FingerDevice::noteFailureTold(0);
    uint32_t rc = manager->getSharedDevice(&device, &already);
    uint32_t calibration = 0;
    if (rc == 0)
        rc = Ruvex_Util_SmartCalibrate(device.get(), &calibration);
    // The manager stores the pointer and clears it when it deletes the device.
    void *const previous = __atomic_load_n(&dev->dev_priv, __ATOMIC_ACQUIRE);
    if (rc == 0)
        rc = manager->publishDevice(&dev->dev_priv, device.get());
    if (rc != 0)
        return rc;
    bool doubt = calibration != 0;
    // A kept connection synchronises too when an earlier operation may have
    // left the two sides apart. The owed flag is read and cleared in one
    // step: a detach from the hot-plug thread while this open synchronises
    // (which may wait seconds for the owner lock) raises it again for the
    // next open instead of being cleared after it.
    const bool owed = already == 0 && device->m_needSync.exchange(0) != 0;
    const bool sync = owed || device->m_syncOwed != 0;
    bool synced = true;
    if (sync) {
        // Their results are logged by them and do not decide the open, but a
        // failed step may be a module that left: asked below. A failed step
        // is tried again at the next open.
        synced = ruvex_sync_invalid_db(dev) == 0;
        synced = ruvex_sync_invalid_device_record(dev) == 0 && synced;
        doubt = doubt || !synced;
    }
    if (doubt) {
        rc = device->probe();
        if (rc != 0) {
            // The module left before the open was through: the open fails,
            // the record keeps what it had and the next connection
            // synchronises again.
            RUVEX_LOG_ERROR("the fingerprint module stopped answering while it was being opened (0x%x)",
                            static_cast<unsigned>(rc));
            FingerDevice::noteFailureTold(rc);
            manager->unpublishDevice(&dev->dev_priv, device.get(), previous);
            if (owed)
                device->m_needSync = 1;
            return rc;
        }
    }
    if (sync)
        device->m_syncOwed = synced ? 0 : 1;
    return 0;
}

// Why an open failed, in words a person can act on; the refusals that say
// more (the product-identifier filter, a lost module) are logged where they
// happen.
void explainFailedOpen(uint32_t rc)
{
    DevConfigAll *config = nullptr;
    char usb[32] = "";
    if (ConfigManager::getInstance()->getCurConfig(&config) == 0 && config->getUSBIDTableCount() != 0)
        std::snprintf(usb, sizeof(usb), " (lsusb -d %04x:%04x)",
                      static_cast<unsigned>(config->getUSBID(0)->getVID()),
                      static_cast<unsigned>(config->getUSBID(0)->getPID()));
    if (rc == toU32(CosRet::ENUM_FAIL) && explainNoFamilies())
        return;
    // The update's own warning said what happened; the node is not why.
    if (Ruvex_Util_UpdateLeftUnfinished()) {
        RUVEX_LOG_WARN("the fingerprint module cannot be opened (0x%x): its firmware update did not finish (the "
                       "warning before this line says why, and what the next open does)",
                       static_cast<unsigned>(rc));
        return;
    }
    // The error before this line named the cause this open met: a guess of
    // another (a late answer, the node's access) would only mislead.
    if (rc == FingerDevice::failureTold())
        return;
    if (rc == toU32(CosRet::ENUM_FAIL))
        RUVEX_LOG_WARN("the fingerprint module cannot be opened: none of the device families in "
                       "\"support_cos_types\" is on the bus; check that the module is plugged in%s and that the "
                       "service can read and write its device node",
                       usb);
    else if (rc == toU32(CosRet::NOT_SUPPORTED))
        RUVEX_LOG_WARN("the fingerprint module cannot be opened (0x%x): the configuration file \"%s\" does not "
                       "accept it (the warning before this line says which key)",
                       static_cast<unsigned>(rc), ConfigManager::getConfigPath().c_str());
    else if (rc == toU32(CosRet::DEV_STATE_INVALID))
        RUVEX_LOG_WARN("the fingerprint module cannot be opened (0x%x): it answers from its boot loader, which "
                       "only a firmware image sent by the driver ends (the messages before this line say why none "
                       "was)",
                       static_cast<unsigned>(rc));
    else if (rc == toU32(CosRet::DEV_TIMEOUT) || rc == toU32(CosRet::RECEIVE_DATA_INVALID))
        // The node opened: the module is there but busy or garbled, most
        // often still at a command of a process that is gone.
        RUVEX_LOG_WARN("the fingerprint module cannot be opened (0x%x): it did not answer in time, or its answers "
                       "did not read whole; it may still be working on a command of a process that used it "
                       "before (a service stopped or killed meanwhile)",
                       static_cast<unsigned>(rc));
    else
        RUVEX_LOG_WARN("the fingerprint module cannot be opened (0x%x); check that the service can read and write "
                       "its device node%s",
                       static_cast<unsigned>(rc), usb);
}

} // namespace

extern "C" {

int ops_discover(bio_dev *dev)
{
    RUVEX_LOG_ENTER();
    const uint32_t rc = discover(dev);
    RUVEX_LOG_LEAVE(rc);
    return rc == 0 ? 1 : 0;
}

int ops_open(bio_dev *dev)
{
    RUVEX_LOG_ENTER();
    if (dev == nullptr) {
        RUVEX_LOG_LEAVE(toU32(CosRet::ARGUMENTBAD));
        return -1;
    }
    bio_set_dev_status(dev, kOpenRunning);
    bio_set_notify_abs_mid(dev, kOpenNotify);
    // Only this open's own update explains its failure.
    const FirmwareUpdateWatch updateWatch;
    const uint32_t rc = open(dev);
    if (rc == 0) {
        bio_set_all_status(dev, 0, kOpenDone, kOpenDone);
    } else {
        explainFailedOpen(rc);
        bio_set_all_status(dev, 0, kOpenFailed, kOpenFailed);
    }
    RUVEX_LOG_LEAVE(rc);
    return rc == 0 ? 0 : -1;
}

void ops_close(bio_dev *dev)
{
    RUVEX_LOG_ENTER();
    // The connection stays for the next open; only the framework sees it closed.
    bio_set_dev_status(dev, 1001);
    bio_set_dev_status(dev, 0);
    RUVEX_LOG_LEAVE(0);
}

void ops_detach(bio_dev *dev)
{
    RUVEX_LOG_ENTER();
    // The hot-plug thread may detach while the method thread's open
    // publishes the record's device.
    const std::shared_ptr<FingerDevice> device =
        dev != nullptr ? DeviceManager::getInstance()->deviceIn(&dev->dev_priv) : nullptr;
    if (device != nullptr)
        device->m_needSync = 1;
    RUVEX_LOG_LEAVE(0);
}

} // extern "C"
