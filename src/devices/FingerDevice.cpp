#include "FingerDevice.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "COSCommon.h"
#include "CommMutex.h"
#include "CommUtil_Log.h"
#include "ConfigManager.h"
#include "FingerMutexHold.h"

namespace
{

constexpr size_t kMutexNameSize = 1024;
constexpr uint8_t kContextDataBits = 3;
constexpr uint64_t kContextTimeout = 128;
// Attempts after the first that a retryable failure earns: with the firmware
// step's counter at 0 a device is tried five times, at 1 four times.
constexpr uint32_t kLastRetryCounter = 3;

uint32_t code(CosRet r)
{
    return toU32(r);
}

// Communication failures that a new attempt may cure.
bool isRetryable(uint32_t rc)
{
    return rc == code(CosRet::CONNECT_FAIL) || rc == code(CosRet::RECEIVE_DATA_INVALID) ||
           rc == code(CosRet::DEV_TIMEOUT);
}

const DevConfigSupportCOSType *findCosType(const DevConfigAll &config, uint32_t cosType)
{
    for (uint64_t i = 0; i < config.getSupportCOSTypeCount(); ++i) {
        const DevConfigSupportCOSType *type = config.getSupportCOSType(i);
        if (type != nullptr && type->getCOSType() == cosType)
            return type;
    }
    return nullptr;
}

// A configured serial path names an enumerated port when it is the port's
// path or resolves to the same file: the stable names udev makes
// (/dev/serial/by-id/..., by-path/...) are links to the ports the
// enumeration lists.
bool samePath(const _COSAPI_ENUM_ELEMENT &element, const char *path)
{
    if (strnlen(element.path, sizeof(element.path)) >= sizeof(element.path))
        return false;
    if (std::strcmp(element.path, path) == 0)
        return true;
    const std::unique_ptr<char, decltype(&free)> configured(realpath(path, nullptr), &free);
    if (!configured)
        return false;
    const std::unique_ptr<char, decltype(&free)> listed(realpath(element.path, nullptr), &free);
    return listed && std::strcmp(configured.get(), listed.get()) == 0;
}

// A record list released at the end of a scope unless handed out.
class RecordList
{
public:
    ~RecordList() { COSAPI_DeleteFPRecord(m_list, m_count); }
    uint32_t make(uint64_t count)
    {
        COSAPI_DeleteFPRecord(m_list, m_count);
        m_list = nullptr;
        m_count = 0;
        const uint32_t rc = COSAPI_NewFPRecord(count, &m_list);
        m_count = rc == 0 ? count : 0;
        return rc;
    }
    _COSAPI_FPRecord *get() const { return m_list; }
    _COSAPI_FPRecord *release()
    {
        _COSAPI_FPRecord *list = m_list;
        m_list = nullptr;
        m_count = 0;
        return list;
    }

private:
    _COSAPI_FPRecord *m_list = nullptr;
    uint64_t m_count = 0;
};

// The module's whole list of templates, whatever the start index: its
// records (of the device's record type) and, for data records, the slot
// index of each from a second read of the list.
struct ModuleSlots {
    RecordList records;
    RecordList indices;
    uint64_t count = 0;
    bool dataRecords = false;

    uint64_t slotOf(uint64_t i) const { return (dataRecords ? indices : records).get()[i].value; }

    // Whether the module still holds the slot of `asked`: an index record by
    // its slot number, a data record by its bytes. A record the list cannot
    // be compared with (a data record against a module listing indices)
    // counts as held: nothing says it is gone.
    bool holds(const _COSAPI_FPRecord &asked) const
    {
        if (asked.type == COSAPI_FPDATA_INDEX) {
            for (uint64_t i = 0; i < count; ++i)
                if (slotOf(i) == asked.value)
                    return true;
            return false;
        }
        if (!dataRecords || asked.type != COSAPI_FPDATA_DATA)
            return true;
        for (uint64_t i = 0; i < count; ++i)
            if (FingerDevice::isFingerIdentical(&asked, &records.get()[i]) == 0)
                return true;
        return false;
    }
};

// Reads made when the module holds more templates than the room given: it
// says how many, and the next read makes room for them all (one more
// enrolment in between by another program asks once more).
constexpr int kListReads = 3;

// Room for every slot the module reports, so that one read carries its
// whole list as a rule.
uint64_t listRoom(const _COSAPI_DevInfo &info)
{
    return std::max<uint64_t>(kFingerListCapacity, info.capacity);
}

// The module's whole list, however many templates it holds: templates
// outside the window (another configuration's) must not stop a read of it.
// *room is the room the list was made with.
uint32_t readList(_COSAPIContext *context, uint32_t type, RecordList *list, uint64_t *room, uint64_t *count)
{
    uint32_t rc = code(CosRet::BUFFER_TOO_SMALL);
    for (int read = 0; read < kListReads; ++read) {
        rc = list->make(*room);
        if (rc != 0)
            break;
        for (uint64_t i = 0; i < *room; ++i)
            list->get()[i].type = type;
        *count = *room;
        rc = COSAPI_GetFPList(context, nullptr, list->get(), count);
        if (rc == code(CosRet::BUFFER_TOO_SMALL) && *count > *room) {
            *room = *count;
            continue;
        }
        if (rc == 0 && *count > *room)
            rc = code(CosRet::RECEIVE_DATA_INVALID);
        break;
    }
    if (rc != 0)
        RUVEX_LOG_WARN("the fingerprint module's template list cannot be read (0x%x): until it reads, no "
                       "fingerprint is listed, enrolled, verified or synchronised; plug the module in again "
                       "(lsusb -d 4b9d:7410 shows it)",
                       static_cast<unsigned>(rc));
    return rc;
}

uint32_t readModuleSlots(_COSAPIContext *context, const _COSAPI_DevInfo &info, uint32_t type, ModuleSlots *out)
{
    uint64_t room = listRoom(info);
    uint32_t rc = readList(context, type, &out->records, &room, &out->count);
    if (rc != 0 || type != COSAPI_FPDATA_DATA)
        return rc;
    out->dataRecords = true;
    uint64_t indexCount = 0;
    room = listRoom(info);
    rc = readList(context, COSAPI_FPDATA_INDEX, &out->indices, &room, &indexCount);
    if (rc != 0)
        return rc;
    return indexCount != out->count ? code(CosRet::IN_DATA_INVALID) : 0;
}

} // namespace

FingerDevice::FingerDevice(const _COSAPI_ENUM_ELEMENT *element, std::shared_ptr<FingerOperations> operations)
    : m_operations(operations != nullptr ? std::move(operations) : std::make_shared<FingerOperations>())
{
    if (element == nullptr)
        return;
    void **handles[] = {&m_opMutex, &m_getListMutex, &m_abortMutex};
    const char *formats[] = {"op_mutex_%s", "get_list_mutex_%s", "abort_mutex_%s"};
    for (size_t i = 0; i < 3; ++i) {
        char name[kMutexNameSize];
        std::snprintf(name, sizeof(name), formats[i], element->path);
        if (CommUtil_Mutex_Init(name, handles[i]) != 0) {
            *handles[i] = nullptr;
            RUVEX_LOG("cannot create the device mutex %s", formats[i]);
            return;
        }
    }
    m_element = *element;
    m_element.path[sizeof(m_element.path) - 1] = '\0';
    m_abort = 0;
    m_capturing = 0;
    m_opEnroll = 0;
    m_enrollProgress = 0;
    m_needSync = 1;
}

FingerDevice::~FingerDevice()
{
    disconnect();
    for (void **handle : {&m_opMutex, &m_getListMutex, &m_abortMutex}) {
        if (*handle != nullptr) {
            CommUtil_Mutex_Destroy(*handle);
            *handle = nullptr;
        }
    }
}

uint32_t FingerDevice::enumDevice(_COSAPI_ENUM_ELEMENT *list, uint64_t *count)
{
    if (count == nullptr)
        return code(CosRet::ARGUMENTBAD);
    DevConfigAll *config = nullptr;
    uint32_t rc = ConfigManager::getInstance()->getCurConfig(&config);
    if (rc != 0)
        return rc;

    std::vector<_COSAPI_ENUM_ELEMENT> inner(kFingerEnumCapacity);
    uint64_t innerCount = inner.size();
    rc = COSAPI_EnumDevice(nullptr, inner.data(), &innerCount);
    RUVEX_LOG("COSAPI_EnumDevice return %s, innerElementCount = %zd", COSCommon_GetCOSReturnString(rc),
              static_cast<size_t>(innerCount));
    if (rc != 0)
        return rc;
    if (innerCount > inner.size())
        return code(CosRet::BUFFER_TOO_SMALL);
    inner.resize(innerCount);

    std::vector<_COSAPI_ENUM_ELEMENT> selected;
    if (config->getHardwareType() == DEV_CONFIG_HW_USB) {
        for (const _COSAPI_ENUM_ELEMENT &e : inner)
            if (findCosType(*config, e.cosType) != nullptr)
                selected.push_back(e);
    } else {
        for (uint64_t p = 0; p < config->getUartPathCount(); ++p) {
            const char *path = config->getUartPath(p);
            bool found = false;
            for (const _COSAPI_ENUM_ELEMENT &e : inner) {
                if (samePath(e, path) && findCosType(*config, e.cosType) != nullptr) {
                    selected.push_back(e);
                    found = true;
                    break;
                }
            }
            if (!found)
                RUVEX_LOG("uart_path[%zd]: %s not found in device list", static_cast<size_t>(p), path);
        }
    }

    if (list == nullptr) {
        *count = selected.size();
        return 0;
    }
    if (*count < selected.size()) {
        *count = selected.size();
        return code(CosRet::BUFFER_TOO_SMALL);
    }
    if (!selected.empty())
        std::memcpy(list, selected.data(), selected.size() * sizeof(_COSAPI_ENUM_ELEMENT));
    *count = selected.size();
    return 0;
}

uint32_t FingerDevice::getDeviceContext(_cosDeviceContext *context)
{
    if (context == nullptr)
        return code(CosRet::ARGUMENTBAD);
    DevConfigAll *config = nullptr;
    const uint32_t rc = ConfigManager::getInstance()->getCurConfig(&config);
    if (rc != 0)
        return rc;
    std::memset(context, 0, sizeof(*context));
    context->baudRate = static_cast<uint32_t>(config->getUartBaudrate());
    context->dataBits = kContextDataBits;
    context->timeoutGiven = 1;
    context->timeout = kContextTimeout;
    return 0;
}

std::shared_ptr<FingerConnection> FingerDevice::connection() const
{
    std::lock_guard<std::mutex> hold(m_connectionLock);
    return m_connection;
}

_COSAPIContext *FingerDevice::getContext() const
{
    const std::shared_ptr<FingerConnection> live = connection();
    return live != nullptr ? live->context() : nullptr;
}

void FingerDevice::setConnection(std::shared_ptr<FingerConnection> connection)
{
    std::shared_ptr<FingerConnection> old;
    {
        std::lock_guard<std::mutex> hold(m_connectionLock);
        old = std::move(m_connection);
        m_connection = std::move(connection);
    }
    // Outside the lock: closing waits for an exchange under way, and a stop
    // reads the connection meanwhile.
    if (old != nullptr)
        old->close();
}

void FingerDevice::dropContext()
{
    setConnection(nullptr);
}

void FingerDevice::retire()
{
    m_retired = true;
    m_connected = 0;
    setConnection(nullptr);
}

namespace
{

// A family that refuses the module's connection or its connect-time
// information is the configuration's choice, not the module's fault.
uint32_t warnFamily(uint32_t rc, uint32_t cosType)
{
    if (rc == code(CosRet::NOT_SUPPORTED))
        RUVEX_LOG_WARN("\"cos_type\" %u in \"support_cos_types\" of the configuration file \"%s\" is a device "
                       "family this driver cannot open the module as: the module is not opened; write the module's "
                       "own family there (202 for the T7410)",
                       static_cast<unsigned>(cosType), ConfigManager::getConfigPath().c_str());
    return rc;
}

} // namespace

namespace
{

thread_local uint32_t t_failureTold = 0;

} // namespace

void FingerDevice::noteFailureTold(uint32_t rc)
{
    t_failureTold = rc;
}

uint32_t FingerDevice::failureTold()
{
    return t_failureTold;
}

uint32_t FingerDevice::connectAttempt()
{
    noteFailureTold(0);
    _cosDeviceContext context;
    uint32_t rc = getDeviceContext(&context);
    if (rc != 0)
        return rc;
    _COSAPIContext *made = nullptr;
    rc = COSAPI_Connect(&m_element, &context, &made);
    if (rc != 0)
        return warnFamily(rc, m_element.cosType);
    // Published once it is whole; closed with this object when it is not.
    const auto live = std::make_shared<FingerConnection>(made);
    ModuleId previous{};
    std::memcpy(previous.data(), m_devInfo.pbSerialNumber, previous.size());
    rc = live->use([&](_COSAPIContext *c) {
        return COSAPI_GetDeviceInfo(c, nullptr, kFingerConnectInfoMask, &m_devInfo);
    });
    if (rc != 0)
        return warnFamily(rc, m_element.cosType);
    // The module identifier is the serial number everywhere in the driver
    // (calibration log, feature samples, binding, slot owners). A reply that
    // carried none leaves nothing but the 0xFF filling: features filed under
    // it would belong to no module, and the next connection's synchronisation
    // would take the templates for another module's, so it is a bad reply.
    if (std::all_of(std::begin(m_devInfo.moduleId), std::end(m_devInfo.moduleId),
                    [](uint8_t b) { return b == 0xFF; })) {
        RUVEX_LOG_ERROR("the fingerprint module reported no module identifier: the connection is refused");
        noteFailureTold(code(CosRet::RECEIVE_DATA_INVALID));
        return code(CosRet::RECEIVE_DATA_INVALID);
    }
    rc = confirmModuleId(*live);
    if (rc != 0)
        return rc;
    RUVEX_LOG("use chip id instead of sn");
    rc = adoptModuleId(previous);
    if (rc != 0)
        return rc;
    rc = checkDeviceSupported(&m_devInfo);
    if (rc != 0)
        return rc;
    rc = getFeature(m_element.cosType, &m_devInfo, &m_devFeature);
    if (rc != 0)
        return rc;
    if (m_devFeature.m_support_usb_selective_suspend != 0)
        (void)live->use([](_COSAPIContext *c) {
            return COSAPI_SetUSBSelectiveSuspend(c, nullptr, kFingerSelectiveSuspendMs);
        });
    {
        // A device let go meanwhile keeps no connection.
        std::lock_guard<std::mutex> hold(m_connectionLock);
        if (m_retired)
            return code(CosRet::CONNECT_FAIL);
        m_connection = live;
    }
    m_connected = 1;
    return 0;
}

uint32_t FingerDevice::confirmModuleId(FingerConnection &live)
{
    // The reply may carry fewer bytes than the field, and the rest is the
    // 0xFF filling, so an identifier that ends in 0xFF may be one whose reply
    // was cut short: taken as it stands, synchronisation would find no owner
    // for the module's slots and delete them. A module whose identifier is
    // that short answers it again; a cut reply does not repeat itself. One
    // that ends in another byte came whole, and is not asked twice.
    if (m_devInfo.moduleId[sizeof(m_devInfo.moduleId) - 1] != 0xFF)
        return 0;
    _COSAPI_DevInfo again{};
    const uint32_t rc = live.use(
        [&](_COSAPIContext *c) { return COSAPI_GetDeviceInfo(c, nullptr, COSAPI_DEVINFO_MODULEID, &again); });
    if (rc != 0)
        return rc;
    if (std::memcmp(again.moduleId, m_devInfo.moduleId, sizeof(again.moduleId)) != 0) {
        RUVEX_LOG_ERROR("the fingerprint module answered two different module identifiers in a row (one was "
                        "cut short): the connection is refused and made again");
        noteFailureTold(code(CosRet::RECEIVE_DATA_INVALID));
        return code(CosRet::RECEIVE_DATA_INVALID);
    }
    return 0;
}

namespace
{

std::mutex g_moduleIdRecordsLock;
FingerDevice::ModuleIdRecords g_moduleIdRecords;

} // namespace

void FingerDevice::setModuleIdRecords(ModuleIdRecords records)
{
    std::lock_guard<std::mutex> hold(g_moduleIdRecordsLock);
    g_moduleIdRecords = std::move(records);
}

uint32_t FingerDevice::adoptModuleId(const ModuleId &previous)
{
    static_assert(sizeof(m_devInfo.pbSerialNumber) == kModuleIdSize, "identifier size");
    static_assert(sizeof(m_devInfo.moduleId) == kModuleIdSize, "identifier size");
    std::memcpy(m_devInfo.pbSerialNumber, m_devInfo.moduleId, kModuleIdSize);
    m_moduleIdWhole = true;
    // Both reads may have been cut alike (a fault that lasts): what the
    // records name decides. One that ends in another byte came whole.
    if (m_devInfo.moduleId[kModuleIdSize - 1] != 0xFF)
        return 0;
    std::vector<ModuleId> recorded;
    if (std::any_of(previous.begin(), previous.end(), [](uint8_t b) { return b != 0; }))
        recorded.push_back(previous);
    // The records walk every account and scan the database: not while this
    // thread's operation holds the device (a reconnection of its loop),
    // which uses what the last look outside one found. Too short a read
    // names no module: the records need not be asked.
    const size_t stem = moduleIdStem(m_devInfo.moduleId);
    if (!runsOperation() && stem >= kModuleIdLeastStem) {
        ModuleIdRecords records;
        {
            std::lock_guard<std::mutex> hold(g_moduleIdRecordsLock);
            records = g_moduleIdRecords;
        }
        m_recordedIds.clear();
        if (records)
            records(&m_recordedIds);
    }
    recorded.insert(recorded.end(), m_recordedIds.begin(), m_recordedIds.end());
    ModuleId whole{};
    switch (moduleIdResolve(m_devInfo.moduleId, recorded, &whole)) {
    case ModuleIdReading::Whole:
        return 0;
    case ModuleIdReading::Longer:
        RUVEX_LOG_NOTICE("the fingerprint module's identifier came back as %zu bytes and the 0xFF filling, and "
                         "the driver's records name a %zu-byte identifier that begins with them: the reply was cut "
                         "short, so the recorded identifier is used to find the module's records, none of which "
                         "verifies, and synchronisation deletes nothing until the identifier is read whole",
                         stem, moduleIdStem(whole.data()));
        std::memcpy(m_devInfo.pbSerialNumber, whole.data(), kModuleIdSize);
        m_moduleIdWhole = false;
        return 0;
    case ModuleIdReading::TooShort:
        RUVEX_LOG_ERROR("the fingerprint module's identifier came back as %zu bytes and the 0xFF filling, fewer "
                        "than the %zu that tell one module from another: the reply was cut short, so the "
                        "connection is refused and made again; if it keeps failing, unplug the module and plug it "
                        "in again",
                        stem, kModuleIdLeastStem);
        noteFailureTold(code(CosRet::RECEIVE_DATA_INVALID));
        return code(CosRet::RECEIVE_DATA_INVALID);
    case ModuleIdReading::Ambiguous:
        break;
    }
    RUVEX_LOG_ERROR("the fingerprint module's identifier came back as %zu bytes and the 0xFF filling, and the "
                    "driver's records name more than one identifier that begins with them: which module this is "
                    "cannot be told, so the connection is refused and made again; if it keeps failing, unplug the "
                    "module and plug it in again",
                    stem);
    noteFailureTold(code(CosRet::RECEIVE_DATA_INVALID));
    return code(CosRet::RECEIVE_DATA_INVALID);
}

uint32_t FingerDevice::connect(uint8_t *alreadyConnected, uint8_t force)
{
    std::lock_guard<std::mutex> hold(m_connectLock);
    return connectLocked(alreadyConnected, force);
}

uint32_t FingerDevice::connectLocked(uint8_t *alreadyConnected, uint8_t force)
{
    uint8_t scratchFlag = 0;
    uint8_t *already = alreadyConnected != nullptr ? alreadyConnected : &scratchFlag;
    *already = 0;
    // A device made without an element (or whose mutexes failed) has
    // nothing to connect to.
    if (m_opMutex == nullptr || m_getListMutex == nullptr || m_abortMutex == nullptr)
        return code(CosRet::NOT_SUPPORTED);
    if (m_retired)
        return code(CosRet::CONNECT_FAIL);
    if (force != 0 && m_connected != 0)
        disconnect();
    if (m_connected != 0) {
        _COSAPI_DevInfo probe;
        if (exchange([&](_COSAPIContext *c) {
                return COSAPI_GetDeviceInfo(c, nullptr, kFingerProbeInfoMask, &probe);
            }) == 0) {
            *already = 1;
            return 0;
        }
        disconnect();
    }

    RUVEX_LOG("not connected yet, connecting %s...", m_element.path);
    _cosDeviceContext context;
    uint32_t rc = getDeviceContext(&context);
    if (rc != 0)
        return rc;
    rc = try_update_firmware(&m_element, &context);
    uint32_t counter = 0;
    if (rc != 0) {
        if (!isRetryable(rc))
            return rc;
        counter = 1;
    }
    bool finishing = false;
    for (;;) {
        rc = connectAttempt();
        if (rc == 0)
            return 0;
        if (rc == code(CosRet::DEV_STATE_INVALID) && !finishing) {
            // The module answers from its boot loader: an update was cut short
            // (the check above skips modules once an update is on record).
            // Finishing it brings main mode back; once only.
            finishing = true;
            dropContext();
            rc = try_update_firmware(&m_element, &context, true);
            if (rc != 0)
                break;
            continue;
        }
        if (!isRetryable(rc) || counter > kLastRetryCounter)
            break;
        dropContext();
        ++counter;
    }
    dropContext();
    m_connected = 0;
    return rc;
}

uint32_t FingerDevice::disconnect()
{
    m_connected = 0;
    setConnection(nullptr);
    return 0;
}

uint32_t FingerDevice::checkDeviceSupported(const _COSAPI_DevInfo *info)
{
    if (info == nullptr)
        return code(CosRet::ARGUMENTBAD);
    DevConfigAll *config = nullptr;
    const uint32_t rc = ConfigManager::getInstance()->getCurConfig(&config);
    if (rc != 0)
        return rc;
    const int productId = static_cast<int>(info->productId);
    if (config->getSupportPIDCount() == 0) {
        RUVEX_LOG("product_id  = %d, and no pid filters, success", productId);
        return 0;
    }
    std::string listed;
    for (uint64_t i = 0; i < config->getSupportPIDCount(); ++i) {
        if (config->getSupportPID(i) == info->productId) {
            RUVEX_LOG("product_id %d is valid", productId);
            return 0;
        }
        listed += (i == 0 ? "" : ", ") + std::to_string(config->getSupportPID(i));
    }
    // The numbers are decimal: a list written as "[7410]" refuses 0x7410.
    RUVEX_LOG_WARN(
        "the module's USB product identifier 0x%04X (decimal %d) is not in \"support_pids\" [%s] of "
        "the configuration file \"%s\": the module is not opened; add %d to \"support_pids\" "
        "(decimal numbers), or leave the list empty to open any module",
        static_cast<unsigned>(productId), productId, listed.c_str(), ConfigManager::getConfigPath().c_str(),
        productId);
    return code(CosRet::NOT_SUPPORTED);
}

uint32_t FingerDevice::getFeature(uint32_t cosType, const _COSAPI_DevInfo *info, fingerDevFeature *feature)
{
    if (info == nullptr || feature == nullptr)
        return code(CosRet::ARGUMENTBAD);
    DevConfigAll *config = nullptr;
    const uint32_t rc = ConfigManager::getInstance()->getCurConfig(&config);
    if (rc != 0)
        return rc;
    feature->m_fpdata_type = COSAPI_FPDATA_INDEX;
    feature->m_product_id = static_cast<int32_t>(info->productId);
    const DevConfigSupportCOSType *type = findCosType(*config, cosType);
    if (type == nullptr)
        return code(CosRet::NOT_SUPPORTED);

    const uint64_t start = type->get_start_enroll_id_valid() != 0 ? type->get_start_enroll_id()
                                                                    : info->firstEnrollIndex;
    // The framework's lists hold kFingerListCapacity records: the driver's
    // window is that many slots, counted from the start index, whatever
    // their numbers (slots past the module's capacity do not exist). The
    // slots outside it may be another configuration's, or this driver's
    // from before the start moved: they are read (never free for an
    // enrolment) and never deleted by synchronisation; those a row names
    // are used as any other.
    const uint64_t capacity = info->capacity;
    if (start >= capacity) {
        // The setting is read signed and widened: a negative one is named as
        // written, not as the huge slot number it became.
        RUVEX_LOG_WARN("\"start_enroll_id\" %lld in \"support_cos_types\" of the configuration file \"%s\" is "
                       "not one of the module's %u slots, numbered from 0: the module is not opened; set it to "
                       "one of them, or remove it to start at the module's first slot",
                       static_cast<long long>(static_cast<int64_t>(start)), ConfigManager::getConfigPath().c_str(),
                       static_cast<unsigned>(capacity));
        return code(CosRet::NOT_SUPPORTED);
    }
    const uint64_t available = capacity - start;
    const uint64_t usable = std::min<uint64_t>(available, kFingerListCapacity);
    static std::atomic<bool> capLogged{false};
    if (usable < available && !capLogged.exchange(true))
        RUVEX_LOG_WARN("the fingerprint module reports %u template slots, but the driver lists at most %u "
                       "templates: enrolment uses the %u slots from %zu to %zu only, of the %zu from slot %zu on; "
                       "listing and synchronisation leave the templates in slots %zu to %u as they are (to use "
                       "the slots from %zu on, set \"start_enroll_id\" to it in \"support_cos_types\" of the "
                       "configuration file \"%s\")",
                       static_cast<unsigned>(capacity), static_cast<unsigned>(kFingerListCapacity),
                       static_cast<unsigned>(usable), static_cast<size_t>(start),
                       static_cast<size_t>(start + usable - 1), static_cast<size_t>(available),
                       static_cast<size_t>(start), static_cast<size_t>(start + usable),
                       static_cast<unsigned>(capacity - 1), static_cast<size_t>(start + usable),
                       ConfigManager::getConfigPath().c_str());
    uint64_t total = type->get_max_total_record_count();
    if (total == 0 || total > usable)
        total = usable;
    feature->m_fpdata_type = type->get_record_is_vector() != 0 ? COSAPI_FPDATA_DATA : COSAPI_FPDATA_INDEX;
    feature->m_sn_binding = type->getSnBinding();
    feature->m_sync_device_records = type->get_sync_device_records();
    feature->m_max_user_record_count = type->get_max_user_record_count();
    feature->m_max_total_record_count = total;
    feature->m_start_enroll_id = start;
    feature->m_support_usb_selective_suspend = type->get_support_usb_selective_suspend();
    RUVEX_LOG("m_fpdata_type = %d, m_product_id = %d, m_sn_binding = %d, m_max_user_record_count = %zd, "
              "m_max_total_record_count = %zd, m_start_enroll_id = %zd",
              feature->m_fpdata_type, feature->m_product_id, feature->m_sn_binding,
              static_cast<size_t>(feature->m_max_user_record_count),
              static_cast<size_t>(feature->m_max_total_record_count),
              static_cast<size_t>(feature->m_start_enroll_id));
    return 0;
}

uint32_t FingerDevice::getFPList(_COSAPI_FPRecord **list, uint64_t *count, Slots which,
                                 std::vector<uint64_t> *slots)
{
    if (count == nullptr || list == nullptr)
        return code(CosRet::ARGUMENTBAD);
    FingerMutexHold hold(m_opMutex);
    if (!hold.held())
        return code(CosRet::MUTEX_ERROR);
    return listTemplates(list, count, which, slots);
}

uint32_t FingerDevice::listTemplates(_COSAPI_FPRecord **list, uint64_t *count, Slots which,
                                     std::vector<uint64_t> *slots)
{
    *list = nullptr;
    *count = 0;
    std::vector<uint64_t> numbers;

    ModuleSlots held;
    uint32_t rc = exchange([&](_COSAPIContext *c) {
        return readModuleSlots(c, m_devInfo, static_cast<uint32_t>(m_devFeature.m_fpdata_type), &held);
    });
    if (rc != 0)
        return rc;
    RecordList selection;
    rc = selection.make(std::max<uint64_t>(held.count, 1));
    if (rc != 0)
        return rc;
    uint64_t selected = 0;
    for (uint64_t i = 0; i < held.count; ++i) {
        if (which == Slots::Window && !inWindow(held.slotOf(i)))
            continue;
        rc = COSAPI_CopyFPRecord(&selection.get()[selected], &held.records.get()[i]);
        if (rc != 0)
            return rc;
        numbers.push_back(held.slotOf(i));
        ++selected;
    }
    RUVEX_LOG("finger record list count: %zd", static_cast<size_t>(selected));
    (void)printFPRecords(selection.get(), selected);
    if (selected == 0)
        return 0;

    RecordList out;
    rc = out.make(selected);
    if (rc != 0)
        return rc;
    for (uint64_t i = 0; i < selected; ++i) {
        rc = COSAPI_CopyFPRecord(&out.get()[i], &selection.get()[i]);
        if (rc != 0)
            return rc;
    }
    *list = out.release();
    *count = selected;
    if (slots != nullptr)
        *slots = std::move(numbers);
    return 0;
}

bool FingerDevice::inWindow(uint64_t slot) const
{
    const uint64_t start = m_devFeature.m_start_enroll_id;
    const uint64_t capacity = m_devInfo.capacity;
    return slot >= start && slot < capacity && slot - start < kFingerListCapacity;
}

uint32_t FingerDevice::readSlotList(uint32_t type, _COSAPI_FPRecord **list, uint64_t *room, uint64_t *count)
{
    *list = nullptr;
    RecordList read;
    *room = listRoom(m_devInfo);
    const uint32_t rc = exchange([&](_COSAPIContext *c) { return readList(c, type, &read, room, count); });
    if (rc != 0) {
        *room = 0;
        *count = 0;
        return rc;
    }
    *list = read.release();
    return 0;
}

uint32_t FingerDevice::templatesLeft(const _COSAPI_FPRecord *list, uint64_t count, bool *left)
{
    *left = true;
    // Every slot the module holds, below the start index too: a slot the
    // enrolment's view leaves out is still a template the deletion left.
    ModuleSlots held;
    const uint32_t rc = exchange([&](_COSAPIContext *c) {
        return readModuleSlots(c, m_devInfo, static_cast<uint32_t>(m_devFeature.m_fpdata_type), &held);
    });
    if (rc != 0)
        return rc;
    *left = false;
    for (uint64_t i = 0; i < count && !*left; ++i)
        *left = held.holds(list[i]);
    return 0;
}

uint32_t FingerDevice::deleteFPList(const _COSAPI_FPRecord *list, uint64_t count, bool *undecided)
{
    if (undecided != nullptr)
        *undecided = false;
    FingerMutexHold hold(m_opMutex);
    if (!hold.held())
        return code(CosRet::MUTEX_ERROR);
    const uint32_t rc = exchange([&](_COSAPIContext *c) { return COSAPI_DeleteFP(c, nullptr, list, count); });
    if (rc == 0)
        return 0;
    // A failed step may still have deleted: a lost or spoilt reply says
    // nothing about what the module did. Its slots tell.
    bool left = true;
    const uint32_t read = list != nullptr ? templatesLeft(list, count, &left) : rc;
    if (read == 0 && !left) {
        RUVEX_LOG("the module answered the deletion with %s, but none of the templates is left",
                  COSCommon_GetCOSReturnString(rc));
        return 0;
    }
    if (read != 0 && undecided != nullptr)
        *undecided = true;
    m_syncOwed = 1;
    return rc;
}

uint32_t FingerDevice::calibrate()
{
    FingerMutexHold hold(m_opMutex);
    if (!hold.held())
        return code(CosRet::MUTEX_ERROR);
    return exchange([](_COSAPIContext *c) { return COSAPI_CalibrateFP(c, nullptr); });
}

uint32_t FingerDevice::probe()
{
    FingerMutexHold hold(m_opMutex);
    if (!hold.held())
        return code(CosRet::MUTEX_ERROR);
    if (m_connected == 0)
        return code(CosRet::CONNECT_FAIL);
    _COSAPI_DevInfo info;
    return exchange([&](_COSAPIContext *c) { return COSAPI_GetDeviceInfo(c, nullptr, kFingerProbeInfoMask, &info); });
}

uint32_t FingerDevice::newFPList(uint64_t count, _COSAPI_FPRecord **list)
{
    return COSAPI_NewFPRecord(count, list);
}

uint32_t FingerDevice::freeFPList(_COSAPI_FPRecord *list, uint64_t count)
{
    COSAPI_DeleteFPRecord(list, count);
    return 0;
}

uint32_t FingerDevice::newFPRecord(_COSAPI_FPDataType type, const uint8_t *data, uint64_t length,
                                   _COSAPI_FPRecord **record)
{
    if (data == nullptr || record == nullptr)
        return code(CosRet::ARGUMENTBAD);
    if (type == COSAPI_FPDATA_INDEX && length < 4)
        return code(CosRet::IN_DATA_INVALID);
    RecordList made;
    uint32_t rc = made.make(1);
    if (rc != 0)
        return rc;
    if (type == COSAPI_FPDATA_INDEX) {
        const uint64_t index = static_cast<uint64_t>(data[0]) << 24 | static_cast<uint64_t>(data[1]) << 16 |
                               static_cast<uint64_t>(data[2]) << 8 | data[3];
        rc = COSAPI_InitFPRecord_Index(made.get(), index);
    } else {
        rc = COSAPI_InitFPRecord_Data(made.get(), data, length);
    }
    if (rc != 0)
        return rc;
    *record = made.release();
    return 0;
}

uint32_t FingerDevice::newFPRecord(uint64_t index, _COSAPI_FPRecord **record)
{
    if (record == nullptr)
        return code(CosRet::ARGUMENTBAD);
    RecordList made;
    uint32_t rc = made.make(1);
    if (rc == 0)
        rc = COSAPI_InitFPRecord_Index(made.get(), index);
    if (rc != 0)
        return rc;
    *record = made.release();
    return 0;
}

uint32_t FingerDevice::freeFPRecord(_COSAPI_FPRecord *record)
{
    COSAPI_DeleteFPRecord(record, 1);
    return 0;
}

uint32_t FingerDevice::copyFPRecord(const _COSAPI_FPRecord *source, _COSAPI_FPRecord *destination)
{
    if (source == nullptr || destination == nullptr)
        return code(CosRet::ARGUMENTBAD);
    return COSAPI_CopyFPRecord(destination, source);
}

uint32_t FingerDevice::isFingerIdentical(const _COSAPI_FPRecord *a, const _COSAPI_FPRecord *b)
{
    if (a == nullptr || b == nullptr)
        return code(CosRet::ARGUMENTBAD);
    if (a->type != b->type)
        return code(CosRet::IN_DATA_INVALID);
    switch (a->type) {
    case COSAPI_FPDATA_INDEX:
        return a->value == b->value ? 0 : code(CosRet::IN_DATA_INVALID);
    case COSAPI_FPDATA_DATA: {
        if (a->length != b->length)
            return code(CosRet::IN_DATA_INVALID);
        if (a->length == 0)
            return 0;
        const auto *pa = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(a->value));
        const auto *pb = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(b->value));
        if (pa == nullptr || pb == nullptr)
            return code(CosRet::IN_DATA_INVALID);
        return std::memcmp(pa, pb, a->length) == 0 ? 0 : code(CosRet::IN_DATA_INVALID);
    }
    default:
        return code(CosRet::ARGUMENTBAD);
    }
}

uint32_t FingerDevice::printFPRecords(const _COSAPI_FPRecord *list, uint64_t count)
{
    if (list == nullptr)
        return code(CosRet::ARGUMENTBAD);
    for (uint64_t i = 0; i < count; ++i) {
        const _COSAPI_FPRecord &r = list[i];
        if (r.type == COSAPI_FPDATA_INDEX)
            RUVEX_LOG("finger[%zd]: %zd", static_cast<size_t>(i), static_cast<size_t>(r.value));
        else
            RUVEX_LOG("finger[%zd]: type %u, length %zd", static_cast<size_t>(i), static_cast<unsigned>(r.type),
                      static_cast<size_t>(r.length));
    }
    return 0;
}
