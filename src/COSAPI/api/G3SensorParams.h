// Sensor parameters of the match-on-host G3 module families: what the sensor
// delivers and how a raw image becomes the image the host algorithm receives
// (crop the centred window, transpose, rescale by area averaging, in that
// order, each when its flag is set).
#pragma once
#include <cstdint>
#include <string>

struct G3SensorParams {
    std::string name;    // sensor name (a copy of the caller's text; NULL gives "")
    uint32_t sensorId;   // sensor type handed to the algorithm's initialisation
    uint64_t enrolTimes; // captures that make one enrolment
    uint64_t rawWidth;   // bytes in a row as the sensor delivers it
    uint64_t rawHeight;
    uint64_t cropWidth; // centred window cut when `crop` is set
    uint64_t cropHeight;
    uint64_t outputWidth; // size after rotation and rescaling
    uint64_t outputHeight;
    uint8_t rotate;
    uint8_t rescale;
    uint8_t crop;

    G3SensorParams(const char *sensorName, uint32_t id, uint64_t enrol, uint64_t rawW, uint64_t rawH,
                   uint64_t cropW, uint64_t cropH, uint64_t outW, uint64_t outH, uint8_t rotateFlag,
                   uint8_t rescaleFlag, uint8_t cropFlag)
        : name(sensorName ? sensorName : ""), sensorId(id), enrolTimes(enrol), rawWidth(rawW),
          rawHeight(rawH), cropWidth(cropW), cropHeight(cropH), outputWidth(outW), outputHeight(outH),
          rotate(rotateFlag), rescale(rescaleFlag), crop(cropFlag)
    {
    }
};
