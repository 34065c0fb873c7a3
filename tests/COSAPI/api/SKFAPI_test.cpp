// The key-store members without a device: the check and length tables, the
// output convention, the link-policy table, and what every device slot
// answers when the member lacks its transport or its parser.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "KeyStoreAPIs.h"

namespace
{

// A slot's name (the stringized member name, used in failure messages and to pick which slots to
// skip) paired with a callable that runs that member on whichever SKFAPI object it is given.
struct Slot {
    const char *name;
    std::function<CosRet(SKFAPI &)> call;
};

// Every device slot, in slot order, with null pointers and zeros.
#define SLOT(op, ...)                                                                                        \
    Slot                                                                                                     \
    {                                                                                                        \
#op, [](SKFAPI & s) { return s.op(__VA_ARGS__); }                                                    \
    }
// Each SLOT entry stringizes the member name and wraps a lambda that passes the listed null
// pointers and zeros. The missing-transport test asserts this table holds 73 entries, so adding or
// removing a slot means changing that count too.
const std::vector<Slot> kDeviceSlots = {
    SLOT(setLabel, nullptr, nullptr, nullptr, 0),
    SLOT(getDevInfo, nullptr, nullptr, nullptr),
    SLOT(devAuth, nullptr, nullptr, 0, nullptr, 0),
    SLOT(changeDevAuthKey, nullptr, nullptr, 0, nullptr, 0, nullptr, 0),
    SLOT(changeDevAuthKey_Plain, nullptr, nullptr, nullptr, 0),
    SLOT(genRandom, nullptr, nullptr, nullptr, 0),
    SLOT(verifyPin, nullptr, nullptr, 0, 0, nullptr, 0),
    SLOT(changePin, nullptr, nullptr, 0, 0, nullptr, 0, nullptr, 0),
    SLOT(unlockPin, nullptr, nullptr, 0, nullptr, 0, nullptr, 0),
    SLOT(getPinInfo, nullptr, nullptr, 0, 0, nullptr),
    SLOT(clearSecureState, nullptr, nullptr, 0),
    SLOT(createApplication, nullptr, nullptr, nullptr),
    SLOT(enumApplication, nullptr, nullptr, nullptr, nullptr),
    SLOT(deleteApplication, nullptr, nullptr, nullptr, 0),
    SLOT(openApplication, nullptr, nullptr, nullptr, 0, nullptr),
    SLOT(closeApplication, nullptr, nullptr, 0),
    SLOT(createFile, nullptr, nullptr, 0, nullptr),
    SLOT(deleteFile, nullptr, nullptr, 0, nullptr, 0),
    SLOT(enumFiles, nullptr, nullptr, 0, nullptr, nullptr),
    SLOT(getFileInfo, nullptr, nullptr, 0, nullptr, 0, nullptr),
    SLOT(readFile, nullptr, nullptr, 0, 0, 0, nullptr, 0, nullptr, nullptr),
    SLOT(writeFile, nullptr, nullptr, 0, 0, nullptr, 0, nullptr, 0),
    SLOT(createContainer, nullptr, nullptr, 0, nullptr, 0, nullptr),
    SLOT(openContainer, nullptr, nullptr, 0, nullptr, 0, nullptr),
    SLOT(closeContainer, nullptr, nullptr, 0, 0),
    SLOT(enumContainer, nullptr, nullptr, 0, nullptr, nullptr),
    SLOT(deleteContainer, nullptr, nullptr, 0, nullptr, 0),
    SLOT(getContainerInfo, nullptr, nullptr, 0, nullptr, 0, nullptr),
    SLOT(importCertificate, nullptr, nullptr, 0, 0, 0, nullptr, 0),
    SLOT(exportCertificate, nullptr, nullptr, 0, 0, 0, nullptr, nullptr),
    SLOT(genECCKeyPair, nullptr, nullptr, 0, 0, 0, nullptr, nullptr),
    SLOT(importECCKeyPair, nullptr, nullptr, 0, 0, 0, 0, 0, nullptr, 0, 0, nullptr, 0, nullptr, 0),
    SLOT(eccSignData, nullptr, nullptr, 0, 0, 0, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr),
    SLOT(eccVerify, nullptr, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0),
    SLOT(eccExportSessionKey, nullptr, nullptr, 0, 0, 0, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr),
    SLOT(eccExportSessionKeyEx, nullptr, nullptr, 0, 0, 0, 0, nullptr, 0, nullptr, nullptr, nullptr),
    SLOT(extECCEncrypt, nullptr, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr),
    SLOT(extECCDecrypt, nullptr, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, nullptr),
    SLOT(extECCSign, nullptr, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, nullptr),
    SLOT(generateAgreementDataWithECC, nullptr, nullptr, 0, 0, 0, nullptr, 0, nullptr, nullptr, nullptr,
         nullptr),
    SLOT(generateAgreementDataAndKeyWithECC, nullptr, nullptr, 0, 0, 0, 0, nullptr, 0, 0, nullptr, 0, nullptr,
         0, nullptr, 0, nullptr, nullptr, nullptr, nullptr),
    SLOT(generateKeyWithECC, nullptr, nullptr, 0, 0, 0, 0, nullptr, 0, 0, nullptr, 0, nullptr, 0, nullptr),
    SLOT(exportPublicKey, nullptr, nullptr, 0, 0, 0, nullptr, nullptr, nullptr, nullptr),
    SLOT(importSessionKey, nullptr, nullptr, 0, 0, 0, 0, 0, nullptr, 0, nullptr),
    SLOT(importSymmKey, nullptr, nullptr, 0, 0, 0, nullptr, 0, nullptr),
    SLOT(setSymmKey, nullptr, nullptr, 0, 0, 0, nullptr, 0, nullptr),
    SLOT(encryptInit, nullptr, nullptr, 0, 0, 0, 0, nullptr, 0, 0, 0),
    SLOT(encrypt, nullptr, nullptr, 0, 0, 0, nullptr, 0, nullptr, nullptr),
    SLOT(encryptUpdate, nullptr, nullptr, 0, 0, 0, nullptr, 0, nullptr, nullptr),
    SLOT(encryptFinal, nullptr, nullptr, 0, 0, 0, nullptr, 0, nullptr, nullptr),
    SLOT(decryptInit, nullptr, nullptr, 0, 0, 0, 0, nullptr, 0, 0, 0),
    SLOT(decrypt, nullptr, nullptr, 0, 0, 0, nullptr, 0, nullptr, nullptr),
    SLOT(decryptUpdate, nullptr, nullptr, 0, 0, 0, nullptr, 0, nullptr, nullptr),
    SLOT(decryptFinal, nullptr, nullptr, 0, 0, 0, nullptr, 0, nullptr, nullptr),
    SLOT(digestInit, nullptr, nullptr, 0, 0, nullptr, 0, nullptr, 0),
    SLOT(digest, nullptr, nullptr, 0, nullptr, 0, nullptr, nullptr),
    SLOT(digestUpdate, nullptr, nullptr, nullptr, 0),
    SLOT(digestFinal, nullptr, nullptr, 0, nullptr, 0, nullptr, nullptr),
    SLOT(macInit, nullptr, nullptr, 0, 0, 0, 0, nullptr, 0, 0, 0),
    SLOT(mac, nullptr, nullptr, 0, 0, 0, nullptr, 0, nullptr, nullptr),
    SLOT(macUpdate, nullptr, nullptr, 0, 0, 0, nullptr, 0),
    SLOT(macFinal, nullptr, nullptr, 0, 0, 0, nullptr, 0, nullptr, nullptr),
    SLOT(destroySessionKey, nullptr, nullptr, 0, 0, 0),
    SLOT(genExtRSAKey, nullptr, nullptr, 0, nullptr),
    SLOT(genRSAKeyPair, nullptr, nullptr, 0, 0, 0, nullptr, nullptr),
    SLOT(importRSAKeyPair, nullptr, nullptr, 0, 0, 0, nullptr, 0, 0, nullptr, 0),
    SLOT(RSASignData, nullptr, nullptr, 0, 0, 0, 0, nullptr, 0, nullptr, nullptr),
    SLOT(RSAVerify, nullptr, nullptr, 0, 0, 0, nullptr, 0, nullptr, 0, nullptr, 0),
    SLOT(RSAExportSessionKey, nullptr, nullptr, 0, 0, 0, 0, nullptr, 0, nullptr, nullptr, nullptr),
    SLOT(RSAExportSessionKeyEx, nullptr, nullptr, 0, 0, 0, 0, nullptr, 0, nullptr, nullptr),
    SLOT(extRSAPubKeyOperation, nullptr, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, nullptr),
    SLOT(extRSAPriKeyOperation, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr),
    SLOT(sendCommand, nullptr, nullptr, nullptr, 0, nullptr, nullptr),
};
#undef SLOT

// Device slots a complete member runs (their own tests cover them).
bool builtSlot(const char *name)
{
    // Slots named here are skipped only in the complete-member case, where every other slot must
    // answer NOT_SUPPORTED. In the no-transport and no-parser cases they are still called and must
    // fail the same way as every other slot.
    static const char *const kBuilt[] = {
        "setLabel",  "getDevInfo", "devAuth",   "changeDevAuthKey", "changeDevAuthKey_Plain", "genRandom",
        "verifyPin", "changePin",  "unlockPin", "getPinInfo",       "clearSecureState",       "sendCommand",
        // Session keys, symmetric ciphers, MACs and digests.
        "importSessionKey", "importSymmKey", "setSymmKey", "encryptInit", "encrypt", "encryptUpdate",
        "encryptFinal", "decryptInit", "decrypt", "decryptUpdate", "decryptFinal", "digestInit", "digest",
        "digestUpdate", "digestFinal", "macInit", "mac", "macUpdate", "macFinal", "destroySessionKey",
        // Key agreement and key-pair import.
        "importECCKeyPair", "generateAgreementDataWithECC", "generateAgreementDataAndKeyWithECC",
        "generateKeyWithECC"};
    // This is a linear strcmp scan, so the comparison is by content and not by pointer. A name
    // found here ends the search at once.
    for (const char *built : kBuilt)
        if (std::strcmp(built, name) == 0)
            return true;
    // The RSA names are scanned after the first list, with the same rule. A name can sit in either
    // list with the same effect.
    static const char *const kRsaBuilt[] = {"genExtRSAKey",          "genRSAKeyPair",         "importRSAKeyPair",
                                            "RSASignData",           "RSAVerify",             "RSAExportSessionKey",
                                            "RSAExportSessionKeyEx", "extRSAPubKeyOperation", "extRSAPriKeyOperation"};
    for (const char *built : kRsaBuilt)
        if (std::strcmp(built, name) == 0)
            return true;
    // A name in neither list, and not an object or ECC slot, is still expected to answer
    // NOT_SUPPORTED from a complete member.
    return false;
}

// One member of each link, over the given transports (null: none).
struct Members {
    // The transports live inside this struct, and make hands out their addresses. The members it
    // builds must therefore not outlive the Members object. wbf and cascade have the same type but
    // are separate objects, so the two key members never share a transport.
    BaseAPIEx_WBFKey wbf;
    BaseAPIEx_WBFKey cascade;
    BaseAPIEx_HIDKey hid{0};
    BaseAPIEx_SerialFPModule serial;
    BaseAPIEx_7315Tavrel tavrel;

    // This builds one object of each of the five member types. With withTransports false each gets
    // nullptr instead of a transport. Each call returns new objects, so a parser dropped in one
    // test case does not carry into the next.
    std::vector<std::unique_ptr<SKFAPI>> make(bool withTransports)
    {
        std::vector<std::unique_ptr<SKFAPI>> m;
        m.emplace_back(new SKFAPI_SKFUKey(withTransports ? &wbf : nullptr));
        m.emplace_back(new SKFAPI_SKFUartUKey(withTransports ? &cascade : nullptr));
        m.emplace_back(new SKFAPI_SKFKey(withTransports ? &hid : nullptr));
        m.emplace_back(new SKFAPI_SKFSerial(withTransports ? &serial : nullptr));
        m.emplace_back(new SKFAPI_7315Tavrel(withTransports ? &tavrel : nullptr));
        return m;
    }
};

// dynamic_cast to a pointer yields null when s is not an M, so dropParser runs only on the type
// that matches.
template <class M> void dropParserOf(SKFAPI &s)
{
    if (auto *m = dynamic_cast<M *>(&s))
        m->dropParser();
}

// Every type that make builds is tried here, so exactly one cast succeeds for those objects. A
// member type left out of this list would keep its parser without any error, and the no-parser
// cases would then expect the wrong code.
void dropParser(SKFAPI &s)
{
    dropParserOf<SKFAPI_SKFUKey>(s);
    dropParserOf<SKFAPI_SKFUartUKey>(s);
    dropParserOf<SKFAPI_SKFKey>(s);
    dropParserOf<SKFAPI_SKFSerial>(s);
    dropParserOf<SKFAPI_7315Tavrel>(s);
}

// The application, file, container and certificate slots are built.
bool isObjectSlot(const std::string &name)
{
    // The const char* slot name becomes a std::string at the call. count is then 1 or 0.
    static const std::set<std::string> kBuilt = {
        "createApplication", "enumApplication",  "deleteApplication", "openApplication",  "closeApplication",
        "createFile",        "deleteFile",       "enumFiles",         "getFileInfo",      "readFile",
        "writeFile",         "createContainer",  "openContainer",     "closeContainer",   "enumContainer",
        "deleteContainer",   "getContainerInfo", "importCertificate", "exportCertificate"};
    return kBuilt.count(name) != 0;
}

// The ECC operations are built (KeyStoreEcc_sim_test.cpp covers them).
bool isEccSlot(const std::string &name)
{
    // This is the same set lookup as for the object slots, over the nine ECC operation names.
    static const std::set<std::string> kBuilt = {
        "genECCKeyPair", "eccSignData",   "eccVerify",  "eccExportSessionKey", "eccExportSessionKeyEx",
        "extECCEncrypt", "extECCDecrypt", "extECCSign", "exportPublicKey"};
    return kBuilt.count(name) != 0;
}

// Each of the four cases runs every slot on every member, built fresh with or without transports
// and with or without a parser. Each case expects one code throughout.
TEST(SKFAPIMembers, EveryDeviceSlotAnswersForAMissingTransportOrParser)
{
    // This guard catches a slot added to or dropped from kDeviceSlots without anyone reviewing the
    // expected count.
    ASSERT_EQ(kDeviceSlots.size(), 73u);
    Members t;
    // The expected codes show that a missing transport is reported ahead of a missing parser: with
    // both missing, the answer is BASEAPI_INVALID, not RECVPARSER_INVALID.
    const struct {
        const char *what;
        bool transport;
        bool parser;
        CosRet code;
    } cases[] = {
        {"no transport", false, true, CosRet::BASEAPI_INVALID},
        {"no transport, no parser", false, false, CosRet::BASEAPI_INVALID},
        {"no parser", true, false, CosRet::RECVPARSER_INVALID},
        {"complete, not built yet", true, true, CosRet::NOT_SUPPORTED},
    };
    for (const auto &c : cases) {
        // make returns a temporary vector. The range-for keeps it alive until the loop ends, and
        // it is destroyed before the next case builds new members.
        for (auto &member : t.make(c.transport)) {
            // The parser is dropped before any slot runs, so every call in this case sees a member
            // without one.
            if (!c.parser)
                dropParser(*member);
            for (const Slot &slot : kDeviceSlots) {
                // Slots that are built would really run on a complete member and give other codes,
                // so only the not-yet-built ones are held to NOT_SUPPORTED.
                if (c.code == CosRet::NOT_SUPPORTED &&
                    (isObjectSlot(slot.name) || builtSlot(slot.name) || isEccSlot(slot.name)))
                    continue;
                // typeid of a polymorphic lvalue reports its dynamic type, so the failure message
                // names the concrete member class rather than SKFAPI.
                const auto &object = *member;
                EXPECT_EQ(slot.call(*member), c.code)
                    << c.what << ": " << typeid(object).name() << "::" << slot.name;
            }
            // The check operations need neither.
            EXPECT_EQ(member->checkSignType(1), CosRet::OK) << c.what;
            // The key-length query works without a transport or parser. For 0x101 it writes 16
            // into n.
            uint64_t n = 0;
            EXPECT_EQ(member->getAlgKeyLen(0x101, &n), CosRet::OK) << c.what;
            EXPECT_EQ(n, 16u);
        }
    }
}

// Every member is built without a transport, so these checks run purely on the host. All five
// members must accept and reject the same values.
TEST(SKFAPIMembers, ChecksAreTheSameInEveryMember)
{
    Members t;
    for (auto &m : t.make(false)) {
        // The counter is unsigned rather than uint8_t. A uint8_t counter would wrap from 255 to 0
        // and the loop would never end.
        for (unsigned v = 0; v < 256; ++v) {
            const auto b = static_cast<uint8_t>(v);
            // Only sign types 1 and 2 pass. Every other byte value, including 0, gets ARGUMENTBAD.
            EXPECT_EQ(m->checkSignType(b), v == 1 || v == 2 ? CosRet::OK : CosRet::ARGUMENTBAD) << v;
            // Pin and padding types share one rule: 0 and 1 pass, and 2 through 255 fail.
            const CosRet zeroOrOne = v <= 1 ? CosRet::OK : CosRet::ARGUMENTBAD;
            EXPECT_EQ(m->checkPinType(b), zeroOrOne) << v;
            EXPECT_EQ(m->checkPaddingType(b), zeroOrOne) << v;
        }
        // Hash ids 1, 2 and 4 pass. The sample of rejected values includes 3, 5, 8, the symmetric
        // id 0x101 and the all-ones value.
        for (uint32_t alg : {0u, 1u, 2u, 3u, 4u, 5u, 8u, 0x101u, 0xFFFFFFFFu})
            EXPECT_EQ(m->checkHashAlg(alg),
                      alg == 1 || alg == 2 || alg == 4 ? CosRet::OK : CosRet::ARGUMENTBAD)
                << alg;
        // The size query of command encryption runs on the host.
        uint64_t n = 0;
        // With a null output buffer and a non-null length, encryptCmd is a size query. Even with
        // no transport it returns OK and sets n to 16 for 0x101.
        EXPECT_EQ(
            m->encryptCmd(nullptr, nullptr, 0x101, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, &n, false),
            CosRet::OK);
        EXPECT_EQ(n, 16u);
    }
}

// These are fifteen symmetric algorithm ids. The length test expects a block length and a key
// length of 16 for each.
const uint32_t kSymmetric[] = {0x101, 0x102, 0x104, 0x108, 0x110, 0x201, 0x202, 0x204,
                               0x208, 0x210, 0x401, 0x402, 0x404, 0x408, 0x410};

TEST(SKFAPIMembers, BlockAndKeyLengths)
{
    // One member stands in for all five, constructed without a transport.
    SKFAPI_7315Tavrel m(nullptr);
    uint64_t n = 0;
    // Hash ids have a block length but never a key length. Ids 1 and 4 give 32 and id 2 gives 20.
    // Ids 3, 0, 0x103 and 0x800 are rejected by both queries.
    const struct {
        uint32_t alg;
        CosRet block;
        uint64_t blockLen;
        CosRet key;
    } digests[] = {
        {1, CosRet::OK, 32, CosRet::ARGUMENTBAD},
        {4, CosRet::OK, 32, CosRet::ARGUMENTBAD},
        {2, CosRet::OK, 20, CosRet::ARGUMENTBAD},
        {3, CosRet::ARGUMENTBAD, 0, CosRet::ARGUMENTBAD},
        {0, CosRet::ARGUMENTBAD, 0, CosRet::ARGUMENTBAD},
        {0x103, CosRet::ARGUMENTBAD, 0, CosRet::ARGUMENTBAD},
        {0x800, CosRet::ARGUMENTBAD, 0, CosRet::ARGUMENTBAD},
    };
    for (const auto &d : digests) {
        // 12345 is a sentinel. On ARGUMENTBAD the output must stay untouched, so any write on
        // failure shows up as a changed value.
        n = 12345;
        EXPECT_EQ(m.getAlgBlockLen(d.alg, &n), d.block) << d.alg;
        EXPECT_EQ(n, d.block == CosRet::OK ? d.blockLen : 12345u) << d.alg;
        n = 12345;
        EXPECT_EQ(m.getAlgKeyLen(d.alg, &n), d.key) << d.alg;
        // The key-length query never writes for a hash or unknown id, because every row here
        // expects ARGUMENTBAD.
        EXPECT_EQ(n, 12345u) << d.alg;
    }
    for (uint32_t alg : kSymmetric) {
        n = 0;
        EXPECT_EQ(m.getAlgBlockLen(alg, &n), CosRet::OK) << alg;
        EXPECT_EQ(n, 16u);
        n = 0;
        EXPECT_EQ(m.getAlgKeyLen(alg, &n), CosRet::OK) << alg;
        EXPECT_EQ(n, 16u);
    }
    // A null output pointer is rejected by both queries, even for an id they accept.
    EXPECT_EQ(m.getAlgBlockLen(0x101, nullptr), CosRet::ARGUMENTBAD);
    EXPECT_EQ(m.getAlgKeyLen(0x101, nullptr), CosRet::ARGUMENTBAD);
}

// skf::deliver takes the source bytes, their length, the output buffer and an in/out length. On
// entry that length is the caller's capacity; on return it is the byte count.
TEST(SKFAPIMembers, OutputConvention)
{
    const uint8_t data[5] = {1, 2, 3, 4, 5};
    uint8_t out[8];
    uint64_t n = 5;
    std::fill(std::begin(out), std::end(out), 0xCC);
    EXPECT_EQ(skf::deliver(data, 5, out, &n), CosRet::OK);
    EXPECT_EQ(n, 5u);
    // out[5] still holds 0xCC, so deliver copies exactly the data length and writes nothing past
    // it.
    EXPECT_EQ(std::vector<uint8_t>(out, out + 6), (std::vector<uint8_t>{1, 2, 3, 4, 5, 0xCC}));
    // One byte short: the needed length comes back, the buffer stays.
    std::fill(std::begin(out), std::end(out), 0xCC);
    // A capacity of 4 against 5 bytes gives BUFFER_TOO_SMALL and sets n to 5, the length needed.
    // All 8 bytes of out stay 0xCC.
    n = 4;
    EXPECT_EQ(skf::deliver(data, 5, out, &n), CosRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 8), std::vector<uint8_t>(8, 0xCC));
    // A size query.
    n = 0;
    // A null buffer is a size query: it returns OK and sets n to 5, whatever n held on entry.
    EXPECT_EQ(skf::deliver(data, 5, nullptr, &n), CosRet::OK);
    EXPECT_EQ(n, 5u);
    // A null length pointer fails with ARGUMENTBAD even though the buffer is large enough.
    EXPECT_EQ(skf::deliver(data, 5, out, nullptr), CosRet::ARGUMENTBAD);
    n = 0;
    // Null data with length 0 is valid empty output: it returns OK and sets n to 0.
    EXPECT_EQ(skf::deliver(nullptr, 0, out, &n), CosRet::OK);
    EXPECT_EQ(n, 0u);
    // A length whose data was not kept.
    n = 8;
    // Null data with a nonzero length is rejected, even with room for 8 bytes.
    EXPECT_EQ(skf::deliver(nullptr, 5, out, &n), CosRet::ARGUMENTBAD);
}

TEST(SKFAPIMembers, LinkPolicyTable)
{
    // Only the UART key link uses UartUKeyEx, and its limit is 65525. Serial is the only link
    // whose keyed limit (65519) differs from its plain one (65535). The Tavrel link is capped at
    // 8180.
    const struct {
        skf::Link link;
        const char *member;
        CmdSetId set;
        uint64_t maxApdu;
        uint64_t maxApduKeyed;
    } rows[] = {
        {skf::Link::UKey, "SKFAPI_SKFUKey", CmdSetId::UKeyEx, 65535, 65535},
        {skf::Link::UartUKey, "SKFAPI_SKFUartUKey", CmdSetId::UartUKeyEx, 65525, 65525},
        {skf::Link::HIDKey, "SKFAPI_SKFKey", CmdSetId::UKeyEx, 65535, 65535},
        {skf::Link::Serial, "SKFAPI_SKFSerial", CmdSetId::UKeyEx, 65535, 65519},
        {skf::Link::Tavrel7315, "SKFAPI_7315Tavrel", CmdSetId::UKeyEx, 8180, 8180},
    };
    for (const auto &r : rows) {
        // linkRow maps each link to its row. The row's own link field must equal the link it was
        // looked up by.
        const skf::LinkRow &row = skf::linkRow(r.link);
        EXPECT_EQ(row.link, r.link);
        EXPECT_STREQ(row.member, r.member);
        EXPECT_EQ(row.apduSet, r.set);
        EXPECT_EQ(row.maxApdu, r.maxApdu);
        EXPECT_EQ(row.maxApduKeyed, r.maxApduKeyed);
        // Every row must produce a non-null record. The record's dynamic type depends on the link,
        // as the casts below check.
        std::unique_ptr<ProtocalParam> record = row.makeRecord(0xBEEF);
        ASSERT_NE(record, nullptr);
    }
    // The Tavrel record stores the argument 0xBEEF as m_sequence. Its other three fields are fixed
    // values, checked as they stand.
    auto record = skf::linkRow(skf::Link::Tavrel7315).makeRecord(0xBEEF);
    auto *tavrel = dynamic_cast<ProtocalParam_7315Tavrel *>(record.get());
    ASSERT_NE(tavrel, nullptr);
    EXPECT_EQ(tavrel->m_sequence, 0xBEEF);
    EXPECT_EQ(tavrel->m_value, 1u);
    EXPECT_EQ(tavrel->m_type1, 0x70);
    EXPECT_EQ(tavrel->m_type2, 0x04);
    // The HID link's record is a ProtocalParam_HIDSKFKey whose m_type is 0xD0. It is built with
    // sequence 0, and this check does not look at the sequence.
    auto hid = skf::linkRow(skf::Link::HIDKey).makeRecord(0);
    auto *hidRecord = dynamic_cast<ProtocalParam_HIDSKFKey *>(hid.get());
    ASSERT_NE(hidRecord, nullptr);
    EXPECT_EQ(hidRecord->m_type, 0xD0);
}

} // namespace
