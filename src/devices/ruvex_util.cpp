#include "ruvex_util.h"

#include <cstring>
#include <mutex>

#include "COSCommon.h"
#include "CommUtil_Helper.h"
#include "CommUtil_Log.h"
#include "ConfigManager.h"
#include "FingerDevice.h"

namespace
{

// The operation log is read and added to by opens on several framework
// threads at once (the hot-plug and method threads overlap) and by a
// discovery that updates the firmware: every look at it, and every entry
// added with the file written after it, holds this lock. A look and the
// entry it decides on hold it together, so one module is not recorded twice.
std::mutex g_opLog;

bool hasEntry(const DevConfigAll &config, const char *operation, const char *serial)
{
    for (uint64_t i = 0; i < config.getOpLogCount(); ++i) {
        const DevConfigOpLog *entry = config.getOpLog(i);
        if (std::strcmp(entry->getOperation(), operation) == 0 &&
            (serial == nullptr || std::strcmp(entry->getSN(), serial) == 0))
            return true;
    }
    return false;
}

// Adds an entry and writes the file; failures are logged and returned.
uint32_t addEntry(DevConfigAll &config, const char *serial, const char *operation)
{
    uint32_t rc = config.appendOpLog(serial, operation);
    if (rc == 0)
        rc = ConfigManager::getInstance()->storeConfig();
    if (rc != 0)
        RUVEX_LOG("cannot record \"%s\" in the operation log: 0x%x", operation, rc);
    return rc;
}

} // namespace

bool Ruvex_Util_GetUpdateFWFlag()
{
    DevConfigAll *config = nullptr;
    if (ConfigManager::getInstance()->getCurConfig(&config) != 0)
        return false;
    std::lock_guard<std::mutex> lock(g_opLog);
    return hasEntry(*config, kOpLogUpdateFirmware, nullptr);
}

namespace
{

const DevConfigOpLog *updateEntry(const DevConfigAll &config)
{
    for (uint64_t i = 0; i < config.getOpLogCount(); ++i)
        if (std::strcmp(config.getOpLog(i)->getOperation(), kOpLogUpdateFirmware) == 0)
            return config.getOpLog(i);
    return nullptr;
}

} // namespace

void Ruvex_Util_SetUpdateFWFlag()
{
    DevConfigAll *config = nullptr;
    if (ConfigManager::getInstance()->getCurConfig(&config) != 0)
        return;
    std::lock_guard<std::mutex> lock(g_opLog);
    if (!hasEntry(*config, kOpLogUpdateFirmware, nullptr))
        (void)addEntry(*config, kOpLogUpdateSerial, kOpLogUpdateFirmware);
}

bool Ruvex_Util_UpdateFWFlagMadeHere()
{
    DevConfigAll *config = nullptr;
    if (ConfigManager::getInstance()->getCurConfig(&config) != 0)
        return false;
    std::lock_guard<std::mutex> lock(g_opLog);
    const DevConfigOpLog *entry = updateEntry(*config);
    return entry != nullptr && entry->appendedHere();
}

uint32_t Ruvex_Util_SmartCalibrate(FingerDevice *device, uint32_t *command)
{
    if (command != nullptr)
        *command = 0;
    if (device == nullptr)
        return toU32(CosRet::ARGUMENTBAD);
    const _COSAPI_DevInfo *info = device->getDevInfo();
    char serial[2 * sizeof(info->pbSerialNumber) + 1];
    uint64_t length = sizeof(serial);
    uint32_t rc = CommUtil_Hex2String(info->pbSerialNumber, sizeof(info->pbSerialNumber), serial, &length, 1);
    if (rc != 0)
        return COSCommon_CommUtilRetConvert(rc);
    DevConfigAll *config = nullptr;
    rc = ConfigManager::getInstance()->getCurConfig(&config);
    if (rc != 0)
        return rc;
    {
        std::lock_guard<std::mutex> lock(g_opLog);
        if (hasEntry(*config, kOpLogCalibrate, serial))
            return 0;
    }
    RUVEX_LOG("calibrating...");
    rc = device->calibrate();
    if (command != nullptr)
        *command = rc;
    if (rc != 0) {
        // Not recorded: the next connection asks the module again. The open
        // goes on either way.
        RUVEX_LOG("calibration not done: 0x%x", rc);
        return 0;
    }
    // Another open may have calibrated the same module meanwhile.
    std::lock_guard<std::mutex> lock(g_opLog);
    if (!hasEntry(*config, kOpLogCalibrate, serial))
        (void)addEntry(*config, serial, kOpLogCalibrate);
    return 0;
}
