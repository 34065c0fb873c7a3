// Serial-line transport: modules wired to a Linux tty. Moves opaque bytes;
// frames and the search for their start belong to the layers above.
//
// One exchange is one write (direction 1) followed by one or more reads of an
// exact length (direction 2), each a separate SendCmd call. Every write and
// read holds the port's own recursive lock, named "SerialComm_Lock_" and the
// path; two connections of one path have independent locks. A port stays
// open and configured from connect to disconnect; the transport starts no
// thread.
#pragma once
#include <cstdint>
#include <string>
#include <termios.h>

#include "DeviceIo.h"

extern "C" {

// Registry entries of device type 20.
uint32_t SerialComm_EnumDevice_Ex(const _cosDeviceContext *context, char *buffer, uint64_t *length,
                                  uint64_t *count);
uint32_t SerialComm_Connect_Ex(const char *path, const _cosDeviceContext *context, void **handle);
uint32_t SerialComm_DisConnect_Ex(void *handle, const _cosDeviceContext *context);
uint32_t SerialComm_SendCmd_Ex(void *handle, const _deviceContext *context, const uint8_t *request,
                               uint64_t requestLength, uint8_t *reply, uint64_t *replyLength);
// Does nothing to the port; always 0.
uint32_t SerialComm_Reset_Ex(void *handle, const _deviceContext *context, uint8_t *reply,
                             uint64_t *replyLength);

extern const _deviceFuncList g_SerailComm_FuncList;

// The serial ports found under the tty class of sysfs, as "/dev/" paths,
// back to back with their NULs and one closing NUL (a lone NUL when none).
// `length` holds the capacity on entry and the bytes needed or written on
// return; a null buffer asks only for the length and count.
uint32_t SerialComm_Inner_EnumDevice(char *buffer, uint64_t *length, uint64_t *count);

// Moves the file-system root under which the enumerator looks for
// "sys/class/tty/" and forms the "dev/" paths it reports (tests point it at a
// fake tree). Null or empty restores the system's own root. Not to be called
// while another thread enumerates.
void SerialComm_Inner_SetRoot(const char *root);
}

// Line settings: the serial group of the device context, as it stands there.
struct SerialComm_LineSettings {
    uint32_t baudRate;
    uint8_t flowControl; // 0 none, 1 RTS/CTS, 2 XON/XOFF, other: none
    uint8_t dataBits;    // 0, 1, 2: 5, 6, 7 bits; other: 8
    uint8_t parity;      // 1 odd, 2 even, other: none
    uint8_t stopBits;    // 1: two stop bits, other: one
};

// Settings of a connect without a context: 115200 8N1, no flow control.
constexpr SerialComm_LineSettings kSerialCommDefaultSettings = {115200, 0, 3, 0, 0};

// Largest single write or read.
constexpr uint64_t kSerialCommMaxTransfer = 102400;

// The transport handle: one open port.
struct SerialComm_Port {
    int fd = -1;           // the open port, -1 when closed
    uint32_t baudRate = 0; // the rate the caller asked for (also when the line runs at 9600)
    void *lock = nullptr;  // "SerialComm_Lock_" followed by the path
};

// The terminal settings of a line: all zero, raw mode, speed from the rate
// table, then flow control, character size, parity and stop bits by their
// codes, no output processing, reads of at least one byte with a tenth of a
// second between bytes. ARGUMENTBAD for a missing argument, UNKOWN when the
// speed cannot be set.
uint32_t SerialComm_Inner_MakeTermios(const SerialComm_LineSettings *settings, termios *out);
// Configures the open port of `port` (raw mode, speed from the rate table,
// flow control, character size, parity, stop bits, reads of at least one
// byte), discards unread input and applies the settings at once; records
// the requested rate. ARGUMENTBAD for a missing argument, UNKOWN when a
// system call refuses (the path is not a terminal, a setting is refused).
uint32_t SerialComm_Inner_SetPort(SerialComm_Port *port, const SerialComm_LineSettings *settings);
// Writes all `length` bytes, waiting for the line to take them within the
// exchange's timeout (TIMEOUT otherwise).
uint32_t SerialComm_Inner_Output(SerialComm_Port *port, const _deviceContext *context, const uint8_t *data,
                                 uint64_t length);
// Reads exactly `length` bytes within the exchange's timeout; the caller's
// buffer is written only when all of them have arrived.
uint32_t SerialComm_Inner_Input(SerialComm_Port *port, const _deviceContext *context, uint8_t *buffer,
                                uint64_t length);
// The terminal speed a rate selects: the rate's own speed when it is in the
// table, else 9600 bits per second.
uint32_t SerialComm_Inner_SelectSpeed(uint32_t rate);
// Timeout of one transfer of `length` bytes in milliseconds: the context's
// when its flag is set, else length x 20 / rate + 5 seconds (a rate of 0
// counts as 9600, the speed the line then runs at).
uint64_t SerialComm_Inner_Timeout(const SerialComm_Port *port, const _deviceContext *context, uint64_t length);
// Name of the kernel driver behind a tty's sysfs directory, or an empty text
// when it has none (virtual consoles, pseudo-terminals) or it cannot be read.
std::string get_driver(const std::string &sysfsPath);
