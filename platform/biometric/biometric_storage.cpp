// The feature database in SQLite. One row per feature keyed by (uid, biotype,
// driver, idx), its samples in a second table in their list order. Every
// value reaches SQL through bound parameters.
#include "biometric_storage.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <sqlite3.h>
#include <syslog.h>
#include <unistd.h>

namespace
{

// Writers on other connections are waited for this long before a call fails.
constexpr int kBusyTimeoutMs = 10000;

// Guards g_dbPath, which bio_sto_set_db_path writes and each bio_sto_connect_db copies, so a new
// path affects only connections made after it is set.
std::mutex g_pathMutex;
std::string g_dbPath;

// The samples rows vanish with their feature through ON DELETE CASCADE only on connections that
// turn foreign keys on, as bio_sto_connect_db does; pos keeps the list order and the UNIQUE key
// allows one feature per (uid, biotype, driver, idx).
const char kSchema[] = "CREATE TABLE IF NOT EXISTS features ("
                       " id INTEGER PRIMARY KEY,"
                       " uid INTEGER NOT NULL, biotype INTEGER NOT NULL, driver TEXT NOT NULL,"
                       " idx INTEGER NOT NULL, idx_name TEXT,"
                       " UNIQUE (uid, biotype, driver, idx));"
                       "CREATE TABLE IF NOT EXISTS samples ("
                       " feature_id INTEGER NOT NULL REFERENCES features(id) ON DELETE CASCADE,"
                       " pos INTEGER NOT NULL, no INTEGER NOT NULL, data TEXT NOT NULL,"
                       " PRIMARY KEY (feature_id, pos));";

// The range condition shared by reading and cleaning: ?1 uid, ?2 biotype,
// ?3 driver, ?4 first index, ?5 last index (-1: no upper bound).
#define RANGE_WHERE                                                                                          \
    " WHERE f.uid = ?1 AND f.biotype = ?2 AND f.driver = ?3 AND f.idx >= ?4 AND (?5 = -1 OR f.idx <= ?5)"

// sqlite3_errmsg describes the connection's latest call, so this must run before any further call
// on the same connection.
void logDbError(sqlite3 *db, const char *what)
{
    syslog(LOG_ERR, "biometric: %s: %s", what, db != nullptr ? sqlite3_errmsg(db) : "no database");
}

// Callers must check stmt for null after construction; sqlite3_finalize on a null statement does
// nothing, so the destructor needs no check.
struct Statement {
    sqlite3_stmt *stmt = nullptr;
    Statement(sqlite3 *db, const char *sql)
    {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
            logDbError(db, "prepare");
            stmt = nullptr;
        }
    }
    ~Statement() { sqlite3_finalize(stmt); }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;
};

bool exec(sqlite3 *db, const char *sql)
{
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        logDbError(db, "statement");
        return false;
    }
    return true;
}

// Binds ?1 uid, ?2 biotype, ?3 driver and ?4 index (or first index).
bool bindKey(sqlite3_stmt *stmt, int uid, int biotype, const char *driver, int idx)
{
    // Stops at the first failed bind; SQLITE_TRANSIENT makes SQLite copy the driver text, so the
    // caller's buffer need not outlive the step.
    return sqlite3_bind_int(stmt, 1, uid) == SQLITE_OK && sqlite3_bind_int(stmt, 2, biotype) == SQLITE_OK &&
           sqlite3_bind_text(stmt, 3, driver, -1, SQLITE_TRANSIENT) == SQLITE_OK &&
           sqlite3_bind_int(stmt, 4, idx) == SQLITE_OK;
}

bool bindRange(sqlite3_stmt *stmt, int uid, int biotype, const char *driver, int first, int last)
{
    // For example, first 0 and last -1 select every index from 0 up, while first 2 and last 5
    // select indexes 2 to 5.
    return bindKey(stmt, uid, biotype, driver, first) && sqlite3_bind_int(stmt, 5, last) == SQLITE_OK;
}

char *copyColumn(sqlite3_stmt *stmt, int col)
{
    // Null comes back both for an SQL NULL and for a failed allocation; appendRow tells them apart
    // by the column type.
    const unsigned char *text = sqlite3_column_text(stmt, col);
    return text != nullptr ? strdup(reinterpret_cast<const char *>(text)) : nullptr;
}

// A database that gives no connection, told with its file and what to do:
// to syslog as the framework's other lines, and to standard error, where
// the host program's user looks.
void logConnectFailure(const std::string &path, const char *why)
{
    // A very long path is cut short by snprintf rather than overflowing the line.
    char line[1024];
    std::snprintf(line, sizeof(line),
                  "the feature database \"%s\" cannot be opened: %s; the process needs read and write access to "
                  "the file and write access to its folder (or choose another file)",
                  path.c_str(), why);
    syslog(LOG_ERR, "biometric: %s", line);
    std::fprintf(stderr, "biometric: error: %s\n", line);
}

// Creates the file with owner-only access before SQLite opens it, so a new
// database never exists with wider permissions.
bool createPrivateFile(const std::string &path)
{
    // Without O_EXCL an existing file is opened as it is and the mode applies only to a new one;
    // O_NOFOLLOW refuses a symbolic link as the last path component.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        logConnectFailure(path, std::strerror(errno));
        return false;
    }
    close(fd);
    return true;
}

// Replaces any feature stored under the same key: the delete also removes its samples, then the
// new row and its samples go in at positions 0, 1, 2 in list order. It runs inside the caller's
// transaction, which rolls back on false.
bool insertFeature(sqlite3 *db, const feature_info *f)
{
    Statement del(db, "DELETE FROM features WHERE uid = ?1 AND biotype = ?2 AND driver = ?3 AND idx = ?4");
    Statement ins(db,
                  "INSERT INTO features (uid, biotype, driver, idx, idx_name) VALUES (?1, ?2, ?3, ?4, ?5)");
    Statement sam(db, "INSERT INTO samples (feature_id, pos, no, data) VALUES (?1, ?2, ?3, ?4)");
    if (del.stmt == nullptr || ins.stmt == nullptr || sam.stmt == nullptr) {
        return false;
    }
    if (!bindKey(del.stmt, f->uid, f->biotype, f->driver, f->index) ||
        sqlite3_step(del.stmt) != SQLITE_DONE) {
        return false;
    }
    if (!bindKey(ins.stmt, f->uid, f->biotype, f->driver, f->index) ||
        sqlite3_bind_text(ins.stmt, 5, f->index_name, -1, SQLITE_TRANSIENT) != SQLITE_OK ||
        sqlite3_step(ins.stmt) != SQLITE_DONE) {
        return false;
    }
    // Read straight after the feature insert, before the sample inserts change the last inserted
    // row id.
    sqlite3_int64 id = sqlite3_last_insert_rowid(db);
    int pos = 0;
    for (const feature_sample *s = f->sample; s != nullptr; s = s->next, ++pos) {
        // Each sample reuses the one prepared statement, which must be reset before it can be
        // bound and stepped again.
        sqlite3_reset(sam.stmt);
        if (sqlite3_bind_int64(sam.stmt, 1, id) != SQLITE_OK ||
            sqlite3_bind_int(sam.stmt, 2, pos) != SQLITE_OK ||
            sqlite3_bind_int(sam.stmt, 3, s->no) != SQLITE_OK ||
            sqlite3_bind_text(sam.stmt, 4, s->data, -1, SQLITE_TRANSIENT) != SQLITE_OK ||
            sqlite3_step(sam.stmt) != SQLITE_DONE) {
            return false;
        }
    }
    return true;
}

// Checks the whole list before any write, so the NOT NULL driver and data columns cannot fail
// midway; a null index_name is allowed, and an empty list is storable.
bool storable(const feature_info *list)
{
    for (const feature_info *f = list; f != nullptr; f = f->next) {
        if (f->driver == nullptr) {
            return false;
        }
        for (const feature_sample *s = f->sample; s != nullptr; s = s->next) {
            if (s->data == nullptr) {
                return false;
            }
        }
    }
    return true;
}

// Appends one result row (a feature and possibly one of its samples) to the
// list being built; rows of one feature arrive together.
bool appendRow(sqlite3_stmt *stmt, feature_info **head, feature_info **tail, feature_sample **lastSample,
               sqlite3_int64 *lastId)
{
    // Rows come ordered by index and then sample position, so the rows of one feature are
    // adjacent. For example, rows (id 7, sample A), (7, B), (9, no sample) build feature 7 with A
    // then B and feature 9 with no samples.
    sqlite3_int64 id = sqlite3_column_int64(stmt, 0);
    if (*tail == nullptr || id != *lastId) {
        feature_info *f = static_cast<feature_info *>(calloc(1, sizeof(feature_info)));
        if (f == nullptr) {
            return false;
        }
        (*tail == nullptr ? *head : (*tail)->next) = f;
        *tail = f;
        *lastId = id;
        *lastSample = nullptr;
        f->uid = sqlite3_column_int(stmt, 1);
        f->biotype = sqlite3_column_int(stmt, 2);
        f->index = sqlite3_column_int(stmt, 4);
        f->driver = copyColumn(stmt, 3);
        f->index_name = copyColumn(stmt, 5);
        // driver is NOT NULL in the schema, so a null copy means the allocation failed; a null
        // index_name is an error only when the column held text.
        if (f->driver == nullptr ||
            (f->index_name == nullptr && sqlite3_column_type(stmt, 5) != SQLITE_NULL)) {
            return false;
        }
    }
    // Only the LEFT JOIN produces a NULL here, since samples.data is NOT NULL.
    if (sqlite3_column_type(stmt, 7) == SQLITE_NULL) {
        return true; // a feature without samples
    }
    feature_sample *s = static_cast<feature_sample *>(calloc(1, sizeof(feature_sample)));
    if (s == nullptr) {
        return false;
    }
    (*lastSample == nullptr ? (*tail)->sample : (*lastSample)->next) = s;
    *lastSample = s;
    s->no = sqlite3_column_int(stmt, 6);
    s->data = copyColumn(stmt, 7);
    return s->data != nullptr;
}

} // namespace

extern "C" {

// Only records the path; the file is neither opened nor checked until the next connection.
int bio_sto_set_db_path(const char *path)
{
    if (path == nullptr || path[0] == '\0') {
        return -1;
    }
    std::lock_guard<std::mutex> lock(g_pathMutex);
    g_dbPath = path;
    return 0;
}

sqlite3 *bio_sto_connect_db(void)
{
    std::string path;
    {
        std::lock_guard<std::mutex> lock(g_pathMutex);
        path = g_dbPath;
    }
    if (path.empty()) {
        syslog(LOG_ERR, "biometric: no feature database chosen");
        return nullptr;
    }
    // Creating the file first keeps SQLite from creating it with default permissions; without
    // SQLITE_OPEN_CREATE the open fails if the file is gone by then.
    if (!createPrivateFile(path)) {
        return nullptr;
    }
    sqlite3 *db = nullptr;
    // FULLMUTEX lets one connection be used from several threads; NOFOLLOW refuses a path that is
    // a symbolic link.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW;
    if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        logConnectFailure(path, db != nullptr ? sqlite3_errmsg(db) : "no memory");
        // A failed open can still hand back a connection, which must be closed; closing a null one
        // does nothing.
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    // Foreign keys are per connection and must be switched on outside a
    // transaction; the schema is created under a write lock so two first
    // connections cannot race.
    if (!exec(db, "PRAGMA foreign_keys = ON") || !exec(db, "BEGIN IMMEDIATE") || !exec(db, kSchema) ||
        !exec(db, "COMMIT")) {
        // Closing the connection also rolls back the transaction left open if BEGIN succeeded and
        // the schema failed.
        logConnectFailure(path, sqlite3_errmsg(db));
        sqlite3_close(db);
        return nullptr;
    }
    return db;
}

void bio_sto_disconnect_db(sqlite3 *db)
{
    sqlite3_close(db);
}

// The caller owns the list and frees it with bio_sto_free_feature_info_list; null means either no
// matching features or an error, which the caller cannot tell apart.
feature_info *bio_sto_get_feature_info(sqlite3 *db, int uid, int biotype, const char *driver, int idx_start,
                                       int idx_end)
{
    if (db == nullptr || driver == nullptr) {
        return nullptr;
    }
    Statement q(db, "SELECT f.id, f.uid, f.biotype, f.driver, f.idx, f.idx_name, s.no, s.data"
                    " FROM features f LEFT JOIN samples s ON s.feature_id = f.id" RANGE_WHERE
                    " ORDER BY f.idx, s.pos");
    if (q.stmt == nullptr || !bindRange(q.stmt, uid, biotype, driver, idx_start, idx_end)) {
        return nullptr;
    }
    feature_info *head = nullptr;
    feature_info *tail = nullptr;
    feature_sample *lastSample = nullptr;
    // Its starting value never matters: while tail is null the first row always starts a new
    // feature.
    sqlite3_int64 lastId = 0;
    int rc;
    while ((rc = sqlite3_step(q.stmt)) == SQLITE_ROW) {
        if (!appendRow(q.stmt, &head, &tail, &lastSample, &lastId)) {
            // Anything built so far is freed, so a failure never returns part of the list.
            bio_sto_free_feature_info_list(head);
            return nullptr;
        }
    }
    if (rc != SQLITE_DONE) {
        logDbError(db, "read features");
        bio_sto_free_feature_info_list(head);
        return nullptr;
    }
    return head;
}

// All features go into one immediate transaction, so either every feature is stored or none is.
int bio_sto_set_feature_info(sqlite3 *db, const feature_info *list)
{
    if (db == nullptr || !storable(list)) {
        return -1;
    }
    if (!exec(db, "BEGIN IMMEDIATE")) {
        return -1;
    }
    for (const feature_info *f = list; f != nullptr; f = f->next) {
        if (!insertFeature(db, f)) {
            logDbError(db, "store feature");
            exec(db, "ROLLBACK");
            return -1;
        }
    }
    if (!exec(db, "COMMIT")) {
        exec(db, "ROLLBACK");
        return -1;
    }
    return 0;
}

int bio_sto_clean_feature_info(sqlite3 *db, int uid, int biotype, const char *driver, int idx_start,
                               int idx_end)
{
    if (db == nullptr || driver == nullptr) {
        return -1;
    }
    // The cascade deletes the samples too; a range matching nothing still succeeds with 0.
    Statement del(db, "DELETE FROM features AS f" RANGE_WHERE);
    if (del.stmt == nullptr || !bindRange(del.stmt, uid, biotype, driver, idx_start, idx_end)) {
        return -1;
    }
    // An immediate transaction waits for other writers instead of failing
    // when a reader would have to upgrade its lock.
    if (!exec(db, "BEGIN IMMEDIATE")) {
        return -1;
    }
    if (sqlite3_step(del.stmt) != SQLITE_DONE) {
        logDbError(db, "clean features");
        // Reset before ROLLBACK so the statement is no longer running when the transaction ends.
        sqlite3_reset(del.stmt);
        exec(db, "ROLLBACK");
        return -1;
    }
    sqlite3_reset(del.stmt);
    if (!exec(db, "COMMIT")) {
        exec(db, "ROLLBACK");
        return -1;
    }
    return 0;
}

// Copies both strings; a null argument leaves its field null, and a failed copy frees the
// half-built feature and returns null, while sample and next start null from calloc.
feature_info *bio_sto_new_feature_info(int uid, int biotype, const char *driver, int index,
                                       const char *index_name)
{
    feature_info *f = static_cast<feature_info *>(calloc(1, sizeof(feature_info)));
    if (f == nullptr) {
        return nullptr;
    }
    f->uid = uid;
    f->biotype = biotype;
    f->index = index;
    f->driver = bio_sto_new_str(driver);
    f->index_name = bio_sto_new_str(index_name);
    if ((driver != nullptr && f->driver == nullptr) || (index_name != nullptr && f->index_name == nullptr)) {
        bio_sto_free_feature_info(f);
        return nullptr;
    }
    return f;
}

// Takes ownership of data: it is freed here on failure, otherwise later with the feature by
// bio_sto_free_feature_info.
feature_sample *bio_sto_new_feature_sample(int no, char *data)
{
    feature_sample *s = static_cast<feature_sample *>(calloc(1, sizeof(feature_sample)));
    if (s == nullptr) {
        free(data);
        return nullptr;
    }
    s->no = no;
    s->data = data;
    return s;
}

char *bio_sto_new_str(const char *text)
{
    return text != nullptr ? strdup(text) : nullptr;
}

// Frees one feature with all its samples but leaves the feature's next untouched; null is ignored.
void bio_sto_free_feature_info(feature_info *info)
{
    if (info == nullptr) {
        return;
    }
    feature_sample *s = info->sample;
    while (s != nullptr) {
        feature_sample *next = s->next;
        free(s->data);
        free(s);
        s = next;
    }
    free(info->driver);
    free(info->index_name);
    free(info);
}

// next is saved first because freeing a node makes its link unreadable.
void bio_sto_free_feature_info_list(feature_info *list)
{
    while (list != nullptr) {
        feature_info *next = list->next;
        bio_sto_free_feature_info(list);
        list = next;
    }
}

// Logs only counts and total text lengths at debug level, never the sample data itself.
void print_feature_info(const feature_info *list)
{
    if (list == nullptr) {
        syslog(LOG_DEBUG, "biometric: feature list: empty");
        return;
    }
    for (const feature_info *f = list; f != nullptr; f = f->next) {
        size_t count = 0;
        size_t bytes = 0;
        for (const feature_sample *s = f->sample; s != nullptr; s = s->next) {
            ++count;
            bytes += s->data != nullptr ? std::strlen(s->data) : 0;
        }
        syslog(LOG_DEBUG,
               "biometric: feature uid=%d biotype=%d driver=%s index=%d name=%s samples=%zu (%zu bytes)",
               f->uid, f->biotype, f->driver != nullptr ? f->driver : "(null)", f->index,
               f->index_name != nullptr ? f->index_name : "(null)", count, bytes);
    }
}

} // extern "C"
