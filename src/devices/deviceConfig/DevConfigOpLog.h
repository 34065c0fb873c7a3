// One element of "operation_logs": an operation done once to a device
// ("calibrate", "update_firmware") and when it was done.
#pragma once
#include "JsonObject.h"

class DevConfigOpLog : public JsonObject
{
public:
    ~DevConfigOpLog() override { clear(); }

    void clear() override;
    uint32_t parseJson(const char *text) override;

    const char *getSN() const { return m_sn.c_str(); }
    const char *getOperation() const { return m_operation.c_str(); }
    const char *getTimeStamp() const { return m_timestamp.c_str(); }
    // Appended by this process since the file was read, not read from it.
    bool appendedHere() const { return m_appendedHere; }
    void markAppendedHere() { m_appendedHere = true; }

private:
    void reset();

    std::string m_sn;
    std::string m_operation;
    std::string m_timestamp;
    bool m_appendedHere = false;
};
