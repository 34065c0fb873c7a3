/*
 * Feature database of the biometric framework: features filed per user,
 * biometric type, driver name and index, each with a list of samples.
 *
 * Everything handed out here (features, samples, strings) is allocated with
 * the C allocator and owned by the caller, who releases features with
 * bio_sto_free_feature_info() / bio_sto_free_feature_info_list() and a
 * string replaced in a feature with free().
 */
#ifndef BIOMETRIC_STORAGE_H
#define BIOMETRIC_STORAGE_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct sqlite3 sqlite3;

/* One sample of a feature: its number and its data text. */
typedef struct feature_sample {
    int no;
    char *data;
    struct feature_sample *next;
} feature_sample;

/* One stored feature; features form a singly linked list through next. */
typedef struct feature_info {
    int uid;
    int biotype;
    char *driver;
    int index;
    char *index_name;
    feature_sample *sample;
    struct feature_info *next;
} feature_info;

/*
 * Chooses the database file; the host program calls this before any
 * connection. Returns 0, or -1 for a null or empty path.
 */
int bio_sto_set_db_path(const char *path);

/*
 * Opens the database chosen with bio_sto_set_db_path(), creating the file
 * (mode 0600) and its tables when missing. Returns null when no path is set
 * or the file cannot be opened. Every other bio_sto_* call accepts a null
 * handle and then does nothing (readers return null, writers -1).
 */
sqlite3 *bio_sto_connect_db(void);
void bio_sto_disconnect_db(sqlite3 *db);

/*
 * The features of (uid, biotype, driver) whose index lies in the inclusive
 * range [idx_start, idx_end], idx_end -1 meaning no upper bound; ordered by
 * index, samples in the order they were stored. The list is a deep copy
 * owned by the caller; null when nothing matches or on failure.
 */
feature_info *bio_sto_get_feature_info(sqlite3 *db, int uid, int biotype, const char *driver, int idx_start,
                                       int idx_end);

/*
 * Stores every feature of the list with its samples, all or nothing. A
 * feature replaces a stored one with the same uid, biotype, driver and
 * index. Returns 0, or -1 (nothing changed) for a missing driver name or
 * sample text, or a database failure.
 */
int bio_sto_set_feature_info(sqlite3 *db, const feature_info *list);

/* Deletes the features of the range (as for reading); returns 0 or -1. */
int bio_sto_clean_feature_info(sqlite3 *db, int uid, int biotype, const char *driver, int idx_start,
                               int idx_end);

/* A new feature without samples; driver and index_name are copied. */
feature_info *bio_sto_new_feature_info(int uid, int biotype, const char *driver, int index,
                                       const char *index_name);

/*
 * A new sample that takes ownership of data (a string from bio_sto_new_str
 * or malloc). The data is released also when the sample cannot be made.
 */
feature_sample *bio_sto_new_feature_sample(int no, char *data);

/* A copy of text owned by the caller (null for null). */
char *bio_sto_new_str(const char *text);

/* Releases one feature and its samples (not the features after it). */
void bio_sto_free_feature_info(feature_info *info);

/* Releases a whole list. */
void bio_sto_free_feature_info_list(feature_info *list);

/*
 * Logs a list to syslog for diagnostics: keys, names and sample sizes only,
 * never the sample texts.
 */
void print_feature_info(const feature_info *list);

#ifdef __cplusplus
}
#endif

#endif
