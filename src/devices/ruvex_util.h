// The operation-log flags of the device session: the firmware update (one
// flag for the whole configuration file) and the calibration of each module.
#pragma once
#include <cstdint>

class FingerDevice;

// The operation names and the serial number of the update entry.
constexpr const char *kOpLogUpdateFirmware = "update_firmware";
constexpr const char *kOpLogCalibrate = "calibrate";
constexpr const char *kOpLogUpdateSerial = "0000000000000000";

// Whether the operation log holds an "update_firmware" entry.
bool Ruvex_Util_GetUpdateFWFlag();
// Adds that entry once and writes the configuration file.
void Ruvex_Util_SetUpdateFWFlag();
// Whether the "update_firmware" entry on record is the one this process added.
bool Ruvex_Util_UpdateFWFlagMadeHere();
// Whether a firmware update that the open this thread runs made gave up
// before the module ran the new image (it said why at warning level). An
// open holds a FirmwareUpdateWatch for its length: outside one, and for an
// open whose update did not give up, false whatever earlier opens met.
bool Ruvex_Util_UpdateLeftUnfinished();
class FirmwareUpdateWatch
{
public:
    FirmwareUpdateWatch();
    ~FirmwareUpdateWatch();
    FirmwareUpdateWatch(const FirmwareUpdateWatch &) = delete;
    FirmwareUpdateWatch &operator=(const FirmwareUpdateWatch &) = delete;

private:
    bool m_leftUnfinished = false;
    bool *m_outer;
};
// Calibrates the device's sensor unless the operation log says this module
// (by its identifier) was calibrated; the entry is added only once the
// module accepted the calibration.
// The command's own result goes to *command when given (0 when none was
// sent); a refused calibration does not fail the call.
uint32_t Ruvex_Util_SmartCalibrate(FingerDevice *device, uint32_t *command = nullptr);
