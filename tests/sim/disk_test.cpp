// The disk simulator on its own, with blocks built here: its CRC and cipher
// against public vectors, the three tables, refused blocks and requests, and
// the SCSI row's refusals it stands in for.
#include <gtest/gtest.h>

#include <cstring>

#include "fpsim/disk/DiskSim.h"
#include "fpsim/disk/FPDiskDevice.h"
#include "fpsim/disk/FingerprintDisk.h"
#include "fpsim/disk/TaxDisk.h"

namespace
{

using fpsim::DeviceCall;
using fpsim::disk::BlockReply;
using fpsim::disk::Bytes;
using fpsim::disk::DiskConfig;
using fpsim::disk::DiskSim;

// The first byte is the CDB's length. 16 is accepted, while 17 and 4 are refused with 0x80000002
// in RefusesWhatTheScsiRowRefuses. call() places any block data after these bytes.
const Bytes kWrite = {16, 0x3B, 0x02, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x4F, 0};
const Bytes kRead = {16, 0x3C, 0x01, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x4F, 0};

// The request layout is a two-byte length of data plus 10, then 55 AA, a zero, the command, three
// zeros and a one-byte data length, then the data. For data {7, 8}, the bytes run 00 0C 55 AA 00
// 60 00 00 00 02 07 08, and the CRC covers the ten bytes from 55 AA onward.
Bytes block(uint8_t command, const Bytes &data, uint32_t trailer = 0)
{
    Bytes b = {0, static_cast<uint8_t>(data.size() + 10), 0x55, 0xAA, 0x00, command, 0, 0,
               0, static_cast<uint8_t>(data.size())};
    b.insert(b.end(), data.begin(), data.end());
    // The CRC is taken before padding, so the zero fill and the trailer word are not covered by
    // it.
    const uint16_t crc = DiskSim::crc(b.data() + 2, b.size() - 2);
    b.push_back(static_cast<uint8_t>(crc >> 8));
    b.push_back(static_cast<uint8_t>(crc));
    b.resize(512, 0);
    // The trailer goes into bytes 508 to 511 least significant byte first, so 0x11223344 becomes
    // 44 33 22 11. A zero trailer leaves the padding all zero.
    for (int i = 0; i < 4; ++i)
        b[508 + i] = static_cast<uint8_t>(trailer >> (8 * i));
    return b;
}

// Direction 1 writes and 2 reads. Every call gets a 512-byte read length, but only reads ask for a
// reply.
DeviceCall call(uint32_t direction, const Bytes &cdb, const Bytes &data = {})
{
    DeviceCall c;
    c.direction = direction;
    c.hasContext = true;
    c.request = cdb;
    c.request.insert(c.request.end(), data.begin(), data.end());
    c.hasRequest = true;
    c.readLength = 512;
    c.wantsReply = direction == 2;
    return c;
}

// The empty input giving 0 shows the CRC starts from zero. The key 00..1F and the plain text are
// the standard's AES-256 example.
TEST(DiskSim, CrcAndCipherKnownAnswers)
{
    const char *check = "123456789";
    EXPECT_EQ(DiskSim::crc(reinterpret_cast<const uint8_t *>(check), 9), 0x2189);
    EXPECT_EQ(DiskSim::crc(nullptr, 0), 0);
    Bytes key(32);
    for (size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<uint8_t>(i);
    const Bytes plain = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                         0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    const Bytes cipher = {0x8E, 0xA2, 0xB7, 0xCA, 0x51, 0x67, 0x45, 0xBF,
                          0xEA, 0xFC, 0x49, 0x90, 0x4B, 0x49, 0x60, 0x89}; // FIPS-197 C.3
    EXPECT_EQ(DiskSim::aes256Ecb(key, plain, true), cipher);
    EXPECT_EQ(DiskSim::aes256Ecb(key, cipher, false), plain);
}

// The onCommand handler echoes its data with status 0, and its third field replaces the command
// byte in the reply. The raw handler answers a CDB opcode directly, without any block.
TEST(DiskSim, TablesAnswerAndUnknownsHaveTheirAnswers)
{
    DiskConfig config;
    config.trailerWord = 0x11223344;
    DiskSim disk(config);
    disk.onCommand(0x60, [](const Bytes &data) { return BlockReply{0x00, data, uint8_t{0x61}}; });
    disk.onRaw(0xC5, [](const DeviceCall &, const Bytes &cdb, const Bytes &) {
        return fpsim::DeviceAnswer::ok({cdb[0], 0x01});
    });

    EXPECT_EQ(disk.exchange(call(1, kWrite, block(0x60, {7, 8}, 0x11223344))).code, 0u);
    Bytes reply = disk.exchange(call(2, kRead)).bytes;
    ASSERT_EQ(reply.size(), 512u);
    // A reply block drops the two leading length bytes, so 55 AA comes first. Byte 3 holds 0x61
    // from the handler, byte 5 the status, and bytes 6 and 7 the data length.
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 10), (Bytes{0x55, 0xAA, 0, 0x61, 0, 0x00, 0, 2, 7, 8}));
    // A reply's CRC covers it from byte 0: here the eight-byte head and two data bytes, stored
    // big-endian at bytes 10 and 11.
    EXPECT_EQ((reply[10] << 8 | reply[11]), DiskSim::crc(reply.data(), 10));
    // Nothing pending: idle.
    reply = disk.exchange(call(2, kRead)).bytes;
    // A read with no reply waiting yields the idle form 00 D0 00 01 instead of a block.
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 4), (Bytes{0, 0xD0, 0, 1}));

    // Unknown command, unknown INS, a wrong trailer word.
    disk.exchange(call(1, kWrite, block(0x70, {}, 0x11223344)));
    EXPECT_EQ(disk.exchange(call(2, kRead)).bytes[5], DiskSim::kStatusUnknownCommand);
    // Command 0 carries an APDU. The unknown INS A4 is answered in a normal block whose two data
    // bytes are the status word 6D 00.
    disk.exchange(call(1, kWrite, block(0x00, {0x00, 0xA4, 0x00, 0x00}, 0x11223344)));
    reply = disk.exchange(call(2, kRead)).bytes;
    EXPECT_EQ(Bytes(reply.begin() + 7, reply.begin() + 10), (Bytes{2, 0x6D, 0x00}));
    // Trailer 0 does not match the configured 0x11223344, so the block is refused and counted.
    disk.exchange(call(1, kWrite, block(0x60, {}, 0)));
    EXPECT_EQ(disk.exchange(call(2, kRead)).bytes[5], DiskSim::kStatusBadBlock);
    EXPECT_EQ(disk.rejectedBlocks(), 1u);

    // Raw table; an unknown opcode fails as the SCSI row's failed command.
    const Bytes raw = {6, 0xC5, 0, 0, 0, 0, 0};
    EXPECT_EQ(disk.exchange(call(2, raw)).bytes, (Bytes{0xC5, 0x01}));
    EXPECT_EQ(disk.exchange(call(2, {6, 0xC6, 0, 0, 0, 0, 0})).code, 0x80000003u);
}

TEST(DiskSim, RefusesWhatTheScsiRowRefuses)
{
    DiskSim disk;
    // A default DiskSim refuses direction 0 and any special operation with 0x8000000A, and a wrong
    // CDB length with 0x80000002.
    EXPECT_EQ(disk.exchange(call(0, kWrite, block(0x60, {}))).code, 0x8000000Au);
    DeviceCall special = call(2, kRead);
    special.specialOp = 4;
    EXPECT_EQ(disk.exchange(special).code, 0x8000000Au);
    EXPECT_EQ(disk.exchange(call(2, {17, 0x3C})).code, 0x80000002u);
    EXPECT_EQ(disk.exchange(call(2, {4, 0x3C})).code, 0x80000002u);
    // A write whose payload is not a whole 512-byte block fails with 0x80000003.
    EXPECT_EQ(disk.exchange(call(1, kWrite, Bytes(100, 0))).code, 0x80000003u) << "not a whole block";
}

// The fingerprint commands: one command, one reply's status and data.
struct FPReply {
    // Status, data and idle are taken from the first non-idle reply.
    uint8_t status;
    Bytes data;
    // Counts the idle reads that came before the reply.
    unsigned idle;
};
// Sends one block, then keeps reading until a non-idle reply arrives. It checks that the reply
// names the same command, and cuts the data by the big-endian length in bytes 6 and 7. The loop
// has no limit, so a command that is never answered hangs the test.
FPReply fpCommand(DiskSim &disk, uint8_t command, const Bytes &data)
{
    EXPECT_EQ(disk.exchange(call(1, kWrite, block(command, data))).code, 0u);
    FPReply r{0, {}, 0};
    for (;;) {
        const Bytes b = disk.exchange(call(2, kRead)).bytes;
        if (b[0] == 0x00 && b[1] == 0xD0) {
            ++r.idle;
            continue;
        }
        EXPECT_EQ(b[3], command);
        r.status = b[5];
        r.data.assign(b.begin() + 8, b.begin() + 8 + (b[6] << 8 | b[7]));
        return r;
    }
}

TEST(FingerprintDisk, CommandsAnswerAsTheDiskWould)
{
    DiskSim disk;
    fpsim::disk::FingerprintDisk fp(disk);
    // Enrolments: the disk's lowest free slot, the host's slot, idle first.
    fp.storeSlot(0);
    fp.setEnrolOutcome(2, 0);
    FPReply r = fpCommand(disk, 0x01, {});
    EXPECT_EQ(r.idle, 2u);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(fpCommand(disk, 0x01, {9}).status, 0);
    // The slot list holds 0, stored beforehand, 1, the lowest free slot taken by the empty
    // enrolment, and 9, the slot the host named.
    EXPECT_EQ(fpCommand(disk, 0x05, {}).data, (Bytes{0, 1, 9}));
    fp.setEnrolOutcome(0, 3);
    EXPECT_EQ(fpCommand(disk, 0x01, {}).status, 3);
    EXPECT_EQ(fp.slots(), (std::vector<uint8_t>{0, 1, 9})) << "a failed enrolment stores nothing";

    // Verify flags and the PIN-state form of the same byte.
    EXPECT_EQ(fpCommand(disk, 0x51, {0x90}).status, 13);
    fp.setVerified(9, true);
    EXPECT_EQ(fpCommand(disk, 0x51, {0x90}).status, 0);
    EXPECT_EQ(fpCommand(disk, 0x51, {0x31}).status, DiskSim::kStatusUnknownCommand);
    // 0x31 answers as an unknown command until a PIN-state hook is set. After that, the hook's
    // reply, here an echo of the byte, is the answer.
    fp.setPinStateHook([](uint8_t byte) { return BlockReply{0x00, {byte}, std::nullopt}; });
    EXPECT_EQ(fpCommand(disk, 0x51, {0x31}).data, (Bytes{0x31}));

    // Name area: entries at multiples of 33 below 200 x 33, length 33 only.
    Bytes entry = {0x00, 0x42, 0x00, 0x21, 0x02, 'a', 'b'};
    entry.resize(37, 0);
    EXPECT_EQ(fpCommand(disk, 0x57, entry).status, 0);
    EXPECT_EQ(fp.nameEntry(2)[0], 2);
    EXPECT_EQ(fpCommand(disk, 0x56, {0x00, 0x42, 0x00, 0x21}).data, Bytes(entry.begin() + 4, entry.end()));
    // Four bad heads are tried: offset 65 is not a multiple of 33, offset 0x19C8 = 6600 = 200 × 33
    // is past the area, length 32 is not 33, and a three-byte head is too short.
    for (const Bytes &bad : {Bytes{0x00, 0x41, 0x00, 0x21}, Bytes{0x19, 0xC8, 0x00, 0x21},
                             Bytes{0x00, 0x42, 0x00, 0x20}, Bytes{0x00, 0x42, 0x00}}) {
        EXPECT_EQ(fpCommand(disk, 0x56, bad).status, fpsim::disk::FingerprintDisk::kStatusBadData);
    }

    // Scripted statuses are one-shot, per command.
    fp.scriptStatus(0x07, 37);
    EXPECT_EQ(fpCommand(disk, 0x07, {}).status, 37);
    EXPECT_EQ(fpCommand(disk, 0x07, {}).status, 0);
    EXPECT_EQ(fp.calibrations(), 2u);
    EXPECT_EQ(fpCommand(disk, 0x03, {1, 2}).status, fpsim::disk::FingerprintDisk::kStatusBadData);
    EXPECT_EQ(fpCommand(disk, 0x03, {}).status, 0);
    EXPECT_TRUE(fp.slots().empty());
}

// The APDU answer of a plain disk's reply block: data || SW.
Bytes apduAnswer(DiskSim &disk, const Bytes &apdu)
{
    // The APDU travels as the data of block command 0. The reply's data, bytes 8 onward for the
    // length in bytes 6 and 7, is the APDU answer with its status word.
    EXPECT_EQ(disk.exchange(call(1, kWrite, block(0x00, apdu))).code, 0u);
    const Bytes reply = disk.exchange(call(2, kRead)).bytes;
    const size_t n = static_cast<size_t>(reply[6] << 8 | reply[7]);
    return Bytes(reply.begin() + 8, reply.begin() + 8 + static_cast<std::ptrdiff_t>(n));
}

// The cases share one disk and run in order, so state carries over. B8 sets the work mode to 5 and
// BA reads it back. The B6 between the two B0 reads turns the authentication state from 01 02 03
// into zeros.
TEST(TaxDisk, ApduFormsAndAnswers)
{
    DiskSim disk;
    fpsim::disk::TaxDisk tax(disk);
    struct Case {
        Bytes apdu;
        Bytes answer;
    };
    const Case cases[] = {
        {{0x00, 0xB0, 0, 0, 0}, {0x6E, 0x00}},             // class other than 80
        {{0x80, 0xB0, 0, 0}, {0x67, 0x00}},                // case 2 without Le
        {{0x80, 0xB0, 0, 0, 0, 1}, {0x67, 0x00}},          // case 2 with data
        {{0x80, 0xB8, 0, 0, 2, 1}, {0x67, 0x00}},          // Lc past the data
        {{0x80, 0xA0, 0, 0, 1, 1}, {0x67, 0x00}},          // a key of one byte
        {{0x80, 0xA4, 4, 0, 0}, {0x6A, 0x86}},             // key type 4
        {{0x80, 0xB0, 0, 0, 0}, {1, 2, 3, 0x90, 0x00}},    // authentication state
        {{0x80, 0xA6, 0, 0, 2, 7, 8}, {7, 8, 0x90, 0x00}}, // echoed
        {{0x80, 0xB8, 0, 0, 1, 5}, {0x90, 0x00}},
        {{0x80, 0xBA, 0, 0, 1}, {5, 0x90, 0x00}},
        {{0x80, 0xB6, 0, 0, 0}, {0x90, 0x00}},
        {{0x80, 0xB0, 0, 0, 0}, {0, 0, 0, 0x90, 0x00}},
        {{0x80, 0x99, 0, 0, 0}, {0x6D, 0x00}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(apduAnswer(disk, c.apdu), c.answer) << static_cast<int>(c.apdu[1]);
    EXPECT_EQ(tax.workMode(), 5);
}

// Two fresh disks give the same 256-byte challenge (258 with its status word), so both generators
// start from the same seed.
TEST(TaxDisk, ChallengesRepeatWithTheSeedAndScriptsAreOneShot)
{
    DiskSim a, b;
    fpsim::disk::TaxDisk ta(a), tb(b);
    const Bytes first = apduAnswer(a, {0x80, 0x84, 0, 0, 0});
    ASSERT_EQ(first.size(), 258u);
    EXPECT_EQ(Bytes(first.begin(), first.end() - 2), ta.lastChallenge());
    EXPECT_EQ(apduAnswer(b, {0x80, 0x84, 0, 0, 0}), first);
    // A later Le of 8 on the same disk differs from the first challenge's start, so the generator
    // moves on between challenges.
    EXPECT_NE(apduAnswer(a, {0x80, 0x84, 0, 0, 8}), Bytes(first.begin(), first.begin() + 10));
    // Scripts queue per INS and are each used once. First come 7 bytes plus 90 00, which is 9
    // bytes. Then 69 82 alone. Then the generator's 8 bytes plus a status word, which is 10 bytes.
    ta.script(0x84, Bytes(7, 1));
    ta.script(0x84, {}, 0x6982);
    EXPECT_EQ(apduAnswer(a, {0x80, 0x84, 0, 0, 8}).size(), 9u);
    EXPECT_EQ(apduAnswer(a, {0x80, 0x84, 0, 0, 8}), (Bytes{0x69, 0x82}));
    EXPECT_EQ(apduAnswer(a, {0x80, 0x84, 0, 0, 8}).size(), 10u);
}

TEST(FPDiskDevice, BlockStoreKeepsBlocksAtTheirAddresses)
{
    DiskSim disk;
    fpsim::disk::FPDiskDevice device(disk, {});
    // Bytes 4 to 7 hold the block address least significant byte first, and byte 8 holds the block
    // count. The write goes to 0xFFFFFFFF, and the read takes two blocks from 0xFFFFFFFE.
    const Bytes write = {16, 0x3B, 0x05, 0x05, 0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0, 0, 0, 0, 0, 0};
    const Bytes read = {16, 0x3C, 0x02, 0x05, 0xFE, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0, 0, 0, 0, 0, 0};
    const Bytes data(512, 0x5A);
    EXPECT_EQ(disk.exchange(call(1, write, data)).code, 0u);
    EXPECT_EQ(device.block(0xFFFFFFFF), data);
    EXPECT_EQ(device.blockWrites(), 1u);
    const Bytes back = disk.exchange(call(2, read)).bytes;
    ASSERT_EQ(back.size(), 1024u);
    // The block never written reads back as zeros.
    EXPECT_EQ(Bytes(back.begin(), back.begin() + 512), Bytes(512, 0));
    EXPECT_EQ(Bytes(back.begin() + 512, back.end()), data);
    // A count that does not match the data, or a range past 32 bits.
    EXPECT_NE(disk.exchange(call(1, write, Bytes(511, 0))).code, 0u);
    // A count of 2 starting at 0xFFFFFFFF would pass the 32-bit address range, so the write is
    // refused even with 1024 matching bytes.
    Bytes past = write;
    past[8] = 2;
    EXPECT_NE(disk.exchange(call(1, past, Bytes(1024, 0))).code, 0u);
}

} // namespace
