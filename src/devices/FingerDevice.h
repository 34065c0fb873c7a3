// The driver's one fingerprint device: a connection of the device library
// with the element it was found as, the device information read at
// connection, the settings the configuration gives its COS type, the three
// named mutexes and the flags of a running capture. Also the firmware update
// every new connection tries first, and the sensor calibration.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "COSAPI.h"
#include "FingerConnection.h"
#include "FingerOperations.h"
#include "ModuleIdentity.h"

// Per-device settings, filled at every connection.
struct fingerDevFeature {
    int32_t m_fpdata_type;              // _COSAPI_FPDataType of the device's records
    uint8_t m_sn_binding;
    int32_t m_product_id;
    uint8_t m_sync_device_records;
    uint64_t m_max_user_record_count;
    uint64_t m_max_total_record_count;
    uint64_t m_start_enroll_id;
    uint8_t m_support_usb_selective_suspend;
};

// Room of an enumeration list and of a template list read from the device.
constexpr uint64_t kFingerEnumCapacity = 256;
constexpr uint64_t kFingerListCapacity = 100;
// Device information groups read at connection: capacity, first enrol
// index, the two press counts, product identifier, module identifier.
constexpr uint32_t kFingerConnectInfoMask = 0x361800;
// The version-word group: a cheap request that shows a connection alive.
constexpr uint32_t kFingerProbeInfoMask = 0x10;
constexpr uint32_t kFingerFirmwareTextMask = 0x8000;
// Idle time after which the USB transport closes the handle.
constexpr uint64_t kFingerSelectiveSuspendMs = 800;

// Callbacks of the polling loops (their return values are not examined).
// Enrolment: state, progress in percent, the enrolled record (final success
// only). Verification: state, final flag, results (final success only).
typedef int32_t (*FingerEnrollCallback)(int32_t state, uint64_t progress, const _COSAPI_FPRecord *record,
                                        void *user);
// Told the slot an enrolment will fill, before the module is asked to enrol
// into it; anything but 0 refuses the enrolment with that code.
typedef uint32_t (*FingerEnrollSlotHook)(uint64_t slot, void *user);
typedef int32_t (*FingerVerifyCallback)(int32_t state, uint8_t final, const _COSAPI_VerifyFPResult *results,
                                        uint64_t count, void *user);

// Slot records asked for when an enrolment looks for a free slot, and
// results of one verification.
constexpr uint64_t kFingerVerifyResultCapacity = 100;
// Reconnections a whole verification earns (whatever exchange was lost).
constexpr uint32_t kFingerReconnectAttempts = 3;
// How long a stop waits for the operations it asked to end: the step each
// is in ends within its exchange's own bound (20 s), and the abort the
// module is then told takes one more exchange.
constexpr long kFingerStopWaitMs = 45000;

class FingerDevice
{
public:
    // operations: the registry its operations join (null: one of its own),
    // shared with the devices made before and after it.
    explicit FingerDevice(const _COSAPI_ENUM_ELEMENT *element,
                          std::shared_ptr<FingerOperations> operations = nullptr);
    ~FingerDevice();
    FingerDevice(const FingerDevice &) = delete;
    FingerDevice &operator=(const FingerDevice &) = delete;

    // The devices of configured COS types (serial hardware: on the configured
    // paths, in their order). count: room on entry, elements on return; a
    // null list only counts; too little room gives 0x80000008.
    static uint32_t enumDevice(_COSAPI_ENUM_ELEMENT *list, uint64_t *count);
    static uint32_t getDeviceContext(_cosDeviceContext *context);

    // Connects (force: drop a live connection first). alreadyConnected is
    // set when a live connection was kept.
    uint32_t connect(uint8_t *alreadyConnected, uint8_t force);
    uint32_t disconnect();

    static uint32_t checkDeviceSupported(const _COSAPI_DevInfo *info);
    static uint32_t getFeature(uint32_t cosType, const _COSAPI_DevInfo *info, fingerDevFeature *feature);

    const _COSAPI_DevInfo *getDevInfo() const { return &m_devInfo; }
    const fingerDevFeature *getDevFeature() const { return &m_devFeature; }
    const _COSAPI_ENUM_ELEMENT *getElement() const { return &m_element; }
    // The live connection (null when there is none): whoever holds it may
    // exchange over it while another thread reconnects or drops the device.
    std::shared_ptr<FingerConnection> connection() const;
    // The live connection's context, for a caller no other thread races.
    _COSAPIContext *getContext() const;
    bool isConnected() const { return m_connected != 0; }
    // The device manager let the device go (a newer one took its place, or
    // the module left): it never connects again, so an operation still
    // running on it cannot open a second connection beside the new device's.
    void retire();

    // One operation of the framework (enrolment, verification,
    // identification, search) on this device, from its call to its end,
    // made on the thread that runs it. A stop asks every operation running
    // at that moment to end and waits until they have: each looks at every
    // step (before its loop takes the device, before the module starts,
    // after every poll and reconnection) and ends as cancelled. Nothing but
    // its end lowers the request, so a stop is never lost to a step that
    // had not yet begun; an operation that begins after the stop is not
    // asked. An inner one on the same thread and device is the same one.
    class Operation
    {
    public:
        using Kind = FingerOperations::Kind;
        Operation(FingerDevice &device, Kind kind);
        ~Operation();
        Operation(const Operation &) = delete;
        Operation &operator=(const Operation &) = delete;

    private:
        friend class FingerDevice;
        FingerDevice &m_device;
        Operation *m_outer; // the thread's operation this one is made within
        bool m_own = false; // false: the same operation as an outer one
        FingerOperations::Running m_running;
    };
    // The calling thread's operation on this device has been asked to stop.
    bool stopAsked() const;
    // The calling thread runs an operation on this device.
    bool runsOperation() const;

    // Which templates a list holds: those in the window (below), or every
    // one the module holds.
    enum class Slots { Window, Held };
    // The device's templates; a new list owned by the caller (null with
    // count 0 when there is none). slots, when given, gets the slot of each
    // (a data record carries none of its own).
    uint32_t getFPList(_COSAPI_FPRecord **list, uint64_t *count, Slots which = Slots::Window,
                       std::vector<uint64_t> *slots = nullptr);
    // The slots this driver enrols into and synchronisation may delete: from
    // the start enrol index, as many as one list holds (kFingerListCapacity),
    // cut to the module's capacity. A template outside it is never enrolled
    // into nor deleted by synchronisation; one a row of this module names
    // (enrolled before the window moved) is still found, verified, listed
    // and deleted by its owner.
    bool inWindow(uint64_t slot) const;
    // Deletes the templates (a null list: all of them). When the module
    // reports a failure, its slots are listed once more: 0 when none of the
    // asked slots is left (the deletion happened, its reply was lost), else
    // the module's code, with a synchronisation owed for what is left.
    // *undecided (when given) is set when that second read failed too, so
    // nothing tells whether the module deleted.
    uint32_t deleteFPList(const _COSAPI_FPRecord *list, uint64_t count, bool *undecided = nullptr);
    // One calibration command under the operation mutex.
    uint32_t calibrate();
    // One cheap request under the operation mutex: 0 while the module answers.
    uint32_t probe();

    // Record helpers over the record functions of the library.
    static uint32_t newFPList(uint64_t count, _COSAPI_FPRecord **list);
    static uint32_t freeFPList(_COSAPI_FPRecord *list, uint64_t count);
    static uint32_t newFPRecord(_COSAPI_FPDataType type, const uint8_t *data, uint64_t length,
                                _COSAPI_FPRecord **record);
    static uint32_t newFPRecord(uint64_t index, _COSAPI_FPRecord **record);
    static uint32_t freeFPRecord(_COSAPI_FPRecord *record);
    static uint32_t copyFPRecord(const _COSAPI_FPRecord *source, _COSAPI_FPRecord *destination);
    static uint32_t isFingerIdentical(const _COSAPI_FPRecord *a, const _COSAPI_FPRecord *b);
    // Logs type, index and length of each record, never template bytes.
    static uint32_t printFPRecords(const _COSAPI_FPRecord *list, uint64_t count);

    // Installs the built-in firmware image when the module is older; on
    // success after an update the element becomes the updated device's. A
    // module that comes back on its old firmware after a whole download is
    // used with it (0), and its refusal of that image is recorded so that
    // later calls do not send it again.
    // `inLoader`: the module was found answering from its boot loader (an
    // update cut short), which is finished whatever earlier updates are on record.
    static uint32_t try_update_firmware(_COSAPI_ENUM_ELEMENT *element, const _cosDeviceContext *context,
                                        bool inLoader = false);
    // True when the device's version is older than the target's (major,
    // minor and patch as whole numbers; builds are not compared).
    static bool check_need_update(const char *target, const char *device);
    // 1 when the text parses and each field fits a byte, else 0.
    static int parse_ver_string(const char *text, uint8_t *major, uint8_t *minor, uint8_t *patch,
                                uint8_t *build);

    // Enrolment into the first free slot: the start, then the polling until
    // a final state, as one Operation with the device's mutexes held from
    // before the start to the end: a stop at any moment ends it with
    // 0x80000029 - unless the poll the stop meets is the module's
    // completion: the template is made, and the enrolment succeeds.
    // An enrolment started that does not succeed owes a synchronisation.
    uint32_t enroll(FingerEnrollCallback callback, void *user, FingerEnrollSlotHook slotChosen = nullptr);
    uint32_t startEnroll(FingerEnrollCallback callback, void *user, FingerEnrollSlotHook slotChosen = nullptr);
    uint32_t getEnrollStatus(FingerEnrollCallback callback, void *user);
    // Verification against the caller's records; budget: bad images that
    // restart the comparison before the next one ends it.
    uint32_t verify(_COSAPI_FPRecord *records, uint64_t count, uint64_t budget, FingerVerifyCallback callback,
                    void *user);
    uint32_t startVerify(FingerVerifyCallback callback, void *user);
    uint32_t getVerifyStatus(_COSAPI_FPRecord *records, uint64_t count, uint64_t budget,
                             FingerVerifyCallback callback, void *user);
    // Stop the running enrolments and verifications, whichever is called,
    // named in the log as what they are, and return once they have ended
    // (0x8000001A, DEV_TIMEOUT, when one is still running after
    // kFingerStopWaitMs; it ends as cancelled at its next step). With none
    // running: one abort command, nothing waited for. stop() is the
    // framework's.
    uint32_t stopEnroll();
    uint32_t stopVerify();
    uint32_t stop();
    uint8_t isOPEnroll() const { return m_opEnroll; }
    uint64_t getEnrollProgress() const { return m_enrollProgress; }
    // Percent after press `presses` of an enrolment of n presses whose first
    // phase has k.
    static uint64_t enrollProgress(uint64_t presses, uint64_t n, uint64_t k);

    // Where a connection finds the module identifiers the driver's records
    // (owner file, feature database) name, asked only when an identifier
    // read ends in the 0xFF filling. Empty: none.
    using ModuleIdRecords = std::function<void(std::vector<ModuleId> *)>;
    static void setModuleIdRecords(ModuleIdRecords records);

    // The code of this thread's last failure whose error line said its cause
    // already (an identifier read empty or cut short, a module that left
    // while it was being opened), 0 for none: a failed open adds no guess of
    // its own after such a line. Each connection attempt starts it afresh,
    // so a later failure of another kind is explained as that kind.
    static void noteFailureTold(uint32_t rc);
    static uint32_t failureTold();
    // False while the connection's identifier is one on record found through
    // its short form (the read was cut): its records may be found under it,
    // none of them verifies, and nothing is deleted on its word. New records are filed under the
    // identifier as read (getDevInfo()->moduleId), which the whole one names.
    bool moduleIdWhole() const { return m_moduleIdWhole.load(); }

    // Mutexes and capture flags used by the polling loops.
    void *opMutex() const { return m_opMutex; }
    void *getListMutex() const { return m_getListMutex; }
    void *abortMutex() const { return m_abortMutex; }

private:
    uint32_t connectAttempt();
    // Reads the module identifier again when its reply may have been cut
    // short (it ends in the 0xFF filling): 0 when both reads agree.
    uint32_t confirmModuleId(FingerConnection &live);
    // Sets the serial number from the identifier read: the longer one on
    // record when the read may be that module's identifier cut short (see
    // ModuleIdentity.h), with moduleIdWhole() false; previous is the
    // identity this device had before.
    uint32_t adoptModuleId(const ModuleId &previous);
    // getFPList's body; the caller holds the operation mutex.
    uint32_t listTemplates(_COSAPI_FPRecord **list, uint64_t *count, Slots which, std::vector<uint64_t> *slots);
    // Every slot the module holds, however many (the caller holds the
    // operation mutex): a new list of *room records, the first *count of
    // them read, of the given record type, released by the caller.
    uint32_t readSlotList(uint32_t type, _COSAPI_FPRecord **list, uint64_t *room, uint64_t *count);
    // Reads all of the module's slots (the caller holds the operation mutex)
    // and sets *left when one of the list's slots is among them; *left is
    // set too when the read fails.
    uint32_t templatesLeft(const _COSAPI_FPRecord *list, uint64_t count, bool *left);
    void dropContext();
    // Replaces the live connection (null: none); the old one is closed.
    void setConnection(std::shared_ptr<FingerConnection> connection);
    // call(context) over the live connection; CONNECT_FAIL without one.
    template <class Call> uint32_t exchange(Call call) const
    {
        const std::shared_ptr<FingerConnection> live = connection();
        return live != nullptr ? live->use(call) : toU32(CosRet::CONNECT_FAIL);
    }
    uint32_t connectLocked(uint8_t *already, uint8_t force);
    // The loops' bodies; the three mutexes are held once by the caller.
    uint32_t pollEnroll(FingerEnrollCallback callback, void *user);
    uint32_t pollVerify(_COSAPI_FPRecord *records, uint64_t count, uint64_t budget, FingerVerifyCallback callback,
                        void *user);
    // One comparison from its start to a final state; *reconnects counts
    // the verification's reconnections.
    uint32_t verifyOnce(_COSAPI_VerifyFPMessage *message, _COSAPI_VerifyFPResult *results, uint64_t *resultCount,
                        uint64_t budget, FingerVerifyCallback callback, void *user, bool *budgetSpent,
                        uint32_t *reconnects);
    uint32_t refuseEmptyVerify(FingerVerifyCallback callback, void *user);
    uint32_t stopCapture();
    // Tells the module to abort its capture, over the live connection.
    uint32_t abortCapture();

    void *m_opMutex = nullptr;
    void *m_getListMutex = nullptr;
    void *m_abortMutex = nullptr;
    _COSAPI_ENUM_ELEMENT m_element{};
    // Read by a stopper's thread (its abort command) while an operation's
    // or an open's thread reconnects: swapped under m_connectionLock, never
    // held across an exchange.
    mutable std::mutex m_connectionLock;
    std::shared_ptr<FingerConnection> m_connection;
    // One connect or disconnect at a time (a hot-plug open and an
    // operation's reconnection may meet); a stop never takes it.
    std::mutex m_connectLock;
    std::atomic<bool> m_retired{false};
    // The module identifiers the driver's records named at the last look
    // (under m_connectLock).
    std::vector<ModuleId> m_recordedIds;
    std::atomic<bool> m_moduleIdWhole{true};
    _COSAPI_DevInfo m_devInfo{};
    fingerDevFeature m_devFeature{};
    // Written by the operation's thread (a reconnection), read by a stop
    // from another thread before it takes any mutex.
    std::atomic<uint8_t> m_connected{0};

public:
    // Set while a stop waits for the operations it asked to end.
    std::atomic<uint8_t> m_abort{0};
    // Read by other framework threads without a lock.
    std::atomic<uint8_t> m_capturing{0};
    std::atomic<uint8_t> m_opEnroll{0};
    // Set as an enrolment or a verification starts (before its loop, so a
    // stop at any moment of it names it): 1 enrolment, 2 verification.
    std::atomic<uint64_t> m_enrollProgress{0};
    // Set at construction and by a detach (the framework's hot-plug thread):
    // the next open that connects anew synchronises the database and the
    // module.
    std::atomic<uint8_t> m_needSync{0};
    // Set when an operation may have left the database and the module apart
    // (an enrolment that did not succeed once the module had started it, a
    // deletion the module did not confirm, a synchronisation that failed):
    // the next open synchronises even when it keeps the connection.
    std::atomic<uint8_t> m_syncOwed{0};

private:
    // The operations running, and the stops waiting for some of them to end.
    const std::shared_ptr<FingerOperations> m_operations;
};

// Test seam: every state a polling loop reads from the module passes through
// the hook (enrolling 1 for enrolment, 0 for verification); null removes it.
typedef uint32_t (*FingerCaptureStateHook)(uint8_t enrolling, uint32_t state);
void FingerDevice_Inner_SetStateHook(FingerCaptureStateHook hook);

// Progress of a firmware update, as the library reports it.
extern "C" void update_firmware_callback(void *argument, uint64_t progress);
