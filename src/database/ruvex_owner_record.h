// The owners of the module slots the driver enrolled: one line per slot with
// the module's serial number, the slot index and the uid it was enrolled
// for. Synchronisation asks the owner's own features whether a slot is still
// used, so a template of an account the system will not list is kept.
//
// The file is text: the header line, then one line per slot,
//   t7410-slot-owners 1
//   <serial: 64 hexadecimal digits> <slot> <uid>
// with decimal numbers and no other spaces. Anything else is refused whole.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

constexpr size_t kRuvexOwnerSerialSize = 32;
// A larger file is not a record of this driver.
constexpr size_t kRuvexOwnerMaxFileSize = 1u << 20;
// The lines an update keeps: lines of other modules' slots are never removed
// by synchronisation (their module is not there to ask), so as modules are
// swapped the file would grow; past this many the oldest of them go.
constexpr size_t kRuvexOwnerMaxEntries = 8192;
// The file's name, in the directory of the configuration file (whose
// operation log is the driver's other record of what it did to a module).
constexpr const char *kRuvexOwnerFileName = "com.zel.t7410.owners";

struct RuvexSlotOwner {
    uint8_t serial[kRuvexOwnerSerialSize];
    uint32_t slot;
    int32_t uid;
};

// Parses a whole file. 0, or 0x8000000E with out emptied and why naming the
// line and what was expected there. A file of one header line is no owner.
uint32_t ruvex_owner_parse(const char *text, size_t length, std::vector<RuvexSlotOwner> *out, std::string *why);
// The file text of the entries, in their order.
std::string ruvex_owner_format(const std::vector<RuvexSlotOwner> &owners);

// The owner file's path: beside the configuration file in use.
std::string ruvex_owner_path();
// The recorded owners. A missing file is no owner (0); a file that cannot be
// read is 0x80000005 and a corrupt one 0x8000000E, each logged as an error
// with the file's path.
uint32_t ruvex_owner_load(std::vector<RuvexSlotOwner> *out);
// How long an update waits for the file's locks (the one within the process
// and the flock on the lock file beside the owner file, named by the owner
// file's name with ".lock"), and what it returns when they stay taken
// (MUTEX_ERROR; the log names the lock file). A read waits as long for this
// process's updates.
constexpr std::chrono::milliseconds kRuvexOwnerLockWait{5000};
constexpr uint32_t kRuvexOwnerLockBusy = 0x8000000B;
// Asked at every step of the wait for the locks: true ends the wait with
// DEV_OP_CANCEL (0x80000029). Empty: no stop.
using RuvexOwnerStop = std::function<bool()>;

// A line whose slot is this says lines of its module's slots were dropped
// to keep the file within its limit (its uid is 0). A slot of that module
// with no line of its own may be one of them: it is not evidence that the
// slot has no owner, and synchronisation keeps it. No slot has this number
// (the module's commands carry slot numbers of 16 bits).
constexpr uint32_t kRuvexOwnerDroppedSlot = UINT32_MAX;

// Drops the oldest lines (first in the file) of modules other than serial,
// or a short form of it, until at most room lines are left, leaving one
// dropped-lines line (kRuvexOwnerDroppedSlot) for each module that lost a
// line; the number of lines dropped. Fewer than room may be out of reach
// (each module needs its dropped-lines line): the caller checks the size.
size_t ruvex_owner_trim(std::vector<RuvexSlotOwner> *owners, const uint8_t serial[kRuvexOwnerSerialSize],
                        size_t room);
// True when the file dropped lines of the module (serial, or a short form
// of it) to keep its limit.
bool ruvex_owner_dropped(const std::vector<RuvexSlotOwner> &owners,
                         const uint8_t serial[kRuvexOwnerSerialSize]);

// Records uid as the owner of slot on the module, replacing any owner the
// slot had; the file is written under a temporary name and renamed. An
// update that adds a line to a file of kRuvexOwnerMaxEntries lines first
// drops the oldest lines of other modules (with a notice).
uint32_t ruvex_owner_set(const uint8_t serial[kRuvexOwnerSerialSize], uint32_t slot, int32_t uid,
                         const RuvexOwnerStop &stop = {});
// Forgets the owners of the slots (a slot without an owner is skipped).
uint32_t ruvex_owner_forget(const uint8_t serial[kRuvexOwnerSerialSize], const std::vector<uint32_t> &slots,
                            const RuvexOwnerStop &stop = {});
// Takes the locks and reads the file as an update would, changing nothing:
// an enrolment asks before it holds the device, so that a file or lock it
// may not use is refused there, with the accounts the message names looked
// up while nothing waits for the device.
uint32_t ruvex_owner_check(const RuvexOwnerStop &stop = {});
// While one lives on a thread, the owner file's messages name accounts by
// their numbers only: the account database (NSS: a directory service) may
// answer slowly, and the device's mutexes held meanwhile would keep a stop
// waiting.
class RuvexOwnerNoAccountNames
{
public:
    RuvexOwnerNoAccountNames();
    ~RuvexOwnerNoAccountNames();
    RuvexOwnerNoAccountNames(const RuvexOwnerNoAccountNames &) = delete;
    RuvexOwnerNoAccountNames &operator=(const RuvexOwnerNoAccountNames &) = delete;

private:
    bool m_outer;
};
// The recorded owner of the slot, or false: a line of serial, else one of
// serial read short (the last such). *exact (when given) tells which: a line
// found through a short form may be another module's, and decides no
// deletion. Dropped-lines lines name no slot.
bool ruvex_owner_find(const std::vector<RuvexSlotOwner> &owners, const uint8_t serial[kRuvexOwnerSerialSize],
                      uint32_t slot, int32_t *uid, bool *exact = nullptr);
