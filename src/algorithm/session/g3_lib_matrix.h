// The signed 32-bit matrix the image processing works on, with its copies,
// samplers, derivative filters, box filters and resampler.
//
// One allocation holds the header, `height` row pointers and the
// width x height elements row after row, so rows[0] starts contiguous data;
// rows[y][x] is column x of row y. No operation checks that its matrices
// agree in size or that a window lies inside them: callers pass matching
// sizes.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct int_matrix {
    int32_t width;
    int32_t height;
    int32_t **rows;
} int_matrix;

// Null when memory runs out or a side is negative.
int_matrix *matrix_alloc(int32_t width, int32_t height);
int_matrix *matrix_create(int32_t width, int32_t height); // cleared
void matrix_free(int_matrix *m);
int_matrix *matrix_clone(const int_matrix *m);
// Zeroed table of height x width pointer cells, table[r][c].
void ***alloc_2d_ptr(int32_t width, int32_t height);
void free_2d_ptr(void ***table);

void matrix_copy(int_matrix *dst, const int_matrix *src);
void matrix_copy_partial(const int_matrix *src, int32_t x, int32_t y, int_matrix *dst);
void matrix_paste(int_matrix *dst, int32_t x, int32_t y, const int_matrix *src);
void matrix_horizontal_flip(int_matrix *m);
void matrix_vertical_flip(int_matrix *m);
void matrix_fill_value(int_matrix *m, int32_t value);
int32_t matrix_in_range(const int_matrix *m, int32_t x, int32_t y);

// Bilinear sample of three equal-sized matrices at (x16, y16) in 16.16
// fixed point; 1 and out filled, or 0 with out untouched outside the image.
int32_t bilinear_3int_value(int32_t out[3], const int_matrix *a, const int_matrix *b, const int_matrix *c,
                            int32_t width, int32_t height, int32_t x16, int32_t y16);
int32_t acquire_values_in_matrix(int32_t out[3], const int_matrix *a, const int_matrix *b,
                                 const int_matrix *c, int32_t column, int32_t row);

int32_t matrix_max(const int_matrix *m);
int32_t matrix_min(const int_matrix *m);
void matrix_normalize(int_matrix *m);
// a / 8 rounded half away from zero.
int32_t Div2E3(int32_t a);

// Scharr derivatives at distance 2, s / 64 rounded half away from zero; the
// edge rows and columns are mirrored. Matrices need at least 2 rows and 2
// columns. A null x output is skipped.
void matrix_scharr_row(const int_matrix *src, int32_t *gx_row, int32_t *gy_row, int32_t row);
void matrix_scharr(const int_matrix *src, int_matrix *gx, int_matrix *gy);
void matrix_scharr_border(const int_matrix *src, int_matrix *gx, int_matrix *gy, int32_t margin);
void matrix_sobel(const int_matrix *src, int_matrix *gx, int_matrix *gy);

// Weighted 3x3 blur and (2 radius + 1)-square box mean clipped at the
// borders, with running sums; dst may be src. 0, or -1000 with dst untouched
// when the row buffers cannot be allocated.
int32_t matrix_quick_blur(const int_matrix *src, int_matrix *dst);
int32_t matrix_average(const int_matrix *src, int_matrix *dst, int32_t radius);

void matrix_resize(const int_matrix *src, int_matrix *dst);

#ifdef __cplusplus
}
#endif
