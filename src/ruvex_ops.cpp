#include "ruvex_ops.h"

#include <cstring>
#include <memory>
#include <new>

#include "COSCommon.h"
#include "ConfigManager.h"
#include "DeviceManager.h"
#include "ruvex_log.h"

namespace
{

// Framework fields the driver writes as these constants.
constexpr int32_t kRecordField24 = 0;
constexpr int32_t kRecordField28 = 10;
constexpr int32_t kRecordField32 = 2;

using Text = std::unique_ptr<char[]>;

// A driver-owned copy of text, or null when memory is short.
Text copyText(const char *text)
{
    const size_t length = std::strlen(text);
    Text copy(new (std::nothrow) char[length + 1]);
    if (copy)
        std::memcpy(copy.get(), text, length + 1);
    return copy;
}

// Every real entry carries a description copy, so the terminating entry is
// the first without one (a configured identifier may well be 0000:0000).
void releaseUsbIdTable(bio_usb_id *table)
{
    if (table == nullptr)
        return;
    for (bio_usb_id *entry = table; entry->description != nullptr; ++entry)
        delete[] entry->description;
    delete[] table;
}

struct UsbIdTableDeleter {
    void operator()(bio_usb_id *table) const { releaseUsbIdTable(table); }
};
using UsbIdTable = std::unique_ptr<bio_usb_id, UsbIdTableDeleter>;

// One entry per configured identifier in file order, then an all-zero one.
uint32_t buildUsbIdTable(const DevConfigAll &config, UsbIdTable &out)
{
    const uint64_t count = config.getUSBIDTableCount();
    UsbIdTable table(new (std::nothrow) bio_usb_id[count + 1]());
    if (!table)
        return toU32(CosRet::HOST_MEMORY);
    for (uint64_t i = 0; i < count; ++i) {
        const DevConfigUSBID *id = config.getUSBID(i);
        Text description = copyText(id->getDesc());
        if (!description)
            return toU32(CosRet::HOST_MEMORY);
        bio_usb_id &entry = table.get()[i];
        entry.vendor_id = id->getVID();
        entry.product_id = id->getPID();
        entry.description = description.release();
    }
    out = std::move(table);
    return 0;
}

// The serial path the record would get, or the code refusing it: the
// record's path field holds at most sizeof - 1 characters.
uint32_t checkSerialPath(const DevConfigAll &config, const char **path)
{
    if (config.getUartPathCount() == 0) {
        RUVEX_LOG_ERROR("the configuration file \"%s\" is refused: \"hw_type\" is \"uart\" but \"uart_paths\" is "
                        "empty: expected the serial device's path",
                        ConfigManager::getConfigPath().c_str());
        return toU32(CosRet::NOT_SUPPORTED);
    }
    // An empty first path is still a configured one: the record's path
    // stays empty until ops_discover writes the device it found.
    const char *first = config.getUartPath(0);
    const size_t length = std::strlen(first);
    if (length >= sizeof(bio_dev::serial_path)) {
        RUVEX_LOG_ERROR("the configuration file \"%s\" is refused: \"uart_paths\" element 0 has %zu characters: "
                        "expected at most %zu",
                        ConfigManager::getConfigPath().c_str(), length, sizeof(bio_dev::serial_path) - 1);
        return toU32(CosRet::DEVNAME_TOO_LONG);
    }
    *path = first;
    return 0;
}

void installOperations(bio_drv_ops &ops)
{
    ops.ops_configure = ops_configure;
    ops.ops_driver_init = ops_driver_init;
    ops.ops_free = ops_free;
    ops.ops_discover = ops_discover;
    ops.ops_open = ops_open;
    ops.ops_close = ops_close;
    ops.reserved_6 = nullptr;
    ops.ops_enroll = ops_enroll;
    ops.ops_verify = ops_verify;
    ops.ops_identify = ops_identify;
    ops.ops_search = ops_search;
    ops.ops_clean = ops_clean;
    ops.ops_get_feature_list = ops_get_feature_list;
    ops.reserved_13 = nullptr;
    ops.ops_stop_by_user = ops_stop_by_user;
    // framework_15 is the framework's own slot and keeps what it holds.
    ops.ops_get_dev_status_mesg = ops_get_dev_status_mesg;
    ops.ops_get_ops_result_mesg = ops_get_ops_result_mesg;
    ops.ops_get_notify_mid_mesg = ops_get_notify_mid_mesg;
    ops.ops_attach = ops_attach;
    ops.ops_detach = ops_detach;
}

// Everything that can fail happens before the first write, so a refused
// configuration leaves the record exactly as the framework handed it over.
uint32_t configureRecord(bio_dev *dev, void *conf)
{
    if (dev == nullptr)
        return toU32(CosRet::ARGUMENTBAD);
    DevConfigAll *config = nullptr;
    uint32_t rc = ConfigManager::getInstance()->getCurConfig(&config);
    if (rc != 0)
        return rc;
    const DevConfigDriverConfig *driver = config->getDriverConfig();
    if (driver == nullptr)
        return toU32(CosRet::IN_DATA_INVALID);

    const _devConfigHardwareType hwType = config->getHardwareType();
    const char *serialPath = nullptr;
    if (hwType == DEV_CONFIG_HW_UART) {
        rc = checkSerialPath(*config, &serialPath);
        if (rc != 0)
            return rc;
    } else if (hwType != DEV_CONFIG_HW_USB) {
        RUVEX_LOG_ERROR("the configuration file \"%s\" is refused: \"hw_type\" is a text (\"%s\"): expected "
                        "\"usb\" or \"uart\"",
                        ConfigManager::getConfigPath().c_str(), config->getHardwareTypeText().c_str());
        return toU32(CosRet::NOT_SUPPORTED);
    }

    Text deviceName = copyText(driver->getDeviceName());
    Text fullName = copyText(driver->getFullName());
    if (!deviceName || !fullName)
        return toU32(CosRet::HOST_MEMORY);
    UsbIdTable usbIds;
    if (hwType == DEV_CONFIG_HW_USB) {
        rc = buildUsbIdTable(*config, usbIds);
        if (rc != 0)
            return rc;
    }

    dev->driver_id = bio_get_empty_driver_id();
    dev->device_name = deviceName.release();
    dev->full_name = fullName.release();
    dev->biotype = driver->getBioType();
    dev->stotype = driver->getStoType();
    dev->eigtype = driver->getEigType();
    dev->vertype = driver->getVerType();
    dev->idtype = driver->getIdType();
    dev->bustype = driver->getBusType();
    if (hwType == DEV_CONFIG_HW_USB) {
        dev->usb_id_table = usbIds.release();
        dev->reserved_1136 = 0;
    } else {
        std::memset(dev->serial_path, 0, sizeof(dev->serial_path));
        std::memcpy(dev->serial_path, serialPath, std::strlen(serialPath));
        dev->reserved_1112 = 0;
    }
    installOperations(dev->ops);
    dev->reserved_24 = kRecordField24;
    dev->reserved_28 = kRecordField28;
    dev->reserved_32 = kRecordField32;
    dev->reserved_1152 = 0;

    bio_set_dev_status(dev, 0);
    bio_set_ops_result(dev, 0);
    bio_set_notify_mid(dev, 0);
    dev->enable = bio_dev_is_enable(dev, conf);
    return 0;
}

} // namespace

extern "C" {

int ops_configure(bio_dev *dev, void *conf)
{
    RUVEX_LOG_ENTER();
    const uint32_t rc = configureRecord(dev, conf);
    RUVEX_LOG_LEAVE(rc);
    return rc == 0 ? 0 : -1;
}

int ops_driver_init(bio_dev *)
{
    RUVEX_LOG_ENTER();
    RUVEX_LOG_LEAVE(0);
    return 0;
}

void ops_free(bio_dev *dev)
{
    RUVEX_LOG_ENTER();
    if (dev != nullptr) {
        // The record goes away: the device manager must not clear it later.
        DeviceManager::getInstance()->forgetSlot(&dev->dev_priv);
        delete[] dev->device_name;
        dev->device_name = nullptr;
        delete[] dev->full_name;
        dev->full_name = nullptr;
        releaseUsbIdTable(dev->usb_id_table);
        dev->usb_id_table = nullptr;
    }
    RUVEX_LOG_LEAVE(0);
}

void ops_attach(bio_dev *)
{
    RUVEX_LOG_ENTER();
    RUVEX_LOG_LEAVE(0);
}

char *ops_get_dev_status_mesg(bio_dev *dev)
{
    RUVEX_LOG_ENTER();
    if (dev != nullptr)
        (void)bio_get_dev_status(dev);
    RUVEX_LOG_LEAVE(0);
    return nullptr;
}

char *ops_get_ops_result_mesg(bio_dev *dev)
{
    RUVEX_LOG_ENTER();
    if (dev != nullptr)
        (void)bio_get_ops_result(dev);
    RUVEX_LOG_LEAVE(0);
    return nullptr;
}

} // extern "C"
