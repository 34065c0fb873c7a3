// The key-store simulator's object store driven with hand-written APDUs:
// what it keeps, its status words for missing, existing and malformed
// objects, and its injected reply faults.
#include <gtest/gtest.h>

#include "fpsim/keystore/ApduEngine.h"
#include "fpsim/keystore/ObjectStore.h"

namespace
{

using namespace fpsim::keystore;

// Builds an extended-length command: CLA 0x80, INS, P1, P2 and a zero byte. If there is data, a
// two-byte Lc and the data follow. If le is zero or more, a two-byte Le follows. With neither, the
// command is 5 bytes.
Bytes apdu(uint8_t ins, uint8_t p1, uint8_t p2, const Bytes &data, int le = -1)
{
    Bytes m = {0x80, ins, p1, p2, 0};
    if (!data.empty()) {
        m.push_back(static_cast<uint8_t>(data.size() >> 8));
        m.push_back(static_cast<uint8_t>(data.size()));
        m.insert(m.end(), data.begin(), data.end());
    }
    if (le >= 0) {
        m.push_back(static_cast<uint8_t>(le >> 8));
        m.push_back(static_cast<uint8_t>(le));
    }
    return m;
}

// Gives a status word as the two bytes that end a reply, high byte first.
Bytes sw(uint16_t s)
{
    return {static_cast<uint8_t>(s >> 8), static_cast<uint8_t>(s)};
}

TEST(KeyStoreObjects, StatusWordsAndContents)
{
    ApduEngine engine;
    ObjectStore store(engine);
    Bytes description(80, 0);
    description[0] = 'A';
    // Application creation (0x20) needs the full 80-byte description. A second create answers
    // 6A89, and 79 bytes answer 6700.
    EXPECT_EQ(engine.answer(apdu(0x20, 0, 0, description)), sw(0x9000));
    EXPECT_EQ(engine.answer(apdu(0x20, 0, 0, description)), sw(0x6A89));
    EXPECT_EQ(engine.answer(apdu(0x20, 0, 0, Bytes(79, 'A'))), sw(0x6700));
    // Listing applications answers each name followed by a zero byte, here 'A', 0.
    EXPECT_EQ(engine.answer(apdu(0x22, 0, 0, {}, 0)), (Bytes{'A', 0, 0x90, 0x00}));
    // There is no application 'B', so 0x24 answers 6A8B.
    EXPECT_EQ(engine.answer(apdu(0x24, 0, 0, {'B'})), sw(0x6A8B));
    // A 4-byte file in application 1.
    Bytes attr(44, 0);
    attr[0] = 'F';
    attr[35] = 4;
    EXPECT_EQ(engine.answer(apdu(0x30, 0, 1, attr)), sw(0x9000));
    EXPECT_EQ(engine.answer(apdu(0x30, 0, 1, attr)), sw(0x6A92));
    EXPECT_EQ(engine.answer(apdu(0x30, 0, 9, attr)), sw(0x6A8B));
    // Write 2 bytes at 2, read all 4; past the end is refused.
    EXPECT_EQ(engine.answer(apdu(0x3A, 0, 0, {0, 1, 0, 2, 0, 1, 'F', 0, 2, 0xAB, 0xCD})), sw(0x9000));
    EXPECT_EQ(engine.answer(apdu(0x38, 0, 0, {0, 1, 0, 0, 0, 4, 0, 1, 'F'}, 4)),
              (Bytes{0, 0, 0xAB, 0xCD, 0x90, 0x00}));
    // Reading 4 bytes from offset 1 would pass the end of the 4-byte file, so the answer is 6B00.
    // The unknown file 'G' answers 6A82.
    EXPECT_EQ(engine.answer(apdu(0x38, 0, 0, {0, 1, 0, 1, 0, 4, 0, 1, 'F'}, 4)), sw(0x6B00));
    EXPECT_EQ(engine.answer(apdu(0x38, 0, 0, {0, 1, 0, 0, 0, 4, 0, 1, 'G'}, 4)), sw(0x6A82));
    // A write chunk whose count passes its data field.
    EXPECT_EQ(engine.answer(apdu(0x3A, 0, 0, {0, 1, 0, 0, 0, 1, 'F', 0, 3, 0xAB})), sw(0x6700));
    // Containers and a certificate.
    EXPECT_EQ(engine.answer(apdu(0x40, 0, 0, {0, 1, 'C'}, 2)), (Bytes{0, 1, 0x90, 0x00}));
    EXPECT_EQ(engine.answer(apdu(0x40, 0, 0, {0, 1, 'C'}, 2)), sw(0x6E02));
    EXPECT_EQ(engine.answer(apdu(0x42, 0, 0, {0, 1, 'D'}, 2)), sw(0x6A91));
    // Reading the certificate (0x4E, P1 1) before one is imported answers 6A96.
    EXPECT_EQ(engine.answer(apdu(0x4E, 1, 0, {0, 1, 0, 1}, 0)), sw(0x6A96));
    // The certificate data is application, container, type 1, a 4-byte length and the bytes. A
    // length of 3 with 2 bytes present answers 6700.
    EXPECT_EQ(engine.answer(apdu(0x4C, 0, 0, {0, 1, 0, 1, 1, 0, 0, 0, 2, 0x11, 0x22})), sw(0x9000));
    EXPECT_EQ(engine.answer(apdu(0x4C, 0, 0, {0, 1, 0, 1, 1, 0, 0, 0, 3, 0x11, 0x22})), sw(0x6700));
    EXPECT_EQ(engine.answer(apdu(0x4E, 1, 0, {0, 1, 0, 1}, 0)), (Bytes{0, 0, 0, 2, 0x11, 0x22, 0x90, 0x00}));
    EXPECT_EQ(engine.answer(apdu(0x4A, 0, 0, {0, 1, 'C'}, 11)),
              (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0x90, 0x00}));
    // Container names are listed with a zero after each. Once C is deleted (0x48), the list is
    // empty and answers only 9000.
    EXPECT_EQ(engine.answer(apdu(0x46, 0, 0, {0, 1})), (Bytes{'C', 0, 0x90, 0x00}));
    EXPECT_EQ(engine.answer(apdu(0x48, 0, 0, {0, 1, 'C'})), sw(0x9000));
    EXPECT_EQ(engine.answer(apdu(0x46, 0, 0, {0, 1})), sw(0x9000));
}

TEST(KeyStoreObjects, InjectedFaults)
{
    ApduEngine engine;
    ObjectStore store(engine);
    Bytes description(80, 0);
    description[0] = 'A';
    ASSERT_EQ(engine.answer(apdu(0x20, 0, 0, description)), sw(0x9000));
    Bytes attr(44, 0);
    attr[0] = 'F';
    attr[35] = 8;
    ASSERT_EQ(engine.answer(apdu(0x30, 0, 1, attr)), sw(0x9000));
    // Each fault changes one reply. The open reply is 9 bytes instead of the 10 asked for, and
    // read chunks 1, 2 and 3 come back one byte short, one byte long, and failed with 6A97. Chunks
    // are counted per read command.
    ObjectStore::Faults f;
    f.openReplyLength = 9;
    f.shortReadChunk = 1;
    f.longReadChunk = 2;
    f.failChunk = 3;
    f.exportOverclaims = true;
    store.setFaults(f);
    EXPECT_EQ(engine.answer(apdu(0x26, 0, 0, {'A'}, 10)).size(), 9u + 2);
    // Every read asks for 4 bytes from offset 0 of the 8-byte file.
    const Bytes read = apdu(0x38, 0, 0, {0, 1, 0, 0, 0, 4, 0, 1, 'F'}, 8);
    EXPECT_EQ(engine.answer(read).size(), 3u + 2);
    EXPECT_EQ(engine.answer(read).size(), 5u + 2);
    EXPECT_EQ(engine.answer(read), sw(0x6A97));
    // The fourth read has no fault and answers the 4 bytes asked for.
    EXPECT_EQ(engine.answer(read).size(), 4u + 2);
}

} // namespace
