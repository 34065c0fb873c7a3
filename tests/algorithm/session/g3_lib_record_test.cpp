// G and E records, their check, the envelope and the template/probe
// routines built on them.
#include "../../support/g3sets/g3sets.h"
#include "AlgoFixture.h"
#include "g3_lib_record.h"
#include "zuro_hash.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <openssl/evp.h>

#include <array>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

namespace
{

// Deleter that lets a Set hand its features back through g3_free_features, so a set built by a
// test is still released when a fatal ASSERT returns early.
struct SetDeleter {
    void operator()(g3_features *s) const { g3_free_features(s); }
};
using Set = std::unique_ptr<g3_features, SetDeleter>;
// Deleter that lets a List be released through g3_free_enroll_feature, whichever way the test body
// leaves.
struct ListDeleter {
    void operator()(g3_enroll_feature *l) const { g3_free_enroll_feature(l); }
};
using List = std::unique_ptr<g3_enroll_feature, ListDeleter>;
// Deleter for output buffers from the writers and the pack routines, which are released with
// KSFree rather than free.
struct BufferDeleter {
    void operator()(uint8_t *p) const { KSFree(p); }
};
using Buffer = std::unique_ptr<uint8_t, BufferDeleter>;

g3_feature entry(int32_t x, int32_t y, int16_t angle, uint32_t response, uint8_t flag, int8_t counter)
{
    // Value-initialising the feature leaves its descriptor and uniqueness at zero, and
    // expectSameSet relies on both: descriptor bytes beyond the record's width and uniqueness must
    // read back as 0.
    g3_feature f{};
    f.x = x;
    f.y = y;
    f.angle = angle;
    f.response = response;
    f.flag = flag;
    f.counter = counter;
    return f;
}

Set makeSet(uint16_t width, uint16_t height, uint8_t descType, uint8_t coverage, uint8_t quality,
            const std::vector<g3_feature> &entries)
{
    // Room is allocated for exactly entries.size() features. Entries with a negative angle stay in
    // the set, and it is the writer that leaves them out of the record.
    Set s(g3_alloc_features(static_cast<int32_t>(entries.size())));
    s->count = static_cast<int32_t>(entries.size());
    s->width = width;
    s->height = height;
    s->desc_type = descType;
    s->coverage = coverage;
    s->quality = quality;
    for (size_t i = 0; i < entries.size(); ++i) {
        s->entries[i] = entries[i];
    }
    return s;
}

// Bytes of the set's G record, or the writer's code in rc.
Bytes writeG(const g3_features *set, const g3_option *opt, int32_t *rc = nullptr)
{
    // g3_compress_feature allocates raw and stores its size in length, returning 0 on success.
    uint8_t *raw = nullptr;
    int32_t length = 0;
    const int32_t r = g3_compress_feature(set, &raw, &length, opt);
    // owned takes raw whatever the result, so a buffer left by a failed write is released too. The
    // bytes are copied out before owned goes out of scope.
    Buffer owned(raw);
    if (rc != nullptr) {
        *rc = r;
    }
    // A nonzero code yields an empty Bytes, so callers that care about failure pass rc rather than
    // test the bytes.
    return r == 0 ? Bytes(raw, raw + length) : Bytes();
}

Bytes writeE(const g3_enroll_feature *list, const g3_option *opt)
{
    uint8_t *raw = nullptr;
    int32_t length = 0;
    // Unlike writeG, a failing code is only reported through a non-fatal EXPECT, and the caller
    // receives whatever was written, or empty bytes when raw stays null.
    EXPECT_EQ(g3_compress_enroll_feature(list, &raw, &length, opt), 0);
    Buffer owned(raw);
    return raw != nullptr ? Bytes(raw, raw + length) : Bytes();
}

// Every field the record carries; descriptor bytes beyond d must read as 0.
void expectSameSet(const g3_features *written, const g3_features *read, size_t d)
{
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->width, written->width);
    EXPECT_EQ(read->height, written->height);
    EXPECT_EQ(read->desc_type, written->desc_type);
    EXPECT_EQ(read->coverage, written->coverage);
    EXPECT_EQ(read->quality, written->quality);
    // k walks the read entries while i walks the written ones. Written entries with a negative
    // angle are skipped, so the kept entries must come back in their original order.
    int32_t k = 0;
    for (int32_t i = 0; i < written->count; ++i) {
        const g3_feature &w = written->entries[i];
        if (w.angle < 0) {
            continue;
        }
        ASSERT_LT(k, read->count);
        const g3_feature &r = read->entries[k++];
        EXPECT_EQ(r.x, w.x);
        EXPECT_EQ(r.y, w.y);
        EXPECT_EQ(r.angle, w.angle);
        // Only the low 13 bits of response survive a round trip. For example, 8191 in sectionSet
        // comes back whole, while 0x2000 would read back as 0.
        EXPECT_EQ(r.response, w.response & 0x1FFF);
        EXPECT_EQ(r.flag, w.flag);
        EXPECT_EQ(r.counter, w.counter);
        // uniqueness is not carried by the record and always reads back as zero.
        EXPECT_EQ(r.uniqueness, 0);
        // d is the descriptor width the record holds for this set's desc_type and options. Callers
        // pass 0 for type 0, 41 for type 2 and 61 for type 3 with ml_descriptor off.
        EXPECT_EQ(memcmp(r.descriptor, w.descriptor, d), 0);
        for (size_t b = d; b < sizeof r.descriptor; ++b) {
            ASSERT_EQ(r.descriptor[b], 0) << "byte " << b;
        }
    }
    EXPECT_EQ(k, read->count) << "revoked entries are not written";
    // The image must be present on both sides or on neither, and its content is compared over
    // width x height bytes.
    EXPECT_EQ(read->image != nullptr, written->image != nullptr);
    if (written->image != nullptr && read->image != nullptr) {
        EXPECT_EQ(memcmp(read->image, written->image, size_t(written->width) * written->height), 0);
    }
    const size_t cells = size_t(written->mask_width) * size_t(written->mask_height);
    EXPECT_EQ(read->bit_mask != nullptr, written->bit_mask != nullptr);
    EXPECT_EQ(read->byte_map != nullptr, written->byte_map != nullptr);
    if (written->bit_mask != nullptr || written->byte_map != nullptr) {
        EXPECT_EQ(read->mask_width, written->mask_width);
        EXPECT_EQ(read->mask_height, written->mask_height);
    }
    // The bit mask keeps one bit per cell: any nonzero written cell reads back as 1. For example,
    // the 9 used in sectionSet reads back as 1 and 0 stays 0.
    for (size_t i = 0; written->bit_mask != nullptr && read->bit_mask != nullptr && i < cells; ++i) {
        ASSERT_EQ(read->bit_mask[0][i], written->bit_mask[0][i] != 0 ? 1 : 0) << "cell " << i;
    }
    // The byte map, unlike the bit mask, must come back byte for byte over all mask_width x
    // mask_height cells.
    if (written->byte_map != nullptr && read->byte_map != nullptr && cells > 0) {
        EXPECT_EQ(memcmp(read->byte_map[0], written->byte_map[0], cells), 0);
    }
}

// The check as the format defines it, written out independently.
std::array<uint8_t, 8> referenceCheck(const uint8_t *data, size_t n)
{
    uint8_t s[16];
    // The 16-byte state starts as the first 16 bytes of HASH_TBL.
    memcpy(s, HASH_TBL, 16);
    for (size_t i = 0; i < n; ++i) {
        // Input byte i is XORed into slot i mod 16, so bytes 0, 16, 32 and so on all fold onto
        // slot 0.
        s[i % 16] ^= data[i];
    }
    std::array<uint8_t, 8> c{};
    // The 8-byte check is the XOR of the two halves of the folded state, slot k with slot k + 8.
    for (int k = 0; k < 8; ++k) {
        c[k] = s[k] ^ s[k + 8];
    }
    return c;
}

Bytes evpEcbDecrypt(const uint8_t *key, const uint8_t *data, size_t n)
{
    // The output gets 16 spare bytes of room and is trimmed to the a + b bytes actually produced.
    Bytes out(n + 16);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EXPECT_EQ(EVP_DecryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, key, nullptr), 1);
    // With padding off the input must be a whole number of 16-byte blocks, matching the envelope,
    // which encrypts only whole blocks and adds no padding.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    int a = 0;
    int b = 0;
    EXPECT_EQ(EVP_DecryptUpdate(ctx, out.data(), &a, data, static_cast<int>(n)), 1);
    EXPECT_EQ(EVP_DecryptFinal_ex(ctx, out.data() + a, &b), 1);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(a + b));
    return out;
}

// Fixture that writes a fixed key file into the temporary store, runs init, and keeps a copy of
// the global options in opt_ for the writers and readers.
class RecordTest : public AlgoTest
{
protected:
    void SetUp() override
    {
        AlgoTest::SetUp();
        // A fixed key file: with a fresh random one, a record opened under the
        // wrong key would begin with the marker 'E' once in 256 runs.
        const int made = mkdir((tmp_.path() + "/store").c_str(), 0700);
        // The store directory may already exist in the temporary path, so EEXIST counts as
        // success.
        ASSERT_TRUE(made == 0 || errno == EEXIST);
        // The 88 key bytes follow i * 37 + 11 modulo 256, so every run seals and opens with the
        // same keys.
        Bytes keys(88);
        for (size_t i = 0; i < keys.size(); ++i) {
            keys[i] = static_cast<uint8_t>(i * 37 + 11);
        }
        FILE *f = fopen(keyFile().c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fwrite(keys.data(), 1, keys.size(), f), keys.size());
        ASSERT_EQ(fclose(f), 0);
        // The file is given owner-only permissions before init(29) reads the store.
        ASSERT_EQ(chmod(keyFile().c_str(), 0600), 0);
        ASSERT_EQ(init(29), 0);
        // Tests start from ml_descriptor 0 and min_pairs 1. opt_ is a copy, so a test that changes
        // opt_ must write it back with *g_opt = opt_ before calling the routines that take no
        // option argument.
        g_opt->ml_descriptor = 0;
        g_opt->min_pairs = 1;
        opt_ = *g_opt;
    }

    // Seals a record with the given key in a fresh buffer.
    static Bytes seal(const Bytes &record, int32_t selector)
    {
        // Sealing works in place, so the buffer is grown by G3_ENVELOPE_OVERHEAD first. length
        // goes in as the record size and comes back as the envelope size, which is 5 bytes more in
        // these tests.
        Bytes buf(record);
        buf.resize(record.size() + G3_ENVELOPE_OVERHEAD);
        int32_t length = static_cast<int32_t>(record.size());
        // Selector 1 seals under g3_template_key and selector 0 under g3_probe_key, as
        // WholeBlocksAreAes256Ecb checks with OpenSSL.
        EXPECT_EQ(g3api_encrypt_feature(buf.data(), &length, selector), 0);
        buf.resize(static_cast<size_t>(length));
        return buf;
    }

    // A set of a few entries with every section, sides 218 x 56.
    static Set sectionSet()
    {
        // The second entry covers a negative x, angle 359 and response 8191, the largest values
        // the record keeps for each field.
        Set s = makeSet(
            218, 56, 2, 90, 70,
            {entry(10, 20, 30, 500, 0, 1), entry(-3, 40, 359, 8191, 1, -4), entry(200, 5, 0, 1, 1, 0)});
        // Byte 40 is the last of the 41 descriptor bytes compared for desc_type 2, so it must
        // survive the round trip.
        s->entries[1].descriptor[40] = 0xA5;
        s->image = static_cast<uint8_t *>(KSAlloc(218 * 56));
        for (int i = 0; i < 218 * 56; ++i) {
            s->image[i] = static_cast<uint8_t>(i * 7);
        }
        // The mask sides are 218 / 4 and 56 / 4 rounded down, giving 756 cells.
        s->mask_width = 54;
        s->mask_height = 14;
        s->bit_mask = G3CAllocByteImage(54, 14);
        s->byte_map = G3CAllocByteImage(54, 14);
        for (int i = 0; i < 54 * 14; ++i) {
            // Every third cell is 9, so the bit mask round trip shows the nonzero-to-1 rule.
            s->bit_mask[0][i] = static_cast<uint8_t>(i % 3 == 0 ? 9 : 0);
            s->byte_map[0][i] = static_cast<uint8_t>(255 - i);
        }
        return s;
    }

    // Working copy of g_opt taken in SetUp. Tests change it freely and pass it to the writers and
    // readers explicitly.
    g3_option opt_{};
};

// ---------------------------------------------------------------- G record

TEST_F(RecordTest, GoldenRecordOfOneEntry)
{
    // With desc_type 0 an entry carries no descriptor bytes, so the record is the 11-byte header
    // plus 8 bytes for the one entry, 19 in all.
    Set s = makeSet(218, 56, 0, 64, 50, {entry(-1, 5, 300, 4000, 1, -2)});
    const Bytes want = {0x47, 0x02, 0x01, 0x00, 0xDA, 0x00, 0x38, 0x00, 0x00, 0x40,
                        0x32, 0xFF, 0x05, 0x2C, 0xA0, 0x2F, 0x7C, 0x00, 0xFE};
    EXPECT_EQ(estimate_feature_length(s.get(), &opt_), 19u);
    const Bytes got = writeG(s.get(), &opt_);
    EXPECT_EQ(got, want);
    g3_features *raw = nullptr;
    // The reader returns the number of bytes it consumed, here the whole 19-byte golden record.
    EXPECT_EQ(g3_decompress_feature(&raw, want.data(), want.size(), &opt_), 19);
    Set back(raw);
    expectSameSet(s.get(), back.get(), 0);
}

TEST_F(RecordTest, CoordinatesKeepElevenBitsAndASign)
{
    struct Case {
        int32_t x;
        uint8_t low;
        uint32_t high; // bits 18-21 of the packed word
    };
    // x is stored as 12-bit two's complement: the low 8 bits go in byte 11 and the top 4 in the
    // packed word. For example, -1 is 0xFFF, giving 0xFF and 0xF; -2048 is 0x800, giving 0x00 and
    // 0x8; 256 is 0x100, giving 0x00 and 0x1.
    const Case cases[] = {
        {2047, 0xFF, 0x7}, {-1, 0xFF, 0xF}, {-2048, 0x00, 0x8}, {0, 0x00, 0x0}, {256, 0x00, 0x1}};
    for (const Case &c : cases) {
        Set s = makeSet(10, 10, 0, 0, 0, {entry(c.x, c.x, 0, 0, 0, 0)});
        const Bytes rec = writeG(s.get(), &opt_);
        ASSERT_EQ(rec.size(), 19u);
        // Bytes 14 to 17 form the packed word in little-endian order. Its bits 18 to 21 hold the
        // top of x and bits 14 to 17 the top of y.
        const uint32_t word = rec[14] | rec[15] << 8 | rec[16] << 16 | uint32_t(rec[17]) << 24;
        EXPECT_EQ(rec[11], c.low) << c.x;
        EXPECT_EQ((word >> 18) & 0xF, c.high) << c.x;
        EXPECT_EQ((word >> 14) & 0xF, c.high) << "y " << c.x;
        g3_features *raw = nullptr;
        ASSERT_EQ(g3_decompress_feature(&raw, rec.data(), rec.size(), &opt_), 19);
        Set back(raw);
        // The reader sign-extends, so -2048 and -1 come back negative.
        EXPECT_EQ(back->entries[0].x, c.x);
        EXPECT_EQ(back->entries[0].y, c.x);
    }
}

TEST_F(RecordTest, LengthEstimateAndEmptySets)
{
    std::vector<g3_feature> ten(10, entry(1, 2, 3, 4, 0, 0));
    Set s = makeSet(50, 50, 2, 10, 10, ten);
    // 10 entries of desc_type 2 take 8 + 41 bytes each behind the 11-byte header: 11 + 490 = 501.
    EXPECT_EQ(estimate_feature_length(s.get(), &opt_), 501u);
    EXPECT_EQ(writeG(s.get(), &opt_).size(), 501u);
    // A null set estimates to 0 rather than failing.
    EXPECT_EQ(estimate_feature_length(nullptr, &opt_), 0u);
    g3_option ml = opt_;
    ml.ml_descriptor = 1;
    // With ml_descriptor on, an entry takes 24 bytes, so the same set estimates to 251.
    EXPECT_EQ(estimate_feature_length(s.get(), &ml), 10u * 24 + 11);

    // Every entry revoked: the header alone, N 0, plus the sections.
    for (g3_feature &f : ten) {
        f.angle = -1;
    }
    Set revoked = makeSet(50, 50, 2, 10, 10, ten);
    const Bytes header = writeG(revoked.get(), &opt_);
    // With every entry revoked only the 11-byte header remains, and its count N at bytes 2 and 3
    // reads 0.
    ASSERT_EQ(header.size(), 11u);
    EXPECT_EQ(header[2] | header[3] << 8, 0);
    revoked->image = static_cast<uint8_t *>(KSCAlloc(50 * 50, 1));
    // The image section adds exactly width x height bytes, 2500 here, with no size field of its
    // own.
    EXPECT_EQ(writeG(revoked.get(), &opt_).size(), 11u + 2500);
}

TEST_F(RecordTest, AnglesBeyond359AreRefused)
{
    // Angle 359 is the largest value the writer accepts. The 19-byte record is reused below to
    // plant a bad stored angle.
    Set ok = makeSet(10, 10, 0, 0, 0, {entry(1, 1, 359, 0, 0, 0)});
    Bytes rec = writeG(ok.get(), &opt_);
    ASSERT_EQ(rec.size(), 19u);
    int32_t rc = 0;
    Set bad = makeSet(10, 10, 0, 0, 0, {entry(1, 1, 360, 0, 0, 0)});
    writeG(bad.get(), &opt_, &rc);
    // Angle 360 makes the writer fail with -1001 rather than wrap the value.
    EXPECT_EQ(rc, -1001);
    Set badFlag = makeSet(10, 10, 0, 0, 0, {entry(1, 1, 3, 0, 2, 0)});
    writeG(badFlag.get(), &opt_, &rc);
    // A flag of 2 is refused the same way, so the writer accepts only 0 and 1.
    EXPECT_EQ(rc, -1001);

    // A stored angle of 360: bit 13 set, low byte 104.
    rec[13] = 104;
    // rec[14] holds bits 0 to 7 of the packed word, so bit 5 of rec[15] is word bit 13. Together
    // with the low byte 104 this encodes 256 + 104 = 360.
    rec[15] |= 0x20;
    g3_features *raw = reinterpret_cast<g3_features *>(&rec); // must be reset to null
    EXPECT_EQ(g3_decompress_feature(&raw, rec.data(), rec.size(), &opt_), -1001);
    // On failure the reader leaves no set behind, even though raw held a pointer value on entry.
    EXPECT_EQ(raw, nullptr);
}

TEST_F(RecordTest, HeaderFieldsTheFormatCannotHoldAreRefused)
{
    int32_t rc = 0;
    // Each refusal below is a header value the record cannot hold: desc_type above 3, coverage
    // above 128, or a mask side above 255.
    Set s = makeSet(10, 10, 4, 0, 0, {});
    writeG(s.get(), &opt_, &rc);
    EXPECT_EQ(rc, -1001) << "desc_type 4";
    s->desc_type = 3;
    s->coverage = 129;
    writeG(s.get(), &opt_, &rc);
    EXPECT_EQ(rc, -1001) << "coverage 129";
    // Coverage 128 is accepted; the next refusal comes only from the 256-wide byte map.
    s->coverage = 128;
    s->mask_width = 256;
    s->mask_height = 1;
    s->byte_map = G3CAllocByteImage(256, 1);
    writeG(s.get(), &opt_, &rc);
    EXPECT_EQ(rc, -1001) << "mask side 256";
    // A null set or a null length pointer fails with -1002 before anything is written.
    EXPECT_EQ(g3_compress_feature(nullptr, nullptr, &rc, &opt_), -1002);
    EXPECT_EQ(g3_compress_feature(s.get(), nullptr, nullptr, &opt_), -1002);
    // With no buffer pointer only the length is reported.
    s->mask_width = 255;
    EXPECT_EQ(g3_compress_feature(s.get(), nullptr, &rc, &opt_), 0);
    EXPECT_EQ(rc, 11 + 255 + 2);
}

TEST_F(RecordTest, FlagsThreeCarryTheImageSection)
{
    // The header reads: flags 0x03, N 0, width 2, height 2 and desc_type 1. The four bytes after
    // the 11-byte header are the 2 x 2 image, so the reader consumes 15 bytes.
    Bytes rec = {'G', 0x03, 0, 0, 2, 0, 2, 0, 1, 0, 0, 9, 8, 7, 6};
    g3_features *raw = nullptr;
    ASSERT_EQ(g3_decompress_feature(&raw, rec.data(), rec.size(), &opt_), 15);
    Set s(raw);
    ASSERT_NE(s->image, nullptr);
    EXPECT_EQ(Bytes(s->image, s->image + 4), Bytes({9, 8, 7, 6}));
    // Setting flag bit 2 makes the whole record unreadable with -1001; the reader does not simply
    // ignore the bit.
    rec[1] = 0x06; // bit 2: not a record of this format
    EXPECT_EQ(g3_decompress_feature(&raw, rec.data(), rec.size(), &opt_), -1001);
}

// Round trips over synthetic sets: every descriptor type, both descriptor
// sizes, each combination of sections, some entries revoked.
TEST_F(RecordTest, SyntheticSetsRoundTrip)
{
    const g3sets::Master m = g3sets::makeMaster(7, g3sets::kRI528);
    for (int seed = 1; seed <= 64; ++seed) {
        g3sets::CaptureSpec shape;
        shape.seed = static_cast<uint64_t>(seed);
        // Rotation runs from -20 to 19 and dx from -4 to 4, with shape.revoked set to seed % 5.
        shape.rotation = seed * 11 % 40 - 20;
        shape.dx = seed % 9 - 4;
        shape.revoked = seed % 5;
        Set s(g3sets::capture(m, shape));
        ASSERT_NE(s, nullptr);
        // desc_type cycles through 0 to 3. Coverage reaches 128 at seed 64, the largest value the
        // writer accepts.
        s->desc_type = static_cast<uint8_t>(seed % 4);
        s->coverage = static_cast<uint8_t>(seed * 2);
        s->quality = static_cast<uint8_t>(seed);
        // The bits of parts choose the sections: bit 0 the image, bit 1 the bit mask and bit 2 the
        // byte map. Each of the 8 combinations therefore occurs 8 times over the 64 seeds.
        const int parts = seed % 8;
        g3sets::Rng rng(static_cast<uint64_t>(seed));
        if (parts & 1) {
            s->image = static_cast<uint8_t *>(KSAlloc(size_t(s->width) * s->height));
            for (int i = 0; i < s->width * s->height; ++i) {
                s->image[i] = static_cast<uint8_t>(rng.next());
            }
        }
        // The mask sides are set even when no mask is allocated; expectSameSet compares them only
        // when a mask exists.
        s->mask_width = s->width / 4;
        s->mask_height = s->height / 4;
        if (parts & 2) {
            s->bit_mask = G3CAllocByteImage(s->mask_width, s->mask_height);
            for (int i = 0; i < s->mask_width * s->mask_height; ++i) {
                // A mix of zero and nonzero cells exercises the rule that any nonzero cell reads
                // back as 1.
                s->bit_mask[0][i] = static_cast<uint8_t>(rng.chance(1, 2) ? rng.range(1, 255) : 0);
            }
        }
        if (parts & 4) {
            s->byte_map = G3CAllocByteImage(s->mask_width, s->mask_height);
            for (int i = 0; i < s->mask_width * s->mask_height; ++i) {
                s->byte_map[0][i] = static_cast<uint8_t>(rng.next());
            }
        }
        for (int ml = 0; ml <= 1; ++ml) {
            g3_option o = opt_;
            o.ml_descriptor = ml;
            // The descriptor width is asked of the library for each option, so the comparison
            // follows whatever width ml_descriptor selects.
            const size_t d = static_cast<size_t>(g3_record_descriptor_bytes(s->desc_type, &o));
            const Bytes rec = writeG(s.get(), &o);
            // The estimate must equal the written size for every shape, sections included.
            ASSERT_EQ(rec.size(), estimate_feature_length(s.get(), &o)) << seed;
            g3_features *raw = nullptr;
            // The reader must consume the whole record, with no bytes left over and none read past
            // it.
            ASSERT_EQ(g3_decompress_feature(&raw, rec.data(), rec.size(), &o),
                      static_cast<int32_t>(rec.size()));
            Set back(raw);
            SCOPED_TRACE(testing::Message() << "seed " << seed << " ml " << ml);
            expectSameSet(s.get(), back.get(), d);
        }
    }
}

// ---------------------------------------------------------------- E record

class EnrollRecordTest : public RecordTest
{
protected:
    // n captures of one master, descriptor type 3.
    static List makeList(int n, uint64_t seed = 3)
    {
        const g3sets::Master m = g3sets::makeMaster(seed, g3sets::kRI528);
        // The list has G3_MAX_ENROLL_SETS slots, so any n up to that limit fits, and the captures
        // are stored straight into the slots.
        List l(g3_alloc_enroll_feature(G3_MAX_ENROLL_SETS));
        for (int i = 0; i < n; ++i) {
            g3sets::CaptureSpec shape;
            shape.seed = static_cast<uint64_t>(i + 1);
            shape.revoked = i % 3;
            l->sets[i] = g3sets::capture(m, shape);
        }
        l->count = n;
        // flag is set to n so the round trip shows that byte 13 of the E header is carried.
        l->flag = static_cast<uint8_t>(n);
        return l;
    }
};

TEST_F(EnrollRecordTest, ListsOfOneToSixtyFourSetsRoundTrip)
{
    for (int n : {1, 2, 7, 63, 64}) {
        List l = makeList(n);
        const Bytes rec = writeE(l.get(), &opt_);
        // The E header is 40 bytes: 'E', version 2, the set count S as 16 bits little-endian, the
        // check at bytes 4 to 11, the easy-mode counter at byte 12, flag at byte 13, and zeros up
        // to byte 39.
        ASSERT_GE(rec.size(), 40u);
        EXPECT_EQ(rec[0], 'E');
        EXPECT_EQ(rec[1], 2);
        EXPECT_EQ(rec[2] | rec[3] << 8, n);
        // The plain writer leaves the check bytes zero; only g3_compress_enroll_feature_with_crc
        // fills them.
        EXPECT_EQ(Bytes(rec.begin() + 4, rec.begin() + 12), Bytes(8, 0));
        EXPECT_EQ(rec[13], n);
        EXPECT_EQ(Bytes(rec.begin() + 14, rec.begin() + 40), Bytes(26, 0));
        List back(g3_alloc_enroll_feature(G3_MAX_ENROLL_SETS));
        ASSERT_EQ(g3_decompress_enroll_feature(back.get(), rec.data(), rec.size(), &opt_), 0);
        ASSERT_EQ(back->count, n);
        EXPECT_EQ(back->flag, n);
        for (int i = 0; i < n; ++i) {
            SCOPED_TRACE(i);
            // 61 is the descriptor width of desc_type 3 with ml_descriptor off.
            expectSameSet(l->sets[i], back->sets[i], 61);
        }
    }
    // Counts of 65 and 0 are refused, and so is a count of 1 whose slot holds no set. Each refusal
    // returns -1001 while only the length is asked for.
    List none(g3_alloc_enroll_feature(65));
    none->count = 65;
    int32_t length = 0;
    EXPECT_EQ(g3_compress_enroll_feature(none.get(), nullptr, &length, &opt_), -1001);
    none->count = 0;
    EXPECT_EQ(g3_compress_enroll_feature(none.get(), nullptr, &length, &opt_), -1001);
    none->count = 1; // a null set
    EXPECT_EQ(g3_compress_enroll_feature(none.get(), nullptr, &length, &opt_), -1001);
}

TEST_F(EnrollRecordTest, SetsBelowMinPairsAreLeftOut)
{
    List l = makeList(3);
    // With min_pairs 20, a set needs at least 20 kept entries to be written.
    opt_.min_pairs = 20;
    // From index 19 on, the entries of set 1 are revoked, so 19 remain and the set is one short.
    for (int32_t i = 20 - 1; i < l->sets[1]->count; ++i) {
        l->sets[1]->entries[i].angle = -1; // 19 valid entries left
    }
    const Bytes rec = writeE(l.get(), &opt_);
    // S counts only the sets written, so it reads 2 and the later set moves up into slot 1.
    EXPECT_EQ(rec[2] | rec[3] << 8, 2);
    List back(g3_alloc_enroll_feature(G3_MAX_ENROLL_SETS));
    ASSERT_EQ(g3_decompress_enroll_feature(back.get(), rec.data(), rec.size(), &opt_), 0);
    ASSERT_EQ(back->count, 2);
    expectSameSet(l->sets[0], back->sets[0], 61);
    expectSameSet(l->sets[2], back->sets[1], 61);
}

TEST_F(EnrollRecordTest, ChunkedWriterProducesTheSameBytes)
{
    for (int ml = 0; ml <= 1; ++ml) {
        // Chunk sizes cover the smallest accepted buffer of 128 bytes, an odd size, and larger
        // ones. Each run must give the same bytes as the one-shot writer.
        for (int32_t chunk : {128, 129, 200, 4096}) {
            opt_.ml_descriptor = ml;
            // One set is brought below min_pairs so that the step writer must skip sets exactly as
            // writeE does.
            opt_.min_pairs = 20;
            List l = makeList(9);
            for (int32_t i = 5; i < l->sets[4]->count; ++i) {
                l->sets[4]->entries[i].angle = -1; // one set below min_pairs
            }
            const Bytes want = writeE(l.get(), &opt_);
            Bytes got;
            g3_compress_step_state state{};
            Bytes buf(static_cast<size_t>(chunk));
            int32_t rc = 1;
            int calls = 0;
            // The cap on calls ends the loop if the writer never reaches 0.
            while (rc == 1 && calls < 100000) {
                // Each call fills up to chunk bytes and reports how many in state.chunk_used. It
                // returns 1 while more remains and 0 once the record is complete.
                rc = g3_compress_enroll_feature_multiple_step(l.get(), buf.data(), chunk, &state, &opt_);
                ASSERT_GE(rc, 0);
                ASSERT_LE(state.chunk_used, chunk);
                got.insert(got.end(), buf.begin(), buf.begin() + state.chunk_used);
                ++calls;
            }
            EXPECT_EQ(rc, 0);
            // state.total ends equal to the full record length.
            EXPECT_EQ(state.total, static_cast<int32_t>(want.size()));
            EXPECT_EQ(got, want) << "ml " << ml << " chunk " << chunk;
        }
    }
    List l = makeList(1);
    g3_compress_step_state state{};
    uint8_t small[127];
    // A 127-byte buffer is refused with -1002, and so is a null list.
    EXPECT_EQ(g3_compress_enroll_feature_multiple_step(l.get(), small, 127, &state, &opt_), -1002);
    EXPECT_EQ(g3_compress_enroll_feature_multiple_step(nullptr, small, 128, &state, &opt_), -1002);
    // An angle of 400 is caught while streaming, so the loop ends with -1001 rather than 0.
    l->sets[0]->entries[0].angle = 400;
    Bytes buf(128);
    int32_t rc = 1;
    while (rc == 1) {
        rc = g3_compress_enroll_feature_multiple_step(l.get(), buf.data(), 128, &state, &opt_);
    }
    EXPECT_EQ(rc, -1001);
}

TEST_F(EnrollRecordTest, CheckCatchesDamageBeyondTheHeader)
{
    // g3_compress_enroll_feature_with_crc takes no option argument, so opt_ is copied into g_opt
    // first.
    List l = makeList(2);
    *g_opt = opt_;
    uint8_t *raw = nullptr;
    int32_t length = 0;
    ASSERT_EQ(g3_compress_enroll_feature_with_crc(l.get(), &raw, &length), 0);
    Buffer owned(raw);
    Bytes rec(raw, raw + length);
    // The check covers only the bytes after the 40-byte header.
    const std::array<uint8_t, 8> want = referenceCheck(rec.data() + 40, rec.size() - 40);
    EXPECT_EQ(Bytes(rec.begin() + 4, rec.begin() + 12), Bytes(want.begin(), want.end()));
    EXPECT_EQ(check_g3_compressed_crc(rec.data(), rec.size()), 0);
    // Every single-bit flip in the body must be caught, each undone before the next.
    for (size_t i = 40; i < rec.size(); ++i) {
        rec[i] ^= 0x01;
        ASSERT_EQ(check_g3_compressed_crc(rec.data(), rec.size()), -1025) << "byte " << i;
        rec[i] ^= 0x01;
    }
    // Bytes 12 and 13, the easy-mode counter and flag, lie outside the check, so changing them
    // still passes.
    for (size_t i : {12u, 13u}) {
        rec[i] ^= 0x5A;
        EXPECT_EQ(check_g3_compressed_crc(rec.data(), rec.size()), 0) << "byte " << i;
    }
    // No check: any content passes.
    std::fill(rec.begin() + 4, rec.begin() + 12, 0);
    rec[100] ^= 0xFF;
    EXPECT_EQ(check_g3_compressed_crc(rec.data(), rec.size()), 0);
    // Fewer than 40 bytes, or a null buffer, fails with -1025 rather than passing.
    EXPECT_EQ(check_g3_compressed_crc(rec.data(), 39), -1025);
    EXPECT_EQ(check_g3_compressed_crc(nullptr, 100), -1025);
}

TEST_F(EnrollRecordTest, HashValueSumsTheState)
{
    const Bytes data = {1, 2, 3, 0xFF, 16, 17};
    uint8_t state[16];
    // zuro_hash yields the 16-byte state itself: HASH_TBL with input byte k XORed into slot k, so
    // slots 6 to 15 keep the table bytes here.
    zuro_hash(data.data(), data.size(), state);
    for (size_t k = 0; k < 16; ++k) {
        const uint8_t want = static_cast<uint8_t>(HASH_TBL[k] ^ (k < data.size() ? data[k] : 0));
        EXPECT_EQ(state[k], want);
    }
    // hash_value is the sum of the 16 state bytes as an int, not reduced to a byte, which is why
    // accumulate starts from an int 0.
    EXPECT_EQ(hash_value(data.data(), data.size()), std::accumulate(state, state + 16, 0));
    // A null, empty input leaves the state at HASH_TBL, so its hash is the sum of the table.
    EXPECT_EQ(hash_value(nullptr, 0), std::accumulate(HASH_TBL, HASH_TBL + 16, 0));
    // A longer input folds back onto the same 16 bytes.
    Bytes twice(data);
    // data is padded with zeros to 16 bytes and then repeated. The second copy XORs onto the same
    // slots as the first and cancels it: slot 0 gets 1 twice. The state is therefore HASH_TBL
    // again.
    twice.resize(16, 0);
    twice.insert(twice.end(), data.begin(), data.end());
    EXPECT_EQ(hash_value(twice.data(), twice.size()), std::accumulate(HASH_TBL, HASH_TBL + 16, 0));
}

TEST_F(EnrollRecordTest, EasyModeCounterLivesInByteTwelve)
{
    List l = makeList(1);
    Bytes rec = writeE(l.get(), &opt_);
    // The counter is written into byte 12 of the E header in place.
    EXPECT_EQ(set_easy_mode_counter(rec.data(), 77), 0);
    EXPECT_EQ(rec[12], 77);
    uint8_t got = 0;
    EXPECT_EQ(get_easy_mode_counter(rec.data(), &got), 0);
    EXPECT_EQ(got, 77);
    // A null record fails with -1028 for both set and get.
    EXPECT_EQ(set_easy_mode_counter(nullptr, 1), -1028);
    EXPECT_EQ(get_easy_mode_counter(nullptr, &got), -1028);
    struct Bad {
        size_t at;
        uint8_t value;
    };
    // Before writing, set_easy_mode_counter checks the header: a lead byte 'G', a flags byte of
    // 0x04, and S of 0 or 65 each give -1010.
    for (const Bad &b : {Bad{0, 'G'}, Bad{1, 0x04}, Bad{2, 0}, Bad{2, 65}}) {
        Bytes copy(rec);
        copy[b.at] = b.value;
        EXPECT_EQ(set_easy_mode_counter(copy.data(), 1), -1010) << b.at;
    }
    Bytes odd(rec);
    odd[1] = 0x03; // bit 0 does not count
    EXPECT_EQ(set_easy_mode_counter(odd.data(), 1), 0);
}

// ---------------------------------------------------------------- envelope

TEST_F(RecordTest, ShortRecordStaysClear)
{
    // The record is 10 bytes, so marker plus record is 11 bytes, less than one 16-byte block.
    // Nothing is encrypted, and both keys give the same bytes: 'D', the 24-bit length 11, 'E',
    // then the record.
    Bytes rec(10);
    std::iota(rec.begin(), rec.end(), 0);
    const Bytes want = {0x44, 0x00, 0x00, 0x0B, 0x45, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    for (int32_t selector : {0, 1}) {
        Bytes env = seal(rec, selector);
        EXPECT_EQ(env, want);
        // Nothing was encrypted, so either key opens it.
        int32_t length = static_cast<int32_t>(env.size());
        // decrypt_feature strips the 4-byte prefix and the marker, so length comes back as 10.
        EXPECT_EQ(decrypt_feature(env.data(), &length, 1 - selector), 0);
        EXPECT_EQ(Bytes(env.begin(), env.begin() + length), rec);
    }
}

TEST_F(RecordTest, WholeBlocksAreAes256Ecb)
{
    // The encrypted part is L / 16 * 16 bytes, where L is n + 1. For example, n 15 gives one
    // block; n 31 gives 32 bytes with no clear tail; n 100 gives L 101, with 96 bytes encrypted
    // and 5 clear.
    for (size_t n : {15u, 31u, 32u, 47u, 100u}) {
        Bytes rec(n);
        std::iota(rec.begin(), rec.end(), 0x30);
        for (int32_t selector : {0, 1}) {
            Bytes buf(rec);
            buf.resize(n + 5);
            int32_t length = static_cast<int32_t>(n);
            ASSERT_EQ(encrypt_feature(buf.data(), &length, selector), 0);
            ASSERT_EQ(length, static_cast<int32_t>(n + 5));
            const size_t l = n + 1;
            EXPECT_EQ(buf[0], 'D');
            // The length field is three bytes, big-endian, after 'D', and counts the marker plus
            // the record.
            EXPECT_EQ(size_t(buf[1] << 16 | buf[2] << 8 | buf[3]), l);
            const uint8_t *key = selector != 0 ? g3_template_key() : g3_probe_key();
            const size_t whole = l / 16 * 16;
            Bytes plain = evpEcbDecrypt(key, buf.data() + 4, whole);
            // The clear tail after the whole blocks is appended unchanged, so plain must be 'E'
            // followed by the record.
            plain.insert(plain.end(), buf.begin() + 4 + long(whole), buf.end());
            Bytes want = {'E'};
            want.insert(want.end(), rec.begin(), rec.end());
            EXPECT_EQ(plain, want) << n << " " << selector;
            if (n == 31) {
                EXPECT_EQ(whole, 32u) << "two whole blocks";
            }
        }
    }
}

TEST_F(RecordTest, OpenerRefusesWhatIsNotItsEnvelope)
{
    Bytes rec(40, 0x11);
    rec[0] = 'E';
    const Bytes env = seal(rec, 1);
    // buf is taken by value, so each open works on its own copy. Growing it to at least one byte
    // keeps data() valid for empty inputs.
    auto open = [](Bytes buf, int32_t length, int32_t selector) {
        buf.resize(std::max<size_t>(buf.size(), 1));
        return g3api_decrypt_feature(buf.data(), &length, selector);
    };
    const int32_t n = static_cast<int32_t>(env.size());
    EXPECT_EQ(open(env, n, 1), 0);
    // Opened with the other key, the first byte is not the 'E' marker, which gives -1010.
    EXPECT_EQ(open(env, n, 0), -1010) << "probe key";
    Bytes lead(env);
    lead[0] = 'E';
    // A lead byte of 'E' is also accepted, while 'G' is refused.
    EXPECT_EQ(open(lead, n, 1), 0) << "lead byte E";
    lead[0] = 'G';
    EXPECT_EQ(open(lead, n, 1), -1010);
    Bytes field(103, 0);
    field[0] = 'D';
    field[3] = 100;
    // L 100 needs 104 bytes in all, so a 103-byte input is refused.
    EXPECT_EQ(open(field, 103, 1), -1010) << "L 100, 103 bytes";
    // One byte short of the envelope fails the same length match.
    EXPECT_EQ(open(env, n - 1, 1), -1010);
    EXPECT_EQ(open(Bytes{'D', 0, 0}, 3, 1), -1010);
    EXPECT_EQ(open(Bytes{'D', 0, 0, 0}, 4, 1), -1010) << "L 0 has no marker";
    // The length is checked before a byte is read: the buffer is one byte.
    EXPECT_EQ(open(Bytes(1, 'D'), 286726, 1), -1008);
    EXPECT_EQ(open(Bytes(1, 'D'), 0, 1), -1008);
    int32_t length = 5;
    // A null buffer or a null length pointer gives -1007. A zero length handed to the sealer gives
    // -1008.
    EXPECT_EQ(g3api_decrypt_feature(nullptr, &length, 1), -1007);
    EXPECT_EQ(g3api_decrypt_feature(lead.data(), nullptr, 1), -1007);
    EXPECT_EQ(g3api_encrypt_feature(nullptr, &length, 1), -1007);
    length = 0;
    EXPECT_EQ(g3api_encrypt_feature(lead.data(), &length, 1), -1008);
}

// Without a key nothing is sealed and nothing opens.
TEST_F(RecordTest, NoKeyNoEnvelope)
{
    Bytes rec(40, 0x22);
    // env is sealed while the keys are still loaded, for the open attempt at the end.
    const Bytes env = seal(rec, 1);
    g3_clear_keys();
    const std::string blocked = tmp_.path() + "/not-a-dir";
    {
        std::ofstream(blocked) << "x";
    }
    // After g3_clear_keys, the store path names a plain file rather than a directory.
    useStore(blocked);
    Bytes buf(rec);
    buf.resize(45);
    int32_t length = 40;
    EXPECT_EQ(g3api_encrypt_feature(buf.data(), &length, 1), -1009);
    // A failed seal leaves length at the record size.
    EXPECT_EQ(length, 40);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 40), rec) << "the record is left as it was";
    Bytes copy(env);
    length = static_cast<int32_t>(copy.size());
    // With no key the envelope sealed earlier no longer opens: -1010.
    EXPECT_EQ(g3api_decrypt_feature(copy.data(), &length, 1), -1010);
}

// ---------------------------------------------------------------- templates

TEST_F(EnrollRecordTest, PackAndUnpackTemplate)
{
    // g3_pack_enroll_template takes no option argument, so opt_ is copied into g_opt first.
    List l = makeList(5);
    *g_opt = opt_;
    uint8_t easy = 9;
    uint8_t *raw = nullptr;
    int32_t length = 0;
    // printed captures what is logged while the lambda runs. The level is raised to 3 only around
    // the pack and set back to 4 afterwards.
    const std::string log = printed([&] {
        g_log_level = 3;
        ASSERT_EQ(g3_pack_enroll_template(l.get(), &raw, &length, &easy), 0);
        g_log_level = 4;
    });
    Buffer owned(raw);
    const Bytes plain = writeE(l.get(), &opt_);
    // The packed template is the E record sealed with 5 bytes of envelope. Only the length is
    // compared, since the packed record also carries a check.
    EXPECT_EQ(length, static_cast<int32_t>(plain.size() + 5));
    EXPECT_EQ(raw[0], 'D');
    // The log names sizes and counts, not envelope bytes.
    EXPECT_NE(log.find("994305a==>" + std::to_string(length) + " "), std::string::npos) << log;
    EXPECT_NE(log.find("994305b==>5 "), std::string::npos);
    EXPECT_NE(log.find("994306==>" + std::to_string(hash_value(raw, size_t(length)))), std::string::npos);
    EXPECT_EQ(log.find(std::to_string(raw[4]) + ", " + std::to_string(raw[5])), std::string::npos);

    g3_enroll_feature *back = nullptr;
    uint8_t easyBack = 0;
    // The easy-mode counter given to the pack comes back out of byte 12.
    ASSERT_EQ(g3_unpack_enroll_template(&back, raw, length, &easyBack), 0);
    List owner(back);
    EXPECT_EQ(easyBack, 9);
    ASSERT_EQ(back->count, 5);
    EXPECT_EQ(back->flag, 5);
    for (int i = 0; i < 5; ++i) {
        expectSameSet(l->sets[i], back->sets[i], 61);
    }
    // The stored template is untouched by the unpack.
    Bytes again(raw, raw + length);
    // again is copied from raw after the first unpack, so this second success shows that the
    // unpack left raw still sealed. A null easy pointer is accepted.
    ASSERT_EQ(g3_unpack_enroll_template(&back, again.data(), length, nullptr), 0);
    g3_free_enroll_feature(back);

    // A null out pointer or null data gives -1000, and a length past the limit gives -1008.
    EXPECT_EQ(g3_unpack_enroll_template(nullptr, raw, length, nullptr), -1000);
    EXPECT_EQ(g3_unpack_enroll_template(&back, nullptr, length, nullptr), -1000);
    EXPECT_EQ(g3_unpack_enroll_template(&back, raw, 286726, nullptr), -1008);
    // back was freed above, so it is cleared before being passed again.
    back = nullptr;
    EXPECT_EQ(g3_pack_enroll_template(l.get(), nullptr, &length, &easy), -1002);
}

TEST_F(EnrollRecordTest, TemplateSizeLimit)
{
    // min_pairs 0 keeps these sets, which have no entries and carry only an image.
    g_opt->min_pairs = 0;
    // 40 + (11 + 65535 x 4) + (11 + w x h) bytes: w x h 24518 gives 286720.
    for (int extra : {0, 1}) {
        List l(g3_alloc_enroll_feature(G3_MAX_ENROLL_SETS));
        l->count = 2;
        l->sets[0] = g3_alloc_features(0);
        l->sets[0]->width = 65535;
        l->sets[0]->height = 4;
        l->sets[0]->image = static_cast<uint8_t *>(KSCAlloc(65535 * 4, 1));
        l->sets[1] = g3_alloc_features(0);
        // The second image is 12259 x 2 = 24518 bytes, giving a 286720-byte record and a
        // 286725-byte envelope. The other shape, 8173 x 3 = 24519, is one byte more.
        l->sets[1]->width = extra == 0 ? 12259 : 8173;
        l->sets[1]->height = extra == 0 ? 2 : 3;
        // 24519 bytes are enough for either shape of the second image.
        l->sets[1]->image = static_cast<uint8_t *>(KSCAlloc(24519, 1));
        uint8_t *raw = nullptr;
        int32_t length = 0;
        uint8_t easy = 0;
        const int32_t rc = g3_pack_enroll_template(l.get(), &raw, &length, &easy);
        Buffer owned(raw);
        if (extra == 0) {
            ASSERT_EQ(rc, 0);
            // 286725 is the largest envelope accepted.
            EXPECT_EQ(length, 286725);
            g3_enroll_feature *back = nullptr;
            EXPECT_EQ(g3_unpack_enroll_template(&back, raw, length, nullptr), 0);
            List owner(back);
            ASSERT_NE(back, nullptr);
            EXPECT_EQ(back->count, 2);
        } else {
            EXPECT_EQ(rc, -1008);
            // On refusal length still reports the plain record size, 286721, whose envelope would
            // be 286726.
            EXPECT_EQ(length, 286721);
        }
    }
}

TEST_F(EnrollRecordTest, UnpackRefusesForeignAndDamagedTemplates)
{
    List l = makeList(3);
    *g_opt = opt_;
    uint8_t *raw = nullptr;
    int32_t length = 0;
    ASSERT_EQ(g3_pack_enroll_template(l.get(), &raw, &length, nullptr), 0);
    Buffer owned(raw);
    const Bytes env(raw, raw + length);
    g3_enroll_feature *back = nullptr;

    // Sealed with the probe key: the marker does not come out.
    int32_t n = length;
    // Opening the template with key 1 yields the plain E record, which is resealed in different
    // ways below.
    Bytes plain(env);
    ASSERT_EQ(g3api_decrypt_feature(plain.data(), &n, 1), 0);
    plain.resize(size_t(n));
    // seal keeps the size of env, so length stays right. Resealed with the probe key the marker
    // does not come out, and back stays null.
    EXPECT_EQ(g3_unpack_enroll_template(&back, seal(plain, 0).data(), length, nullptr), -1010);
    EXPECT_EQ(back, nullptr);

    // A damaged body fails the check; the list stays with the caller.
    Bytes damaged(plain);
    // Byte 200 lies past the 40-byte header, inside the checked body.
    damaged[200] ^= 0x40;
    EXPECT_EQ(g3_unpack_enroll_template(&back, seal(damaged, 1).data(), length, nullptr), -1025);
    g3_free_enroll_feature(back);
    back = nullptr;

    // S outside 1..64.
    Bytes zero(plain);
    // Byte 2 holds the low byte of S; with 3 sets, zeroing it gives S 0.
    zero[2] = 0;
    EXPECT_EQ(g3_unpack_enroll_template(&back, seal(zero, 1).data(), length, nullptr), -1001);
    EXPECT_EQ(back, nullptr);
    // Shorter than an E header.
    EXPECT_EQ(g3_unpack_enroll_template(&back, seal(Bytes(plain.begin(), plain.begin() + 30), 1).data(), 35,
                                        nullptr),
              -1001);
}

TEST_F(RecordTest, ProbeRoundTripAndBrokenProbe)
{
    Set s = sectionSet();
    *g_opt = opt_;
    // sectionSet has desc_type 2, so 41 descriptor bytes are compared after the probe is unpacked.
    const Bytes rec = writeG(s.get(), &opt_);
    const Bytes env = seal(rec, 0);
    g3_features *back = nullptr;
    ASSERT_EQ(g3_unpack_verify_template(&back, env.data(), static_cast<int32_t>(env.size())), 0);
    Set owner(back);
    expectSameSet(s.get(), back, 41);

    Bytes broken(rec);
    // A bad G marker inside a correctly sealed probe gives -1027, a code of its own, not the
    // envelope's -1010.
    broken[0] = 'X';
    const Bytes benv = seal(broken, 0);
    EXPECT_EQ(g3_unpack_verify_template(&back, benv.data(), static_cast<int32_t>(benv.size())), -1027);
    // A probe sealed with the template key has the same length as env but fails to open.
    EXPECT_EQ(g3_unpack_verify_template(&back, seal(rec, 1).data(), static_cast<int32_t>(env.size())), -1010);
    // A null buffer gives -1007, and a length past the limit gives -1008.
    EXPECT_EQ(g3_unpack_verify_template(&back, nullptr, 10), -1007);
    EXPECT_EQ(g3_unpack_verify_template(&back, env.data(), 286726), -1008);
}

// ---------------------------------------------------------------- malformed input

// Each case is read from a buffer of exactly its own size, so ASan catches
// any read past the record.
struct Malformed {
    const char *name;
    Bytes record;
};

class MalformedTest : public RecordTest
{
protected:
    // At least one byte is allocated so an empty record still has a valid pointer. The exact size
    // lets ASan flag any read past the record.
    static uint8_t *onHeap(const Bytes &rec)
    {
        auto *heap = static_cast<uint8_t *>(malloc(std::max<size_t>(rec.size(), 1)));
        if (!rec.empty()) {
            memcpy(heap, rec.data(), rec.size());
        }
        return heap;
    }
    // Whatever set the reader returns is freed, and only the code is reported.
    int32_t readG(const Bytes &rec)
    {
        uint8_t *heap = onHeap(rec);
        g3_features *raw = nullptr;
        const int32_t rc = g3_decompress_feature(&raw, heap, rec.size(), &opt_);
        g3_free_features(raw);
        free(heap);
        return rc;
    }
    // The list holds any sets the reader filled, and they are released with it.
    int32_t readE(const Bytes &rec)
    {
        uint8_t *heap = onHeap(rec);
        List l(g3_alloc_enroll_feature(G3_MAX_ENROLL_SETS));
        const int32_t rc = g3_decompress_enroll_feature(l.get(), heap, rec.size(), &opt_);
        free(heap);
        return rc;
    }
};

TEST_F(MalformedTest, TruncatedAtEveryByte)
{
    Set s = sectionSet();
    const Bytes rec = writeG(s.get(), &opt_);
    ASSERT_EQ(readG(rec), static_cast<int32_t>(rec.size()));
    // Section boundaries: header, entries, image, bit mask, byte map.
    const size_t entries = 11 + 3 * (8 + 41);
    // The cuts fall at the edges of each section. The 2 bytes after the image are the mask sides,
    // and 95 bytes hold the 756 bit-mask cells at one bit each, rounded up.
    const size_t boundaries[] = {0,
                                 10,
                                 11,
                                 entries - 1,
                                 entries,
                                 entries + 218 * 56,
                                 entries + 218 * 56 + 1,
                                 entries + 218 * 56 + 2 + 95,
                                 rec.size() - 1};
    for (size_t cut : boundaries) {
        EXPECT_EQ(readG(Bytes(rec.begin(), rec.begin() + long(cut))), -1001) << cut;
    }
    // Every seventh prefix is tried as well, so cuts inside sections are covered too.
    for (size_t cut = 0; cut < rec.size(); cut += 7) {
        ASSERT_EQ(readG(Bytes(rec.begin(), rec.begin() + long(cut))), -1001) << cut;
    }
}

TEST_F(MalformedTest, CountsAndSizesBeyondTheRecord)
{
    Set s = sectionSet();
    const Bytes good = writeG(s.get(), &opt_);
    std::vector<Malformed> cases;
    // N is little-endian at bytes 2 and 3, so 0x00, 0x10 claims 4096 entries from only 200 bytes.
    Bytes many = {'G', 0x02, 0x00, 0x10, 1, 0, 1, 0, 3, 0, 0};
    many.resize(200, 0);
    cases.push_back({"N 4096 with few bytes", many});
    Bytes over = many;
    // Adding 1 at byte 2 makes N 4097.
    over[3] = 0x10;
    over[2] = 0x01;
    cases.push_back({"N 4097", over});
    Bytes huge = {'G', 0x82, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0};
    huge.resize(5000, 0);
    cases.push_back({"image 65535 x 65535", huge});
    Bytes mask = {'G', 0x42, 0, 0, 8, 0, 8, 0, 0, 0, 0, 200, 200};
    // A 200 x 200 bit mask needs 5000 bytes at one bit per cell, but only 100 follow.
    mask.resize(13 + 100, 0xFF);
    cases.push_back({"bit mask 200 x 200", mask});
    Bytes map = {'G', 0x22, 0, 0, 8, 0, 8, 0, 0, 0, 0, 255, 255};
    map.resize(13 + 1000, 0x01);
    cases.push_back({"byte map 255 x 255", map});
    // A 2 x 2 bit mask fits in the single byte 0x0F, followed by byte-map sides of 9 x 9 and 81
    // cells. The record is refused although every byte it claims is present.
    Bytes sides = {'G', 0x62, 0, 0, 8, 0, 8, 0, 0, 0, 0, 2, 2, 0x0F, 9, 9};
    sides.resize(sides.size() + 81, 0x01);
    cases.push_back({"byte map sides differ from the bit mask", sides});
    // These two cases start from a good record and change one header byte: desc_type at byte 8 and
    // coverage at byte 9.
    Bytes desc = good;
    desc[8] = 4;
    cases.push_back({"desc_type 4", desc});
    Bytes cov = good;
    cov[9] = 129;
    cases.push_back({"coverage 129", cov});
    for (const Malformed &c : cases) {
        EXPECT_EQ(readG(c.record), -1001) << c.name;
        // The probe path reports the same records as unreadable probes.
        const Bytes env = seal(c.record, 0);
        g3_features *raw = nullptr;
        *g_opt = opt_;
        // The probe path must refuse the same records with -1027 and leave raw null.
        EXPECT_EQ(g3_unpack_verify_template(&raw, env.data(), static_cast<int32_t>(env.size())), -1027)
            << c.name;
        EXPECT_EQ(raw, nullptr);
    }
}

TEST_F(MalformedTest, TemplateRecordsThatClaimTooMuch)
{
    Set s = makeSet(20, 20, 3, 10, 10, {entry(1, 2, 3, 4, 0, 0), entry(5, 6, 7, 8, 1, 1)});
    const Bytes g = writeG(s.get(), &opt_);
    // eRecord writes S into byte 2 only and leaves the check bytes zero, so no check applies. It
    // then appends the given number of copies of g.
    auto eRecord = [&](int sets, int copies) {
        Bytes e(40, 0);
        e[0] = 'E';
        e[1] = 2;
        e[2] = static_cast<uint8_t>(sets);
        for (int i = 0; i < copies; ++i) {
            e.insert(e.end(), g.begin(), g.end());
        }
        return e;
    };
    // Three sets with three copies read cleanly, so each case below differs from a good record in
    // one way only.
    EXPECT_EQ(readE(eRecord(3, 3)), 0);
    Bytes headerCut = eRecord(1, 1);
    headerCut.resize(39);
    Bytes lastCut = eRecord(2, 2);
    lastCut.pop_back();
    std::vector<Malformed> cases = {
        {"S 64 with one G record", eRecord(64, 1)},
        {"S 65", eRecord(65, 65)},
        {"S 0", eRecord(0, 1)},
        {"header cut", headerCut},
        {"last set cut", lastCut},
    };
    Bytes magic = eRecord(1, 1);
    magic[0] = 'D';
    cases.push_back({"magic", magic});
    Bytes flags = eRecord(1, 1);
    flags[1] = 0x0A;
    cases.push_back({"flags", flags});
    *g_opt = opt_;
    for (const Malformed &c : cases) {
        EXPECT_EQ(readE(c.record), -1001) << c.name;
        g3_enroll_feature *back = nullptr;
        const Bytes env = seal(c.record, 1);
        // The unpack route must report the same -1001 as the plain reader.
        EXPECT_EQ(g3_unpack_enroll_template(&back, env.data(), static_cast<int32_t>(env.size()), nullptr),
                  -1001)
            << c.name;
        // If a list comes back, none of its slots may still hold a set from the partial read.
        if (back != nullptr) {
            for (int32_t i = 0; i < back->count; ++i) {
                EXPECT_EQ(back->sets[i], nullptr) << c.name << " slot " << i;
            }
        }
        g3_free_enroll_feature(back);
    }
    // A list of 2 slots cannot take 3 sets, which gives -1002 rather than -1001.
    List small(g3_alloc_enroll_feature(2));
    const Bytes three = eRecord(3, 3);
    EXPECT_EQ(g3_decompress_enroll_feature(small.get(), three.data(), three.size(), &opt_), -1002);
}

// Every allocation of the readers and the unpack routines failing in turn:
// a named code, nothing leaked (ASan), and success once memory is there.
TEST_F(RecordTest, OutOfMemoryAtEveryAllocation)
{
    Set s = sectionSet();
    *g_opt = opt_;
    // The probe is the sectionSet record sealed with key 0, for the first loop.
    const Bytes probe = seal(writeG(s.get(), &opt_), 0);
    List l(g3_alloc_enroll_feature(G3_MAX_ENROLL_SETS));
    l->count = 2;
    l->sets[0] = g3_clone_features_plus(s.get());
    l->sets[1] = g3_clone_features_plus(s.get());
    uint8_t *raw = nullptr;
    int32_t length = 0;
    // The packed template is read back in the second loop and rebuilt in the third.
    ASSERT_EQ(g3_pack_enroll_template(l.get(), &raw, &length, nullptr), 0);
    Buffer tpl(raw);
    for (uint64_t k = 1;; ++k) {
        // The k-th allocation fails. k rises until the call succeeds, so every allocation the call
        // makes fails once.
        KSTestFailNthAlloc(k);
        g3_features *set = nullptr;
        const int32_t rc = g3_unpack_verify_template(&set, probe.data(), static_cast<int32_t>(probe.size()));
        // Failing is switched off before the result is freed, so only the call under test meets
        // the failed allocation.
        KSTestFailNthAlloc(0);
        g3_free_features(set);
        if (rc == 0) {
            break;
        }
        // A probe read may fail only with -1009 or -1027.
        EXPECT_TRUE(rc == -1009 || rc == -1027) << k << " " << rc;
    }
    for (uint64_t k = 1;; ++k) {
        KSTestFailNthAlloc(k);
        g3_enroll_feature *back = nullptr;
        const int32_t rc = g3_unpack_enroll_template(&back, tpl.get(), length, nullptr);
        KSTestFailNthAlloc(0);
        g3_free_enroll_feature(back);
        if (rc == 0) {
            break;
        }
        // An unpack of the template may fail only with -1009 or -1000.
        EXPECT_TRUE(rc == -1009 || rc == -1000) << k << " " << rc;
    }
    for (uint64_t k = 1;; ++k) {
        KSTestFailNthAlloc(k);
        uint8_t *out = nullptr;
        int32_t n = 0;
        const int32_t rc = g3_pack_enroll_template(l.get(), &out, &n, nullptr);
        KSTestFailNthAlloc(0);
        KSFree(out);
        if (rc == 0) {
            break;
        }
        // A pack may fail only with -1009 or -1000.
        EXPECT_TRUE(rc == -1009 || rc == -1000) << k << " " << rc;
    }
}

} // namespace
