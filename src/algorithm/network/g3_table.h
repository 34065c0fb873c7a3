// Weight tables of the host algorithm's networks and their registry.
//
// Each table is a read-only int32 array under its own name; the registry
// holds one row per table: name, data, length, the network layout it fits,
// its origin, whether it was trained, the trainer recipe and the SHA-256 of
// its values. The values are written at build time by the weight generator
// (tools/weights): rule-built ones follow a documented rule, trained ones
// come from an adopted table file (tools/train/adopted) whose recipe
// reproduces them.
#pragma once
#include <cstdint>

extern "C" {

typedef struct g3_table_entry {
    const char *name;
    const int32_t *data;
    uint32_t length;
    const char *layout; // the network shape the table fits
    const char *origin; // "rule-built v1", or how a trained table was made
    int32_t trained;    // 1 for an adopted trained table, 0 for a rule-built one
    const char *recipe; // the trainer recipe of a trained table; "" when rule-built
    const char *sha256; // SHA-256 of the values as little-endian int32, lower-case hex
} g3_table_entry;

// Block quality and finger detection.
extern const int32_t VGG_WEIGHT_BLOCK_QTY_RI528[4563];
extern const int32_t VGG_WEIGHT_BLOCK_QTY_ZA616[2388];
extern const int32_t VGG_WEIGHT_BLOCK_QTY_RI528_ZA616[2388];
extern const int32_t VGG_WEIGHT_ET713_QTY[297];
extern const int32_t VGG_WEIGHT[292];
extern const int32_t VGG_WEIGHT_ET613_VDM[292];
// Border extension.
extern const int32_t VGG_WEIGHT_RI528_PREDICT_BOUNDARY[5089];
extern const int32_t VGG_WEIGHT_RI528_PREDICT_BOUNDARY_7to3[3101];
extern const int32_t VGG_WEIGHT_ET617_PREDICT_BOUNDARY_11to5[5641];
// Image to image.
extern const int32_t Mar22_srz_e200_SRZ_table[1113];
extern const int32_t Feb04_w2n_2000_W2N_table[1113];
extern const int32_t Jul16_h2l_2499_H2L_table[1113];
extern const int32_t Sep14_h2l_1912_H2l_table[1113];
extern const int32_t Jun01_w2n_1995_W2N_table[1113];
extern const int32_t Sep14_w2n_4031_W2N_table[1113];
extern const int32_t Mar15_w2n_5028_W2N_table[1113];
// Match prediction (RI528, five and three planes) and the learned descriptor.
extern const int32_t WGT_IMAGE_MATCH_PREDICT[7454];
extern const int32_t VGG_WEIGHT_RI528_PREDICT[7382];
extern const int32_t VGG_WEIGHT_RI528_PREDICT_DESCRIPTOR[33564];
// VDM coverage.
extern const int32_t WGT_VDM_528[1777];
// Water (rule-built, for the detection library's callers: tests and demo).
extern const int32_t WGT_WATER_108X20[17702];
extern const int32_t WGT_WATER_132X32[34214];

uint32_t g3_table_count(void);
// Row i, or null past the end.
const g3_table_entry *g3_table_at(uint32_t i);
// The row of a table by its data pointer or by name; null when not registered.
const g3_table_entry *g3_table_find(const int32_t *data);
const g3_table_entry *g3_table_by_name(const char *name);
// 1 when the table may be run by a network that reads `needed` entries: any
// table the registry does not know (the caller's own copy), or a registered
// table of exactly that length. 0 for null or a registered table of another
// length.
int32_t g3_table_fits(const int32_t *data, uint32_t needed);
}
