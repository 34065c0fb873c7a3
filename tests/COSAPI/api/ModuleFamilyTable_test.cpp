// Every row of the module family table and of the match-on-chip fingerprint
// table, field by field: the rows are data the engines trust, so a swapped
// pair of flags or limits shows here as a changed line rather than as a
// module that quietly behaves like another family.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "DevAPI_ModuleFamilies.h"
#include "FPAPI_MOCLinks.h"
#include "WBFModuleGuards.h"

namespace
{

// Renders one exchange as row text: "-" when absent, otherwise the letter kWays gives for the
// way's enum value, then "c" when it goes on the channel and "/ms" for a nonzero timeout. Way R on
// the channel with 300 ms gives "Rc/300"; way P off the channel with no timeout gives "P".
std::string op(const ModuleOpRow &r)
{
    static const char *const kWays[] = {"-", "P", "R", "S"};
    if (r.way == ModuleExchange::Absent)
        return "-";
    std::string s = kWays[static_cast<int>(r.way)];
    if (r.onChannel)
        s += "c";
    if (r.timeoutMs != 0)
        s += "/" + std::to_string(r.timeoutMs);
    return s;
}

// Compares addresses, not contents: a guard with the same bytes stored elsewhere prints as
// "other".
std::string guard(const uint8_t *g)
{
    if (g == nullptr)
        return "none";
    if (g == WBFModule_ClearGuard)
        return "clear";
    if (g == WBFModule_MOH80ClearGuard)
        return "moh80";
    return "other";
}

// Uppercase hex with no prefix or leading zeros: 0x169818 prints as 169818.
std::string hex(uint32_t v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%X", v);
    return buf;
}

// One line per row, in the order the fields are read by the engine.
std::string describe(const ModuleFamilyTable &t)
{
    // Each field prints as name=value; flags and counts go through to_string, so true reads 1.
    std::string s = "mask=" + hex(t.info.supportedMask);
    s += " info=" + std::to_string(t.info.reports);
    s += " a1=" + op(t.info.deviceInfo) + " b7=" + op(t.info.presses) + " a7a9=" + op(t.info.infoText);
    s += " fixcap=" + std::to_string(t.info.fixedCapacity);
    s += " presses=" + std::to_string(t.info.fixedPresses) + "/" + std::to_string(t.info.fixedFirstPhase);
    s += " init=" + std::to_string(t.connect.steps) + " mutexOnly=" + std::to_string(t.connect.mutexOnly);
    s += " sleep=" + std::to_string(t.connect.sleepMs);
    // The calibration enum prints as its integer, for example cal=1/300 on SerialMOC and cal=2/800
    // on SerialMOH.
    s += " cal=" + std::to_string(static_cast<int>(t.connect.calibration)) + "/" +
         std::to_string(t.connect.calibrationTimeoutMs);
    s += " b1=" + op(t.connect.channelIv) + " b5=" + op(t.keys.sessionKey) +
         " b5ctx=" + std::to_string(t.keys.sessionKeyContextMs);
    s += " b5always=" + std::to_string(t.keys.sessionKeyAlwaysSent);
    s += " b0=" + op(t.keys.keyImport) + " b0transport=" + std::to_string(t.keys.keyImportChecksTransport);
    s += " b2=" + op(t.format) + " b4=" + op(t.sign) + " fe=" + op(t.clear) + " guard=" + guard(t.clearGuard);
    s += " fd=" + op(t.loader.toLoader) +
         " fdParserOnly=" + std::to_string(t.loader.checks == ModuleReadyCheck::Parser);
    s += " a2=" + op(t.writeSN) + " a0=" + op(t.baudRate);
    // Three numbers run together: raw=110 is frames 1, framesEx 1 and argCheck 0, and raw=111 on
    // the MOS rows sets all three.
    s += " raw=" + std::to_string(t.raw.frames) + std::to_string(t.raw.framesEx) + std::to_string(t.raw.argCheck);
    // In the rows below, fc is set only where the mask carries 0x200000 (369818).
    s += " fc=" + op(t.info.moduleId) + " a7always=" + std::to_string(t.info.productIdAlways);
    s += " check=" + std::to_string(t.connect.moduleCheck);
    // What only the USB match-on-chip rows set.
    s += " drain=" + std::to_string(t.connect.drainMs);
    s += " fdBoth=" + std::to_string(t.loader.checks == ModuleReadyCheck::Both);
    s += " fdStatus=" + std::to_string(t.loader.statusMapped);
    s += " fdUnansweredOk=" + std::to_string(t.loader.unansweredIsSuccess);
    s += " suspend=" + std::to_string(t.selectiveSuspend);
    return s;
}

// Unlike op, a supported op always prints both numbers, so "0/0" is supported with zero context
// and reply times while "-" is unsupported.
std::string linkOp(const MOCLinkOp &o)
{
    if (!o.supported)
        return "-";
    return std::to_string(o.contextMs) + "/" + std::to_string(o.replyTimeoutMs);
}

std::string describe(const MOCLinkTable &t)
{
    std::string s = "enroll=" + linkOp(t.enroll) + " enrollPoll=" + linkOp(t.enrollPoll);
    s += " verify=" + linkOp(t.verify) + " verifyPoll=" + linkOp(t.verifyPoll) + " abort=" + linkOp(t.abort);
    s += " calibrate=" + linkOp(t.calibrate) + " list=" + linkOp(t.list) + " bios=" + linkOp(t.biosList);
    s += " remove=" + linkOp(t.remove) + " image=" + linkOp(t.image) + " sysParam=" + linkOp(t.sysParam);
    s += " compare=" + linkOp(t.compare) + " chunk=" + linkOp(t.chunk);
    s += " listFlag=" + std::to_string(t.listVerifyNeedsFlag) + " bitmap32=" + std::to_string(t.listBitmap32);
    s += " data=" + std::to_string(t.dataRecords) + " polls=" + std::to_string(t.pollExchanges);
    s += " chunkRead=" + std::to_string(t.chunkReadLength);
    return s;
}

TEST(MOCLinkTable, EveryRowKeepsItsFields)
{
    // Only HID sets reply timeouts (900 on verifyPoll, 1000 on abort, 60000 on image), and only
    // Serial sets context times on enroll, verify, abort, list and sysParam; Felvo alone polls 11
    // exchanges and reads 3500-byte chunks.
    const struct {
        const char *name;
        const MOCLinkTable *table;
        const char *expected;
    } rows[] = {
        {"WBF", &kMOCLink_WBF,
         "enroll=0/0 enrollPoll=2000/0 verify=0/0 verifyPoll=2000/0 abort=0/0 calibrate=5000/0 list=0/0 "
         "bios=0/0 remove=0/0 image=60000/0 sysParam=0/0 compare=0/0 chunk=- listFlag=1 bitmap32=0 data=0 "
         "polls=1 chunkRead=0"},
        {"WBFData", &kMOCLink_WBFData,
         "enroll=0/0 enrollPoll=2000/0 verify=0/0 verifyPoll=2000/0 abort=0/0 calibrate=5000/0 list=0/0 "
         "bios=0/0 remove=0/0 image=60000/0 sysParam=0/0 compare=- chunk=- listFlag=1 bitmap32=0 data=1 "
         "polls=1 chunkRead=0"},
        {"HID", &kMOCLink_HID,
         "enroll=0/0 enrollPoll=0/0 verify=0/0 verifyPoll=0/900 abort=0/1000 calibrate=0/0 list=0/0 bios=- "
         "remove=0/0 image=60000/60000 sysParam=0/0 compare=- chunk=- listFlag=1 bitmap32=1 data=0 polls=1 "
         "chunkRead=0"},
        {"Felvo", &kMOCLink_Felvo,
         "enroll=0/0 enrollPoll=2000/0 verify=0/0 verifyPoll=2000/0 abort=0/0 calibrate=- list=0/0 bios=- "
         "remove=0/0 image=60000/0 sysParam=0/0 compare=- chunk=0/0 listFlag=0 bitmap32=1 data=0 polls=11 "
         "chunkRead=3500"},
        {"Serial", &kMOCLink_Serial,
         "enroll=300/0 enrollPoll=800/0 verify=300/0 verifyPoll=800/0 abort=500/0 calibrate=5000/0 list=300/0 "
         "bios=- remove=0/0 image=60000/0 sysParam=300/0 compare=- chunk=0/0 listFlag=1 bitmap32=1 data=0 "
         "polls=1 chunkRead=0"},
    };
    // The whole line is compared, and the failure message names the row.
    for (const auto &r : rows)
        EXPECT_EQ(describe(*r.table), r.expected) << r.name;
}

// The fields only the USB match-on-chip rows set, as every other row leaves them.
#define NOTHING_ADDED " drain=0 fdBoth=0 fdStatus=1 fdUnansweredOk=0 suspend=0"

// A row's name, its table and the line describe must give for it.
struct Row {
    const char *name;
    const ModuleFamilyTable *table;
    const char *expected;
};

// Rows come in pairs, a Pure row with init=0 and its full row with init=1. The Pure rows of HID,
// Felvo, SerialMOC and SerialMOH have mask 0 and no exchanges; the other Pure rows keep the
// information exchanges, and all but WBFMOSPure drop b5. Only the two WBFMOC rows write out the
// tail, drain 0 or 32, fdBoth 1, fdStatus 0, fdUnansweredOk 1 and suspend 1, instead of
// NOTHING_ADDED.
const Row kRows[] = {
    {"HIDPure", &kModuleFamily_HIDPure,
     "mask=0 info=0 a1=- b7=- a7a9=- fixcap=0 presses=0/0 init=0 mutexOnly=1 sleep=0 cal=0/0 b1=- b5=- "
     "b5ctx=0 b5always=0 b0=- b0transport=0 b2=- b4=- fe=- guard=none fd=- fdParserOnly=0 a2=- a0=- "
     "raw=110 fc=- a7always=0 check=0" NOTHING_ADDED},
    {"HID", &kModuleFamily_HID,
     "mask=169818 info=1 a1=Pc b7=Pc a7a9=Pc fixcap=0 presses=0/0 init=1 mutexOnly=0 sleep=10 cal=0/0 b1=P "
     "b5=P b5ctx=0 b5always=0 b0=P b0transport=0 b2=Pc b4=Pc fe=Pc guard=clear fd=P fdParserOnly=1 a2=- "
     "a0=- raw=110 fc=- a7always=0 check=0" NOTHING_ADDED},
    {"FelvoPure", &kModuleFamily_FelvoPure,
     "mask=0 info=0 a1=- b7=- a7a9=- fixcap=0 presses=0/0 init=0 mutexOnly=0 sleep=0 cal=0/0 b1=- b5=- "
     "b5ctx=0 b5always=0 b0=- b0transport=0 b2=- b4=- fe=- guard=none fd=- fdParserOnly=0 a2=- a0=- "
     "raw=100 fc=- a7always=0 check=0" NOTHING_ADDED},
    {"Felvo", &kModuleFamily_Felvo,
     "mask=161818 info=1 a1=Pc b7=Pc a7a9=Pc fixcap=0 presses=0/0 init=1 mutexOnly=0 sleep=0 cal=0/0 b1=P "
     "b5=P b5ctx=0 b5always=1 b0=P b0transport=1 b2=Pc b4=Pc fe=- guard=clear fd=S fdParserOnly=0 a2=- "
     "a0=- raw=100 fc=- a7always=0 check=0" NOTHING_ADDED},
    {"SerialMOCPure", &kModuleFamily_SerialMOCPure,
     "mask=0 info=0 a1=- b7=- a7a9=- fixcap=0 presses=0/0 init=0 mutexOnly=0 sleep=0 cal=0/0 b1=- b5=- "
     "b5ctx=0 b5always=0 b0=- b0transport=0 b2=- b4=- fe=- guard=none fd=- fdParserOnly=0 a2=- a0=- "
     "raw=110 fc=- a7always=0 check=0" NOTHING_ADDED},
    {"SerialMOC", &kModuleFamily_SerialMOC,
     "mask=169818 info=1 a1=Rc/300 b7=Rc/300 a7a9=Pc/300 fixcap=0 presses=0/0 init=1 mutexOnly=0 sleep=0 "
     "cal=1/300 b1=R/300 b5=R b5ctx=800 b5always=0 b0=R/800 b0transport=1 b2=Rc/1000 b4=Rc/800 fe=Rc "
     "guard=clear fd=Sc fdParserOnly=0 a2=R a0=Rc raw=110 fc=- a7always=0 check=0" NOTHING_ADDED},
    {"SerialMOHPure", &kModuleFamily_SerialMOHPure,
     "mask=0 info=0 a1=- b7=- a7a9=- fixcap=0 presses=0/0 init=0 mutexOnly=0 sleep=0 cal=0/0 b1=- b5=- "
     "b5ctx=0 b5always=0 b0=- b0transport=0 b2=- b4=- fe=- guard=none fd=- fdParserOnly=0 a2=- a0=- "
     "raw=110 fc=- a7always=0 check=0" NOTHING_ADDED},
    {"SerialMOH", &kModuleFamily_SerialMOH,
     "mask=169818 info=1 a1=Rc b7=- a7a9=Pc fixcap=1 presses=16/15 init=1 mutexOnly=0 sleep=0 cal=2/800 "
     "b1=R b5=R b5ctx=0 b5always=0 b0=- b0transport=0 b2=- b4=Rc fe=Rc guard=clear fd=Sc fdParserOnly=0 "
     "a2=R a0=Rc raw=110 fc=- a7always=0 check=0" NOTHING_ADDED},
    {"SerialMOH80Pure", &kModuleFamily_SerialMOH80Pure,
     "mask=169818 info=1 a1=Pc b7=- a7a9=Pc fixcap=1 presses=16/16 init=0 mutexOnly=0 sleep=0 cal=0/0 b1=P "
     "b5=- b5ctx=0 b5always=0 b0=- b0transport=0 b2=- b4=- fe=Pc guard=moh80 fd=P fdParserOnly=1 a2=- a0=- "
     "raw=110 fc=- a7always=0 check=0" NOTHING_ADDED},
    {"SerialMOH80", &kModuleFamily_SerialMOH80,
     "mask=169818 info=1 a1=Pc b7=- a7a9=Pc fixcap=1 presses=16/16 init=1 mutexOnly=0 sleep=0 cal=0/0 b1=P "
     "b5=P b5ctx=0 b5always=0 b0=P b0transport=0 b2=- b4=Pc fe=Pc guard=moh80 fd=P fdParserOnly=1 a2=- "
     "a0=- raw=110 fc=- a7always=0 check=0" NOTHING_ADDED},
    {"SerialMOHG3Pure", &kModuleFamily_SerialMOHG3Pure,
     "mask=169818 info=1 a1=Pc/300 b7=- a7a9=Pc/300 fixcap=1 presses=0/0 init=0 mutexOnly=0 sleep=0 "
     "cal=0/0 b1=P b5=- b5ctx=0 b5always=0 b0=- b0transport=0 b2=- b4=- fe=Pc guard=clear fd=P "
     "fdParserOnly=1 a2=- a0=- raw=110 fc=- a7always=0 check=0" NOTHING_ADDED},
    {"SerialMOHG3", &kModuleFamily_SerialMOHG3,
     "mask=169818 info=1 a1=Pc/300 b7=- a7a9=Pc/300 fixcap=1 presses=0/0 init=1 mutexOnly=0 sleep=0 "
     "cal=0/0 b1=P b5=P b5ctx=0 b5always=0 b0=P b0transport=0 b2=- b4=Pc fe=Pc guard=clear fd=P "
     "fdParserOnly=1 a2=- a0=- raw=110 fc=- a7always=0 check=0" NOTHING_ADDED},
    {"WBFMOH160Pure", &kModuleFamily_WBFMOH160Pure,
     "mask=169818 info=1 a1=Pc b7=- a7a9=Pc fixcap=1 presses=10/8 init=0 mutexOnly=0 sleep=0 cal=0/0 b1=P "
     "b5=- b5ctx=0 b5always=0 b0=- b0transport=1 b2=- b4=- fe=Pc guard=clear fd=P fdParserOnly=0 a2=- a0=- "
     "raw=110 fc=- a7always=0 check=0" NOTHING_ADDED},
    {"WBFMOH160", &kModuleFamily_WBFMOH160,
     "mask=169818 info=1 a1=Pc b7=- a7a9=Pc fixcap=1 presses=10/8 init=1 mutexOnly=0 sleep=0 cal=0/0 b1=P "
     "b5=P b5ctx=0 b5always=0 b0=P b0transport=1 b2=- b4=Pc fe=Pc guard=clear fd=P fdParserOnly=0 a2=- "
     "a0=- raw=110 fc=- a7always=0 check=0" NOTHING_ADDED},
    {"WBFMOH96Pure", &kModuleFamily_WBFMOH96Pure,
     "mask=169818 info=1 a1=Pc b7=- a7a9=Pc fixcap=1 presses=12/12 init=0 mutexOnly=0 sleep=0 cal=0/0 b1=P "
     "b5=- b5ctx=0 b5always=0 b0=- b0transport=1 b2=- b4=- fe=Pc guard=clear fd=P fdParserOnly=0 a2=- a0=- "
     "raw=110 fc=- a7always=1 check=0" NOTHING_ADDED},
    {"WBFMOH96", &kModuleFamily_WBFMOH96,
     "mask=169818 info=1 a1=Pc b7=- a7a9=Pc fixcap=1 presses=12/12 init=1 mutexOnly=0 sleep=0 cal=0/0 b1=P "
     "b5=P b5ctx=0 b5always=0 b0=P b0transport=1 b2=- b4=Pc fe=Pc guard=clear fd=P fdParserOnly=0 a2=- "
     "a0=- raw=110 fc=- a7always=1 check=0" NOTHING_ADDED},
    {"WBFMOHPure", &kModuleFamily_WBFMOHPure,
     "mask=169818 info=1 a1=Pc b7=- a7a9=Pc fixcap=1 presses=16/15 init=0 mutexOnly=0 sleep=0 cal=0/0 b1=P "
     "b5=- b5ctx=0 b5always=0 b0=- b0transport=1 b2=- b4=- fe=Pc guard=clear fd=P fdParserOnly=0 a2=- a0=- "
     "raw=110 fc=- a7always=0 check=0" NOTHING_ADDED},
    {"WBFMOH", &kModuleFamily_WBFMOH,
     "mask=169818 info=1 a1=Pc b7=- a7a9=Pc fixcap=1 presses=16/15 init=1 mutexOnly=0 sleep=0 cal=0/0 b1=P "
     "b5=P b5ctx=0 b5always=0 b0=P b0transport=1 b2=- b4=Pc fe=Pc guard=clear fd=P fdParserOnly=0 a2=- "
     "a0=- raw=110 fc=- a7always=0 check=0" NOTHING_ADDED},
    {"WBFMOHG3Pure", &kModuleFamily_WBFMOHG3Pure,
     "mask=369818 info=1 a1=Pc b7=- a7a9=Pc fixcap=1 presses=0/0 init=0 mutexOnly=0 sleep=0 cal=0/0 b1=P "
     "b5=- b5ctx=0 b5always=0 b0=- b0transport=1 b2=- b4=- fe=Pc guard=clear fd=P fdParserOnly=0 a2=- a0=- "
     "raw=110 fc=Pc a7always=0 check=0" NOTHING_ADDED},
    {"WBFMOHG3", &kModuleFamily_WBFMOHG3,
     "mask=369818 info=1 a1=Pc b7=- a7a9=Pc fixcap=1 presses=0/0 init=1 mutexOnly=0 sleep=0 cal=0/0 b1=P "
     "b5=P b5ctx=0 b5always=0 b0=P b0transport=1 b2=- b4=Pc fe=Pc guard=clear fd=P fdParserOnly=0 a2=- "
     "a0=- raw=110 fc=Pc a7always=0 check=0" NOTHING_ADDED},
    {"WBFMOSPure", &kModuleFamily_WBFMOSPure,
     "mask=169818 info=1 a1=Pc b7=- a7a9=Pc fixcap=1 presses=6/6 init=0 mutexOnly=0 sleep=0 cal=0/0 b1=P "
     "b5=P b5ctx=0 b5always=0 b0=P b0transport=1 b2=Pc b4=Pc fe=Pc guard=clear fd=P fdParserOnly=0 a2=- "
     "a0=- raw=111 fc=- a7always=0 check=0" NOTHING_ADDED},
    {"WBFMOS", &kModuleFamily_WBFMOS,
     "mask=169818 info=1 a1=Pc b7=- a7a9=Pc fixcap=1 presses=6/6 init=1 mutexOnly=0 sleep=0 cal=0/0 b1=P "
     "b5=P b5ctx=0 b5always=0 b0=P b0transport=1 b2=Pc b4=Pc fe=Pc guard=clear fd=P fdParserOnly=0 a2=- "
     "a0=- raw=111 fc=- a7always=0 check=1" NOTHING_ADDED},
    {"WBFMOCPure", &kModuleFamily_WBFMOCPure,
     "mask=369818 info=1 a1=Pc b7=Pc a7a9=Pc fixcap=0 presses=0/0 init=0 mutexOnly=0 sleep=0 cal=0/0 b1=P "
     "b5=- b5ctx=0 b5always=0 b0=- b0transport=1 b2=- b4=- fe=Pc guard=clear fd=P fdParserOnly=0 a2=- a0=- "
     "raw=110 fc=Pc a7always=0 check=0 drain=0 fdBoth=1 fdStatus=0 fdUnansweredOk=1 suspend=1"},
    {"WBFMOC", &kModuleFamily_WBFMOC,
     "mask=369818 info=1 a1=Pc b7=Pc a7a9=Pc fixcap=0 presses=0/0 init=1 mutexOnly=0 sleep=0 cal=0/0 b1=P "
     "b5=P b5ctx=0 b5always=0 b0=P b0transport=1 b2=Pc b4=Pc fe=Pc guard=clear fd=P fdParserOnly=0 a2=- a0=- "
     "raw=110 fc=Pc a7always=0 check=0 drain=32 fdBoth=1 fdStatus=0 fdUnansweredOk=1 suspend=1"},
};

TEST(ModuleFamilyTable, EveryRowKeepsItsFields)
{
    // Each table row is rendered and compared as one string.
    for (const Row &r : kRows)
        EXPECT_EQ(describe(*r.table), r.expected) << r.name;
}

// Prints the rows as they stand, for a reader who changes one on purpose.
TEST(ModuleFamilyTable, DISABLED_Print)
{
    // The DISABLED_ prefix makes gtest skip this unless disabled tests are asked for; it lists the
    // same rows in kRows' order.
    const std::pair<const char *, const ModuleFamilyTable *> all[] = {
        {"HIDPure", &kModuleFamily_HIDPure},
        {"HID", &kModuleFamily_HID},
        {"FelvoPure", &kModuleFamily_FelvoPure},
        {"Felvo", &kModuleFamily_Felvo},
        {"SerialMOCPure", &kModuleFamily_SerialMOCPure},
        {"SerialMOC", &kModuleFamily_SerialMOC},
        {"SerialMOHPure", &kModuleFamily_SerialMOHPure},
        {"SerialMOH", &kModuleFamily_SerialMOH},
        {"SerialMOH80Pure", &kModuleFamily_SerialMOH80Pure},
        {"SerialMOH80", &kModuleFamily_SerialMOH80},
        {"SerialMOHG3Pure", &kModuleFamily_SerialMOHG3Pure},
        {"SerialMOHG3", &kModuleFamily_SerialMOHG3},
        {"WBFMOH160Pure", &kModuleFamily_WBFMOH160Pure},
        {"WBFMOH160", &kModuleFamily_WBFMOH160},
        {"WBFMOH96Pure", &kModuleFamily_WBFMOH96Pure},
        {"WBFMOH96", &kModuleFamily_WBFMOH96},
        {"WBFMOHPure", &kModuleFamily_WBFMOHPure},
        {"WBFMOH", &kModuleFamily_WBFMOH},
        {"WBFMOHG3Pure", &kModuleFamily_WBFMOHG3Pure},
        {"WBFMOHG3", &kModuleFamily_WBFMOHG3},
        {"WBFMOSPure", &kModuleFamily_WBFMOSPure},
        {"WBFMOS", &kModuleFamily_WBFMOS},
        {"WBFMOCPure", &kModuleFamily_WBFMOCPure},
        {"WBFMOC", &kModuleFamily_WBFMOC},
    };
    // Each line reads "ROW name|" followed by the same text kRows expects for that row.
    for (const auto &[name, table] : all)
        std::printf("ROW %s|%s\n", name, describe(*table).c_str());
}

} // namespace
