// Each API base through a derived class that overrides only what the base
// leaves pure: every other operation must give the base's own answer and leave
// its arguments alone.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <type_traits>
#include <vector>

#include "AuthAPI.h"
#include "COSCommon.h"
#include "COSFeature.h"
#include "DevAPI.h"
#include "DiskAPI.h"
#include "FPAPI.h"
#include "HSWQAPI.h"
#include "NFRVAPI.h"
#include "PrinterAPI.h"
#include "ReaderAPI.h"
#include "SKFAPI.h"
#include "SPIAPI.h"
#include "TaxAPI.h"
#include "TestAPI.h"

namespace
{

// Arguments handed to the defaults; a default must not write any of them.
struct Args {
    // The one buffer handed to every call that takes bytes, both as input and as output
    // (sendCommand gets it twice), so a default that wrote to either side would show up in
    // expectUntouched.
    uint8_t bytes[64];
    // Passed as a C string or as a text buffer; fill ends it with a zero byte, so any default
    // reading it as a string stops inside the array.
    char text[64];
    // Receives the length or count out-parameters typed as 64-bit pointers, such as the response
    // length for sendCommand and getFPList.
    uint64_t u64;
    uint32_t u32;
    uint16_t u16;
    uint8_t u8;
    // Two records, so deleteFP can be handed a count of 2 and the list calls get a real array; the
    // single-record calls use records[0].
    _COSAPI_FPRecord records[2];
    _COSAPI_VerifyFPResult results[2];
    _COSAPI_EnrollFPMessage enroll;
    _COSAPI_VerifyFPMessage verify;
    _COSAPI_FPSensorParam sensor;
    // Two entries, matching the count of 2 given to setPartitionInfo.
    _COSAPI_LunInfo luns[2];
    _COSAPI_DevInfo devInfo;
    // Its address, not its value, is the handle each call gets: a non-null pointer into this
    // struct, so a write through the handle would also change these bytes and be caught.
    int handleTarget;
    // The device context handed to every call; it lives inside the struct, so it is covered by the
    // byte comparison too.
    _cosDeviceContext ctx;

    // Gives every table call the same non-null handle; the uninitdevice case passes nullptr on its
    // own instead of using this.
    void *h() { return &handleTarget; }
    // Same idea for the context: a pointer into the struct, so writes through it are visible to
    // expectUntouched.
    _cosDeviceContext *c() { return &ctx; }
};

// Every byte set to one pattern, so that any write shows.
void fill(Args &a)
{
    // Writes the pattern over every byte of the struct, padding included, so a later memcmp with
    // another filled copy compares fully defined bytes; the void pointer cast lets memset take the
    // whole struct of library types as plain memory.
    std::memset(static_cast<void *>(&a), 0xA5, sizeof(a));
    // Done after the memset, and done the same way in every filled copy, so two untouched structs
    // still compare equal byte for byte.
    a.text[sizeof(a.text) - 1] = '\0';
}

// Compares the arguments against a newly filled copy; it runs once per table, so a failure says
// some default wrote but not which one.
void expectUntouched(const Args &a)
{
    // Left uninitialised on purpose: fill sets every byte, so the comparison never reads
    // indeterminate memory.
    Args fresh;
    fill(fresh);
    // One memcmp over sizeof(a) covers every field and the padding between them.
    EXPECT_EQ(std::memcmp(&a, &fresh, sizeof(a)), 0) << "a default wrote to its arguments";
}

// One row of a table: the case name used in the trace, the call to make, and the return code it
// must give.
template <typename Api> struct Case {
    const char *name;
    // Takes the base reference, so every call is dispatched virtually through the base and reaches
    // its default unless the derived class overrides that operation.
    std::function<CosRet(Api &, Args &)> call;
    // The code the base's own default must return, mostly NOT_SUPPORTED; a few rows expect OK or a
    // converted transport code.
    CosRet expected;
};

// Runs every row against one shared Args, in table order, then checks once that nothing was
// written; an earlier row's write would also change what later rows receive.
template <typename Api> void runTable(Api &api, const std::vector<Case<Api>> &cases)
{
    // Shared by all rows; filled once, not per row, because no row is allowed to change it.
    Args a;
    fill(a);
    for (const Case<Api> &c : cases) {
        // Puts the row's name on any failure raised in this iteration, so a wrong code names its
        // operation.
        SCOPED_TRACE(c.name);
        // EXPECT rather than ASSERT, so a wrong code in one row does not stop the rows after it.
        EXPECT_EQ(c.call(api, a), c.expected);
    }
    // Runs after the loop, outside every scoped trace.
    expectUntouched(a);
}

// A callback that does nothing, so downloadCOS and updateCOS get a real, non-null function pointer
// instead of nullptr.
void progress(void *, uint64_t) {}

// ---------------------------------------------------------------- DevAPI

class PlainDevAPI : public DevAPI
{
public:
    // One of the two overrides PlainDevAPI needs to be concrete; the value it writes is checked in
    // DevAPIKeepsItsPureOperationsAbstract to prove the call reached this override.
    CosRet getSupportedDevInfo(uint32_t *mask) override
    {
        *mask = 0x18;
        return CosRet::OK;
    }
    // Answers OK without touching its output, so the class is complete without adding behaviour
    // the table could pick up.
    CosRet getDeviceInfo(void *, _cosDeviceContext *, uint32_t, _COSAPI_DevInfo *) override
    {
        return CosRet::OK;
    }
};

// Calls every DevAPI operation PlainDevAPI leaves alone and checks that each base default gives
// its own code and writes nothing.
TEST(APIDefaults, DevAPI)
{
    PlainDevAPI derived;
    // The table is run on the base reference, so runTable and the rows see only DevAPI.
    DevAPI &api = derived;
    using C = Case<DevAPI>;
    // Api is named explicitly because a braced list cannot deduce the vector's element type; with
    // a derived object passed, deduction would also pick the derived class, which the Case<DevAPI>
    // rows would not match.
    runTable<DevAPI>(
        api,
        {
            C{"formatDevice", [](DevAPI &x, Args &a) { return x.formatDevice(a.h(), a.c(), 1, a.bytes, 8); },
              CosRet::NOT_SUPPORTED},
            C{"signWithSM2",
              [](DevAPI &x, Args &a) { return x.signWithSM2(a.h(), a.c(), a.bytes, 8, a.bytes, &a.u64); },
              CosRet::NOT_SUPPORTED},
            C{"initdevice",
              [](DevAPI &x, Args &a) {
                  // The one row of this table expecting OK: initdevice's default succeeds, yet it
                  // too must leave its arguments unchanged.
                  return x.initdevice(a.h(), a.c(), reinterpret_cast<const uint8_t *>(a.text), 512);
              },
              CosRet::OK},
            C{"clearCOS", [](DevAPI &x, Args &a) { return x.clearCOS(a.h(), a.c()); }, CosRet::NOT_SUPPORTED},
            C{"downloadCOS",
              [](DevAPI &x, Args &a) {
                  // Gets the no-op progress callback and a null user pointer; the braced uint64_t
                  // gives the length its exact 64-bit type.
                  return x.downloadCOS(a.h(), a.c(), a.bytes, uint64_t{8}, &progress, nullptr);
              },
              CosRet::NOT_SUPPORTED},
            C{"updateCOS",
              [](DevAPI &x, Args &a) {
                  // The same call shape as downloadCOS plus a trailing flag of 1; the default must
                  // still refuse without calling anything that writes.
                  return x.updateCOS(a.h(), a.c(), a.bytes, uint64_t{8}, &progress, nullptr, 1);
              },
              CosRet::NOT_SUPPORTED},
            C{"toLoader", [](DevAPI &x, Args &a) { return x.toLoader(a.h(), a.c(), 0, 0, 1); },
              CosRet::NOT_SUPPORTED},
            C{"getChallenge",
              [](DevAPI &x, Args &a) { return x.getChallenge(a.h(), a.c(), a.bytes, &a.u64); },
              CosRet::NOT_SUPPORTED},
            C{"externalAuth", [](DevAPI &x, Args &a) { return x.externalAuth(a.h(), a.c(), a.bytes); },
              CosRet::NOT_SUPPORTED},
            C{"writeISO",
              [](DevAPI &x, Args &a) { return x.writeISO(a.h(), a.c(), uint64_t{0}, a.bytes, uint64_t{8}); },
              CosRet::NOT_SUPPORTED},
            C{"readISO",
              [](DevAPI &x, Args &a) { return x.readISO(a.h(), a.c(), uint64_t{0}, a.bytes, &a.u64); },
              CosRet::NOT_SUPPORTED},
            C{"writeSN", [](DevAPI &x, Args &a) { return x.writeSN(a.h(), a.c(), a.bytes, uint64_t{8}); },
              CosRet::NOT_SUPPORTED},
            C{"switchSerialParameter",
              [](DevAPI &x, Args &a) { return x.switchSerialParameter(a.h(), a.c(), 115200, 0, 3, 0, 0); },
              CosRet::NOT_SUPPORTED},
            C{"setCommCryptKey",
              [](DevAPI &x, Args &a) { return x.setCommCryptKey(a.h(), a.c(), a.bytes, 16); },
              CosRet::NOT_SUPPORTED},
            C{"importCommCryptKey",
              [](DevAPI &x, Args &a) { return x.importCommCryptKey(a.h(), a.c(), a.bytes, 16); },
              CosRet::NOT_SUPPORTED},
            C{"sendCommand",
              [](DevAPI &x, Args &a) {
                  // The command and the response share a.bytes; since the default must not write,
                  // that aliasing has no effect on the result.
                  return x.sendCommand(a.h(), a.c(), a.bytes, uint64_t{8}, a.bytes, &a.u64);
              },
              CosRet::NOT_SUPPORTED},
            C{"sendCommandEx",
              [](DevAPI &x, Args &a) {
                  // Passes the byte-stream command-set constant, the same bytes buffer in and out,
                  // and a.u64 as the response length.
                  return x.sendCommandEx(a.h(), a.c(), COSAPI_CMDSET_BYTE_STREAM, a.bytes, uint64_t{8},
                                         a.bytes, &a.u64);
              },
              CosRet::NOT_SUPPORTED},
            C{"shuffle", [](DevAPI &x, Args &a) { return x.shuffle(a.h(), a.c()); }, CosRet::NOT_SUPPORTED},
            C{"setUSBSelectiveSuspend",
              [](DevAPI &x, Args &a) { return x.setUSBSelectiveSuspend(a.h(), a.c(), 3000); },
              CosRet::NOT_SUPPORTED},
            // The transport refuses a missing handle; its code comes back converted.
            C{"uninitdevice", [](DevAPI &x, Args &a) { return x.uninitdevice(nullptr, a.c()); },
              CosRet::ARGUMENTBAD},
        });
}

// Checks at compile time that DevAPI still has pure operations and can be released through a base
// pointer, then that a call through that pointer reaches the override.
TEST(APIDefaults, DevAPIKeepsItsPureOperationsAbstract)
{
    // Fails the build if every DevAPI operation gains a default, since DevAPI would then no longer
    // be abstract.
    static_assert(std::is_abstract_v<DevAPI>);
    // unique_ptr<DevAPI> deletes through the base; without a virtual destructor the derived part
    // would not be destroyed properly.
    static_assert(std::has_virtual_destructor_v<DevAPI>);
    // Compiling this make_unique already shows the two overrides above make PlainDevAPI concrete.
    std::unique_ptr<DevAPI> api = std::make_unique<PlainDevAPI>();
    uint32_t mask = 0;
    // Dispatched through the base pointer, so OK here comes from PlainDevAPI's override.
    EXPECT_EQ(api->getSupportedDevInfo(&mask), CosRet::OK);
    // The value the override wrote arrives unchanged; the u suffix matches the unsigned type of
    // mask.
    EXPECT_EQ(mask, 0x18u);
}

// ---------------------------------------------------------------- AuthAPI

class PlainAuthAPI : public AuthAPI
{
};

// AuthAPI gives every operation a default, so an empty derived class is enough and every PIN call
// must answer NOT_SUPPORTED.
TEST(APIDefaults, AuthAPI)
{
    // Breaks the build if any AuthAPI operation becomes pure, because the empty PlainAuthAPI could
    // then not be created.
    static_assert(!std::is_abstract_v<AuthAPI>);
    // Passed straight to runTable; the explicit template argument turns it into an AuthAPI
    // reference.
    PlainAuthAPI derived;
    using C = Case<AuthAPI>;
    runTable<AuthAPI>(
        derived,
        {
            C{"initPIN", [](AuthAPI &x, Args &a) { return x.initPIN(a.h(), a.c(), 1, a.bytes, 6); },
              CosRet::NOT_SUPPORTED},
            C{"verifyPIN", [](AuthAPI &x, Args &a) { return x.verifyPIN(a.h(), a.c(), 1, a.bytes, 6); },
              CosRet::NOT_SUPPORTED},
            C{"changePIN",
              [](AuthAPI &x, Args &a) { return x.changePIN(a.h(), a.c(), 1, a.bytes, 6, a.bytes, 6); },
              CosRet::NOT_SUPPORTED},
            C{"reloadPIN",
              [](AuthAPI &x, Args &a) { return x.reloadPIN(a.h(), a.c(), 1, a.bytes, 6, 2, a.bytes, 6); },
              CosRet::NOT_SUPPORTED},
            C{"getRetryCount", [](AuthAPI &x, Args &a) { return x.getRetryCount(a.h(), a.c(), 1, &a.u64); },
              CosRet::NOT_SUPPORTED},
            C{"getPINInitState",
              [](AuthAPI &x, Args &a) { return x.getPINInitState(a.h(), a.c(), 1, &a.u8); },
              CosRet::NOT_SUPPORTED},
            C{"clearPINState", [](AuthAPI &x, Args &a) { return x.clearPINState(a.h(), a.c(), 1); },
              CosRet::NOT_SUPPORTED},
            C{"getPINVerifyState",
              [](AuthAPI &x, Args &a) { return x.getPINVerifyState(a.h(), a.c(), 1, &a.u8); },
              CosRet::NOT_SUPPORTED},
        });
}

// ---------------------------------------------------------------- FPAPI

class PlainFPAPI : public FPAPI
{
};

// FPAPI gives every operation a default; the table covers the enroll, verify, list, data, name and
// sensor calls.
TEST(APIDefaults, FPAPI)
{
    // Keeps the empty PlainFPAPI constructible; a new pure operation in FPAPI would stop the build
    // here.
    static_assert(!std::is_abstract_v<FPAPI>);
    PlainFPAPI derived;
    using C = Case<FPAPI>;
    // Both verifyFP overloads are in the table, one taking a message and one taking an index, so
    // each default is checked on its own.
    runTable<FPAPI>(
        derived,
        {
            C{"enrollFP", [](FPAPI &x, Args &a) { return x.enrollFP(a.h(), a.c(), &a.enroll); },
              CosRet::NOT_SUPPORTED},
            C{"getEnrollFPState",
              [](FPAPI &x, Args &a) { return x.getEnrollFPState(a.h(), a.c(), nullptr, &a.records[0]); },
              CosRet::NOT_SUPPORTED},
            C{"verifyFP(message)", [](FPAPI &x, Args &a) { return x.verifyFP(a.h(), a.c(), &a.verify); },
              CosRet::NOT_SUPPORTED},
            C{"verifyFP(index)", [](FPAPI &x, Args &a) { return x.verifyFP(a.h(), a.c(), uint16_t{3}); },
              CosRet::NOT_SUPPORTED},
            C{"getVerifyFPState",
              [](FPAPI &x, Args &a) { return x.getVerifyFPState(a.h(), a.c(), nullptr, a.results, &a.u64); },
              CosRet::NOT_SUPPORTED},
            C{"abortFP", [](FPAPI &x, Args &a) { return x.abortFP(a.h(), a.c()); }, CosRet::NOT_SUPPORTED},
            C{"calibrateFP", [](FPAPI &x, Args &a) { return x.calibrateFP(a.h(), a.c()); },
              CosRet::NOT_SUPPORTED},
            C{"getFPList", [](FPAPI &x, Args &a) { return x.getFPList(a.h(), a.c(), a.records, &a.u64); },
              CosRet::NOT_SUPPORTED},
            C{"getFPListBios",
              [](FPAPI &x, Args &a) { return x.getFPListBios(a.h(), a.c(), a.records, &a.u64); },
              CosRet::NOT_SUPPORTED},
            C{"deleteFP", [](FPAPI &x, Args &a) { return x.deleteFP(a.h(), a.c(), a.records, 2); },
              CosRet::NOT_SUPPORTED},
            C{"getEnrollFPData",
              [](FPAPI &x, Args &a) { return x.getEnrollFPData(a.h(), a.c(), a.bytes, &a.u64); },
              CosRet::NOT_SUPPORTED},
            C{"getEnrollFPModule",
              [](FPAPI &x, Args &a) { return x.getEnrollFPModule(a.h(), a.c(), a.bytes, &a.u64); },
              CosRet::NOT_SUPPORTED},
            C{"importFPData", [](FPAPI &x, Args &a) { return x.importFPData(a.h(), a.c(), a.bytes, 8); },
              CosRet::NOT_SUPPORTED},
            C{"importFPModule", [](FPAPI &x, Args &a) { return x.importFPModule(a.h(), a.c(), a.bytes, 8); },
              CosRet::NOT_SUPPORTED},
            C{"enrollImage", [](FPAPI &x, Args &a) { return x.enrollImage(a.h(), a.c()); },
              CosRet::NOT_SUPPORTED},
            C{"getSensorImage",
              [](FPAPI &x, Args &a) { return x.getSensorImage(a.h(), a.c(), 1, a.bytes, &a.u64); },
              CosRet::NOT_SUPPORTED},
            C{"writeFPName",
              [](FPAPI &x, Args &a) { return x.writeFPName(a.h(), a.c(), &a.records[0], a.text); },
              CosRet::NOT_SUPPORTED},
            C{"readFPName",
              [](FPAPI &x, Args &a) { return x.readFPName(a.h(), a.c(), &a.records[0], a.text, &a.u64); },
              CosRet::NOT_SUPPORTED},
            C{"getFPVerifyState",
              [](FPAPI &x, Args &a) { return x.getFPVerifyState(a.h(), a.c(), &a.records[0], &a.u8); },
              CosRet::NOT_SUPPORTED},
            C{"setFPSensorParam",
              [](FPAPI &x, Args &a) { return x.setFPSensorParam(a.h(), a.c(), &a.sensor); },
              CosRet::NOT_SUPPORTED},
            C{"getFPSensorParam",
              [](FPAPI &x, Args &a) { return x.getFPSensorParam(a.h(), a.c(), &a.sensor); },
              CosRet::NOT_SUPPORTED},
        });
}

// isFPRecordsEqual is the one FPAPI default here that does real work: it compares two records
// rather than refusing.
TEST(APIDefaults, FPAPIComparesRecordsThroughItsDefault)
{
    PlainFPAPI derived;
    FPAPI &api = derived;
    // Two records of the same data type that differ only in their index field.
    _COSAPI_FPRecord three{COSAPI_FPDATA_INDEX, 3, 0};
    _COSAPI_FPRecord four{COSAPI_FPDATA_INDEX, 4, 0};
    // Null handle and context are passed, and the comparison still answers, so the default works
    // on the records alone; one record against itself gives OK.
    EXPECT_EQ(api.isFPRecordsEqual(nullptr, nullptr, &three, &three), CosRet::OK);
    // Indexes 3 and 4 differ, so the default reports the common fingerprint error, not
    // NOT_SUPPORTED.
    EXPECT_EQ(api.isFPRecordsEqual(nullptr, nullptr, &three, &four), CosRet::DEV_FP_COMMON_ERROR);
}

// ---------------------------------------------------------------- DiskAPI

class PureDiskAPI : public DiskAPI
{
public:
    // One of five overrides that make DiskAPI concrete; it answers OK without filling the buffer,
    // since only the defaults are under test.
    CosRet readBlockData(void *, _cosDeviceContext *, uint64_t, uint8_t *, uint64_t) override
    {
        return CosRet::OK;
    }
    CosRet writeBlockData(void *, _cosDeviceContext *, uint64_t, const uint8_t *, uint64_t) override
    {
        return CosRet::OK;
    }
    // Answers OK without writing the sector size; no table row calls it.
    CosRet getSectorSize(void *, _cosDeviceContext *, uint64_t *) override { return CosRet::OK; }
    // Lock and unlock come in pairs here only to complete the class; neither is exercised.
    CosRet lockDisk(void *, _cosDeviceContext *, uint64_t) override { return CosRet::OK; }
    CosRet unlockDisk(void *, _cosDeviceContext *, uint64_t) override { return CosRet::OK; }
};

// DiskAPI leaves its block and lock operations pure, so only the partition and lock-status
// defaults go through the table.
TEST(APIDefaults, DiskAPI)
{
    // DiskAPI itself must stay abstract; PureDiskAPI above supplies exactly what it leaves pure.
    static_assert(std::is_abstract_v<DiskAPI>);
    PureDiskAPI derived;
    using C = Case<DiskAPI>;
    runTable<DiskAPI>(
        derived,
        {
            C{"getPartitionInfo",
              [](DiskAPI &x, Args &a) { return x.getPartitionInfo(a.h(), a.c(), a.luns, &a.u64); },
              CosRet::NOT_SUPPORTED},
            C{"setPartitionInfo",
              [](DiskAPI &x, Args &a) { return x.setPartitionInfo(a.h(), a.c(), a.luns, 2); },
              CosRet::NOT_SUPPORTED},
            C{"getLockStatus", [](DiskAPI &x, Args &a) { return x.getLockStatus(a.h(), a.c(), 1, &a.u8); },
              CosRet::NOT_SUPPORTED},
        });
}

// ---------------------------------------------------------------- TestAPI

class PlainTestAPI : public TestAPI
{
};

// TestAPI's every operation has a default; the table checks each of the five answers
// NOT_SUPPORTED.
TEST(APIDefaults, TestAPI)
{
    // An empty derived class must still compile, so none of TestAPI's operations may be pure.
    static_assert(!std::is_abstract_v<TestAPI>);
    PlainTestAPI derived;
    using C = Case<TestAPI>;
    runTable<TestAPI>(
        derived,
        {
            C{"testSM4", [](TestAPI &x, Args &a) { return x.testSM4(a.h(), a.c(), 1); },
              CosRet::NOT_SUPPORTED},
            C{"testSM2", [](TestAPI &x, Args &a) { return x.testSM2(a.h(), a.c(), a.bytes, &a.u64); },
              CosRet::NOT_SUPPORTED},
            C{"checkDeviceValid", [](TestAPI &x, Args &a) { return x.checkDeviceValid(a.h(), a.c()); },
              CosRet::NOT_SUPPORTED},
            C{"writeIndexFile",
              [](TestAPI &x, Args &a) { return x.writeIndexFile(a.h(), a.c(), 1, 2, a.bytes); },
              CosRet::NOT_SUPPORTED},
            C{"getQuantumKeyUsage",
              [](TestAPI &x, Args &a) { return x.getQuantumKeyUsage(a.h(), a.c(), 1, &a.u32); },
              CosRet::NOT_SUPPORTED},
        });
}

// ---------------------------------------------------------------- TaxAPI

class PlainTaxAPI : public TaxAPI
{
};

// TaxAPI also defaults every operation; note its getChallenge takes the length by value, unlike
// DevAPI's, which takes a pointer.
TEST(APIDefaults, TaxAPI)
{
    // Keeps the empty PlainTaxAPI valid; a pure TaxAPI operation would make this assertion fail.
    static_assert(!std::is_abstract_v<TaxAPI>);
    PlainTaxAPI derived;
    using C = Case<TaxAPI>;
    // Thirteen rows, one per TaxAPI operation, all expecting NOT_SUPPORTED and all sharing the
    // same argument struct.
    runTable<TaxAPI>(
        derived,
        {
            C{"getChallenge", [](TaxAPI &x, Args &a) { return x.getChallenge(a.h(), a.c(), a.bytes, 8); },
              CosRet::NOT_SUPPORTED},
            C{"initKey", [](TaxAPI &x, Args &a) { return x.initKey(a.h(), a.c(), a.bytes, 8); },
              CosRet::NOT_SUPPORTED},
            C{"importManagePubKey",
              [](TaxAPI &x, Args &a) { return x.importManagePubKey(a.h(), a.c(), a.bytes, 64); },
              CosRet::NOT_SUPPORTED},
            C{"readProtectPubKey",
              [](TaxAPI &x, Args &a) { return x.readProtectPubKey(a.h(), a.c(), a.bytes, &a.u64); },
              CosRet::NOT_SUPPORTED},
            C{"exportKeys", [](TaxAPI &x, Args &a) { return x.exportKeys(a.h(), a.c(), 1, a.bytes, &a.u64); },
              CosRet::NOT_SUPPORTED},
            C{"internalAuth",
              [](TaxAPI &x, Args &a) { return x.internalAuth(a.h(), a.c(), a.bytes, 8, a.bytes, &a.u64); },
              CosRet::NOT_SUPPORTED},
            C{"openDiskOnline",
              [](TaxAPI &x, Args &a) { return x.openDiskOnline(a.h(), a.c(), a.bytes, 8, a.bytes, &a.u64); },
              CosRet::NOT_SUPPORTED},
            C{"openDiskOffline",
              [](TaxAPI &x, Args &a) { return x.openDiskOffline(a.h(), a.c(), a.bytes, 8, a.bytes, &a.u64); },
              CosRet::NOT_SUPPORTED},
            C{"externalAuth",
              [](TaxAPI &x, Args &a) { return x.externalAuth(a.h(), a.c(), 1, a.bytes, 8, a.bytes, 8); },
              CosRet::NOT_SUPPORTED},
            C{"getAuthState", [](TaxAPI &x, Args &a) { return x.getAuthState(a.h(), a.c(), 1, &a.u32); },
              CosRet::NOT_SUPPORTED},
            C{"clearAuthState", [](TaxAPI &x, Args &a) { return x.clearAuthState(a.h(), a.c()); },
              CosRet::NOT_SUPPORTED},
            C{"setWorkMode", [](TaxAPI &x, Args &a) { return x.setWorkMode(a.h(), a.c(), 1); },
              CosRet::NOT_SUPPORTED},
            C{"getWorkMode", [](TaxAPI &x, Args &a) { return x.getWorkMode(a.h(), a.c(), &a.u8); },
              CosRet::NOT_SUPPORTED},
        });
}

// ---------------------------------------------------------------- PrinterAPI

class PlainPrinterAPI : public PrinterAPI
{
};

// PrinterAPI has two defaults, setting and getting the printer configuration as text.
TEST(APIDefaults, PrinterAPI)
{
    // Both printer operations must keep their defaults for the empty class to compile.
    static_assert(!std::is_abstract_v<PrinterAPI>);
    PlainPrinterAPI derived;
    using C = Case<PrinterAPI>;
    // getPrinterConfig gets the full capacity of a.text, 64 bytes, so a default that copied any
    // text into it would be caught.
    runTable<PrinterAPI>(
        derived,
        {
            C{"setPrinterConfig",
              [](PrinterAPI &x, Args &a) { return x.setPrinterConfig(a.h(), a.c(), a.text); },
              CosRet::NOT_SUPPORTED},
            C{"getPrinterConfig",
              [](PrinterAPI &x, Args &a) { return x.getPrinterConfig(a.h(), a.c(), a.text, sizeof(a.text)); },
              CosRet::NOT_SUPPORTED},
        });
}

// ---------------------------------------------------------------- NFRVAPI

class PlainNFRVAPI : public NFRVAPI
{
};

// NFRVAPI defaults every key, certificate and flash operation; each must answer NOT_SUPPORTED.
TEST(APIDefaults, NFRVAPI)
{
    // An empty derived class must compile, so NFRVAPI may not add a pure operation.
    static_assert(!std::is_abstract_v<NFRVAPI>);
    PlainNFRVAPI derived;
    using C = Case<NFRVAPI>;
    runTable<NFRVAPI>(
        derived,
        {
            C{"getKeyID", [](NFRVAPI &x, Args &a) { return x.getKeyID(a.h(), a.c(), 1, a.bytes, &a.u32); },
              CosRet::NOT_SUPPORTED},
            C{"keyLoaded", [](NFRVAPI &x, Args &a) { return x.keyLoaded(a.h(), a.c(), 1, a.bytes); },
              CosRet::NOT_SUPPORTED},
            C{"genKeyPair", [](NFRVAPI &x, Args &a) { return x.genKeyPair(a.h(), a.c(), 1, 0, 1024); },
              CosRet::NOT_SUPPORTED},
            C{"exportPubKey",
              [](NFRVAPI &x, Args &a) { return x.exportPubKey(a.h(), a.c(), 1, a.bytes, &a.u32); },
              CosRet::NOT_SUPPORTED},
            C{"importMainKey",
              [](NFRVAPI &x, Args &a) { return x.importMainKey(a.h(), a.c(), a.bytes, a.bytes, 16, 16, 1); },
              CosRet::NOT_SUPPORTED},
            C{"importWorkKey",
              [](NFRVAPI &x, Args &a) {
                  // The same bytes buffer stands for both key inputs; any write by the default
                  // would show in the final byte check.
                  return x.importWorkKey(a.h(), a.c(), a.bytes, a.bytes, 16, 16, 1, 0, 0);
              },
              CosRet::NOT_SUPPORTED},
            C{"encryptWithWorkKey",
              [](NFRVAPI &x, Args &a) {
                  // Input, output and the extra buffer are all a.bytes, with the output length
                  // going to a.u32.
                  return x.encryptWithWorkKey(a.h(), a.c(), a.bytes, 16, a.bytes, a.bytes, &a.u32);
              },
              CosRet::NOT_SUPPORTED},
            C{"decryptWithWorkKey",
              [](NFRVAPI &x, Args &a) {
                  // Mirrors the encrypt row, so both directions of the work-key default are held
                  // to the same rule.
                  return x.decryptWithWorkKey(a.h(), a.c(), a.bytes, 16, a.bytes, a.bytes, &a.u32);
              },
              CosRet::NOT_SUPPORTED},
            C{"destroySEKey", [](NFRVAPI &x, Args &a) { return x.destroySEKey(a.h(), a.c()); },
              CosRet::NOT_SUPPORTED},
            C{"whoAmI", [](NFRVAPI &x, Args &a) { return x.whoAmI(a.h(), a.c(), a.bytes, &a.u32); },
              CosRet::NOT_SUPPORTED},
            C{"getFlashID", [](NFRVAPI &x, Args &a) { return x.getFlashID(a.h(), a.c(), a.bytes, &a.u32); },
              CosRet::NOT_SUPPORTED},
            C{"writeCert", [](NFRVAPI &x, Args &a) { return x.writeCert(a.h(), a.c(), 1, a.bytes, 32); },
              CosRet::NOT_SUPPORTED},
            C{"deleteCert", [](NFRVAPI &x, Args &a) { return x.deleteCert(a.h(), a.c(), 1); },
              CosRet::NOT_SUPPORTED},
            C{"readCert", [](NFRVAPI &x, Args &a) { return x.readCert(a.h(), a.c(), 1, a.bytes, &a.u32); },
              CosRet::NOT_SUPPORTED},
            C{"getFreeSpaceSize",
              [](NFRVAPI &x, Args &a) { return x.getFreeSpaceSize(a.h(), a.c(), &a.u32); },
              CosRet::NOT_SUPPORTED},
            C{"deleteAllCerts", [](NFRVAPI &x, Args &a) { return x.deleteAllCerts(a.h(), a.c()); },
              CosRet::NOT_SUPPORTED},
        });
}

// ---------------------------------------------------------------- COSFeature

class PlainCOSFeature : public COSFeature
{
};

// COSFeature has two setFeatures overloads; each default is checked on its own row.
TEST(APIDefaults, COSFeature)
{
    // The empty PlainCOSFeature compiles only while both setFeatures overloads keep their
    // defaults.
    static_assert(!std::is_abstract_v<COSFeature>);
    PlainCOSFeature derived;
    using C = Case<COSFeature>;
    // The unsigned leading argument on the second row selects the overload that also takes a COS
    // type.
    runTable<COSFeature>(
        derived, {
                     C{"setFeatures(version, info)",
                       [](COSFeature &x, Args &a) { return x.setFeatures(a.bytes, 4, a.bytes, 16); },
                       CosRet::NOT_SUPPORTED},
                     C{"setFeatures(cosType, version, info)",
                       [](COSFeature &x, Args &a) { return x.setFeatures(202u, a.bytes, 4, a.bytes, 16); },
                       CosRet::NOT_SUPPORTED},
                 });
}

// ---------------------------------------------------------------- all-pure bases
//
// ReaderAPI, HSWQAPI, SPIAPI and SKFAPI have no defaults: a derived class must
// override every operation, and objects are released through the base.

class PureReaderAPI : public ReaderAPI
{
public:
    // One of the five ReaderAPI overrides; ReaderAPI has no defaults, so each must be written out
    // to make the class concrete.
    CosRet powerOn(void *, _cosDeviceContext *, uint64_t, uint8_t *, uint64_t *) override
    {
        return CosRet::OK;
    }
    CosRet powerOff(void *, _cosDeviceContext *, uint64_t) override { return CosRet::OK; }
    CosRet sendAPDU(void *, _cosDeviceContext *, uint64_t, const uint8_t *, uint64_t, uint8_t *,
                    uint64_t *) override
    {
        return CosRet::OK;
    }
    CosRet warmReset(void *, _cosDeviceContext *, uint64_t, uint8_t *, uint64_t *) override
    {
        return CosRet::OK;
    }
    CosRet coldReset(void *, _cosDeviceContext *, uint64_t, uint8_t *, uint64_t *) override
    {
        // The last reader operation answers DEV_BUSY instead of OK, so the test can tell that this
        // override, reached through the base, gave the answer.
        return CosRet::DEV_BUSY;
    }
};

// Overrides every HSWQAPI operation; all answer OK except the last.
class PureHSWQAPI : public HSWQAPI
{
public:
    CosRet setSelfData(void *, _cosDeviceContext *, const uint8_t *, uint64_t) override { return CosRet::OK; }
    CosRet setTemplate(void *, _cosDeviceContext *, const _COSAPI_FPRecord *, const uint8_t *,
                       uint64_t) override
    {
        return CosRet::OK;
    }
    CosRet getTemplate(void *, _cosDeviceContext *, const _COSAPI_FPRecord *, uint8_t *, uint64_t *) override
    {
        return CosRet::OK;
    }
    CosRet setHash(void *, _cosDeviceContext *, const _COSAPI_FPRecord *, const uint8_t *, uint64_t) override
    {
        return CosRet::OK;
    }
    CosRet getHash(void *, _cosDeviceContext *, const _COSAPI_FPRecord *, uint8_t *, uint64_t *) override
    {
        return CosRet::OK;
    }
    CosRet setFingerName(void *, _cosDeviceContext *, const _COSAPI_FPRecord *, const char *) override
    {
        return CosRet::OK;
    }
    CosRet getFingerName(void *, _cosDeviceContext *, const _COSAPI_FPRecord *, char *, uint64_t *) override
    {
        return CosRet::OK;
    }
    CosRet sendFidoCommand(void *, _cosDeviceContext *, const uint8_t *, uint64_t, uint8_t *,
                           uint64_t *) override
    {
        return CosRet::OK;
    }
    CosRet setMultiFingerFlag(void *, _cosDeviceContext *, uint8_t) override { return CosRet::OK; }
    // Its DEV_BUSY marks that a call through an HSWQAPI pointer landed in this class.
    CosRet getMultiFingerFlag(void *, _cosDeviceContext *, uint8_t *) override { return CosRet::DEV_BUSY; }
};

// Overrides all five SPIAPI operations.
class PureSPIAPI : public SPIAPI
{
public:
    CosRet sensorSetReset(void *, _cosDeviceContext *, uint8_t) override { return CosRet::OK; }
    CosRet setCS(void *, _cosDeviceContext *, uint8_t) override { return CosRet::OK; }
    CosRet spiWrite(void *, _cosDeviceContext *, const uint8_t *, uint64_t) override { return CosRet::OK; }
    CosRet spiRead(void *, _cosDeviceContext *, uint8_t *, uint64_t *) override { return CosRet::OK; }
    // Answers DEV_BUSY, the same marker the reader and HSWQ classes use, checked through the base
    // pointer below.
    CosRet getIntLevel(void *, _cosDeviceContext *, uint8_t *) override { return CosRet::DEV_BUSY; }
};

// Every operation of the smart-key interface, each answering its own marker.
class PureSKFAPI : public SKFAPI
{
public:
    using Ctx = _cosDeviceContext;
    using U8P = const uint8_t *;
    // The check and length helpers take no handle or context, unlike the device operations that
    // follow.
    CosRet checkSignType(uint8_t) override { return CosRet::OK; }
    CosRet checkPinType(uint8_t) override { return CosRet::OK; }
    CosRet checkPaddingType(uint8_t) override { return CosRet::OK; }
    CosRet checkHashAlg(uint32_t) override { return CosRet::OK; }
    // Answers OK without writing the block length; only the final sendCommand override is ever
    // called.
    CosRet getAlgBlockLen(uint32_t, uint64_t *) override { return CosRet::OK; }
    CosRet getAlgKeyLen(uint32_t, uint64_t *) override { return CosRet::OK; }
    // Command encryption ends with a bool flag; the override ignores every argument.
    CosRet encryptCmd(void *, Ctx *, uint32_t, U8P, uint64_t, U8P, uint64_t, U8P, uint64_t, uint8_t *,
                      uint64_t *, bool) override
    {
        return CosRet::OK;
    }
    CosRet doCmdMAC(void *, Ctx *, uint32_t, U8P, uint64_t, U8P, uint64_t, uint8_t *, uint64_t *) override
    {
        return CosRet::OK;
    }
    CosRet setLabel(void *, Ctx *, U8P, uint64_t) override { return CosRet::OK; }
    CosRet getDevInfo(void *, Ctx *, _COSAPI_SKF_DevInfo *) override { return CosRet::OK; }
    CosRet devAuth(void *, Ctx *, uint32_t, U8P, uint64_t) override { return CosRet::OK; }
    CosRet changeDevAuthKey(void *, Ctx *, uint32_t, U8P, uint64_t, U8P, uint64_t) override
    {
        return CosRet::OK;
    }
    CosRet changeDevAuthKey_Plain(void *, Ctx *, U8P, uint64_t) override { return CosRet::OK; }
    CosRet genRandom(void *, Ctx *, uint8_t *, uint64_t) override { return CosRet::OK; }
    CosRet verifyPin(void *, Ctx *, uint8_t, uint16_t, U8P, uint64_t) override { return CosRet::OK; }
    CosRet changePin(void *, Ctx *, uint8_t, uint16_t, U8P, uint64_t, U8P, uint64_t) override
    {
        return CosRet::OK;
    }
    CosRet unlockPin(void *, Ctx *, uint16_t, U8P, uint64_t, U8P, uint64_t) override { return CosRet::OK; }
    CosRet getPinInfo(void *, Ctx *, uint8_t, uint16_t, _COSAPI_SKF_PinInfo *) override { return CosRet::OK; }
    CosRet clearSecureState(void *, Ctx *, uint16_t) override { return CosRet::OK; }
    CosRet createApplication(void *, Ctx *, const Struct_cosAPPLICATIONINFO *) override { return CosRet::OK; }
    CosRet enumApplication(void *, Ctx *, uint8_t *, uint64_t *) override { return CosRet::OK; }
    CosRet deleteApplication(void *, Ctx *, U8P, uint64_t) override { return CosRet::OK; }
    CosRet openApplication(void *, Ctx *, U8P, uint64_t, _COSAPI_SKF_AppOpenInfo *) override
    {
        return CosRet::OK;
    }
    CosRet closeApplication(void *, Ctx *, uint16_t) override { return CosRet::OK; }
    CosRet createFile(void *, Ctx *, uint16_t, const _COSAPI_SKF_FileAttr *) override { return CosRet::OK; }
    CosRet deleteFile(void *, Ctx *, uint16_t, U8P, uint64_t) override { return CosRet::OK; }
    CosRet enumFiles(void *, Ctx *, uint16_t, uint8_t *, uint64_t *) override { return CosRet::OK; }
    CosRet getFileInfo(void *, Ctx *, uint16_t, U8P, uint64_t, _COSAPI_SKF_FileInfo *) override
    {
        return CosRet::OK;
    }
    CosRet readFile(void *, Ctx *, uint16_t, uint64_t, uint64_t, U8P, uint64_t, uint8_t *,
                    uint64_t *) override
    {
        return CosRet::OK;
    }
    CosRet writeFile(void *, Ctx *, uint16_t, uint64_t, U8P, uint64_t, U8P, uint64_t) override
    {
        return CosRet::OK;
    }
    CosRet createContainer(void *, Ctx *, uint16_t, U8P, uint64_t, uint16_t *) override { return CosRet::OK; }
    CosRet openContainer(void *, Ctx *, uint16_t, U8P, uint64_t, uint16_t *) override { return CosRet::OK; }
    CosRet closeContainer(void *, Ctx *, uint16_t, uint16_t) override { return CosRet::OK; }
    CosRet enumContainer(void *, Ctx *, uint16_t, uint8_t *, uint64_t *) override { return CosRet::OK; }
    CosRet deleteContainer(void *, Ctx *, uint16_t, U8P, uint64_t) override { return CosRet::OK; }
    CosRet getContainerInfo(void *, Ctx *, uint16_t, U8P, uint64_t, _COSAPI_SKF_ContainerInfo *) override
    {
        return CosRet::OK;
    }
    CosRet importCertificate(void *, Ctx *, uint16_t, uint16_t, uint8_t, U8P, uint64_t) override
    {
        return CosRet::OK;
    }
    CosRet exportCertificate(void *, Ctx *, uint16_t, uint16_t, uint8_t, uint8_t *, uint64_t *) override
    {
        return CosRet::OK;
    }
    CosRet genECCKeyPair(void *, Ctx *, uint16_t, uint16_t, uint32_t, uint8_t *, uint64_t *) override
    {
        return CosRet::OK;
    }
    CosRet importECCKeyPair(void *, Ctx *, uint16_t, uint16_t, uint32_t, uint32_t, uint32_t, U8P, uint64_t,
                            uint32_t, U8P, uint64_t, U8P, uint64_t) override
    {
        return CosRet::OK;
    }
    CosRet eccSignData(void *, Ctx *, uint16_t, uint16_t, uint8_t, U8P, uint64_t, U8P, uint64_t, uint32_t *,
                       uint8_t *, uint64_t *) override
    {
        return CosRet::OK;
    }
    CosRet eccVerify(void *, Ctx *, uint32_t, U8P, uint64_t, U8P, uint64_t, U8P, uint64_t) override
    {
        return CosRet::OK;
    }
    CosRet eccExportSessionKey(void *, Ctx *, uint16_t, uint16_t, uint32_t, U8P, uint64_t, uint32_t,
                               uint32_t *, uint8_t *, uint64_t *, uint16_t *) override
    {
        return CosRet::OK;
    }
    CosRet eccExportSessionKeyEx(void *, Ctx *, uint16_t, uint16_t, uint16_t, uint32_t, U8P, uint64_t,
                                 uint32_t *, uint8_t *, uint64_t *) override
    {
        return CosRet::OK;
    }
    CosRet extECCEncrypt(void *, Ctx *, uint32_t, U8P, uint64_t, U8P, uint64_t, uint32_t *, uint8_t *,
                         uint64_t *) override
    {
        return CosRet::OK;
    }
    CosRet extECCDecrypt(void *, Ctx *, uint32_t, U8P, uint64_t, U8P, uint64_t, uint8_t *,
                         uint64_t *) override
    {
        return CosRet::OK;
    }
    CosRet extECCSign(void *, Ctx *, uint32_t, U8P, uint64_t, U8P, uint64_t, uint8_t *, uint64_t *) override
    {
        return CosRet::OK;
    }
    CosRet generateAgreementDataWithECC(void *, Ctx *, uint16_t, uint16_t, uint32_t, U8P, uint64_t,
                                        uint32_t *, uint8_t *, uint64_t *, uint32_t *) override
    {
        return CosRet::OK;
    }
    CosRet generateAgreementDataAndKeyWithECC(void *, Ctx *, uint16_t, uint16_t, uint32_t, uint32_t, U8P,
                                              uint64_t, uint32_t, U8P, uint64_t, U8P, uint64_t, U8P, uint64_t,
                                              uint32_t *, uint8_t *, uint64_t *, uint16_t *) override
    {
        return CosRet::OK;
    }
    CosRet generateKeyWithECC(void *, Ctx *, uint16_t, uint16_t, uint32_t, uint32_t, U8P, uint64_t, uint32_t,
                              U8P, uint64_t, U8P, uint64_t, uint16_t *) override
    {
        return CosRet::OK;
    }
    CosRet exportPublicKey(void *, Ctx *, uint16_t, uint16_t, uint8_t, uint8_t *, uint32_t *, uint8_t *,
                           uint64_t *) override
    {
        return CosRet::OK;
    }
    CosRet importSessionKey(void *, Ctx *, uint16_t, uint16_t, uint32_t, uint8_t, uint32_t, U8P, uint64_t,
                            uint16_t *) override
    {
        return CosRet::OK;
    }
    CosRet importSymmKey(void *, Ctx *, uint16_t, uint16_t, uint32_t, U8P, uint64_t, uint16_t *) override
    {
        return CosRet::OK;
    }
    CosRet setSymmKey(void *, Ctx *, uint16_t, uint16_t, uint32_t, U8P, uint64_t, uint16_t *) override
    {
        return CosRet::OK;
    }
    CosRet encryptInit(void *, Ctx *, uint16_t, uint16_t, uint16_t, uint32_t, U8P, uint64_t, uint32_t,
                       uint32_t) override
    {
        return CosRet::OK;
    }
    CosRet encrypt(void *, Ctx *, uint16_t, uint16_t, uint16_t, U8P, uint64_t, uint8_t *, uint64_t *) override
    {
        return CosRet::OK;
    }
    CosRet encryptUpdate(void *, Ctx *, uint16_t, uint16_t, uint16_t, U8P, uint64_t, uint8_t *,
                         uint64_t *) override
    {
        return CosRet::OK;
    }
    CosRet encryptFinal(void *, Ctx *, uint16_t, uint16_t, uint16_t, U8P, uint64_t, uint8_t *,
                        uint64_t *) override
    {
        return CosRet::OK;
    }
    CosRet decryptInit(void *, Ctx *, uint16_t, uint16_t, uint16_t, uint32_t, U8P, uint64_t, uint32_t,
                       uint32_t) override
    {
        return CosRet::OK;
    }
    CosRet decrypt(void *, Ctx *, uint16_t, uint16_t, uint16_t, U8P, uint64_t, uint8_t *, uint64_t *) override
    {
        return CosRet::OK;
    }
    CosRet decryptUpdate(void *, Ctx *, uint16_t, uint16_t, uint16_t, U8P, uint64_t, uint8_t *,
                         uint64_t *) override
    {
        return CosRet::OK;
    }
    CosRet decryptFinal(void *, Ctx *, uint16_t, uint16_t, uint16_t, U8P, uint64_t, uint8_t *,
                        uint64_t *) override
    {
        return CosRet::OK;
    }
    CosRet digestInit(void *, Ctx *, uint32_t, uint32_t, U8P, uint64_t, U8P, uint64_t) override
    {
        return CosRet::OK;
    }
    CosRet digest(void *, Ctx *, uint32_t, U8P, uint64_t, uint8_t *, uint64_t *) override
    {
        return CosRet::OK;
    }
    CosRet digestUpdate(void *, Ctx *, U8P, uint64_t) override { return CosRet::OK; }
    CosRet digestFinal(void *, Ctx *, uint32_t, U8P, uint64_t, uint8_t *, uint64_t *) override
    {
        return CosRet::OK;
    }
    CosRet macInit(void *, Ctx *, uint16_t, uint16_t, uint16_t, uint32_t, U8P, uint64_t, uint32_t,
                   uint32_t) override
    {
        return CosRet::OK;
    }
    CosRet mac(void *, Ctx *, uint16_t, uint16_t, uint16_t, U8P, uint64_t, uint8_t *, uint64_t *) override
    {
        return CosRet::OK;
    }
    CosRet macUpdate(void *, Ctx *, uint16_t, uint16_t, uint16_t, U8P, uint64_t) override
    {
        return CosRet::OK;
    }
    CosRet macFinal(void *, Ctx *, uint16_t, uint16_t, uint16_t, U8P, uint64_t, uint8_t *,
                    uint64_t *) override
    {
        return CosRet::OK;
    }
    // Ends the symmetric session-key group; the RSA overrides follow.
    CosRet destroySessionKey(void *, Ctx *, uint16_t, uint16_t, uint16_t) override { return CosRet::OK; }
    CosRet genExtRSAKey(void *, Ctx *, uint16_t, _COSAPI_SKF_RSAPRIVATEKEYBLOB *) override
    {
        return CosRet::OK;
    }
    CosRet genRSAKeyPair(void *, Ctx *, uint16_t, uint16_t, uint16_t, uint8_t *, uint64_t *) override
    {
        return CosRet::OK;
    }
    CosRet importRSAKeyPair(void *, Ctx *, uint16_t, uint16_t, uint32_t, U8P, uint32_t, uint32_t, U8P,
                            uint32_t) override
    {
        return CosRet::OK;
    }
    CosRet RSASignData(void *, Ctx *, uint16_t, uint16_t, uint8_t, uint32_t, U8P, uint64_t, uint8_t *,
                       uint64_t *) override
    {
        return CosRet::OK;
    }
    CosRet RSAVerify(void *, Ctx *, uint8_t, uint32_t, uint32_t, U8P, uint64_t, U8P, uint64_t, U8P,
                     uint64_t) override
    {
        return CosRet::OK;
    }
    CosRet RSAExportSessionKey(void *, Ctx *, uint16_t, uint16_t, uint32_t, uint32_t, U8P, uint64_t,
                               uint8_t *, uint64_t *, uint16_t *) override
    {
        return CosRet::OK;
    }
    CosRet RSAExportSessionKeyEx(void *, Ctx *, uint16_t, uint16_t, uint16_t, uint32_t, U8P, uint64_t,
                                 uint8_t *, uint64_t *) override
    {
        return CosRet::OK;
    }
    CosRet extRSAPubKeyOperation(void *, Ctx *, uint32_t, U8P, uint64_t, U8P, uint64_t, uint8_t *,
                                 uint64_t *) override
    {
        return CosRet::OK;
    }
    CosRet extRSAPriKeyOperation(void *, Ctx *, const _COSAPI_SKF_RSAPRIVATEKEYBLOB *, U8P, uint64_t,
                                 uint8_t *, uint64_t *) override
    {
        return CosRet::OK;
    }
    // The only SKF override not answering OK; its DEV_BUSY lets the test see the call reached
    // PureSKFAPI through an SKFAPI pointer.
    CosRet sendCommand(void *, Ctx *, U8P, uint64_t, uint8_t *, uint64_t *) override
    {
        return CosRet::DEV_BUSY;
    }
};

// Holds the four all-pure bases to their contract: abstract on their own, concrete once every
// operation is overridden, and deletable through a base pointer.
TEST(APIDefaults, AllPureBasesNeedEveryOperation)
{
    // Each pair fails the build in two ways: if the base gains a default for everything, or if it
    // gains a pure operation the Pure class does not override.
    static_assert(std::is_abstract_v<ReaderAPI> && !std::is_abstract_v<PureReaderAPI>);
    static_assert(std::is_abstract_v<HSWQAPI> && !std::is_abstract_v<PureHSWQAPI>);
    static_assert(std::is_abstract_v<SPIAPI> && !std::is_abstract_v<PureSPIAPI>);
    static_assert(std::is_abstract_v<SKFAPI> && !std::is_abstract_v<PureSKFAPI>);
    // Each base is released through unique_ptr to the base below, which needs a virtual destructor
    // to destroy the derived object properly.
    static_assert(std::has_virtual_destructor_v<ReaderAPI> && std::has_virtual_destructor_v<HSWQAPI> &&
                  std::has_virtual_destructor_v<SPIAPI> && std::has_virtual_destructor_v<SKFAPI>);

    // The last operation of each reaches the derived class through the base.
    Args a;
    // Gives the calls defined argument values; this test does not compare them afterwards.
    fill(a);
    std::unique_ptr<ReaderAPI> reader = std::make_unique<PureReaderAPI>();
    // DEV_BUSY comes only from PureReaderAPI's coldReset, so this shows the virtual call reached
    // the derived class.
    EXPECT_EQ(reader->coldReset(a.h(), a.c(), 0, a.bytes, &a.u64), CosRet::DEV_BUSY);
    std::unique_ptr<HSWQAPI> hswq = std::make_unique<PureHSWQAPI>();
    // Only PureHSWQAPI's getMultiFingerFlag answers DEV_BUSY, so this proves dispatch through the
    // HSWQAPI pointer.
    EXPECT_EQ(hswq->getMultiFingerFlag(a.h(), a.c(), &a.u8), CosRet::DEV_BUSY);
    std::unique_ptr<SPIAPI> spi = std::make_unique<PureSPIAPI>();
    // Only PureSPIAPI's getIntLevel answers DEV_BUSY, so this proves dispatch through the SPIAPI
    // pointer.
    EXPECT_EQ(spi->getIntLevel(a.h(), a.c(), &a.u8), CosRet::DEV_BUSY);
    std::unique_ptr<SKFAPI> skf = std::make_unique<PureSKFAPI>();
    // The same check for the smart-key interface, through its sendCommand override.
    EXPECT_EQ(skf->sendCommand(a.h(), a.c(), a.bytes, 8, a.bytes, &a.u64), CosRet::DEV_BUSY);
}

} // namespace
