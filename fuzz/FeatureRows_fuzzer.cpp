// Writes arbitrary rows straight into the feature database (odd column types,
// embedded NULs, NULL names, foreign drivers, unordered positions) and reads
// them back through the framework's reader, which must hand out a well-formed
// list or nothing.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include <sqlite3.h>

#include "biometric_storage.h"

namespace
{

// The database file is set once at start-up and deleted before every input, so each run starts
// from an empty database.
std::string g_path;

// Splits the input into fields at 0xFF bytes.
struct Fields {
    const uint8_t *data;
    size_t size;
    size_t pos = 0;
    bool more() const { return pos < size; }
    // Returns the bytes up to the next 0xFF and steps over that separator; two 0xFF bytes in a
    // row, or a read at the end of the input, give an empty field.
    std::string next()
    {
        const size_t start = pos;
        while (pos < size && data[pos] != 0xFF)
            ++pos;
        std::string f(reinterpret_cast<const char *>(data + start), pos - start);
        if (pos < size)
            ++pos;
        return f;
    }
};

// Binds a field as NULL, integer, text or blob, chosen by its first byte.
void bindField(sqlite3_stmt *s, int col, const std::string &f)
{
    // An empty field binds NULL; otherwise the first byte modulo 4 picks the kind and the
    // remaining bytes are the value.
    const int kind = f.empty() ? 0 : static_cast<uint8_t>(f[0]) % 4;
    const std::string rest = f.empty() ? std::string() : f.substr(1);
    switch (kind) {
    case 0:
        sqlite3_bind_null(s, col);
        break;
    case 1:
        // The integer is the first value byte read as signed, from -128 to 127, or 0 when there is
        // none.
        sqlite3_bind_int64(s, col, rest.empty() ? 0 : static_cast<int8_t>(rest[0]));
        break;
    case 2:
        // SQLITE_TRANSIENT makes SQLite copy the bytes, because rest goes out of scope when this
        // function returns.
        sqlite3_bind_text(s, col, rest.data(), static_cast<int>(rest.size()), SQLITE_TRANSIENT);
        break;
    default:
        sqlite3_bind_blob(s, col, rest.data(), static_cast<int>(rest.size()), SQLITE_TRANSIENT);
        break;
    }
}

bool wellFormed(const feature_info *list)
{
    for (const feature_info *f = list; f != nullptr; f = f->next) {
        // The reader is asked for uid 1, biotype 0 and driver "drv", so every feature it returns
        // must match all three, and every sample must carry data.
        if (f->driver == nullptr || strcmp(f->driver, "drv") != 0 || f->uid != 1 || f->biotype != 0)
            return false;
        for (const feature_sample *s = f->sample; s != nullptr; s = s->next)
            if (s->data == nullptr)
                return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // mkdtemp fills in the XXXXXX of this writable array in place, so dir then names the new
    // directory.
    char dir[] = "/tmp/zel-fuzz-db-XXXXXX";
    if (mkdtemp(dir) == nullptr)
        std::abort();
    g_path = std::string(dir) + "/features.db";
    if (bio_sto_set_db_path(g_path.c_str()) != 0)
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    unlink(g_path.c_str());
    sqlite3 *db = bio_sto_connect_db();
    if (db == nullptr)
        std::abort();
    sqlite3_stmt *feature = nullptr;
    sqlite3_stmt *sample = nullptr;
    sqlite3_prepare_v2(db, "INSERT OR IGNORE INTO features (id, uid, biotype, driver, idx, idx_name)"
                           " VALUES (?1, 1, 0, ?2, ?3, ?4)", -1, &feature, nullptr);
    sqlite3_prepare_v2(db, "INSERT OR IGNORE INTO samples (feature_id, pos, no, data) VALUES (?1, ?2, ?3, ?4)",
                       -1, &sample, nullptr);
    Fields fields{data, size};
    // Each feature takes three fields and each of its up to three samples takes three more; rows
    // stop at 63 or when the input runs out.
    for (int row = 1; fields.more() && row < 64; ++row) {
        // Every other feature is filed under the driver the reader asks for.
        const std::string driver = fields.next();
        sqlite3_bind_int(feature, 1, row);
        // The driver field is read even on odd rows, so the fields that follow line up the same
        // way on every row.
        if (row % 2 != 0)
            sqlite3_bind_text(feature, 2, "drv", -1, SQLITE_STATIC);
        else
            bindField(feature, 2, driver);
        bindField(feature, 3, fields.next());
        bindField(feature, 4, fields.next());
        // INSERT OR IGNORE drops rows that break a constraint, so duplicate or badly typed keys
        // simply go missing instead of failing the run.
        sqlite3_step(feature);
        // Reset keeps the bindings, but every parameter is bound again for the next row.
        sqlite3_reset(feature);
        for (int pos = 0; pos < 3 && fields.more(); ++pos) {
            sqlite3_bind_int(sample, 1, row);
            bindField(sample, 2, fields.next());
            bindField(sample, 3, fields.next());
            bindField(sample, 4, fields.next());
            sqlite3_step(sample);
            sqlite3_reset(sample);
        }
    }
    sqlite3_finalize(feature);
    sqlite3_finalize(sample);

    // The list is read back through the framework's own reader rather than by SQL, and it may come
    // back empty.
    feature_info *list = bio_sto_get_feature_info(db, 1, 0, "drv", 0, -1);
    if (!wellFormed(list))
        std::abort();
    bio_sto_free_feature_info_list(list);
    bio_sto_disconnect_db(db);
    return 0;
}
