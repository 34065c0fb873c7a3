// One element of "support_cos_types": an accepted device family (COS type)
// with its limits and switches.
#pragma once
#include "JsonObject.h"

class DevConfigSupportCOSType : public JsonObject
{
public:
    ~DevConfigSupportCOSType() override { clear(); }

    void clear() override;
    uint32_t parseJson(const char *text) override;

    uint32_t getCOSType() const { return m_cosType; }
    uint8_t getSnBinding() const { return m_snBinding; }
    uint64_t get_max_user_record_count() const { return m_maxUserRecordCount; }
    uint64_t get_max_total_record_count() const { return m_maxTotalRecordCount; }
    uint64_t get_start_enroll_id() const { return m_startEnrollId; }
    uint8_t get_start_enroll_id_valid() const { return m_startEnrollIdValid; }
    uint8_t get_sync_device_records() const { return m_syncDeviceRecords; }
    uint8_t get_update_firmware_valid() const { return m_updateFirmwareValid; }
    uint32_t get_loader_cos_type() const { return m_loaderCosType; }
    uint8_t get_record_is_vector() const { return m_recordIsVector; }
    uint8_t get_support_usb_selective_suspend() const { return m_supportUsbSelectiveSuspend; }

private:
    // Reads every key; false at the first missing required key or key of the
    // wrong type.
    bool readAll(const struct cJSON *object);

    uint32_t m_cosType = 0;
    uint8_t m_snBinding = 0;
    uint64_t m_maxUserRecordCount = 0;
    uint64_t m_maxTotalRecordCount = 0;
    uint64_t m_startEnrollId = 0;
    uint8_t m_startEnrollIdValid = 0;
    uint8_t m_syncDeviceRecords = 1;
    uint8_t m_updateFirmwareValid = 0;
    uint32_t m_loaderCosType = 0;
    uint8_t m_recordIsVector = 0;
    uint8_t m_supportUsbSelectiveSuspend = 0;
};
