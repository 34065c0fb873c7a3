// The module firmware image built into the driver, and the one way to send
// it to a module's boot loader.
//
// Each driver library carries its own image object (generated at build time
// by cmake/EmbedFirmware.cmake): libzel_t7410.so the file named by the CMake
// setting T7410_FIRMWARE_IMAGE with its version text T7410_FIRMWARE_VERSION,
// or none; libzel_t7410_sim.so a generated test image that the simulated
// loader installs. Test programs link the test image (zel_fwimage_sim).
//
// The image's SHA-256 is taken when it is built in; T7410Firmware_Update
// checks it again before the first command goes to the loader, so a damaged
// image is never sent.
#pragma once
#include <cstdint>

#include "COSAPI.h"

extern "C" {

constexpr uint64_t kT7410FirmwareDigestSize = 32;

struct _T7410FirmwareImage {
    const uint8_t *data;                      // the image bytes (opaque to the library)
    uint64_t length;                          // their number; may be 0
    const char *versionText;                  // the image's version text, NUL-terminated
    uint8_t sha256[kT7410FirmwareDigestSize]; // digest of the bytes, taken at build time
};

// The image built into this driver, or NULL when it carries none.
const _T7410FirmwareImage *T7410Firmware_BuiltIn(void);

// 0 when the image's bytes have the digest it carries; IN_DATA_INVALID
// (0x8000000E) when they do not; ARGUMENTBAD for NULL, or for bytes missing
// behind a non-zero length.
uint32_t T7410Firmware_Check(const _T7410FirmwareImage *image);

// Checks the image, then downloads it through the connected loader
// (COSAPI_FPModule_UpdateCOS) with the progress callback. A failed check
// returns its code with nothing sent and the callback never called.
uint32_t T7410Firmware_Update(_COSAPIContext *context, _cosDeviceContext *deviceContext,
                              const _T7410FirmwareImage *image, COSAPI_ProgressCallback callback,
                              void *argument);

} // extern "C"
