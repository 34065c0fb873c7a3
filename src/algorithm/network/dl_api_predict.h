// Front ends and option-record callbacks of the match-prediction and
// learned-descriptor networks.
//
// Match prediction: the maps are w x h grids, row-major (distance and
// response 16-bit, partial and uniqueness bytes). A front end builds its
// channel stack, runs its network and returns the network's result; on a grid
// that is not the network's, a null map or table, or memory that cannot be had
// it returns 0 (no adjustment). A callback (g3_predict_net_fn) additionally
// requires maps shaped as w x h image blocks and a registered table of its
// network's layout.
#pragma once
#include <cstdint>

extern "C" {

struct g3_check_block;

// ---- Plane rules ---------------------------------------------------------------

enum { ML_DIST_NONE = 0xFFFF };
int32_t ml_plane_dist486(uint16_t v);  // 0 for no pair; 256 from 487; else (256 v + 243) / 486
int32_t ml_plane_dist128(uint16_t v);  // 0 for no pair; 256 from 129; else 2 v
int32_t ml_plane_mask(uint16_t v);     // -256 for no pair, else 256
int32_t ml_plane_response(uint16_t r); // (r + 16) >> 5

// New stack of 3 planes (distance, mask, response; partial and uniqueness may
// be null) or 5 planes (all four maps), rule dist486. Release with KSFree;
// null for other plane counts, null maps, a grid outside 1..8000 cells or
// when memory runs out.
int32_t *MLmatch_predict_gen_checkblock(const uint16_t *dist, const uint16_t *resp, const uint8_t *partial,
                                        const uint8_t *uniq, int32_t w, int32_t h, int32_t planes);

// ---- Front ends ------------------------------------------------------------------

int32_t MLmatch_predict_RI528_5ch(const uint16_t *dist, const uint16_t *resp, const uint8_t *partial,
                                  const uint8_t *uniq, int32_t w, int32_t h, const int32_t *table);
int32_t MLmatch_predict_ET523_48x11_ch5(const uint16_t *dist, const uint16_t *resp, const uint8_t *partial,
                                        const uint8_t *uniq, int32_t w, int32_t h, const int32_t *table);
int32_t MLmatch_predict_ZA616_45x8_ch4(const uint16_t *dist, const uint16_t *resp, const uint8_t *partial,
                                       const uint8_t *uniq, int32_t w, int32_t h, const int32_t *table);
int32_t MLmatch_predict_ZA616_45x8_ch5(const uint16_t *dist, const uint16_t *resp, const uint8_t *partial,
                                       const uint8_t *uniq, int32_t w, int32_t h, const int32_t *table);
int32_t MLmatch_predict_ET617_42x9(const uint16_t *dist, const uint16_t *resp, const uint8_t *partial,
                                   const uint8_t *uniq, int32_t w, int32_t h, const int32_t *table);

int32_t MLmatch_predict_RI528_50x10(const uint16_t *dist, const uint16_t *resp, int32_t w, int32_t h,
                                    const int32_t *table);
int32_t MLmatch_predict_ET523_55x10(const uint16_t *dist, const uint16_t *resp, int32_t w, int32_t h,
                                    const int32_t *table);
int32_t MLmatch_predict_ZA616_45x8(const uint16_t *dist, const uint16_t *resp, int32_t w, int32_t h,
                                   const int32_t *table);
int32_t MLmatch_predict_ET525_dist486(const uint16_t *dist, const uint16_t *resp, int32_t w, int32_t h,
                                      const int32_t *table);
int32_t MLmatch_predict_ET525_17x17_dist486(const uint16_t *dist, const uint16_t *resp, int32_t w, int32_t h,
                                            const int32_t *table);
int32_t MLmatch_predict_ET521_19x19(const uint16_t *dist, const uint16_t *resp, int32_t w, int32_t h,
                                    const int32_t *table);
int32_t MLmatch_predict_ET713_36p(const uint16_t *dist, const uint16_t *resp, int32_t w, int32_t h,
                                  const int32_t *table);
int32_t MLmatch_predict_ET713_46p(const uint16_t *dist, const uint16_t *resp, int32_t w, int32_t h,
                                  const int32_t *table);
int32_t MLmatch_predict_ET713_51p_dist128(const uint16_t *dist, const uint16_t *resp, int32_t w, int32_t h,
                                          const int32_t *table);
int32_t MLmatch_predict_ET516_Embedded(const uint16_t *dist, const uint16_t *resp, int32_t w, int32_t h,
                                       const int32_t *table);
int32_t MLmatch_predict_ET522_18p(const uint16_t *dist, const uint16_t *resp, int32_t w, int32_t h,
                                  const int32_t *table);
int32_t MLmatch_predict_ET522_14p(const uint16_t *dist, const uint16_t *resp, int32_t w, int32_t h,
                                  const int32_t *table);
int32_t MLmatch_predict_G6_31p_dist128_Nm(const uint16_t *dist, const uint16_t *resp, int32_t w, int32_t h,
                                          const int32_t *table);
int32_t MLmatch_predict_G6_31p_dist128_N(const uint16_t *dist, const uint16_t *resp, int32_t w, int32_t h,
                                         const int32_t *table);

// ---- Callbacks -------------------------------------------------------------------

int32_t IMLmatch_predict_RI528_50x10(struct g3_check_block *block, int32_t w, int32_t h,
                                     const int32_t *table);
int32_t IMLmatch_predict_ET523_55x10(struct g3_check_block *block, int32_t w, int32_t h,
                                     const int32_t *table);
int32_t IMLmatch_predict_ET525_17x17_dist486(struct g3_check_block *block, int32_t w, int32_t h,
                                             const int32_t *table);
int32_t IMLmatch_predict_ZA616_45x8(struct g3_check_block *block, int32_t w, int32_t h, const int32_t *table);
int32_t IMLmatch_predict_ET525_dist486(struct g3_check_block *block, int32_t w, int32_t h,
                                       const int32_t *table);
int32_t IMLmatch_predict_ET617_42x9(struct g3_check_block *block, int32_t w, int32_t h, const int32_t *table);
int32_t IMLmatch_predict_ET521_19x19(struct g3_check_block *block, int32_t w, int32_t h,
                                     const int32_t *table);

// ---- Descriptor front ends (g3_descriptor_net_fn) ----------------------------------
// 0 with the 128 bits OR-ed into descriptor[0..15]; -1 (descriptor untouched)
// for a null patch, descriptor, work area or table, a registered table of
// another layout, or a patch size other than the one named.

int32_t IMLDescriptor_ET617_18x18(const uint8_t *patch, int32_t n, const int32_t *table, uint8_t *descriptor,
                                  void *work);
// n = 18, work area of ML_DESCRIPTOR_WORK_BYTES.
int32_t MLdescriptor_36(const uint8_t *patch, int32_t n, const int32_t *table, uint8_t *descriptor,
                        void *work);
// n = 32 (2x2 mean to 16x16) or 16; work area of ML_DESCRIPTOR16_WORK_BYTES.
int32_t MLdescriptor_32(const uint8_t *patch, int32_t n, const int32_t *table, uint8_t *descriptor,
                        void *work);
int32_t MLdescriptor_16(const uint8_t *patch, int32_t n, const int32_t *table, uint8_t *descriptor,
                        void *work);
// Zeroed work area of the 16x16 networks; release with MLdescriptor_uninit.
void *ml_vgg_descriptor_init(void);
}
