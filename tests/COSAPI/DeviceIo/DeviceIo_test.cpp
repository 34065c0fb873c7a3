/*
 * Exercises the DeviceIo dispatch layer against a fake transport registered as user device types,
 * and checks its return-code conversion tables. The fixture first counts the devices the built-in
 * rows report on this machine, so every expectation is that baseline plus what the fakes add. Each
 * fakeEnum<N> reports what g_enum[N] holds. fakeConnect allocates a FakeDev that only a successful
 * fakeDisConnect frees. fakeSend and fakeReset record their arguments in g_send and g_reset so a
 * test can check what reached the row. SetUp resets this shared state and TearDown deletes every
 * type registered through add(), so tests do not depend on each other's order.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "DeviceIo.h"
#include "LibusbCodesTestUtil.h"
#include "USBWBF.h"

namespace
{

// ---- A fake transport, registered as user rows --------------------------

// What one fake enumerator reports.
struct FakeEnum {
    // Returned by the fake enumerator as it stands, so a row can be made to fail.
    uint32_t rc = 0;
    std::string buffer; // bytes written into the caller's buffer
    uint64_t count = 0; // paths reported
    // Lets a case report a length that differs from the bytes actually written, which is how the
    // malformed-buffer cases are built.
    bool overrideLength = false;
    uint64_t length = 0; // reported length when overridden
};
// One entry per fake enumerator; fakeEnum<N> reads g_enum[N], so N must stay below 4.
FakeEnum g_enum[4];

// Copies the bytes only when a buffer is given and they fit. It always writes the length and
// count, so a null buffer works as a size query, and it returns rc whatever happened.
template <int N> uint32_t fakeEnum(const _cosDeviceContext *, char *buffer, uint64_t *length, uint64_t *count)
{
    const FakeEnum &f = g_enum[N];
    if (buffer != nullptr && f.buffer.size() <= *length)
        std::memcpy(buffer, f.buffer.data(), f.buffer.size());
    *length = f.overrideLength ? f.length : f.buffer.size();
    *count = f.count;
    return f.rc;
}

// The paths back to back with their NULs and the closing NUL of the USB
// enumerators.
void setPaths(int n, const std::vector<std::string> &paths)
{
    // Rebuilds the entry from scratch. Example: {"a", "b"} gives "a\0b\0\0" with count 2, while an
    // empty list gives an empty buffer and count 0, with no closing NUL.
    FakeEnum &f = g_enum[n];
    f = FakeEnum{};
    for (const std::string &p : paths)
        f.buffer.append(p.c_str(), p.size() + 1);
    if (!paths.empty())
        f.buffer.push_back('\0');
    f.count = paths.size();
}

// failingCloses is how many disconnects still fail before one succeeds and frees the device.
struct FakeDev {
    std::string path;
    int failingCloses;
};
// Copied into each FakeDev at connect time, so set it before connecting.
int g_failingClosesForNext = 0;

uint32_t fakeConnect(const char *path, const _cosDeviceContext *, void **handle)
{
    // The path "refuse" returns a code no other part of these tests produces, so a test can see it
    // come back unchanged.
    if (std::strcmp(path, "refuse") == 0)
        return 0x80000016;
    *handle = new FakeDev{path, g_failingClosesForNext};
    return 0;
}

uint32_t fakeDisConnect(void *handle, const _cosDeviceContext *)
{
    auto *dev = static_cast<FakeDev *>(handle);
    // A failed close leaves the FakeDev allocated, so the handle still works for later calls.
    if (dev->failingCloses > 0) {
        --dev->failingCloses;
        return 0x80000003;
    }
    delete dev;
    return 0;
}

struct SendRecord {
    void *handle = nullptr;
    const _deviceContext *context = nullptr;
    const uint8_t *request = nullptr;
    uint64_t requestLength = 0;
    uint8_t *reply = nullptr;
    uint64_t *replyLength = nullptr;
    int calls = 0;
};
SendRecord g_send;
SendRecord g_reset;

uint32_t fakeSend(void *handle, const _deviceContext *context, const uint8_t *request, uint64_t requestLength,
                  uint8_t *reply, uint64_t *replyLength)
{
    // Stores every argument and counts the calls by adding one to the previous record's count.
    g_send = {handle, context, request, requestLength, reply, replyLength, g_send.calls + 1};
    // Answers with the path of the device it was opened on.
    const std::string &path = static_cast<FakeDev *>(handle)->path;
    // Replies only when the reply buffer holds the whole path. Otherwise it leaves the buffer and
    // length untouched and still returns 0.
    if (reply != nullptr && replyLength != nullptr && *replyLength >= path.size()) {
        std::memcpy(reply, path.data(), path.size());
        *replyLength = path.size();
    }
    return 0;
}

uint32_t fakeReset(void *handle, const _deviceContext *context, uint8_t *reply, uint64_t *replyLength)
{
    // Returns a nonzero code so a test can see the dispatcher hand the row's own code back.
    g_reset = {handle, context, nullptr, 0, reply, replyLength, g_reset.calls + 1};
    return 0x8000000A;
}

template <int N> _deviceFuncList fakeList()
{
    // Rows from different N share every fake except the enumerator, so they differ only in the
    // paths they report.
    return {fakeEnum<N>, fakeConnect, fakeDisConnect, fakeSend, fakeReset};
}

bool sameList(const _deviceFuncList &a, const _deviceFuncList &b)
{
    return a.EnumDevice == b.EnumDevice && a.Connect == b.Connect && a.DisConnect == b.DisConnect &&
           a.SendCmd == b.SendCmd && a.Reset == b.Reset;
}

_deviceEnumElement element(uint32_t type, const std::string &path)
{
    // Zero-initialised, so every byte after the path's NUL is zero.
    _deviceEnumElement e{};
    e.type = type;
    std::memcpy(e.path, path.c_str(), path.size() + 1);
    return e;
}

// Device types used only by these tests.
constexpr uint32_t kTypeA = 1001;
constexpr uint32_t kTypeB = 1002;
constexpr uint32_t kTypeC = 1003;

class DeviceIoTest : public ::testing::Test
{
protected:
    // Resets all shared fake state. The baseline counts the built-in rows' devices with a null
    // array, and the full enumeration must agree with that count before any fake is added.
    void SetUp() override
    {
        for (FakeEnum &f : g_enum)
            f = FakeEnum{};
        g_failingClosesForNext = 0;
        g_send = {};
        g_reset = {};
        // Devices the built-in rows find on this machine (normally none).
        m_baseline = 0;
        ASSERT_EQ(DeviceIo_EnumDevice_Ex(nullptr, nullptr, &m_baseline), 0u);
        m_full = enumerateAll(&m_fullRc);
        ASSERT_EQ(m_full.size(), m_baseline);
    }

    // Deletes every type registered through add(). Tests that delete a type themselves remove it
    // from m_added so it is not deleted twice.
    void TearDown() override
    {
        for (uint32_t type : m_added)
            DeviceIo_DeleteUserDeviceType(type);
    }

    void add(uint32_t type, const _deviceFuncList &list)
    {
        ASSERT_EQ(DeviceIo_AddUserDeviceType(type, &list), 0u);
        m_added.insert(type);
    }

    // Counts first with a null array, then allocates one spare element so the second call never
    // finds the array short. count goes in as the capacity and comes back as the number filled.
    static std::vector<_deviceEnumElement> enumerateAll(uint32_t *rc)
    {
        uint64_t count = 0;
        DeviceIo_EnumDevice_Ex(nullptr, nullptr, &count);
        std::vector<_deviceEnumElement> elements(count + 1);
        count = elements.size();
        *rc = DeviceIo_EnumDevice_Ex(nullptr, elements.data(), &count);
        // Trims the spare element. On failure count keeps the capacity, as
        // MalformedEnumerationBuffersEndTheEnumeration checks.
        elements.resize(count);
        return elements;
    }

    // The elements of `list` that carry `type`, in order.
    static std::vector<std::string> pathsOf(const std::vector<_deviceEnumElement> &list, uint32_t type)
    {
        std::vector<std::string> paths;
        for (const _deviceEnumElement &e : list)
            if (e.type == type)
                paths.emplace_back(e.path);
        return paths;
    }

    uint64_t m_baseline = 0;
    uint32_t m_fullRc = 0;
    std::vector<_deviceEnumElement> m_full;
    std::set<uint32_t> m_added;
};

// ---- Enumeration ---------------------------------------------------------

TEST_F(DeviceIoTest, EnumerationRefusesNullCount)
{
    _deviceEnumElement elements[2];
    // A null count is refused even when an array is given.
    EXPECT_EQ(DeviceIo_EnumDevice_Ex(nullptr, elements, nullptr), 0x80000002u);
}

TEST_F(DeviceIoTest, NullArrayCountsEveryDeviceAndNeverOverflows)
{
    setPaths(0, {"0001:0002:00", "0001:0003:00", "0001:0004:00"});
    setPaths(1, {"0002:0005:01", "0002:0006:01"});
    add(kTypeA, fakeList<0>());
    add(kTypeB, fakeList<1>());

    // With a null array the count passed in is ignored: 0, 1 and 1000 all come back as the total,
    // baseline + 3 + 2.
    for (uint64_t given : {uint64_t{0}, uint64_t{1}, uint64_t{1000}}) {
        uint64_t count = given;
        EXPECT_EQ(DeviceIo_EnumDevice_Ex(nullptr, nullptr, &count), 0u) << given;
        EXPECT_EQ(count, m_baseline + 5) << given;
    }
}

TEST_F(DeviceIoTest, ElementsCarryPathsInSlotOrderWithTheirRowsType)
{
    setPaths(0, {"0001:0002:00", "0001:0003:00", "0001:0004:00"});
    setPaths(1, {"0002:0005:01", "0002:0006:01"});
    add(kTypeA, fakeList<0>());
    add(kTypeB, fakeList<1>());

    uint32_t rc = 1;
    const auto all = enumerateAll(&rc);
    ASSERT_EQ(rc, 0u);
    ASSERT_EQ(all.size(), m_baseline + 5);
    EXPECT_EQ(pathsOf(all, kTypeA),
              (std::vector<std::string>{"0001:0002:00", "0001:0003:00", "0001:0004:00"}));
    EXPECT_EQ(pathsOf(all, kTypeB), (std::vector<std::string>{"0002:0005:01", "0002:0006:01"}));
    // Type A was registered first, so its slot comes first.
    size_t firstA = all.size(), firstB = all.size();
    // Scanning backwards leaves each of firstA and firstB at the lowest index of its type.
    for (size_t i = all.size(); i-- > 0;) {
        if (all[i].type == kTypeA)
            firstA = i;
        if (all[i].type == kTypeB)
            firstB = i;
    }
    EXPECT_LT(firstA, firstB);
    // Each path is cleared to the end of its field.
    for (const _deviceEnumElement &e : all)
        for (size_t i = std::strlen(e.path); i < sizeof e.path; ++i)
            ASSERT_EQ(e.path[i], '\0');
}

TEST_F(DeviceIoTest, ShortArrayWithFiveDevicesFillsTheFirstTwoAndReportsTheTotal)
{
    setPaths(0, {"0001:0002:00", "0001:0003:00", "0001:0004:00"});
    setPaths(1, {"0002:0005:01", "0002:0006:01"});
    add(kTypeA, fakeList<0>());
    add(kTypeB, fakeList<1>());
    uint32_t rc = 1;
    const auto all = enumerateAll(&rc);
    ASSERT_EQ(rc, 0u);

    _deviceEnumElement elements[3];
    // The 0x5A fill shows whether anything is written past the first two elements.
    std::memset(elements, 0x5A, sizeof elements);
    uint64_t count = 2;
    // A short array gives a nonzero code but still reports the full total in count. The two
    // elements it did fill match the start of a full enumeration.
    EXPECT_EQ(DeviceIo_EnumDevice_Ex(nullptr, elements, &count), 0x80000006u);
    EXPECT_EQ(count, m_baseline + 5);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(elements[i].type, all[i].type);
        EXPECT_STREQ(elements[i].path, all[i].path);
    }
    // Nothing is written past the caller's count.
    const unsigned char *third = reinterpret_cast<const unsigned char *>(&elements[2]);
    for (size_t i = 0; i < sizeof elements[2]; ++i)
        ASSERT_EQ(third[i], 0x5A);
}

TEST_F(DeviceIoTest, RowsThatFindNothingOrFailContributeNothing)
{
    setPaths(0, {"0001:0002:00"});
    // A failing row whose buffer would otherwise be malformed.
    g_enum[1].rc = 0x8000000E;
    g_enum[1].buffer = std::string(40, 'x');
    g_enum[1].count = 7;
    // A row with no device.
    setPaths(2, {});
    add(kTypeA, fakeList<0>());
    add(kTypeB, fakeList<1>());
    add(kTypeC, fakeList<2>());

    uint32_t rc = 1;
    const auto all = enumerateAll(&rc);
    // Overall success even though row B failed; a failing or empty row just adds no elements.
    EXPECT_EQ(rc, 0u);
    EXPECT_EQ(all.size(), m_baseline + 1);
    EXPECT_EQ(pathsOf(all, kTypeA), std::vector<std::string>{"0001:0002:00"});
    EXPECT_TRUE(pathsOf(all, kTypeB).empty());
    EXPECT_TRUE(pathsOf(all, kTypeC).empty());
}

TEST_F(DeviceIoTest, OnePathUnderTwoRowsGivesTwoElements)
{
    // The same path under two rows is not merged: each row's type gets its own element.
    setPaths(0, {"0003:0012:00"});
    setPaths(1, {"0003:0012:00"});
    add(kTypeA, fakeList<0>());
    add(kTypeB, fakeList<1>());
    uint32_t rc = 1;
    const auto all = enumerateAll(&rc);
    EXPECT_EQ(rc, 0u);
    EXPECT_EQ(pathsOf(all, kTypeA), std::vector<std::string>{"0003:0012:00"});
    EXPECT_EQ(pathsOf(all, kTypeB), std::vector<std::string>{"0003:0012:00"});
}

TEST_F(DeviceIoTest, MalformedEnumerationBuffersEndTheEnumeration)
{
    struct Case {
        const char *what;
        std::string buffer;
        uint64_t count;
        bool overrideLength;
        uint64_t length;
        uint32_t expected;
    };
    // 511 characters plus the NUL is the longest path accepted; 512 characters gives a different
    // code from the other malformed buffers.
    const std::string longest(511, 'p');
    const std::string tooLong(512, 'p');
    // "paths but no length" reports length 0 for one path, "fewer paths than counted" has two
    // paths against a count of 3, and "length beyond the buffer" reports one byte more than
    // DEVICEIO_ENUM_BUFFER_SIZE.
    const Case cases[] = {
        {"paths but no length", std::string("a\0", 2), 1, true, 0, 0x80000010},
        {"fewer paths than counted", std::string("a\0b\0", 4), 3, false, 0, 0x80000010},
        {"last path without NUL", std::string("a\0bc", 4), 2, false, 0, 0x80000010},
        {"length beyond the buffer", std::string("a\0", 2), 1, true, DEVICEIO_ENUM_BUFFER_SIZE + 1,
         0x80000010},
        {"path of 512 characters", tooLong + std::string(1, '\0'), 1, false, 0, 0x8000000F},
        {"path of 511 characters", longest + std::string(1, '\0'), 1, false, 0, 0},
    };
    add(kTypeA, fakeList<0>());
    for (const Case &c : cases) {
        // Members in declaration order: rc 0, buffer, count, overrideLength, length.
        g_enum[0] = FakeEnum{0, c.buffer, c.count, c.overrideLength, c.length};
        // Four spare elements beyond the baseline, enough for the one path the valid case adds.
        std::vector<_deviceEnumElement> elements(m_baseline + 4);
        uint64_t count = elements.size();
        EXPECT_EQ(DeviceIo_EnumDevice_Ex(nullptr, elements.data(), &count), c.expected) << c.what;
        if (c.expected == 0) {
            EXPECT_EQ(
                pathsOf(std::vector<_deviceEnumElement>(elements.begin(), elements.begin() + count), kTypeA),
                std::vector<std::string>{longest});
        } else {
            // A failed enumeration reports no total.
            EXPECT_EQ(count, elements.size()) << c.what;
        }
    }
}

// ---- Connection and dispatch ---------------------------------------------

TEST_F(DeviceIoTest, UnknownTypeGivesDevTypeInvalidAndANullHandle)
{
    int sentinel = 0;
    // Both type 0 and an unregistered type fail, and the handle is set to null even though it
    // pointed at the sentinel.
    for (uint32_t type : {uint32_t{0}, uint32_t{4000}}) {
        void *handle = &sentinel;
        const _deviceEnumElement e = element(type, "0001:0002:00");
        EXPECT_EQ(DeviceIo_Connect_Ex(&e, nullptr, &handle), 0x80000011u) << type;
        EXPECT_EQ(handle, nullptr);
    }
}

TEST_F(DeviceIoTest, ConnectRefusesMissingArguments)
{
    int sentinel = 0;
    void *handle = &sentinel;
    // A null element still nulls the out handle; a null handle pointer is refused outright.
    EXPECT_EQ(DeviceIo_Connect_Ex(nullptr, nullptr, &handle), 0x80000002u);
    EXPECT_EQ(handle, nullptr);
    const _deviceEnumElement e = element(kTypeA, "x");
    EXPECT_EQ(DeviceIo_Connect_Ex(&e, nullptr, nullptr), 0x80000002u);
}

TEST_F(DeviceIoTest, ConnectRefusesAPathThatDoesNotEndInItsField)
{
    add(kTypeA, fakeList<0>());
    _deviceEnumElement e{};
    e.type = kTypeA;
    // Fills the whole field with no NUL, so the path has no end inside its field.
    std::memset(e.path, 'p', sizeof e.path);
    void *handle = nullptr;
    EXPECT_EQ(DeviceIo_Connect_Ex(&e, nullptr, &handle), 0x8000000Fu);
    EXPECT_EQ(handle, nullptr);
}

TEST_F(DeviceIoTest, TransportConnectFailureIsReturnedUnchanged)
{
    add(kTypeA, fakeList<0>());
    int sentinel = 0;
    void *handle = &sentinel;
    const _deviceEnumElement e = element(kTypeA, "refuse");
    // The row's connect code is passed through unchanged, and no handle is handed out.
    EXPECT_EQ(DeviceIo_Connect_Ex(&e, nullptr, &handle), 0x80000016u);
    EXPECT_EQ(handle, nullptr);
}

TEST_F(DeviceIoTest, ExchangeAndResetReachTheRowWithArgumentsUnchanged)
{
    add(kTypeA, fakeList<0>());
    const _deviceEnumElement e = element(kTypeA, "0001:0002:00");
    void *handle = nullptr;
    ASSERT_EQ(DeviceIo_Connect_Ex(&e, nullptr, &handle), 0u);
    ASSERT_NE(handle, nullptr);
    // The caller's handle wraps the row's type and the transport's own handle. Dispatch passes
    // devHandle, not the wrapper, to the row.
    const auto *dh = static_cast<const _deviceHandle *>(handle);
    EXPECT_EQ(dh->type, kTypeA);
    EXPECT_EQ(static_cast<FakeDev *>(dh->devHandle)->path, "0001:0002:00");

    _deviceContext context{};
    const uint8_t request[3] = {0xA1, 0x00, 0x01};
    uint8_t reply[64] = {};
    uint64_t replyLength = sizeof reply;
    // Every pointer and length reaches the row unchanged. The reply is the path fakeSend read from
    // the FakeDev, which proves the call reached the device opened at connect.
    EXPECT_EQ(DeviceIo_SendCmd_Ex(handle, &context, request, sizeof request, reply, &replyLength), 0u);
    EXPECT_EQ(g_send.calls, 1);
    EXPECT_EQ(g_send.handle, dh->devHandle);
    EXPECT_EQ(g_send.context, &context);
    EXPECT_EQ(g_send.request, request);
    EXPECT_EQ(g_send.requestLength, sizeof request);
    EXPECT_EQ(g_send.reply, reply);
    EXPECT_EQ(g_send.replyLength, &replyLength);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(reply), replyLength), "0001:0002:00");

    uint64_t resetLength = 8;
    // Reset dispatches through the same wrapper and returns fakeReset's code as it stands.
    EXPECT_EQ(DeviceIo_Reset_Ex(handle, &context, reply, &resetLength), 0x8000000Au);
    EXPECT_EQ(g_reset.calls, 1);
    EXPECT_EQ(g_reset.handle, dh->devHandle);
    EXPECT_EQ(g_reset.replyLength, &resetLength);

    // Frees the FakeDev, since its failingCloses count is 0.
    EXPECT_EQ(DeviceIo_DisConnect_Ex(handle, nullptr), 0u);
}

TEST_F(DeviceIoTest, FailedCloseKeepsTheHandleUsable)
{
    add(kTypeA, fakeList<0>());
    // The device opened next gets one close that fails.
    g_failingClosesForNext = 1;
    const _deviceEnumElement e = element(kTypeA, "0001:0002:00");
    void *handle = nullptr;
    ASSERT_EQ(DeviceIo_Connect_Ex(&e, nullptr, &handle), 0u);

    // The failed close returns the row's code and leaves the wrapper in place, so sending still
    // works and a second close succeeds.
    EXPECT_EQ(DeviceIo_DisConnect_Ex(handle, nullptr), 0x80000003u);
    const uint8_t request[1] = {0xA1};
    uint8_t reply[32];
    uint64_t replyLength = sizeof reply;
    EXPECT_EQ(DeviceIo_SendCmd_Ex(handle, nullptr, request, 1, reply, &replyLength), 0u);
    EXPECT_EQ(DeviceIo_DisConnect_Ex(handle, nullptr), 0u);
}

TEST_F(DeviceIoTest, DispatchRefusesANullHandle)
{
    uint8_t reply[4];
    uint64_t length = sizeof reply;
    EXPECT_EQ(DeviceIo_DisConnect_Ex(nullptr, nullptr), 0x80000002u);
    EXPECT_EQ(DeviceIo_SendCmd_Ex(nullptr, nullptr, reply, 1, reply, &length), 0x80000002u);
    EXPECT_EQ(DeviceIo_Reset_Ex(nullptr, nullptr, reply, &length), 0x80000002u);
}

TEST_F(DeviceIoTest, MissingEntriesGiveDevFuncInvalid)
{
    _deviceFuncList noConnect = fakeList<0>();
    noConnect.Connect = nullptr;
    add(kTypeA, noConnect);
    const _deviceEnumElement a = element(kTypeA, "p");
    void *handle = nullptr;
    // A row without Connect gives the missing-entry code and a null handle.
    EXPECT_EQ(DeviceIo_Connect_Ex(&a, nullptr, &handle), 0x80000017u);
    EXPECT_EQ(handle, nullptr);

    _deviceFuncList connectOnly{};
    connectOnly.Connect = fakeConnect;
    add(kTypeB, connectOnly);
    const _deviceEnumElement b = element(kTypeB, "p");
    // A row holding only Connect can still connect. Every later call through the handle then finds
    // its entry missing and gives the same code.
    ASSERT_EQ(DeviceIo_Connect_Ex(&b, nullptr, &handle), 0u);
    uint8_t reply[4];
    uint64_t length = sizeof reply;
    EXPECT_EQ(DeviceIo_SendCmd_Ex(handle, nullptr, reply, 1, reply, &length), 0x80000017u);
    EXPECT_EQ(DeviceIo_Reset_Ex(handle, nullptr, reply, &length), 0x80000017u);
    // Without a DisConnect entry the wrapper is not freed, so the test frees both the FakeDev and
    // the wrapper itself.
    EXPECT_EQ(DeviceIo_DisConnect_Ex(handle, nullptr), 0x80000017u);
    // Its row has no DisConnect: release what the fake connect made.
    auto *dh = static_cast<_deviceHandle *>(handle);
    delete static_cast<FakeDev *>(dh->devHandle);
    delete dh;
}

// ---- User device types ---------------------------------------------------

TEST_F(DeviceIoTest, TypeZeroAndNullListAreRefused)
{
    const _deviceFuncList list = fakeList<0>();
    // Type 0 and a null list are argument errors for add, get and delete.
    EXPECT_EQ(DeviceIo_AddUserDeviceType(0, &list), 0x80000002u);
    EXPECT_EQ(DeviceIo_AddUserDeviceType(kTypeA, nullptr), 0x80000002u);
    _deviceFuncList out{};
    EXPECT_EQ(DeviceIo_GetUserDevFuncList(0, &out), 0x80000002u);
    EXPECT_EQ(DeviceIo_DeleteUserDeviceType(0), 0x80000002u);
    // The refused add with a null list registered nothing for kTypeA.
    EXPECT_EQ(DeviceIo_GetUserDevFuncList(kTypeA, &out), 0x80000011u);
}

TEST_F(DeviceIoTest, UnknownUserTypesAreNotFound)
{
    _deviceFuncList out{};
    EXPECT_EQ(DeviceIo_GetUserDevFuncList(kTypeC, &out), 0x80000011u);
    EXPECT_EQ(DeviceIo_DeleteUserDeviceType(kTypeC), 0x80000011u);
}

TEST_F(DeviceIoTest, AddCopiesTheListAndReplacesItInPlace)
{
    _deviceFuncList first = fakeList<0>();
    add(kTypeA, first);
    // Clearing the caller's copy after adding leaves the registered row intact, as the lookup
    // below shows.
    first.SendCmd = nullptr; // the registry holds its own copy
    _deviceFuncList out{};
    ASSERT_EQ(DeviceIo_GetUserDevFuncList(kTypeA, &out), 0u);
    EXPECT_TRUE(sameList(out, fakeList<0>()));
    // A null out pointer is accepted, so the lookup only reports whether the type exists.
    EXPECT_EQ(DeviceIo_GetUserDevFuncList(kTypeA, nullptr), 0u);

    setPaths(0, {"0001:0002:00"});
    setPaths(1, {"0009:0009:09"});
    add(kTypeB, fakeList<1>());
    // Re-adding kTypeA replaces its list in its own slot. kTypeA therefore still enumerates before
    // kTypeB, and it now reports fakeList<1>'s path instead of its old one.
    add(kTypeA, fakeList<1>()); // replaced in its own slot, still before B
    ASSERT_EQ(DeviceIo_GetUserDevFuncList(kTypeA, &out), 0u);
    EXPECT_TRUE(sameList(out, fakeList<1>()));
    uint32_t rc = 1;
    const auto all = enumerateAll(&rc);
    // Two elements: kTypeA and kTypeB now both use g_enum[1], and g_enum[0]'s path is no longer
    // enumerated.
    ASSERT_EQ(all.size(), m_baseline + 2);
    EXPECT_EQ(pathsOf(all, kTypeA), std::vector<std::string>{"0009:0009:09"});
    size_t posA = 0, posB = 0;
    for (size_t i = 0; i < all.size(); ++i) {
        if (all[i].type == kTypeA)
            posA = i;
        if (all[i].type == kTypeB)
            posB = i;
    }
    EXPECT_LT(posA, posB);
}

TEST_F(DeviceIoTest, UserTypesFillTheWholeUserRange)
{
    // Slots 0..105 hold the built-in rows (also where their transport is left
    // out); new user types get slots 106..127.
    std::vector<uint32_t> added;
    const _deviceFuncList list = fakeList<0>();
    // Adds types until one is refused. The ASSERT_LE guard stops the loop if the refusal never
    // comes.
    for (uint32_t type = 2000;; ++type) {
        const uint32_t rc = DeviceIo_AddUserDeviceType(type, &list);
        if (rc != 0) {
            EXPECT_EQ(rc, 0x80000011u);
            break;
        }
        added.push_back(type);
        m_added.insert(type);
        ASSERT_LE(added.size(), 96u);
    }
    // Slots 106 to 127 give 22 user slots.
    EXPECT_EQ(added.size(), 22u);

    // A full registry still replaces the list of a type it holds.
    const _deviceFuncList other = fakeList<1>();
    // Replacing the list of a type already held needs no free slot.
    EXPECT_EQ(DeviceIo_AddUserDeviceType(added.back(), &other), 0u);
    _deviceFuncList out{};
    ASSERT_EQ(DeviceIo_GetUserDevFuncList(added.back(), &out), 0u);
    EXPECT_TRUE(sameList(out, other));
    ASSERT_EQ(DeviceIo_GetUserDevFuncList(added.front(), &out), 0u);
    EXPECT_TRUE(sameList(out, list));

    // Deleting one frees exactly one slot.
    EXPECT_EQ(DeviceIo_DeleteUserDeviceType(added.front()), 0u);
    EXPECT_EQ(DeviceIo_GetUserDevFuncList(added.front(), &out), 0x80000011u);
    EXPECT_EQ(DeviceIo_AddUserDeviceType(9000, &list), 0u);
    m_added.insert(9000);
    EXPECT_EQ(DeviceIo_AddUserDeviceType(9001, &list), 0x80000011u);

    // Deletes the rest by hand and clears m_added so TearDown does not delete them again.
    for (uint32_t type : added) {
        if (type != added.front()) {
            EXPECT_EQ(DeviceIo_DeleteUserDeviceType(type), 0u) << type;
        }
    }
    EXPECT_EQ(DeviceIo_DeleteUserDeviceType(9000), 0u);
    m_added.clear();
}

TEST_F(DeviceIoTest, UserTypeReplacesABuiltInRowAndDeletingItRestoresIt)
{
    _deviceFuncList out{};
    // Before any user type, type 117 resolves to the built-in Common160 row.
    ASSERT_EQ(DeviceIo_GetUserDevFuncList(117, &out), 0u);
    EXPECT_TRUE(sameList(out, g_USBWBF_Common160_FuncList));

    setPaths(0, {"0001:0007:00"});
    // A user row for type 117 takes precedence over the built-in row, both in lookup and in
    // dispatch.
    add(117, fakeList<0>());
    ASSERT_EQ(DeviceIo_GetUserDevFuncList(117, &out), 0u);
    EXPECT_TRUE(sameList(out, fakeList<0>()));

    // Enumeration and connection of type 117 now go through the user row.
    uint32_t rc = 1;
    const auto all = enumerateAll(&rc);
    EXPECT_EQ(pathsOf(all, 117), std::vector<std::string>{"0001:0007:00"});
    const _deviceEnumElement e = element(117, "0001:0007:00");
    void *handle = nullptr;
    ASSERT_EQ(DeviceIo_Connect_Ex(&e, nullptr, &handle), 0u);
    EXPECT_EQ(static_cast<_deviceHandle *>(handle)->type, 117u);
    EXPECT_EQ(DeviceIo_DisConnect_Ex(handle, nullptr), 0u);

    // Deleting the user row brings the built-in row back. A second delete finds no user type to
    // remove.
    EXPECT_EQ(DeviceIo_DeleteUserDeviceType(117), 0u);
    m_added.erase(117);
    ASSERT_EQ(DeviceIo_GetUserDevFuncList(117, &out), 0u);
    EXPECT_TRUE(sameList(out, g_USBWBF_Common160_FuncList));
    // The built-in row itself is not a user type and stays.
    EXPECT_EQ(DeviceIo_DeleteUserDeviceType(117), 0x80000011u);
    ASSERT_EQ(DeviceIo_GetUserDevFuncList(117, &out), 0u);
    EXPECT_TRUE(sameList(out, g_USBWBF_Common160_FuncList));
}

TEST_F(DeviceIoTest, NewUserTypesAreEnumeratedAfterEveryBuiltInRow)
{
    // Type 117 holds the last built-in slot; a user row in its place makes
    // that slot's position visible without hardware.
    setPaths(0, {"0001:0001:00"});
    setPaths(1, {"0001:0002:00"});
    add(kTypeA, fakeList<0>());
    // The user row for 117 enumerates from the built-in slot, so its element comes before
    // kTypeA's, which sits in the user range.
    add(117, fakeList<1>());
    uint32_t rc = 1;
    const auto all = enumerateAll(&rc);
    ASSERT_EQ(rc, 0u);
    size_t posA = all.size(), pos117 = all.size();
    for (size_t i = 0; i < all.size(); ++i) {
        if (all[i].type == kTypeA)
            posA = i;
        if (all[i].type == 117)
            pos117 = i;
    }
    ASSERT_LT(posA, all.size());
    ASSERT_LT(pos117, all.size());
    EXPECT_LT(pos117, posA);
}

TEST_F(DeviceIoTest, BuiltInRowsBelowTheUserRangeAreNotUserTypes)
{
    // Device type 30 sits in slot 26.
    _deviceFuncList out{};
    // A built-in type below the user range is neither visible nor deletable through the user
    // functions.
    EXPECT_EQ(DeviceIo_GetUserDevFuncList(30, &out), 0x80000011u);
    EXPECT_EQ(DeviceIo_DeleteUserDeviceType(30), 0x80000011u);
}

// ---- Code tables -----------------------------------------------------------

TEST(DeviceIoCodes, UtilityCodesConvertRowByRow)
{
    struct Row {
        uint32_t in, out;
    };
    // Each input code and the code it converts to. Codes outside the listed set, such as
    // 0x00000001, 0x80000000 and 0xFFFFFFFF, all become 0x80000001.
    const Row rows[] = {
        {0x00000000, 0x00000000}, {0x80000001, 0x80000001}, {0x80000002, 0x80000002},
        {0x80000003, 0x80000009}, {0x80000004, 0x80000009}, {0x80000005, 0x80000009},
        {0x80000006, 0x80000009}, {0x80000007, 0x80000009}, {0x80000008, 0x80000009},
        {0x80000009, 0x8000000A}, {0x8000000A, 0x80000001}, {0x8000000B, 0x80000001},
        {0x8000000C, 0x80000012}, {0x8000000D, 0x80000012}, {0x8000000E, 0x80000012},
        {0x8000000F, 0x80000001}, {0x80000010, 0x80000001}, {0x80000011, 0x80000001},
        {0x80000012, 0x80000001}, {0x80000013, 0x80000001}, {0x00000001, 0x80000001},
        {0x80000000, 0x80000001}, {0xFFFFFFFF, 0x80000001},
    };
    for (const Row &r : rows)
        EXPECT_EQ(DEVComm_CommUtilRetConvert(r.in), r.out) << std::hex << r.in;
    // Of the two mutex codes, the lock failure becomes UNKOWN and the create failure becomes
    // MUTEX_ERROR.
    EXPECT_EQ(DEVComm_ConvertRet(UtilRet::MUTEX_LOCK_FAIL), DevRet::UNKOWN);
    EXPECT_EQ(DEVComm_ConvertRet(UtilRet::MUTEX_CREATE_FAIL), DevRet::MUTEX_ERROR);
}

TEST(DeviceIoCodes, VendorClassLibusbCodesConvertRowByRow)
{
    // Runs the same libusb table check as the CCID test, here with the vendor-class converter and
    // its three expected codes.
    libusbtest::expectLibusbCodes(USBWBF_Inner_Ret_Libusb2DeviceIo, 0x80000003, 0x80000003, 0x80000003);
}

} // namespace
