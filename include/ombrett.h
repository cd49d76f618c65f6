/* libombrett: true-colour pixels to palette indices.
 *
 * A context holds a palette of 1 to 256 RGB entries and a way of matching
 * (coarse colour levels, or the nearest entry in RGB or in Oklab). With it,
 * pixels are matched into indices, a picture is dithered row by row, and
 * indices are packed into rows of 1, 2, 4 or 8 bits or into the pages of a
 * monochrome display controller.
 *
 * Every function returns OMBRETT_OK (0) or an error code that
 * ombrett_strerror() names; none keeps a pointer it was given past its
 * return unless it says so; every buffer is the caller's. A context may be
 * used from one thread at a time; several contexts, from as many threads.
 * The indices are those the ombrett program writes for the same palette,
 * pixels and options, byte for byte.
 *
 * Memory: the allocator given at ombrett_ctx_new (malloc and free without
 * one) gives the context itself, which holds the palette and its table of
 * levels; the nearest entry's matcher object; each dithering
 * (ombrett_dither), which holds its ordered, positional or error diffusion
 * matcher; the rows a dithering holds until it hands them out, and the
 * rows it matches. It is called on the calling thread only. What those
 * objects allocate inside them comes from operator new, malloc, as in the
 * program: the nearest entry's cells (aligned_alloc, for huge pages) and
 * candidate lists, the tables of ordered and positional dithering, error
 * diffusion's rows of error and Riemersma's strip, direct binary search's
 * band of rows and their planes, the transparency marks of a dithering,
 * and the few bytes of each call's matching function. The
 * library's threads' stacks come from the system.
 *
 * Versions: 1.1 added OMBRETT_DITHER_SEARCH and ombrett_set_viewing_ppd;
 * 1.2 the colour key (ombrett_set_colour_key) and the pages of a display
 * controller (ombrett_pages_size, ombrett_pack_pages); 1.3 error
 * diffusion's edge map (ombrett_set_dither_map); 1.4 positional plans of
 * three and four entries (ombrett_set_plan_size). Programs built against
 * 1.0 to 1.3 run unchanged on it (the soname stays 1): no struct
 * has grown, since ombrett_dither_options and ombrett_packing are the
 * caller's, of the size its header gave, which the library writes and
 * reads whole; what is new is set on the context, as transparency and
 * threads are, or is a function of its own.
 */
#ifndef OMBRETT_H
#define OMBRETT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define OMBRETT_API
#else
#define OMBRETT_API __attribute__((visibility("default")))
#endif

#define OMBRETT_VERSION_MAJOR 1
#define OMBRETT_VERSION_MINOR 4
#define OMBRETT_VERSION_PATCH 0
#define OMBRETT_VERSION (OMBRETT_VERSION_MAJOR * 10000 + OMBRETT_VERSION_MINOR * 100 + OMBRETT_VERSION_PATCH)

/* The version of the library linked, as OMBRETT_VERSION gives it. */
OMBRETT_API unsigned ombrett_version(void);

enum ombrett_errno {
  OMBRETT_OK = 0,    /* every code below is positive */
  OMBRETT_EINVAL,    /* a null pointer where one is needed, or an unknown value */
  OMBRETT_ENOMEM,    /* memory could not be had */
  OMBRETT_EPALETTE,  /* not 1 to 256 entries */
  OMBRETT_ECHANNELS, /* pixels of other than 3 (RGB) or 4 (RGBA) bytes */
  OMBRETT_EWIDTH,    /* a width or height of 0, or a width above 4194304 */
  OMBRETT_EBUFSIZ,   /* an output buffer too small */
  OMBRETT_EROWS,     /* a row written or read past the picture's last */
  OMBRETT_EBITS,     /* an index that does not fit in the bits it is packed in */
  OMBRETT_ELEVELS,   /* dithering or transparency by levels on a palette that does not give every level one entry */
  OMBRETT_ETHREADS,  /* the caller's parallel-for failed (the library's own threads fall back to fewer) */
  OMBRETT_EINTERNAL  /* anything else; a fault of the library */
};

/* A sentence naming an error code; never NULL. */
OMBRETT_API const char *ombrett_strerror(int error);

enum ombrett_match {
  OMBRETT_MATCH_LEVELS = 0, /* every entry whose coarse levels are the pixel's */
  OMBRETT_MATCH_RGB = 1,    /* the nearest entry in RGB, ties to the lowest */
  OMBRETT_MATCH_OKLAB = 2   /* the nearest entry in Oklab, ties to the lowest */
};

enum ombrett_dither_kind {
  OMBRETT_DITHER_NONE = 0,
  OMBRETT_DITHER_FLOYD_STEINBERG,
  OMBRETT_DITHER_JARVIS,
  OMBRETT_DITHER_STUCKI,
  OMBRETT_DITHER_BURKES,
  OMBRETT_DITHER_SIERRA,
  OMBRETT_DITHER_SIERRA2,
  OMBRETT_DITHER_SIERRA_LITE,
  OMBRETT_DITHER_ATKINSON,
  OMBRETT_DITHER_RIEMERSMA,
  OMBRETT_DITHER_ORDERED,
  OMBRETT_DITHER_POSITIONAL,
  OMBRETT_DITHER_SEARCH /* direct binary search (since 1.1), at the context's viewing distance */
};

enum ombrett_diffusion_space { OMBRETT_SPACE_LINEAR = 0, OMBRETT_SPACE_SRGB = 1 };
enum ombrett_scan { OMBRETT_SCAN_SERPENTINE = 0, OMBRETT_SCAN_RASTER = 1 };
enum ombrett_matrix {
  OMBRETT_MATRIX_BAYER2 = 0,
  OMBRETT_MATRIX_BAYER4,
  OMBRETT_MATRIX_BAYER8,
  OMBRETT_MATRIX_BAYER16,
  OMBRETT_MATRIX_BLUE_NOISE
};

/* The caller's memory: both functions or neither. malloc_fn returns memory
 * aligned as malloc's is, or NULL (OMBRETT_ENOMEM); free_fn takes what it
 * returned, never NULL. */
typedef struct ombrett_allocator {
  void *(*malloc_fn)(size_t size, void *user);
  void (*free_fn)(void *pointer, void *user);
  void *user;
} ombrett_allocator;

/* Runs task(task_data, i) once for every i from 0 to count - 1, in any order
 * and on any threads, and returns once all have returned: 0, or non-zero if
 * it could not run them all. */
typedef void (*ombrett_task)(void *task_data, size_t i);
typedef int (*ombrett_parallel_for)(size_t count, ombrett_task task, void *task_data, void *user);

typedef struct ombrett_ctx ombrett_ctx;

/* A context for `count` entries of three bytes (R, G, B) at `entries`,
 * matched as `match` says; `allocator` may be NULL, and is copied. The
 * entries are copied too. By the nearest entry, the cells that find it are
 * made on first use and kept. */
OMBRETT_API int ombrett_ctx_new(const uint8_t *entries, size_t count, int match, const ombrett_allocator *allocator,
                                ombrett_ctx **ctx);
/* NULL is let be. */
OMBRETT_API void ombrett_ctx_free(ombrett_ctx *ctx);

/* Threads for ombrett_match and ombrett_dither_picture: 0 or 1 starts none
 * (the default), n (up to 256) up to n - 1 of the library's own beside the
 * calling one, started with every signal blocked, gone before the call
 * returns. Error diffusion walks the picture in order on the calling
 * thread, whatever is set; so does matching by levels on a palette that
 * gives some pixels several entries. Direct binary search searches its
 * bands on them, in ombrett_dither_picture and in ombrett_dither_read_row
 * alike, on the threads set when the call is made. The indices are the
 * same on any number of threads. The nearest entry's cells are made on
 * them too. */
OMBRETT_API int ombrett_set_threads(ombrett_ctx *ctx, int threads);
/* Or the caller's threads: work is handed to `parallel_for` (NULL: back to
 * ombrett_set_threads' count), which must not call the library with the
 * same context. */
OMBRETT_API int ombrett_set_parallel_for(ombrett_ctx *ctx, ombrett_parallel_for parallel_for, void *user);

/* RGBA pixels: those of alpha below `alpha_threshold` (0 to 255; 0: none)
 * take entry `entry` (0 to count - 1), are matched as if of that entry's
 * colour, and take and give no error in error diffusion; `entry` -1 treats
 * every pixel as opaque (the default). As the program's --transparent and
 * --alpha-threshold. By levels it needs a palette that gives every level one
 * entry (OMBRETT_ELEVELS). It ends a colour key set before. */
OMBRETT_API int ombrett_set_transparency(ombrett_ctx *ctx, int entry, int alpha_threshold);

/* A colour key (since 1.2), as the program's --transparent=#rrggbb: the
 * transparent entry is the lowest entry of exactly `colour` (three bytes,
 * R, G, B; OMBRETT_EINVAL where no entry has it), and every pixel of
 * exactly that colour, of 3 bytes or 4 and whatever its alpha, takes it
 * as a transparent pixel does (matched as of the entry's colour, taking
 * and giving no error in error diffusion); RGBA pixels of alpha below
 * `alpha_threshold` (0 to 255; 0: none) take it too. Ended by
 * ombrett_set_transparency (-1 for no transparency at all). By levels it
 * needs a palette that gives every level one entry (OMBRETT_ELEVELS). */
OMBRETT_API int ombrett_set_colour_key(ombrett_ctx *ctx, const uint8_t *colour, int alpha_threshold);

/* Direct binary search's viewing distance, in pixels a degree of sight: 5
 * to 200, 40 by default, as the program's --viewing-ppd. A dithering takes
 * the context's when it is made; ombrett_dither_picture, when called.
 * Since 1.1: a setter rather than a field of ombrett_dither_options, which
 * would be written and read past the end of a 1.0 caller's struct. */
OMBRETT_API int ombrett_set_viewing_ppd(ombrett_ctx *ctx, int ppd);

enum ombrett_dither_map { OMBRETT_DITHER_MAP_NONE = 0, OMBRETT_DITHER_MAP_EDGES = 1 };
/* Where error diffusion passes on its error (since 1.3), as the program's
 * --dither-map: OMBRETT_DITHER_MAP_NONE (the default) everywhere alike;
 * OMBRETT_DITHER_MAP_EDGES less where the picture has edges or strong
 * noise, each pixel taking all the error that reaches it where it differs
 * from its neighbours (before and after it in its row, the three above
 * it) by at most 32 in every component, down to 3/8 of it from 96. Any
 * other value is OMBRETT_EINVAL. Every kind of error diffusion takes it,
 * by any match; the other kinds pass it by, as the program does. A
 * dithering takes the context's when it is made; ombrett_dither_picture,
 * when called. A setter, as the viewing distance is, so that
 * ombrett_dither_options keeps a 1.0 caller's size. */
OMBRETT_API int ombrett_set_dither_map(ombrett_ctx *ctx, int map);

/* The most palette entries a plan of positional dithering mixes (since
 * 1.4), as the program's --plan-size: 2 (the default: a pair and its
 * share), 3 or 4, which come closer to colours between entries that no
 * pair mixes and take longer to make. Any other value is OMBRETT_EINVAL
 * and leaves the context's as it was. Other kinds of dithering pass it by.
 * A dithering takes the context's when it is made; ombrett_dither_picture,
 * when called. A setter, so that ombrett_dither_options keeps a 1.0
 * caller's size. */
OMBRETT_API int ombrett_set_plan_size(ombrett_ctx *ctx, int size);

/* The most indices one pixel gives: 1 by the nearest entry; by levels up to
 * 256 for a palette that gives a level several entries (and a pixel whose
 * level no entry has gives none). */
OMBRETT_API size_t ombrett_most_matches(const ombrett_ctx *ctx);

/* Matches `count` pixels of `channels` (3 or 4) bytes at `pixels` into
 * `indices`, which has room for `capacity` bytes (count * most_matches is
 * always enough), and sets *written to the indices written (0 on an
 * error). No dithering: as the program's --dither=none. A count of 0 reads
 * and writes nothing, and takes NULL for either buffer; one whose bytes
 * (count * channels) are past SIZE_MAX is OMBRETT_EINVAL. */
OMBRETT_API int ombrett_match(ombrett_ctx *ctx, const uint8_t *pixels, size_t count, int channels, uint8_t *indices,
                              size_t capacity, size_t *written);

typedef struct ombrett_dither_options {
  int kind;     /* enum ombrett_dither_kind */
  int space;    /* enum ombrett_diffusion_space; error diffusion */
  int scan;     /* enum ombrett_scan; error diffusion */
  int strength; /* 0 to 1000, the thousandths of the error passed on */
  int matrix;   /* enum ombrett_matrix; positional */
} ombrett_dither_options;

/* Floyd-Steinberg, linear light, serpentine, full strength, Bayer 8 x 8:
 * the program's --dither with no kind and its defaults. Ordered dithering
 * takes the 8 x 8 Bayer matrix always; `matrix` is positional's alone.
 * Direct binary search uses none of these but the kind, though all must be
 * valid (its viewing distance is the context's, ombrett_set_viewing_ppd). */
OMBRETT_API void ombrett_dither_options_default(ombrett_dither_options *options);

typedef struct ombrett_dither ombrett_dither;

/* Dithering of a picture `width` x `height` pixels of `channels` bytes,
 * given a row at a time, each pixel one index. The context must outlive it,
 * and is used by it: the one-thread rule holds for both together. Its
 * transparency is the context's when it is made. By levels it needs a
 * palette that gives every level one entry, whatever the kind
 * (OMBRETT_ELEVELS); so does ombrett_dither_picture. */
OMBRETT_API int ombrett_dither_new(ombrett_ctx *ctx, uint32_t width, uint32_t height, int channels,
                                   const ombrett_dither_options *options, ombrett_dither **dither);
OMBRETT_API void ombrett_dither_free(ombrett_dither *dither);
/* Gives the next row of pixels (width * channels bytes); OMBRETT_EROWS past
 * the picture's last row. */
OMBRETT_API int ombrett_dither_write_row(ombrett_dither *dither, const uint8_t *row);
/* Takes the next row of indices (width bytes) once it is ready: *ready is 1
 * and `indices` holds it, or 0 and more rows must be written first. Kinds
 * that walk a curve hold up to 64 rows. Direct binary search holds a band
 * of 524288 / width rows (at least 8, at most 1024) and hands it out once
 * the band and the 6 rows below it are written; it searches the band then,
 * in this call, on the context's threads. Once every row is written, every
 * row is ready. Past the picture's last row: OMBRETT_EROWS. After an error
 * other than that, the dithering is fit only to be freed. */
OMBRETT_API int ombrett_dither_read_row(ombrett_dither *dither, uint8_t *indices, int *ready);

/* A whole picture at once: `stride` bytes (width * channels or more) from
 * one row of `pixels` to the next, `width` indices a row at `indices`;
 * options NULL: no dithering. A stride below a row, or whose rows reach
 * past SIZE_MAX bytes, is OMBRETT_EINVAL. */
OMBRETT_API int ombrett_dither_picture(ombrett_ctx *ctx, const uint8_t *pixels, uint32_t width, uint32_t height,
                                       size_t stride, int channels, const ombrett_dither_options *options,
                                       uint8_t *indices);

/* Rows of `bits` (1, 2, 4 or 8) an index; the leftmost pixel in a byte's most
 * significant bits (lsb_first 0) or least (1); each row padded with zero bits
 * to a byte, then with zero bytes to a multiple of `row_align` (1 or more). */
typedef struct ombrett_packing {
  int bits;
  int lsb_first;
  size_t row_align;
} ombrett_packing;

/* The bytes that ombrett_pack writes for such a picture; 0 for a packing it
 * refuses (bits other than 1, 2, 4, 8, lsb_first other than 0 or 1,
 * row_align 0 or above 65536, a width or height 0, or a size past SIZE_MAX).
 * ombrett_pack gives OMBRETT_EINVAL for such a packing or a null pointer,
 * OMBRETT_EWIDTH for a width or height of 0 or a size past SIZE_MAX,
 * OMBRETT_EBUFSIZ where out_size is below ombrett_packed_size, and
 * OMBRETT_EBITS for an index that needs more than `bits` bits. */
OMBRETT_API size_t ombrett_packed_size(const ombrett_packing *packing, uint32_t width, uint32_t height);
OMBRETT_API int ombrett_pack(const ombrett_packing *packing, const uint8_t *indices, uint32_t width, uint32_t height,
                             uint8_t *out, size_t out_size);

/* The pages of a monochrome display controller (since 1.2), as the
 * program's --layout=pages (SSD1306, SH1106): every index 0 or 1, 8 rows a
 * page, a byte a column of it, the page's top row in bit 0 (the least
 * significant); each page padded with zero bytes to a multiple of
 * `page_align` (1 to 65536), and a last page of fewer than 8 rows filled
 * out with rows of index 0. ombrett_pages_size gives the bytes, 0 for a
 * page_align it refuses, a width or height of 0 or a size past SIZE_MAX;
 * ombrett_pack_pages gives OMBRETT_EINVAL for such a page_align or a null
 * pointer, OMBRETT_EWIDTH, OMBRETT_EBUFSIZ and OMBRETT_EBITS (an index
 * above 1) as ombrett_pack does. A function of its own rather than a field
 * of ombrett_packing, which a 1.0 caller allocates. */
OMBRETT_API size_t ombrett_pages_size(uint32_t width, uint32_t height, size_t page_align);
OMBRETT_API int ombrett_pack_pages(const uint8_t *indices, uint32_t width, uint32_t height, size_t page_align,
                                   uint8_t *out, size_t out_size);

#ifdef __cplusplus
}
#endif

#endif /* OMBRETT_H */
