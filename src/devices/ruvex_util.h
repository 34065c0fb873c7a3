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
// Whether this process's last firmware update gave up before the module ran
// the new image (it said why at warning level).
bool Ruvex_Util_UpdateLeftUnfinished();
// Calibrates the device's sensor unless the operation log says this module
// (by its identifier) was calibrated; the entry is added only once the
// module accepted the calibration.
// The command's own result goes to *command when given (0 when none was
// sent); a refused calibration does not fail the call.
uint32_t Ruvex_Util_SmartCalibrate(FingerDevice *device, uint32_t *command = nullptr);
