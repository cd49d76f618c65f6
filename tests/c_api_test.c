/* The C API from C: every function and every error code it can return, and
 * the indices of every kind of match and of dithering against those that
 * the program writes for the same palette, pixels and options.
 *   usage: c_api_test OMBRETT_PROGRAM EXAMPLES_FOLDER */
#define _XOPEN_SOURCE 700
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "ombrett.h"

/* Drives a library and a command-line program side by side and demands equal bytes from both. main
   makes a scratch folder, loads one palette, builds repeatable pictures and calls the tests in
   turn; some compare results with values worked out by hand, the others write an input file, run
   the program through the shell and read its output back. A failed check does not stop the run: it
   is counted here, and the counters decide the exit status. Palettes, pictures and paths are
   file-wide too, so they must be filled before the first test, and a test that needs an input file
   writes it itself, since later tests overwrite it. */
static int failures = 0;
/* Counts comparisons that passed as well as failed. Where a memcmp result is reported with its own
   message, the code raises failures and checks by hand, and both must be kept in step there. */
static int checks = 0;

/* The do and while (0) make the macro one statement, so it can stand as the whole body of a for or
   if without braces. The condition is evaluated once; its text, taken with #, is what the failure
   message shows. */
#define CHECK(condition)                                                      \
  do {                                                                        \
    ++checks;                                                                 \
    if (!(condition)) {                                                       \
      ++failures;                                                             \
      fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #condition); \
    }                                                                         \
  } while (0)
/* Takes the text of the call here, where # still sees it as written, and hands it on as the label
   for the message. */
#define CHECK_CODE(call, code) CHECK_CODE_SAID(call, code, #call)
/* Keeps the result in got_, so the call runs once although its value is compared, printed and
   turned into text. The underscore keeps the name apart from variables used in the call's
   arguments. Loops pass their own label as said, because the source text alone would not tell
   which case failed. */
#define CHECK_CODE_SAID(call, code, said)                                                                         \
  do {                                                                                                            \
    int got_ = (call);                                                                                            \
    ++checks;                                                                                                     \
    if (got_ != (code)) {                                                                                         \
      ++failures;                                                                                                 \
      fprintf(stderr, "%s:%d: %s gave %d (%s), not %s\n", __FILE__, __LINE__, said, got_, ombrett_strerror(got_), \
              #code);                                                                                             \
    }                                                                                                             \
  } while (0)

/* Points into argv, so there is nothing to free. It is put between single quotes in each shell
   command. */
static const char *program;
/* Must be a writable array: mkdtemp replaces the six X characters of the template in place, and
   the file paths are built from the result. */
static char folder[256];
static uint8_t levels_palette[768]; /* examples/RGB.PAL: every colour level once */
/* Tests rely on positions here: entry 0 is black, entry 1 is white, and entry 9 (96, 48, 16)
   serves as the colour key. main writes the same entries in the same order to small.hex, so an
   index means the same colour to the library and to the program. */
static const uint8_t small_palette[16 * 3] = {
    0,   0, 0,   255, 255, 255, 128, 128, 128, 255, 0,  0,   0,  255, 0,  0,   0,  255, 255, 255, 0,  0,   255, 255,
    255, 0, 255, 96,  48,  16,  200, 160, 120, 40,  80, 160, 30, 120, 60, 180, 90, 200, 64,  64,  64, 220, 200, 40};

/* 70 rows make one strip of 64 and a short one of 6, numbers that test_dither_errors expects to
   see. make_edged also counts on them: its 7 bands of 10 rows fill the height exactly. */
enum { WIDTH = 97, HEIGHT = 70 }; /* more rows than a strip of Riemersma's */
/* Four bytes a pixel, alpha last. Filled once by make_picture and only read afterwards. */
static uint8_t picture[WIDTH * HEIGHT * 4];
/* The same colours without alpha, so RGB and RGBA tests start from equal pixels. */
static uint8_t rgb_picture[WIDTH * HEIGHT * 3];
/* Wide enough that direct binary search has strips of columns to share
 * among threads. */
enum { WIDE = 320, WIDE_HEIGHT = 16 };
/* 320 x 16 pixels of three bytes, kept for compare_search_threads. */
static uint8_t wide_picture[WIDE * WIDE_HEIGHT * 3];

/* The files of the test, in its own folder. */
enum { PATH_BYTES = 320 };
/* Each has room to spare: a folder of at most 255 characters, a slash, the longest name of 10 and
   the closing zero come to 267 of the 320 bytes. */
static char in_rgb[PATH_BYTES], in_rgba[PATH_BYTES], in_png[PATH_BYTES], out_idx[PATH_BYTES], levels_pal[PATH_BYTES],
    small_hex[PATH_BYTES], in_wide[PATH_BYTES];
/* Pairs two lists by position, so a path and its name must stay at the same place in both. Call it
   after mkdtemp, since the folder's final name is not known before. */
static void name_files(void) {
  char *const paths[] = {in_rgb, in_rgba, in_png, out_idx, levels_pal, small_hex, in_wide};
  const char *const names[] = {"in.rgb", "in.rgba", "in.png", "out.idx", "levels.pal", "small.hex", "wide.rgb"};
  /* The size is given as PATH_BYTES because paths[i] is a plain pointer here, and sizeof would
     give the size of the pointer. */
  for (size_t i = 0; i < sizeof paths / sizeof paths[0]; ++i) snprintf(paths[i], PATH_BYTES, "%s/%s", folder, names[i]);
}

/* Ends the whole run on failure, as the comparisons that follow would have no input. fclose is
   checked as well, because buffered bytes may reach the disk only then and a full disk would show
   up there. */
static void write_file(const char *path, const void *bytes, size_t size) {
  FILE *file = fopen(path, "wb");
  if (file == NULL || fwrite(bytes, 1, size, file) != size || fclose(file) != 0) {
    fprintf(stderr, "cannot write %s\n", path);
    exit(1);
  }
}

/* The whole file at `path`, its size at *size; NULL where there is none. */
static uint8_t *read_file(const char *path, size_t *size) {
  FILE *file = fopen(path, "rb");
  if (file == NULL) return NULL;
  /* One mebibyte is ample for what is read: a palette of 768 bytes and index files of at most 97 *
     70 = 6790. The caller owns the block and frees it. */
  uint8_t *bytes = malloc(1 << 20);
  *size = fread(bytes, 1, 1 << 20, file);
  fclose(file);
  return bytes;
}

/* A smooth picture with noise over it, and alpha that falls across it. */
static void make_picture(void) {
  /* A fixed start makes the noise the same in each run. The arithmetic is unsigned and wraps
     modulo 2^32, which C defines. The seed runs on into the wide picture, so a change to the first
     loops changes that picture too. */
  uint32_t seed = 12345;
  for (int y = 0; y < HEIGHT; ++y) {
    for (int x = 0; x < WIDTH; ++x) {
      uint8_t *pixel = picture + 4 * (y * WIDTH + x);
      for (int c = 0; c < 3; ++c) {
        seed = seed * 1664525u + 1013904223u;
        /* A ramp plus noise from the generator's top 4 bits, 0 to 15 less 8, so -8 to 7. The high
           bits are used because the low bits of such a generator repeat quickly. Red follows x,
           green follows y, and blue follows both, reaching (96 + 69) * 2 = 330 before noise. */
        int value = (c == 0 ? x * 255 / WIDTH : c == 1 ? y * 255 / HEIGHT : (x + y) * 2) + (int)(seed >> 28) - 8;
        /* Clamps before the cast, which would otherwise wrap: 330 would become 74, and -8 would
           become 248. */
        pixel[c] = (uint8_t)(value < 0 ? 0 : value > 255 ? 255 : value);
      }
      /* Dividing by WIDTH - 1 makes alpha run from exactly 0 in column 0 to exactly 255 in column
         96; column 48 gets 127. Each row thus has pixels on both sides of the thresholds that the
         tests use. */
      pixel[3] = (uint8_t)(x * 255 / (WIDTH - 1));
      memcpy(rgb_picture + 3 * (y * WIDTH + x), pixel, 3);
    }
  }
  for (int y = 0; y < WIDE_HEIGHT; ++y) {
    for (int x = 0; x < WIDE; ++x) {
      uint8_t *pixel = wide_picture + 3 * (y * WIDE + x);
      for (int c = 0; c < 3; ++c) {
        seed = seed * 1664525u + 1013904223u;
        /* The noise is stronger here: the top 5 bits less 16 give -16 to 15. Blue falls as red
           rises across the row. */
        int value = (c == 0   ? x * 255 / WIDE
                     : c == 1 ? y * 255 / WIDE_HEIGHT
                              : 255 - x * 255 / WIDE) +
                    (int)(seed >> 27) - 16;
        pixel[c] = (uint8_t)(value < 0 ? 0 : value > 255 ? 255 : value);
      }
    }
  }
}

/* ---- version and error codes ---- */

static void test_version_and_errors(void) {
  /* The function answers for the linked library and the macro for the header, so this fails when
     the two come from different versions. */
  CHECK(ombrett_version() == OMBRETT_VERSION);
  /* Minor and patch take two decimal digits each: 1.2.3 would be 10203. */
  CHECK(OMBRETT_VERSION == OMBRETT_VERSION_MAJOR * 10000 + OMBRETT_VERSION_MINOR * 100 + OMBRETT_VERSION_PATCH);
  /* Pins the major version, so raising it means changing this line as well. */
  CHECK(OMBRETT_VERSION_MAJOR == 1);
  /* Walks the codes as consecutive integers from OMBRETT_OK to OMBRETT_EINTERNAL. Each text is
     compared with those of the lower codes, so every pair is seen once. */
  for (int code = OMBRETT_OK; code <= OMBRETT_EINTERNAL; ++code) {
    const char *text = ombrett_strerror(code);
    CHECK(text != NULL && text[0] != '\0');
    for (int other = OMBRETT_OK; other < code; ++other) CHECK(strcmp(text, ombrett_strerror(other)) != 0);
  }
  /* Codes just outside either end share one text for the unknown, and the next line makes sure
     that it is not the text of a real code. */
  CHECK(strcmp(ombrett_strerror(-1), ombrett_strerror(OMBRETT_EINTERNAL + 1)) == 0);
  CHECK(strcmp(ombrett_strerror(-1), ombrett_strerror(OMBRETT_EINVAL)) != 0);
}

/* ---- allocators ---- */

typedef struct counting {
  long live;  /* blocks not yet freed */
  long given; /* blocks handed out */
  /* Compared with given and not with live, so freeing blocks does not make room again. With 0 the
     very first call fails. */
  long limit; /* handed out before every later call fails; -1: none */
} counting;

/* user is the counting that belongs to the allocator. A refused call leaves both counters alone,
   so given never passes the limit. */
static void *counting_malloc(size_t size, void *user) {
  counting *count = user;
  if (count->limit >= 0 && count->given >= count->limit) return NULL;
  ++count->given;
  ++count->live;
  return malloc(size);
}

/* Lowers live at each call, even one with NULL, so a final live of 0 demands as many frees as
   blocks handed out. */
static void counting_free(void *pointer, void *user) {
  counting *count = user;
  --count->live;
  free(pointer);
}

/* Goes from refused arguments to a caller's allocator that works, then to one that has run dry,
   then to one that fails at each possible call. The counters show that no block stays behind on
   any of these paths. */
static void test_context(void) {
  /* A pointer that is neither NULL nor valid. It is not followed; it only lets the check below see
     that a failed call stores NULL. */
  ombrett_ctx *ctx = (ombrett_ctx *)1;
  CHECK_CODE(ombrett_ctx_new(levels_palette, 256, OMBRETT_MATCH_LEVELS, NULL, NULL), OMBRETT_EINVAL);
  CHECK_CODE(ombrett_ctx_new(NULL, 256, OMBRETT_MATCH_LEVELS, NULL, &ctx), OMBRETT_EINVAL);
  CHECK(ctx == NULL);
  /* The kinds of match are 0 to 2, so 3 and -1 lie just outside them. */
  CHECK_CODE(ombrett_ctx_new(levels_palette, 256, 3, NULL, &ctx), OMBRETT_EINVAL);
  CHECK_CODE(ombrett_ctx_new(levels_palette, 256, -1, NULL, &ctx), OMBRETT_EINVAL);
  /* 0 and 257 are the counts just outside what a palette may have, with an error code of their
     own. */
  CHECK_CODE(ombrett_ctx_new(levels_palette, 0, OMBRETT_MATCH_RGB, NULL, &ctx), OMBRETT_EPALETTE);
  CHECK_CODE(ombrett_ctx_new(levels_palette, 257, OMBRETT_MATCH_RGB, NULL, &ctx), OMBRETT_EPALETTE);
  /* An allocator that can give but not take back. counting_malloc would follow the NULL user
     pointer, so the refusal has to come before any allocation. */
  ombrett_allocator half = {counting_malloc, NULL, NULL};
  CHECK_CODE(ombrett_ctx_new(levels_palette, 256, OMBRETT_MATCH_RGB, &half, &ctx), OMBRETT_EINVAL);

  /* The caller's allocator gives the context and a dithering, and takes
   * every block back; one that fails is told as ENOMEM. */
  counting count = {0, 0, -1};
  /* Holds the address of count, which must therefore live until the context is freed. */
  ombrett_allocator mine = {counting_malloc, counting_free, &count};
  CHECK_CODE(ombrett_ctx_new(small_palette, 16, OMBRETT_MATCH_OKLAB, &mine, &ctx), OMBRETT_OK);
  CHECK(count.given >= 1);
  ombrett_dither_options options;
  ombrett_dither_options_default(&options);
  ombrett_dither *dither = NULL;
  /* The dithering gets no allocator of its own; the rise above this value shows that it takes its
     memory through the context's. */
  const long before = count.given;
  CHECK_CODE(ombrett_dither_new(ctx, WIDTH, HEIGHT, 3, &options, &dither), OMBRETT_OK);
  CHECK(count.given > before);
  ombrett_dither_free(dither);
  /* given does not go down when blocks are freed, so setting the limit to it refuses every later
     request. */
  count.limit = count.given; /* from now on every call fails */
  dither = (ombrett_dither *)1;
  CHECK_CODE(ombrett_dither_new(ctx, WIDTH, HEIGHT, 3, &options, &dither), OMBRETT_ENOMEM);
  CHECK(dither == NULL);
  /* The failed dithering above had no handle to free, so if it had kept a block, live would still
     be above 0 after this. */
  ombrett_ctx_free(ctx);
  CHECK(count.live == 0);
  ctx = (ombrett_ctx *)1;
  /* The limit still holds, so the first request of the new context fails. */
  CHECK_CODE(ombrett_ctx_new(small_palette, 16, OMBRETT_MATCH_RGB, &mine, &ctx), OMBRETT_ENOMEM);
  CHECK(ctx == NULL);
  CHECK(count.live == 0);
  /* Freeing NULL must do nothing, which lets clean-up code run without asking what was made. */
  ombrett_ctx_free(NULL);
  ombrett_dither_free(NULL);

  /* The allocator failing at its n-th call, for every n up to the first
   * that all the calls outlive: each call gives ENOMEM or succeeds, and
   * every block comes back. */
  for (int kind = OMBRETT_DITHER_NONE; kind <= OMBRETT_DITHER_POSITIONAL; ++kind) {
    /* Has no bound of its own and ends at the break below. If a kind needs 5 blocks, limits 0 to 4
       fail somewhere, 5 succeeds with given equal to the limit, and 6 succeeds with given below
       it, which ends the loop. */
    for (long limit = 0;; ++limit) {
      /* New counters for each limit, so that live shows what this one attempt left behind. */
      counting failing = {0, 0, limit};
      ombrett_allocator some = {counting_malloc, counting_free, &failing};
      int code = ombrett_ctx_new(small_palette, 16, OMBRETT_MATCH_OKLAB, &some, &ctx);
      CHECK(code == OMBRETT_OK || code == OMBRETT_ENOMEM);
      if (code == OMBRETT_OK) {
        ombrett_dither_options chosen;
        ombrett_dither_options_default(&chosen);
        chosen.kind = kind;
        code = ombrett_dither_new(ctx, WIDTH, HEIGHT, 4, &chosen, &dither);
        CHECK(code == OMBRETT_OK || code == OMBRETT_ENOMEM);
        /* The first failure stays in code and ends the loop. There is at most one read for each
           write, so the reads cannot run past the last row and bring a code other than the two
           allowed. ready is ignored, as only the allocations matter here. */
        for (int y = 0; code == OMBRETT_OK && y < HEIGHT; ++y) {
          uint8_t row[WIDTH];
          int ready = 0;
          code = ombrett_dither_write_row(dither, picture + 4 * WIDTH * y);
          if (code == OMBRETT_OK) code = ombrett_dither_read_row(dither, row, &ready);
          CHECK(code == OMBRETT_OK || code == OMBRETT_ENOMEM);
        }
        ombrett_dither_free(dither); /* NULL where it was never made */
        /* Puts the pointer back to a known value before the next round uses it. */
        dither = NULL;
        ombrett_ctx_free(ctx);
      }
      CHECK(failing.live == 0);
      if (code == OMBRETT_OK && failing.given < limit) break; /* no call failed */
    }
  }
}

/* ---- matching ---- */

/* Runs the tasks last first, on this thread: any order must do. */
static int backwards(size_t count, ombrett_task task, void *task_data, void *user) {
  /* Counts the calls through the user pointer, so a test can tell that its own parallel-for was
     used and how often. */
  int *calls = user;
  ++*calls;
  /* Compares before it decrements, so the unsigned index runs from count - 1 down to 0 and the
     loop stops without going below zero. */
  for (size_t i = count; i-- > 0;) task(task_data, i);
  return 0;
}
/* Runs none of the tasks and returns a value other than 0, which the library reports as
   OMBRETT_ETHREADS. */
static int refusing(size_t count, ombrett_task task, void *task_data, void *user) {
  (void)count, (void)task, (void)task_data, (void)user;
  return 1;
}

/* Takes one context through matching, transparency and threads, so the order of calls matters:
   each setting stays until the next call changes it. A second palette, with one colour twice and
   one missing, then shows what matching by levels does when entries and levels are not one to one. */
static void test_match(void) {
  ombrett_ctx *ctx = NULL;
  CHECK_CODE(ombrett_ctx_new(levels_palette, 256, OMBRETT_MATCH_LEVELS, NULL, &ctx), OMBRETT_OK);
  CHECK(ombrett_most_matches(ctx) == 1);
  CHECK(ombrett_most_matches(NULL) == 0);
  /* Black, white and levels 1, 1, 1 are entries 0, 255 and 32 + 8 + 1. */
  const uint8_t three[] = {0, 0, 0, 255, 255, 255, 36, 84, 36};
  uint8_t out[16];
  /* A value no call here would give, so the check shows that written was really set. */
  size_t written = 99;
  CHECK_CODE(ombrett_match(ctx, three, 3, 3, out, sizeof out, &written), OMBRETT_OK);
  CHECK(written == 3 && out[0] == 0 && out[1] == 255 && out[2] == 41);
  /* Three indices do not fit in 2 bytes. The call must also set written to 0, so a caller does not
     read a partial result. */
  CHECK_CODE(ombrett_match(ctx, three, 3, 3, out, 2, &written), OMBRETT_EBUFSIZ);
  CHECK(written == 0);
  /* Pixels have 3 or 4 channels; 2 and 5 are the nearest refused counts. */
  CHECK_CODE(ombrett_match(ctx, three, 1, 2, out, sizeof out, &written), OMBRETT_ECHANNELS);
  CHECK_CODE(ombrett_match(ctx, three, 1, 5, out, sizeof out, &written), OMBRETT_ECHANNELS);
  CHECK_CODE(ombrett_match(NULL, three, 1, 3, out, sizeof out, &written), OMBRETT_EINVAL);
  CHECK_CODE(ombrett_match(ctx, NULL, 1, 3, out, sizeof out, &written), OMBRETT_EINVAL);
  CHECK_CODE(ombrett_match(ctx, three, 1, 3, NULL, sizeof out, &written), OMBRETT_EINVAL);
  CHECK_CODE(ombrett_match(ctx, three, 1, 3, out, sizeof out, NULL), OMBRETT_EINVAL);
  /* No pixels need no buffers; more than memory holds is refused unread. */
  written = 99;
  CHECK_CODE(ombrett_match(ctx, NULL, 0, 3, NULL, 0, &written), OMBRETT_OK);
  CHECK(written == 0);
  /* Three times this count wraps round to 2 in size_t, as SIZE_MAX is divisible by 3, so a plain
     product would look tiny. The capacity of SIZE_MAX rules out a refusal for want of room. */
  CHECK_CODE(ombrett_match(ctx, three, SIZE_MAX / 3 + 1, 3, out, SIZE_MAX, &written), OMBRETT_EINVAL);
  CHECK_CODE(ombrett_match(ctx, three, SIZE_MAX / 2, 4, out, SIZE_MAX, &written), OMBRETT_EINVAL);
  CHECK(written == 0);
  /* Black with alpha 0 and white with alpha 10. The same two pixels are matched three times below,
     with only the transparency changed. */
  const uint8_t four[] = {0, 0, 0, 0, 255, 255, 255, 10};
  CHECK_CODE(ombrett_match(ctx, four, 2, 4, out, sizeof out, &written), OMBRETT_OK);
  CHECK(written == 2 && out[0] == 0 && out[1] == 255); /* opaque unless told */
  /* 256 is past the last entry and -2 is below the -1 that turns transparency off. The threshold
     must lie within 0 to 255. */
  CHECK_CODE(ombrett_set_transparency(ctx, 256, 128), OMBRETT_EINVAL);
  CHECK_CODE(ombrett_set_transparency(ctx, -2, 128), OMBRETT_EINVAL);
  CHECK_CODE(ombrett_set_transparency(ctx, 7, 256), OMBRETT_EINVAL);
  CHECK_CODE(ombrett_set_transparency(ctx, 7, -1), OMBRETT_EINVAL);
  CHECK_CODE(ombrett_set_transparency(NULL, 7, 128), OMBRETT_EINVAL);
  /* Alphas 0 and 10 are both below 128, so both pixels become entry 7 whatever their colour. */
  CHECK_CODE(ombrett_set_transparency(ctx, 7, 128), OMBRETT_OK);
  CHECK_CODE(ombrett_match(ctx, four, 2, 4, out, sizeof out, &written), OMBRETT_OK);
  CHECK(written == 2 && out[0] == 7 && out[1] == 7);
  /* Now only alpha 0 is below the threshold; the pixel with alpha 10 is matched by colour again
     and gives white, entry 255. */
  CHECK_CODE(ombrett_set_transparency(ctx, 7, 5), OMBRETT_OK);
  CHECK_CODE(ombrett_match(ctx, four, 2, 4, out, sizeof out, &written), OMBRETT_OK);
  CHECK(written == 2 && out[0] == 7 && out[1] == 255);
  /* Turns transparency off before the same context goes on to the thread tests. */
  CHECK_CODE(ombrett_set_transparency(ctx, -1, 0), OMBRETT_OK);

  /* Threads, the library's and the caller's, give the same indices. */
  enum { MANY = 300000 };
  /* 300000 pixels, an index for each in alone and shared. alone keeps the answer of the first run
     as the reference for the runs with threads. */
  uint8_t *pixels = malloc(MANY * 3), *alone = malloc(MANY), *shared = malloc(MANY);
  /* The product is formed first, then shifted by 13 bits, and the cast keeps the low byte:
     scattered colours that are the same in each run. */
  for (size_t i = 0; i < MANY * 3; ++i) pixels[i] = (uint8_t)(i * 2654435761u >> 13);
  CHECK_CODE(ombrett_match(ctx, pixels, MANY, 3, alone, MANY, &written), OMBRETT_OK);
  CHECK_CODE(ombrett_set_threads(ctx, -1), OMBRETT_EINVAL);
  /* -1 and 257 are refused; the number of threads is tried with 4 below. */
  CHECK_CODE(ombrett_set_threads(ctx, 257), OMBRETT_EINVAL);
  CHECK_CODE(ombrett_set_threads(NULL, 2), OMBRETT_EINVAL);
  CHECK_CODE(ombrett_set_threads(ctx, 4), OMBRETT_OK);
  CHECK_CODE(ombrett_match(ctx, pixels, MANY, 3, shared, MANY, &written), OMBRETT_OK);
  CHECK(written == MANY && memcmp(alone, shared, MANY) == 0);
  int calls = 0;
  CHECK_CODE(ombrett_set_parallel_for(NULL, backwards, &calls), OMBRETT_EINVAL);
  CHECK_CODE(ombrett_set_parallel_for(ctx, backwards, &calls), OMBRETT_OK);
  /* shared holds the right answer from the run before. Without clearing it, a parallel-for that
     ran no task would pass unseen. */
  memset(shared, 0, MANY);
  CHECK_CODE(ombrett_match(ctx, pixels, MANY, 3, shared, MANY, &written), OMBRETT_OK);
  /* One match hands all its tasks over in a single call of the parallel-for. */
  CHECK(calls == 1 && memcmp(alone, shared, MANY) == 0);
  CHECK_CODE(ombrett_set_parallel_for(ctx, refusing, NULL), OMBRETT_OK);
  CHECK_CODE(ombrett_match(ctx, pixels, MANY, 3, shared, MANY, &written), OMBRETT_ETHREADS);
  /* NULL drops the caller's function, and the match after it must succeed again. */
  CHECK_CODE(ombrett_set_parallel_for(ctx, NULL, NULL), OMBRETT_OK);
  CHECK_CODE(ombrett_match(ctx, pixels, MANY, 3, shared, MANY, &written), OMBRETT_OK);
  CHECK(memcmp(alone, shared, MANY) == 0);
  free(pixels), free(alone), free(shared);
  ombrett_ctx_free(ctx);

  /* By levels, a palette that gives a colour two entries gives both, and
   * one that gives a colour none gives nothing for it. */
  uint8_t twice[768];
  memcpy(twice, levels_palette, sizeof twice);
  memcpy(twice + 3 * 255, twice, 3); /* entry 255 is black too, no entry white */
  CHECK_CODE(ombrett_ctx_new(twice, 256, OMBRETT_MATCH_LEVELS, NULL, &ctx), OMBRETT_OK);
  CHECK(ombrett_most_matches(ctx) == 2);
  CHECK_CODE(ombrett_match(ctx, three, 3, 3, out, sizeof out, &written), OMBRETT_OK);
  /* Black gives both its entries, 0 and 255, white gives none, and the third pixel gives 41: 2 + 0
     + 1 = 3 indices, as many as with one for each pixel. Only the values show the difference. */
  CHECK(written == 3 && out[0] == 0 && out[1] == 255 && out[2] == 41);
  CHECK_CODE(ombrett_match(ctx, three, 3, 3, out, 2, &written), OMBRETT_EBUFSIZ);
  /* Transparency and dithering need one entry for each pixel, which a palette with doubled and
     missing levels cannot promise, so both give OMBRETT_ELEVELS while plain matching still works. */
  CHECK_CODE(ombrett_set_transparency(ctx, 3, 128), OMBRETT_ELEVELS);
  ombrett_dither_options options;
  ombrett_dither_options_default(&options);
  ombrett_dither *dither = (ombrett_dither *)1;
  CHECK_CODE(ombrett_dither_new(ctx, 4, 4, 3, &options, &dither), OMBRETT_ELEVELS);
  CHECK(dither == NULL);
  ombrett_ctx_free(ctx);
}

/* ---- dithering: the rows, and its errors ---- */

static void test_dither_errors(void) {
  /* Begins with refused sizes and options, then counts the rows a dithering hands out after each
     write: at once for the default kind, by strips for Riemersma and by bands for direct binary
     search. */
  ombrett_ctx *ctx = NULL;
  CHECK_CODE(ombrett_ctx_new(small_palette, 16, OMBRETT_MATCH_RGB, NULL, &ctx), OMBRETT_OK);
  ombrett_dither_options options;
  ombrett_dither_options_default(&options);
  /* The program's runs leave out options that have these defaults, so a change here would also
     part the library from the program. */
  CHECK(options.kind == OMBRETT_DITHER_FLOYD_STEINBERG && options.space == OMBRETT_SPACE_LINEAR &&
        options.scan == OMBRETT_SCAN_SERPENTINE && options.strength == 1000 && options.matrix == OMBRETT_MATRIX_BAYER8);
  /* NULL is accepted and nothing is written. */
  ombrett_dither_options_default(NULL);
  ombrett_dither *dither = NULL;
  CHECK_CODE(ombrett_dither_new(ctx, 0, 4, 3, &options, &dither), OMBRETT_EWIDTH);
  CHECK_CODE(ombrett_dither_new(ctx, 4, 0, 3, &options, &dither), OMBRETT_EWIDTH);
  /* 4194305 is 2^22 + 1, refused as a width even for a single row. */
  CHECK_CODE(ombrett_dither_new(ctx, 4194305, 1, 3, &options, &dither), OMBRETT_EWIDTH);
  CHECK_CODE(ombrett_dither_new(ctx, 4, 4, 1, &options, &dither), OMBRETT_ECHANNELS);
  CHECK_CODE(ombrett_dither_new(NULL, 4, 4, 3, &options, &dither), OMBRETT_EINVAL);
  CHECK_CODE(ombrett_dither_new(ctx, 4, 4, 3, NULL, &dither), OMBRETT_EINVAL);
  CHECK_CODE(ombrett_dither_new(ctx, 4, 4, 3, &options, NULL), OMBRETT_EINVAL);
  /* Field order follows ombrett_dither_options, since the values are passed on by position. Each
     row has one value out of range: strength must lie within 0 to 1000, and matrix 5 is one past
     blue noise, which is 4. */
  const struct {
    int kind, space, scan, strength, matrix;
  } wrong[] = {{OMBRETT_DITHER_SEARCH + 1, 0, 0, 1000, 0},
               {-1, 0, 0, 1000, 0},
               {1, 2, 0, 1000, 0},
               {1, 0, 2, 1000, 0},
               {1, 0, 0, 1001, 0},
               {1, 0, 0, -1, 0},
               {11, 0, 0, 1000, 5}};
  for (size_t i = 0; i < sizeof wrong / sizeof wrong[0]; ++i) {
    ombrett_dither_options bad = {wrong[i].kind, wrong[i].space, wrong[i].scan, wrong[i].strength, wrong[i].matrix};
    CHECK_CODE(ombrett_dither_new(ctx, 4, 4, 3, &bad, &dither), OMBRETT_EINVAL);
    uint8_t indices[16];
    /* The whole-picture call must refuse the same options. The stride of 12 is right for 4 pixels
       of 3 bytes, so the options are what is wrong. */
    CHECK_CODE(ombrett_dither_picture(ctx, rgb_picture, 4, 4, 12, 3, &bad, indices), OMBRETT_EINVAL);
  }
  /* Holds one row of the wider pictures, and is ample for the 4 x 4 ones. */
  uint8_t indices[WIDTH];
  /* A row of 4 RGB pixels takes 12 bytes, so with a stride of 11 the rows would overlap. */
  CHECK_CODE(ombrett_dither_picture(ctx, rgb_picture, 4, 4, 11, 3, &options, indices), OMBRETT_EINVAL);
  /* Two steps of this stride already come to SIZE_MAX - 1, so the 12 bytes of the third row would
     pass the end of size_t. */
  CHECK_CODE(ombrett_dither_picture(ctx, rgb_picture, 4, 3, SIZE_MAX / 2, 3, &options, indices), OMBRETT_EINVAL);
  CHECK_CODE(ombrett_dither_picture(ctx, rgb_picture, 4, 3, SIZE_MAX / 2, 3, NULL, indices), OMBRETT_EINVAL);
  CHECK_CODE(ombrett_dither_picture(ctx, rgb_picture, 0, 4, 12, 3, &options, indices), OMBRETT_EWIDTH);
  CHECK_CODE(ombrett_dither_picture(ctx, rgb_picture, 4, 4, 12, 2, &options, indices), OMBRETT_ECHANNELS);
  CHECK_CODE(ombrett_dither_picture(NULL, rgb_picture, 4, 4, 12, 3, &options, indices), OMBRETT_EINVAL);

  /* Rows come out as they are ready; none past the last. */
  CHECK_CODE(ombrett_dither_new(ctx, WIDTH, 2, 3, &options, &dither), OMBRETT_OK);
  int ready = 9;
  /* Reading before a row is written is no error: the call succeeds and ready becomes 0. */
  CHECK_CODE(ombrett_dither_read_row(dither, indices, &ready), OMBRETT_OK);
  CHECK(ready == 0);
  CHECK_CODE(ombrett_dither_write_row(dither, rgb_picture), OMBRETT_OK);
  CHECK_CODE(ombrett_dither_read_row(dither, indices, &ready), OMBRETT_OK);
  CHECK(ready == 1);
  CHECK_CODE(ombrett_dither_write_row(dither, rgb_picture + 3 * WIDTH), OMBRETT_OK);
  /* The picture was made with 2 rows, so a third is refused. */
  CHECK_CODE(ombrett_dither_write_row(dither, rgb_picture), OMBRETT_EROWS);
  CHECK_CODE(ombrett_dither_read_row(dither, indices, &ready), OMBRETT_OK);
  CHECK(ready == 1);
  CHECK_CODE(ombrett_dither_read_row(dither, indices, &ready), OMBRETT_EROWS);
  /* All rows are written and read by now, yet a NULL argument still gives OMBRETT_EINVAL:
     arguments are looked at before the row count. */
  CHECK_CODE(ombrett_dither_read_row(dither, NULL, &ready), OMBRETT_EINVAL);
  CHECK_CODE(ombrett_dither_read_row(dither, indices, NULL), OMBRETT_EINVAL);
  CHECK_CODE(ombrett_dither_write_row(dither, NULL), OMBRETT_EINVAL);
  CHECK_CODE(ombrett_dither_write_row(NULL, rgb_picture), OMBRETT_EINVAL);
  CHECK_CODE(ombrett_dither_read_row(NULL, indices, &ready), OMBRETT_EINVAL);
  ombrett_dither_free(dither);

  /* Riemersma holds its strip of 64 rows, then the picture's last rows. */
  options.kind = OMBRETT_DITHER_RIEMERSMA;
  CHECK_CODE(ombrett_dither_new(ctx, WIDTH, HEIGHT, 3, &options, &dither), OMBRETT_OK);
  /* ready_after[y] counts the rows that came out after row y was written; taken is the total so
     far. */
  int ready_after[HEIGHT], taken = 0;
  for (int y = 0; y < HEIGHT; ++y) {
    CHECK_CODE(ombrett_dither_write_row(dither, rgb_picture + 3 * WIDTH * y), OMBRETT_OK);
    ready_after[y] = 0;
    /* Reads until no row is ready. The bound on taken matters at the end, where one more read
       would give OMBRETT_EROWS and not a ready of 0. */
    for (; taken < HEIGHT; ++taken) {
      CHECK_CODE(ombrett_dither_read_row(dither, indices, &ready), OMBRETT_OK);
      if (!ready) break;
      ++ready_after[y];
    }
  }
  /* Rows count from 0, so row 63 completes the strip of 64 and frees all of it; the remaining 6
     come with row 69, the last. */
  CHECK(ready_after[0] == 0 && ready_after[62] == 0 && ready_after[63] == 64 && ready_after[64] == 0 &&
        ready_after[68] == 0 && ready_after[69] == 6);
  CHECK_CODE(ombrett_dither_read_row(dither, indices, &ready), OMBRETT_EROWS);
  ombrett_dither_free(dither);

  /* The viewing distance: 5 to 200 pixels a degree. */
  CHECK_CODE(ombrett_set_viewing_ppd(NULL, 40), OMBRETT_EINVAL);
  CHECK_CODE(ombrett_set_viewing_ppd(ctx, 4), OMBRETT_EINVAL);
  CHECK_CODE(ombrett_set_viewing_ppd(ctx, 201), OMBRETT_EINVAL);
  /* Both ends of the range are accepted. The context stays at 5 for the direct binary search
     below. */
  CHECK_CODE(ombrett_set_viewing_ppd(ctx, 200), OMBRETT_OK);
  CHECK_CODE(ombrett_set_viewing_ppd(ctx, 5), OMBRETT_OK);

  /* Direct binary search, 16384 pixels wide, holds bands of 524288 / 16384
   * = 32 rows, each handed out once the 6 rows below it are written too;
   * the last band once the last row is. */
  enum { LONG_ROW = 16384, BANDED = 40 };
  /* One row of 16384 black RGB pixels, written 40 times over. */
  uint8_t *black = calloc(LONG_ROW * 3, 1), *long_indices = malloc(LONG_ROW);
  options.kind = OMBRETT_DITHER_SEARCH;
  CHECK_CODE(ombrett_dither_new(ctx, LONG_ROW, BANDED, 3, &options, &dither), OMBRETT_OK);
  int search_ready[BANDED], searched = 0;
  for (int y = 0; y < BANDED; ++y) {
    CHECK_CODE(ombrett_dither_write_row(dither, black), OMBRETT_OK);
    search_ready[y] = 0;
    for (; searched < BANDED; ++searched) {
      CHECK_CODE(ombrett_dither_read_row(dither, long_indices, &ready), OMBRETT_OK);
      if (!ready) break;
      ++search_ready[y];
      /* Looks at both ends of the long row, so a row only partly filled would be noticed. */
      CHECK(long_indices[0] == 0 && long_indices[LONG_ROW - 1] == 0); /* black is entry 0 */
    }
  }
  /* Writing row 37 means 38 rows are in, the band of 32 and the 6 below it, so 32 come out. The
     other 8 follow row 39, the last. After every other row nothing is ready. */
  for (int y = 0; y < BANDED; ++y) CHECK(search_ready[y] == (y == 37 ? 32 : y == 39 ? 8 : 0));
  CHECK_CODE(ombrett_dither_read_row(dither, long_indices, &ready), OMBRETT_EROWS);
  ombrett_dither_free(dither);
  free(black), free(long_indices);
  ombrett_ctx_free(ctx);
}

/* ---- against the program ---- */

typedef struct dither_case {
  const char *option; /* the program's --dither and what goes with it */
  /* The same settings for the library. Nothing ties them to the text above, so the two must be
     changed together; strength is in thousandths, so 0.5 in the text is 500 here. */
  ombrett_dither_options options;
  int viewing_ppd; /* 0: the default */
} dither_case;

/* Where the text names no space, scan or matrix, the fields hold 0, 0 and 2, which must be what
   the program then uses. compare_with_program runs each row for every match it covers. */
static const dither_case DITHERS[] = {
    {"--dither=none", {OMBRETT_DITHER_NONE, 0, 0, 1000, 2}, 0},
    {"--dither=floyd-steinberg", {OMBRETT_DITHER_FLOYD_STEINBERG, 0, 0, 1000, 2}, 0},
    {"--dither=jarvis", {OMBRETT_DITHER_JARVIS, 0, 0, 1000, 2}, 0},
    {"--dither=stucki", {OMBRETT_DITHER_STUCKI, 0, 0, 1000, 2}, 0},
    {"--dither=burkes", {OMBRETT_DITHER_BURKES, 0, 0, 1000, 2}, 0},
    {"--dither=sierra", {OMBRETT_DITHER_SIERRA, 0, 0, 1000, 2}, 0},
    {"--dither=sierra2", {OMBRETT_DITHER_SIERRA2, 0, 0, 1000, 2}, 0},
    {"--dither=sierra-lite", {OMBRETT_DITHER_SIERRA_LITE, 0, 0, 1000, 2}, 0},
    {"--dither=atkinson", {OMBRETT_DITHER_ATKINSON, 0, 0, 1000, 2}, 0},
    {"--dither=riemersma", {OMBRETT_DITHER_RIEMERSMA, 0, 0, 1000, 2}, 0},
    {"--dither=ordered", {OMBRETT_DITHER_ORDERED, 0, 0, 1000, 2}, 0},
    {"--dither=positional", {OMBRETT_DITHER_POSITIONAL, 0, 0, 1000, 2}, 0},
    {"--dither=floyd-steinberg --diffusion-space=srgb --scan=raster",
     {OMBRETT_DITHER_FLOYD_STEINBERG, OMBRETT_SPACE_SRGB, OMBRETT_SCAN_RASTER, 1000, 2},
     0},
    {"--dither=riemersma --diffusion-space=srgb --dither-strength=0.5",
     {OMBRETT_DITHER_RIEMERSMA, OMBRETT_SPACE_SRGB, 0, 500, 2},
     0},
    {"--dither=stucki --dither-strength=0.25", {OMBRETT_DITHER_STUCKI, 0, 0, 250, 2}, 0},
    {"--dither=positional --dither-matrix=bayer2", {OMBRETT_DITHER_POSITIONAL, 0, 0, 1000, OMBRETT_MATRIX_BAYER2}, 0},
    {"--dither=positional --dither-matrix=bayer4", {OMBRETT_DITHER_POSITIONAL, 0, 0, 1000, OMBRETT_MATRIX_BAYER4}, 0},
    {"--dither=positional --dither-matrix=bayer16", {OMBRETT_DITHER_POSITIONAL, 0, 0, 1000, OMBRETT_MATRIX_BAYER16}, 0},
    {"--dither=positional --dither-matrix=blue-noise",
     {OMBRETT_DITHER_POSITIONAL, 0, 0, 1000, OMBRETT_MATRIX_BLUE_NOISE},
     0},
    {"--dither=search --viewing-ppd=5", {OMBRETT_DITHER_SEARCH, 0, 0, 1000, 2}, 5},
    {"--dither=search --viewing-ppd=150", {OMBRETT_DITHER_SEARCH, 0, 0, 1000, 2}, 150},
};

/* Indexed by the OMBRETT_MATCH value, so the order must follow those constants: 0 levels, 1 rgb, 2
   oklab. */
static const char *const MATCHES[] = {"levels", "rgb", "oklab"};

/* The program's indices for `input` (of `width`), in `out` (a file), or NULL where it failed. */
static uint8_t *program_indices_of(const char *palette, const char *match, const char *options, const char *input,
                                   int width, size_t *size) {
  char command[2048];
  const char *output = out_idx;
  /* Paths stand in single quotes, while options goes in bare so that the shell splits it into
     separate words. The width is passed because raw pixels do not carry one. */
  snprintf(command, sizeof command, "'%s' --quiet --palette='%s' --match=%s --width=%d %s '%s' '%s'", program, palette,
           match, width, options, input, output);
  /* Only reports the command and returns NULL; it is the caller's check that counts the failure. */
  if (system(command) != 0) {
    fprintf(stderr, "failed: %s\n", command);
    return NULL;
  }
  /* Each run overwrites the same output file, so it is read into memory at once. The block is the
     caller's to free. */
  return read_file(output, size);
}
static uint8_t *program_indices(const char *palette, const char *match, const char *options, const char *input,
                                size_t *size) {
  /* The common case, a picture of WIDTH columns. */
  return program_indices_of(palette, match, options, input, WIDTH, size);
}

/* The indices through the rows, written one and read while ready. */
static int rows_indices(ombrett_ctx *ctx, const uint8_t *pixels, int channels, const ombrett_dither_options *options,
                        uint8_t *indices) {
  /* Gives the same result as ombrett_dither_picture must, but through write and read calls, so the
     callers can compare both ways with one reference. */
  ombrett_dither *dither = NULL;
  int code = ombrett_dither_new(ctx, WIDTH, HEIGHT, channels, options, &dither);
  if (code != OMBRETT_OK) return code;
  int out = 0, ready = 0;
  for (int y = 0; y < HEIGHT && code == OMBRETT_OK; ++y) {
    code = ombrett_dither_write_row(dither, pixels + (size_t)y * WIDTH * channels);
    /* The read's code is assigned inside the condition. out moves on only after a row was ready,
       so a read that finds none leaves the place free for the next try. The test of out comes
       first, as a read past the last row would be an error. */
    while (code == OMBRETT_OK && out < HEIGHT &&
           (code = ombrett_dither_read_row(dither, indices + out * WIDTH, &ready)) == 0 && ready)
      ++out;
  }
  ombrett_dither_free(dither);
  /* If every call succeeded but fewer than HEIGHT rows came out, the function gives
     OMBRETT_EINTERNAL itself, so that the caller's check for OMBRETT_OK fails. */
  return code != OMBRETT_OK ? code : out == HEIGHT ? OMBRETT_OK : OMBRETT_EINTERNAL;
}

/* Runs every row of DITHERS for the matches from first_match to oklab, once on the whole picture
   and once by rows. first_match lets the 16-entry palette leave out matching by levels, for which
   it lacks entries. */
static void compare_with_program(const char *name, const char *palette_file, const uint8_t *palette, size_t entries,
                                 int first_match) {
  const char *input = in_rgb;
  /* Written anew, because other tests leave their own pictures under the same name. */
  write_file(input, rgb_picture, sizeof rgb_picture);
  for (int match = first_match; match < 3; ++match) {
    ombrett_ctx *ctx = NULL;
    CHECK_CODE(ombrett_ctx_new(palette, entries, match, NULL, &ctx), OMBRETT_OK);
    for (size_t d = 0; d < sizeof DITHERS / sizeof DITHERS[0]; ++d) {
      char said[512];
      snprintf(said, sizeof said, "%s --match=%s %s", name, MATCHES[match], DITHERS[d].option);
      size_t size = 0;
      uint8_t *expected = program_indices(palette_file, MATCHES[match], DITHERS[d].option, input, &size);
      CHECK(expected != NULL && size == WIDTH * HEIGHT);
      /* Goes on to the next option, since the comparisons below read size bytes from expected. */
      if (expected == NULL || size != WIDTH * HEIGHT) continue;
      static uint8_t picture_indices[WIDTH * HEIGHT], row_indices[WIDTH * HEIGHT];
      /* Gives 1, 2 or 3 threads in turn. The program's indices must come out whichever it is. */
      CHECK_CODE(ombrett_set_threads(ctx, (int)(d % 3) + 1), OMBRETT_OK);
      /* One context serves all the options, so the distance has to be set back to 40 for those
         that name none; a value from an earlier round would otherwise stay. */
      CHECK_CODE(ombrett_set_viewing_ppd(ctx, DITHERS[d].viewing_ppd != 0 ? DITHERS[d].viewing_ppd : 40), OMBRETT_OK);
      CHECK_CODE_SAID(
          ombrett_dither_picture(ctx, rgb_picture, WIDTH, HEIGHT, WIDTH * 3, 3, &DITHERS[d].options, picture_indices),
          OMBRETT_OK, said);
      CHECK_CODE_SAID(rows_indices(ctx, rgb_picture, 3, &DITHERS[d].options, row_indices), OMBRETT_OK, said);
      /* Counted by hand so that the message can say which of the two ways differs; both
         comparisons are added to checks below. */
      if (memcmp(expected, picture_indices, size) != 0) {
        ++failures;
        fprintf(stderr, "ombrett_dither_picture differs from the program: %s\n", said);
      }
      if (memcmp(expected, row_indices, size) != 0) {
        ++failures;
        fprintf(stderr, "the rows differ from the program: %s\n", said);
      }
      checks += 2;
      /* Dithering of kind none must be the same as plain matching, so the reference is used for
         ombrett_match too. */
      if (DITHERS[d].options.kind == OMBRETT_DITHER_NONE) {
        size_t written = 0;
        CHECK_CODE(
            ombrett_match(ctx, rgb_picture, WIDTH * HEIGHT, 3, picture_indices, sizeof picture_indices, &written),
            OMBRETT_OK);
        CHECK(written == size && memcmp(expected, picture_indices, size) == 0);
      }
      free(expected);
    }
    ombrett_ctx_free(ctx);
  }
}

/* RGBA pixels with transparency, against the program on a PNG of them. */
static void compare_transparency(void) {
  /* The program reads alpha from a PNG, while the library gets the same RGBA pixels directly from
     memory. */
  const char *rgba = in_rgba, *png = in_png;
  write_file(rgba, picture, sizeof picture);
  char command[1024];
  /* ImageMagick's convert needs the size and depth spelt out, because raw RGBA has no header;
     PNG32 makes it write all four channels. */
  snprintf(command, sizeof command, "convert -size %dx%d -depth 8 'rgba:%s' 'PNG32:%s'", WIDTH, HEIGHT, rgba, png);
  CHECK(system(command) == 0);
  /* entry and threshold repeat what the option text says. Where the text gives no threshold, 128
     stands for the program's own. */
  const struct {
    int match, entry, threshold;
    const char *options;
    ombrett_dither_options dither;
  } cases[] = {
      {OMBRETT_MATCH_RGB, 5, 128, "--transparent=5 --dither=none", {OMBRETT_DITHER_NONE, 0, 0, 1000, 2}},
      {OMBRETT_MATCH_OKLAB,
       3,
       200,
       "--transparent=3 --alpha-threshold=200 --dither=floyd-steinberg",
       {OMBRETT_DITHER_FLOYD_STEINBERG, 0, 0, 1000, 2}},
      {OMBRETT_MATCH_RGB,
       9,
       100,
       "--transparent=9 --alpha-threshold=100 --dither=riemersma",
       {OMBRETT_DITHER_RIEMERSMA, 0, 0, 1000, 2}},
      {OMBRETT_MATCH_LEVELS, 0, 128, "--transparent=0 --dither=ordered", {OMBRETT_DITHER_ORDERED, 0, 0, 1000, 2}},
      {OMBRETT_MATCH_OKLAB,
       6,
       150,
       "--transparent=6 --alpha-threshold=150 --dither=search",
       {OMBRETT_DITHER_SEARCH, 0, 0, 1000, 2}},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const int levels = cases[i].match == OMBRETT_MATCH_LEVELS;
    const char *palette_file = levels ? levels_pal : small_hex;
    size_t size = 0;
    uint8_t *expected = program_indices(palette_file, MATCHES[cases[i].match], cases[i].options, png, &size);
    CHECK(expected != NULL && size == WIDTH * HEIGHT);
    if (expected == NULL || size != WIDTH * HEIGHT) continue;
    ombrett_ctx *ctx = NULL;
    CHECK_CODE(ombrett_ctx_new(levels ? levels_palette : small_palette, levels ? 256 : 16, cases[i].match, NULL, &ctx),
               OMBRETT_OK);
    CHECK_CODE(ombrett_set_transparency(ctx, cases[i].entry, cases[i].threshold), OMBRETT_OK);
    static uint8_t indices[WIDTH * HEIGHT];
    CHECK_CODE(ombrett_dither_picture(ctx, picture, WIDTH, HEIGHT, WIDTH * 4, 4, &cases[i].dither, indices),
               OMBRETT_OK);
    CHECK(memcmp(expected, indices, size) == 0);
    /* Makes sure that the transparent entry occurs in the result at all; equal indices without it
       would say little about transparency. */
    CHECK(memchr(indices, cases[i].entry, size) != NULL);
    /* Overwrites the indices of the whole-picture call, which have been compared by now. */
    CHECK_CODE(rows_indices(ctx, picture, 4, &cases[i].dither, indices), OMBRETT_OK);
    CHECK(memcmp(expected, indices, size) == 0);
    free(expected);
    ombrett_ctx_free(ctx);
  }
}

/* A picture of flat colours with hard edges (bands, a disc on a checker of
 * 4-pixel squares), a smooth ramp beside them and a patch of strong noise:
 * where error diffusion's edge map takes less error and where it takes
 * all of it. */
static void make_edged(uint8_t *pixels) {
  /* Seven colours for y / 10, which runs from 0 to 6 with 70 rows. A taller picture would need
     more of them. */
  static const uint8_t BANDS[][3] = {{100, 140, 60}, {170, 110, 150}, {60, 60, 200}, {230, 200, 90},
                                     {20, 30, 40},   {140, 140, 140}, {250, 120, 10}};
  /* Its own seed, so the picture does not depend on what make_picture drew before. */
  uint32_t seed = 777;
  for (int y = 0; y < HEIGHT; ++y) {
    for (int x = 0; x < WIDTH; ++x) {
      uint8_t *pixel = pixels + 3 * (y * WIDTH + x);
      /* Offsets from the centre of the disc. With a squared radius of 196 it covers columns 32 to
         58, inside the middle part of 30 to 59. */
      const int dx = x - 45, dy = y - 35;
      if (x < 30) {
        memcpy(pixel, BANDS[y / 10], 3);
      } else if (x < 60) {
        const uint8_t disc[3] = {210, 70, 40}, dark[3] = {30, 40, 90}, light[3] = {180, 180, 170};
        /* Inside the disc its colour wins. Outside, the sum of the square numbers across and down
           decides: odd is dark, even is light, so neighbouring squares differ. */
        memcpy(pixel, dx * dx + dy * dy < 14 * 14 ? disc : ((x / 4 + y / 4) & 1) ? dark : light, 3);
      } else if (y < 35) {
        /* No clamp is needed: red reaches 36 * 6 = 216 and green 34 * 7 = 238. */
        pixel[0] = (uint8_t)((x - 60) * 6), pixel[1] = (uint8_t)(y * 7), pixel[2] = 128;
      } else {
        /* The lower right corner, with all 8 top bits of the generator for each channel, so the
           noise covers the full range. */
        for (int c = 0; c < 3; ++c) {
          seed = seed * 1664525u + 1013904223u;
          pixel[c] = (uint8_t)(seed >> 24);
        }
      }
    }
  }
}

/* Error diffusion's edge map, as --dither-map=edges: the indices of a
 * picture with edges, whole and row by row, against the program's; the
 * kinds that diffuse no error pass it by, as the program does; a map it
 * does not know is refused and leaves the context's as it was; a
 * dithering keeps the map it was made with. */
static void compare_dither_map(void) {
  /* For each case two program runs serve as references, one with the map and one without; the
     library must move from one to the other as the context's setting changes. */
  static uint8_t edged[WIDTH * HEIGHT * 3], indices[WIDTH * HEIGHT];
  make_edged(edged);
  write_file(in_rgb, edged, sizeof edged);
  const struct {
    int match;
    const char *options;
    ombrett_dither_options dither;
    int diffuses; /* whether the map changes the program's indices */
  } cases[] = {
      {OMBRETT_MATCH_RGB, "--dither=floyd-steinberg", {OMBRETT_DITHER_FLOYD_STEINBERG, 0, 0, 1000, 2}, 1},
      {OMBRETT_MATCH_OKLAB, "--dither=floyd-steinberg", {OMBRETT_DITHER_FLOYD_STEINBERG, 0, 0, 1000, 2}, 1},
      {OMBRETT_MATCH_RGB, "--dither=sierra", {OMBRETT_DITHER_SIERRA, 0, 0, 1000, 2}, 1},
      {OMBRETT_MATCH_OKLAB, "--dither=sierra", {OMBRETT_DITHER_SIERRA, 0, 0, 1000, 2}, 1},
      {OMBRETT_MATCH_OKLAB, "--dither=sierra-lite", {OMBRETT_DITHER_SIERRA_LITE, 0, 0, 1000, 2}, 1},
      {OMBRETT_MATCH_RGB, "--dither=riemersma", {OMBRETT_DITHER_RIEMERSMA, 0, 0, 1000, 2}, 1},
      {OMBRETT_MATCH_OKLAB, "--dither=riemersma", {OMBRETT_DITHER_RIEMERSMA, 0, 0, 1000, 2}, 1},
      {OMBRETT_MATCH_RGB,
       "--dither=jarvis --diffusion-space=srgb --scan=raster --dither-strength=0.5",
       {OMBRETT_DITHER_JARVIS, OMBRETT_SPACE_SRGB, OMBRETT_SCAN_RASTER, 500, 2},
       1},
      {OMBRETT_MATCH_LEVELS, "--dither=floyd-steinberg", {OMBRETT_DITHER_FLOYD_STEINBERG, 0, 0, 1000, 2}, 1},
      {OMBRETT_MATCH_OKLAB, "--dither=ordered", {OMBRETT_DITHER_ORDERED, 0, 0, 1000, 2}, 0},
      {OMBRETT_MATCH_RGB, "--dither=positional", {OMBRETT_DITHER_POSITIONAL, 0, 0, 1000, 2}, 0},
      {OMBRETT_MATCH_RGB, "--dither=none", {OMBRETT_DITHER_NONE, 0, 0, 1000, 2}, 0},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const int levels = cases[i].match == OMBRETT_MATCH_LEVELS;
    const char *palette_file = levels ? levels_pal : small_hex;
    char options[256], said[320];
    /* The map is added to the program's text only. In the library it is a setting of the context
       and not a field of the options. */
    snprintf(options, sizeof options, "%s --dither-map=edges", cases[i].options);
    snprintf(said, sizeof said, "--match=%s %s", MATCHES[cases[i].match], options);
    size_t size = 0, plain_size = 0;
    uint8_t *expected = program_indices(palette_file, MATCHES[cases[i].match], options, in_rgb, &size);
    /* Overwrites the output file of the run above, whose indices are already in memory. */
    uint8_t *plain = program_indices(palette_file, MATCHES[cases[i].match], cases[i].options, in_rgb, &plain_size);
    CHECK(expected != NULL && size == WIDTH * HEIGHT && plain != NULL && plain_size == size);
    if (expected == NULL || plain == NULL || size != WIDTH * HEIGHT || plain_size != size) {
      /* Either pointer may be NULL here, and free accepts that. */
      free(expected), free(plain);
      continue;
    }
    /* The picture is one the map changes, for every kind that diffuses. */
    CHECK((memcmp(expected, plain, size) != 0) == cases[i].diffuses);
    ombrett_ctx *ctx = NULL;
    CHECK_CODE(ombrett_ctx_new(levels ? levels_palette : small_palette, levels ? 256 : 16, cases[i].match, NULL, &ctx),
               OMBRETT_OK);
    /* The cast binds first, so this is 1, 2 or 3 threads by the number of the case. */
    CHECK_CODE(ombrett_set_threads(ctx, (int)i % 3 + 1), OMBRETT_OK);
    CHECK_CODE(ombrett_set_dither_map(ctx, OMBRETT_DITHER_MAP_EDGES), OMBRETT_OK);
    for (int way = 0; way < 2; ++way) {
      /* Removes the right answer of the previous way, so a call that wrote nothing would not pass
         by its leftovers. */
      memset(indices, 0xff, sizeof indices);
      CHECK_CODE_SAID(way == 0
                          ? ombrett_dither_picture(ctx, edged, WIDTH, HEIGHT, WIDTH * 3, 3, &cases[i].dither, indices)
                          : rows_indices(ctx, edged, 3, &cases[i].dither, indices),
                      OMBRETT_OK, said);
      if (memcmp(expected, indices, size) != 0) {
        ++failures;
        fprintf(stderr, "the edge map differs from the program (%s): %s\n", way == 0 ? "whole" : "rows", said);
      }
      ++checks;
    }
    /* Refused values leave the map as it was. */
    CHECK_CODE(ombrett_set_dither_map(ctx, 2), OMBRETT_EINVAL);
    CHECK_CODE(ombrett_set_dither_map(ctx, -1), OMBRETT_EINVAL);
    /* Run again after the refusals: the indices must still be those with the map. */
    CHECK_CODE(ombrett_dither_picture(ctx, edged, WIDTH, HEIGHT, WIDTH * 3, 3, &cases[i].dither, indices), OMBRETT_OK);
    CHECK(memcmp(expected, indices, size) == 0);
    /* A dithering made with the map keeps it when the context's changes. */
    ombrett_dither *dither = NULL;
    /* Made while the map is on; the next line turns it off in the context before a single row is
       written. */
    CHECK_CODE(ombrett_dither_new(ctx, WIDTH, HEIGHT, 3, &cases[i].dither, &dither), OMBRETT_OK);
    CHECK_CODE(ombrett_set_dither_map(ctx, OMBRETT_DITHER_MAP_NONE), OMBRETT_OK);
    int out = 0, ready = 0;
    for (int y = 0; y < HEIGHT && dither != NULL; ++y) {
      CHECK_CODE(ombrett_dither_write_row(dither, edged + (size_t)y * WIDTH * 3), OMBRETT_OK);
      /* Has no check of its own: a read that fails ends the loop, and out then falls short of
         HEIGHT in the check below. */
      while (out < HEIGHT && ombrett_dither_read_row(dither, indices + out * WIDTH, &ready) == OMBRETT_OK && ready)
        ++out;
    }
    ombrett_dither_free(dither);
    CHECK(out == HEIGHT && memcmp(expected, indices, size) == 0);
    /* And back to none, the program's indices without the map. */
    CHECK_CODE(ombrett_dither_picture(ctx, edged, WIDTH, HEIGHT, WIDTH * 3, 3, &cases[i].dither, indices), OMBRETT_OK);
    CHECK(memcmp(plain, indices, size) == 0);
    ombrett_ctx_free(ctx);
    free(expected), free(plain);
  }
  CHECK_CODE(ombrett_set_dither_map(NULL, OMBRETT_DITHER_MAP_EDGES), OMBRETT_EINVAL);
}

/* Positional plans of three and four entries, as --plan-size: the indices
 * of the picture with edges, a ramp and noise, whole and row by row,
 * against the program's, by every match and a few matrices; the picture
 * is one a wider plan changes; a new context plans pairs, as the program
 * does without the option; a size it does not know is refused and leaves
 * the context's as it was; a dithering keeps the size it was made with. */
static void compare_plan_size(void) {
  /* Built like the test of the edge map: two references from the program for each case, and a
     context setting that moves the library between them. */
  static uint8_t edged[WIDTH * HEIGHT * 3], indices[WIDTH * HEIGHT];
  make_edged(edged);
  write_file(in_rgb, edged, sizeof edged);
  /* The matrix stands both in the text and as a constant, and the two must agree. size goes to the
     program as --plan-size and to the library through ombrett_set_plan_size. */
  const struct {
    int match, size;
    const char *options;
    int matrix;
  } cases[] = {
      {OMBRETT_MATCH_RGB, 3, "--dither=positional", OMBRETT_MATRIX_BAYER8},
      {OMBRETT_MATCH_RGB, 4, "--dither=positional", OMBRETT_MATRIX_BAYER8},
      {OMBRETT_MATCH_OKLAB, 3, "--dither=positional", OMBRETT_MATRIX_BAYER8},
      {OMBRETT_MATCH_OKLAB, 4, "--dither=positional --dither-matrix=bayer4", OMBRETT_MATRIX_BAYER4},
      {OMBRETT_MATCH_RGB, 3, "--dither=positional --dither-matrix=blue-noise", OMBRETT_MATRIX_BLUE_NOISE},
      {OMBRETT_MATCH_OKLAB, 4, "--dither=positional --dither-matrix=bayer16", OMBRETT_MATRIX_BAYER16},
      {OMBRETT_MATCH_LEVELS, 3, "--dither=positional", OMBRETT_MATRIX_BAYER8},
      {OMBRETT_MATCH_LEVELS, 4, "--dither=positional --dither-matrix=bayer4", OMBRETT_MATRIX_BAYER4},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const int levels = cases[i].match == OMBRETT_MATCH_LEVELS;
    const char *palette_file = levels ? levels_pal : small_hex;
    const ombrett_dither_options dither = {OMBRETT_DITHER_POSITIONAL, 0, 0, 1000, cases[i].matrix};
    char options[256], said[320];
    snprintf(options, sizeof options, "%s --plan-size=%d", cases[i].options, cases[i].size);
    snprintf(said, sizeof said, "--match=%s %s", MATCHES[cases[i].match], options);
    size_t size = 0, pairs_size = 0;
    uint8_t *expected = program_indices(palette_file, MATCHES[cases[i].match], options, in_rgb, &size);
    uint8_t *pairs = program_indices(palette_file, MATCHES[cases[i].match], cases[i].options, in_rgb, &pairs_size);
    CHECK(expected != NULL && size == WIDTH * HEIGHT && pairs != NULL && pairs_size == size);
    if (expected == NULL || pairs == NULL || size != WIDTH * HEIGHT || pairs_size != size) {
      free(expected), free(pairs);
      continue;
    }
    /* If a wider plan gave the same indices as pairs, the comparisons below could not tell whether
       the size was used. */
    CHECK(memcmp(expected, pairs, size) != 0);
    ombrett_ctx *ctx = NULL;
    CHECK_CODE(ombrett_ctx_new(levels ? levels_palette : small_palette, levels ? 256 : 16, cases[i].match, NULL, &ctx),
               OMBRETT_OK);
    CHECK_CODE(ombrett_set_threads(ctx, (int)i % 3 + 1), OMBRETT_OK);
    /* Pairs until told otherwise. */
    CHECK_CODE(ombrett_dither_picture(ctx, edged, WIDTH, HEIGHT, WIDTH * 3, 3, &dither, indices), OMBRETT_OK);
    CHECK(memcmp(pairs, indices, size) == 0);
    CHECK_CODE(ombrett_set_plan_size(ctx, cases[i].size), OMBRETT_OK);
    for (int way = 0; way < 2; ++way) {
      memset(indices, 0xff, sizeof indices);
      CHECK_CODE_SAID(way == 0 ? ombrett_dither_picture(ctx, edged, WIDTH, HEIGHT, WIDTH * 3, 3, &dither, indices)
                               : rows_indices(ctx, edged, 3, &dither, indices),
                      OMBRETT_OK, said);
      if (memcmp(expected, indices, size) != 0) {
        ++failures;
        fprintf(stderr, "the plans differ from the program (%s): %s\n", way == 0 ? "whole" : "rows", said);
      }
      ++checks;
    }
    /* Refused sizes leave the context's as it was. */
    const int refused[] = {1, 5, 0, -1, 256};
    /* 1 and 5 lie just outside the sizes 2, 3 and 4 that are accepted in this test. */
    for (size_t r = 0; r < sizeof refused / sizeof refused[0]; ++r) {
      CHECK_CODE(ombrett_set_plan_size(ctx, refused[r]), OMBRETT_EINVAL);
    }
    CHECK_CODE(ombrett_dither_picture(ctx, edged, WIDTH, HEIGHT, WIDTH * 3, 3, &dither, indices), OMBRETT_OK);
    CHECK(memcmp(expected, indices, size) == 0);
    /* A dithering made with the size keeps it when the context's changes. */
    ombrett_dither *made = NULL;
    CHECK_CODE(ombrett_dither_new(ctx, WIDTH, HEIGHT, 3, &dither, &made), OMBRETT_OK);
    /* Changes the context between making the dithering and its first row, so the rows show which
       size it holds. */
    CHECK_CODE(ombrett_set_plan_size(ctx, 2), OMBRETT_OK);
    int out = 0, ready = 0;
    for (int y = 0; y < HEIGHT && made != NULL; ++y) {
      CHECK_CODE(ombrett_dither_write_row(made, edged + (size_t)y * WIDTH * 3), OMBRETT_OK);
      while (out < HEIGHT && ombrett_dither_read_row(made, indices + out * WIDTH, &ready) == OMBRETT_OK && ready) ++out;
    }
    ombrett_dither_free(made);
    CHECK(out == HEIGHT && memcmp(expected, indices, size) == 0);
    /* And back to pairs, the program's indices without the option. */
    CHECK_CODE(ombrett_dither_picture(ctx, edged, WIDTH, HEIGHT, WIDTH * 3, 3, &dither, indices), OMBRETT_OK);
    CHECK(memcmp(pairs, indices, size) == 0);
    ombrett_ctx_free(ctx);
    free(expected), free(pairs);
  }
  CHECK_CODE(ombrett_set_plan_size(NULL, 3), OMBRETT_EINVAL);
}

/* A colour key, as --transparent=#rrggbb: the picture with some pixels of
 * exactly an entry's colour, in raw RGB and in an RGBA PNG, against the
 * program; every pixel of the colour takes the entry, and
 * ombrett_set_transparency ends the key. */
static void compare_colour_key(void) {
  /* Rebuilt for each case, since the key's colour depends on the palette. */
  static uint8_t keyed_rgb[WIDTH * HEIGHT * 3], keyed_rgba[WIDTH * HEIGHT * 4];
  static uint8_t indices[WIDTH * HEIGHT];
  /* The colours of entry 9 and entry 100, at three bytes an entry. The numbers come back below as
     entry and must match. */
  const uint8_t *small_key = small_palette + 3 * 9, *levels_key = levels_palette + 3 * 100;
  const struct {
    int match, channels, threshold;
    const char *options;
    ombrett_dither_options dither;
  } cases[] = {
      {OMBRETT_MATCH_RGB, 3, 128, "--dither=none", {OMBRETT_DITHER_NONE, 0, 0, 1000, 2}},
      {OMBRETT_MATCH_OKLAB, 3, 128, "--dither=floyd-steinberg", {OMBRETT_DITHER_FLOYD_STEINBERG, 0, 0, 1000, 2}},
      {OMBRETT_MATCH_RGB,
       4,
       100,
       "--alpha-threshold=100 --dither=riemersma",
       {OMBRETT_DITHER_RIEMERSMA, 0, 0, 1000, 2}},
      {OMBRETT_MATCH_LEVELS, 3, 128, "--dither=ordered", {OMBRETT_DITHER_ORDERED, 0, 0, 1000, 2}},
      {OMBRETT_MATCH_LEVELS, 4, 128, "--dither=sierra", {OMBRETT_DITHER_SIERRA, 0, 0, 1000, 2}},
      {OMBRETT_MATCH_OKLAB, 3, 128, "--dither=search --viewing-ppd=20", {OMBRETT_DITHER_SEARCH, 0, 0, 1000, 2}},
      {OMBRETT_MATCH_RGB,
       4,
       200,
       "--alpha-threshold=200 --dither=positional --dither-matrix=blue-noise",
       {OMBRETT_DITHER_POSITIONAL, 0, 0, 1000, 4}},
      {OMBRETT_MATCH_OKLAB, 4, 128, "--dither=atkinson", {OMBRETT_DITHER_ATKINSON, 0, 0, 1000, 2}},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const int levels = cases[i].match == OMBRETT_MATCH_LEVELS, channels = cases[i].channels;
    const uint8_t *key = levels ? levels_key : small_key;
    const int entry = levels ? 100 : 9;
    for (int p = 0; p < WIDTH * HEIGHT; ++p) {
      /* p is y * 97 + x, so the sum is 7x + 682y. 682 is 62 * 11, which leaves only x to decide:
         columns 0, 11, up to 88 are keyed, 9 pixels in each row. */
      const int keyed = (p * 7 + p / WIDTH * 3) % 11 == 0;
      memcpy(keyed_rgb + 3 * p, keyed ? key : rgb_picture + 3 * p, 3);
      memcpy(keyed_rgba + 4 * p, keyed ? key : picture + 4 * p, 3);
      /* Keyed pixels keep the picture's alpha, so some are opaque and some are not. Column 88 has
         alpha 233, above every threshold used, and must still become the entry by its colour. */
      keyed_rgba[4 * p + 3] = picture[4 * p + 3];
    }
    const char *input = in_rgb;
    /* RGB goes to the program as raw bytes; RGBA has to pass through a PNG for its alpha to be
       read. */
    if (channels == 3) {
      write_file(in_rgb, keyed_rgb, sizeof keyed_rgb);
    } else {
      char command[1024];
      write_file(in_rgba, keyed_rgba, sizeof keyed_rgba);
      snprintf(command, sizeof command, "convert -size %dx%d -depth 8 'rgba:%s' 'PNG32:%s'", WIDTH, HEIGHT, in_rgba,
               in_png);
      CHECK(system(command) == 0);
      input = in_png;
    }
    char options[256], said[320];
    /* Writes the key as six hex digits: entry 9 of the small palette, 96, 48, 16, becomes #603010. */
    snprintf(options, sizeof options, "--transparent='#%02x%02x%02x' %s", key[0], key[1], key[2], cases[i].options);
    snprintf(said, sizeof said, "--match=%s %s", MATCHES[cases[i].match], options);
    size_t size = 0, plain_size = 0;
    uint8_t *expected =
        program_indices(levels ? levels_pal : small_hex, MATCHES[cases[i].match], options, input, &size);
    /* A reference without the key, for raw RGB only. For RGBA it stays NULL, which skips the last
       comparison of the round. */
    uint8_t *plain = channels == 3 ? program_indices(levels ? levels_pal : small_hex, MATCHES[cases[i].match],
                                                     cases[i].options, input, &plain_size)
                                   : NULL;
    CHECK(expected != NULL && size == WIDTH * HEIGHT);
    ombrett_ctx *ctx = NULL;
    CHECK_CODE(ombrett_ctx_new(levels ? levels_palette : small_palette, levels ? 256 : 16, cases[i].match, NULL, &ctx),
               OMBRETT_OK);
    CHECK_CODE(ombrett_set_threads(ctx, (int)i % 3 + 1), OMBRETT_OK);
    /* Matches the --viewing-ppd=20 that the case with direct binary search gives to the program. */
    CHECK_CODE(ombrett_set_viewing_ppd(ctx, 20), OMBRETT_OK);
    CHECK_CODE_SAID(ombrett_set_colour_key(ctx, key, cases[i].threshold), OMBRETT_OK, said);
    const uint8_t *pixels = channels == 3 ? keyed_rgb : keyed_rgba;
    /* The loop tests expected itself, as a failed program run does not leave the round early here. */
    for (int way = 0; way < 2 && expected != NULL && size == WIDTH * HEIGHT; ++way) {
      memset(indices, 0xff, sizeof indices);
      CHECK_CODE_SAID(way == 0 ? ombrett_dither_picture(ctx, pixels, WIDTH, HEIGHT, (size_t)WIDTH * channels, channels,
                                                        &cases[i].dither, indices)
                               : rows_indices(ctx, pixels, channels, &cases[i].dither, indices),
                      OMBRETT_OK, said);
      if (memcmp(expected, indices, size) != 0) {
        ++failures;
        fprintf(stderr, "the colour key differs from the program (%s): %s\n", way == 0 ? "whole" : "rows", said);
      }
      ++checks;
      /* Gathers the answer for all pixels into one check. It asks only that keyed pixels get the
         entry; other pixels may get it too, as their nearest colour. */
      int keyed_entry = 1;
      for (int p = 0; p < WIDTH * HEIGHT; ++p) {
        if (memcmp(pixels + (size_t)p * channels, key, 3) == 0 && indices[p] != entry) keyed_entry = 0;
      }
      CHECK(keyed_entry);
    }
    if (cases[i].dither.kind == OMBRETT_DITHER_NONE && expected != NULL) {
      size_t written = 0;
      CHECK_CODE(ombrett_match(ctx, pixels, WIDTH * HEIGHT, channels, indices, sizeof indices, &written), OMBRETT_OK);
      CHECK(written == size && memcmp(expected, indices, size) == 0);
    }
    /* Transparency by an entry alone ends the key: raw RGB pixels are then
     * all matched by their colours, as the program matches them. */
    if (plain != NULL && plain_size == WIDTH * HEIGHT) {
      CHECK_CODE(ombrett_set_transparency(ctx, entry, 128), OMBRETT_OK);
      CHECK_CODE(ombrett_dither_picture(ctx, keyed_rgb, WIDTH, HEIGHT, WIDTH * 3, 3, &cases[i].dither, indices),
                 OMBRETT_OK);
      CHECK(memcmp(plain, indices, plain_size) == 0);
    }
    free(expected);
    free(plain);
    ombrett_ctx_free(ctx);
  }
  /* A colour no entry has, a null colour or context, a threshold past 255. */
  ombrett_ctx *ctx = NULL;
  CHECK_CODE(ombrett_ctx_new(small_palette, 16, OMBRETT_MATCH_RGB, NULL, &ctx), OMBRETT_OK);
  /* Not among the 16 colours of the small palette. A key must be the exact colour of an entry, not
     merely near one. */
  const uint8_t absent[3] = {1, 2, 3};
  CHECK_CODE(ombrett_set_colour_key(ctx, absent, 128), OMBRETT_EINVAL);
  CHECK_CODE(ombrett_set_colour_key(ctx, NULL, 128), OMBRETT_EINVAL);
  CHECK_CODE(ombrett_set_colour_key(NULL, small_key, 128), OMBRETT_EINVAL);
  CHECK_CODE(ombrett_set_colour_key(ctx, small_key, 256), OMBRETT_EINVAL);
  CHECK_CODE(ombrett_set_colour_key(ctx, small_key, -1), OMBRETT_EINVAL);
  ombrett_ctx_free(ctx);
  /* The lowest entry of the colour, where two have it. */
  uint8_t twice[17 * 3];
  memcpy(twice, small_palette, sizeof small_palette);
  memcpy(twice + 16 * 3, small_palette + 3 * 9, 3);
  /* Entry 9 now holds 1, 2, 3, and its former colour has its place at entry 16. */
  memcpy(twice + 3 * 9, absent, 3);
  CHECK_CODE(ombrett_ctx_new(twice, 17, OMBRETT_MATCH_RGB, NULL, &ctx), OMBRETT_OK);
  const uint8_t three_keyed[] = {1, 2, 3, 96, 48, 16, 255, 255, 255};
  const ombrett_dither_options none = {OMBRETT_DITHER_NONE, 0, 0, 1000, 2};
  CHECK_CODE(ombrett_set_colour_key(ctx, absent, 0), OMBRETT_OK);
  CHECK_CODE(ombrett_dither_picture(ctx, three_keyed, 3, 1, 9, 3, &none, indices), OMBRETT_OK);
  /* The key gives 9, the colour 96, 48, 16 is found at entry 16, and white is entry 1. A threshold
     of 0 was accepted for the key. */
  CHECK(indices[0] == 9 && indices[1] == 16 && indices[2] == 1);
  ombrett_ctx_free(ctx);
  /* By levels, a palette that gives some level no entry. */
  CHECK_CODE(ombrett_ctx_new(small_palette, 16, OMBRETT_MATCH_LEVELS, NULL, &ctx), OMBRETT_OK);
  /* The colour is in the palette, yet the key is refused: by levels, each level needs its one
     entry first. */
  CHECK_CODE(ombrett_set_colour_key(ctx, small_key, 128), OMBRETT_ELEVELS);
  ombrett_ctx_free(ctx);
}

/* ---- direct binary search on threads ---- */

/* The caller's parallel-for on threads of its own: four take the tasks in
 * turn. */
typedef struct shared_tasks {
  /* One call's work, seen by all its threads. Only next changes while they run, which is why it
     alone is atomic. */
  size_t count;
  ombrett_task task;
  void *data;
  atomic_size_t next;
} shared_tasks;
static void *take_tasks(void *shared) {
  shared_tasks *tasks = shared;
  /* Each fetch hands out a different index, so no task runs twice and none is left out. A thread
     stops at its first index past the end, so next finishes above count. */
  for (size_t i; (i = atomic_fetch_add(&tasks->next, 1)) < tasks->count;) tasks->task(tasks->data, i);
  return NULL;
}
/* Starts up to three threads and works along on the calling one. tasks lives on this stack frame,
   so every started thread has to be joined before the return. */
static int on_pthreads(size_t count, ombrett_task task, void *task_data, void *user) {
  int *calls = user;
  /* Raised before any thread starts, so a plain int will do. */
  ++*calls;
  shared_tasks tasks = {count, task, task_data, 0};
  atomic_init(&tasks.next, 0);
  pthread_t threads[3];
  int started = 0;
  while (started < 3 && pthread_create(&threads[started], NULL, take_tasks, &tasks) == 0) ++started;
  /* The calling thread takes tasks until none is left, so the work is finished even if no thread
     could be started. */
  take_tasks(&tasks);
  for (int i = 0; i < started; ++i) pthread_join(threads[i], NULL);
  return 0;
}

/* A picture of strips enough to share, searched on no threads, on the
 * library's and on the caller's, through the rows and whole: always the
 * program's indices. */
static void compare_search_threads(void) {
  write_file(in_wide, wide_picture, sizeof wide_picture);
  ombrett_ctx *ctx = NULL;
  CHECK_CODE(ombrett_ctx_new(small_palette, 16, OMBRETT_MATCH_OKLAB, NULL, &ctx), OMBRETT_OK);
  const ombrett_dither_options search = {OMBRETT_DITHER_SEARCH, 0, 0, 1000, 2};
  static uint8_t indices[WIDE * WIDE_HEIGHT];
  size_t size = 0;
  /* One reference for all three ways, as the number of threads must not show in the indices. */
  uint8_t *expected = program_indices_of(small_hex, "oklab", "--dither=search --viewing-ppd=25", in_wide, WIDE, &size);
  CHECK(expected != NULL && size == sizeof indices);
  CHECK_CODE(ombrett_set_viewing_ppd(ctx, 25), OMBRETT_OK);
  for (int way = 0; expected != NULL && size == sizeof indices && way < 3; ++way) {
    int calls = 0;
    /* Way 0 uses one thread, way 1 four of the library's, and way 2 the parallel-for of the test. */
    CHECK_CODE(ombrett_set_threads(ctx, way == 1 ? 4 : 1), OMBRETT_OK);
    /* calls belongs to this round only, so its address is handed over anew each time; the ways
       without on_pthreads pass NULL as the function. */
    CHECK_CODE(ombrett_set_parallel_for(ctx, way == 2 ? on_pthreads : NULL, &calls), OMBRETT_OK);
    memset(indices, 0xff, sizeof indices);
    CHECK_CODE(ombrett_dither_picture(ctx, wide_picture, WIDE, WIDE_HEIGHT, WIDE * 3, 3, &search, indices), OMBRETT_OK);
    CHECK(memcmp(expected, indices, size) == 0);
    /* Without this, a library that passed over the caller's parallel-for would go unnoticed, since
       the indices are the same. */
    CHECK(way != 2 || calls > 0);
    /* Through the rows, all written before any is read. */
    ombrett_dither *dither = NULL;
    CHECK_CODE(ombrett_dither_new(ctx, WIDE, WIDE_HEIGHT, 3, &search, &dither), OMBRETT_OK);
    /* At 320 pixels a band would hold 524288 / 320 = 1638 rows, so all 16 wait for the last write.
       After it each read must find a row ready. */
    for (int y = 0; y < WIDE_HEIGHT; ++y) {
      CHECK_CODE(ombrett_dither_write_row(dither, wide_picture + (size_t)y * WIDE * 3), OMBRETT_OK);
    }
    memset(indices, 0xff, sizeof indices);
    int ready = 0;
    for (int y = 0; y < WIDE_HEIGHT; ++y) {
      CHECK_CODE(ombrett_dither_read_row(dither, indices + (size_t)y * WIDE, &ready), OMBRETT_OK);
      CHECK(ready == 1);
    }
    ombrett_dither_free(dither);
    CHECK(memcmp(expected, indices, size) == 0);
  }
  free(expected);
  /* A parallel-for that fails fails the search. */
  CHECK_CODE(ombrett_set_parallel_for(ctx, refusing, NULL), OMBRETT_OK);
  CHECK_CODE(ombrett_dither_picture(ctx, wide_picture, WIDE, WIDE_HEIGHT, WIDE * 3, 3, &search, indices),
             OMBRETT_ETHREADS);
  ombrett_ctx_free(ctx);
}

/* ---- packing, against bytes packed by hand ---- */

static void test_pack(void) {
  /* Two rows of 9 pixels, one more than a byte holds at 1 bit each, so every row needs a second
     byte. */
  const uint8_t bits1[] = {1, 0, 1, 1, 0, 0, 0, 1, 1, /* row 2 */ 0, 1, 0, 0, 0, 0, 0, 0, 1};
  uint8_t out[64];
  const struct {
    /* In order: bits for each index, bit order and row alignment in bytes. With order 0 the first
       pixel takes the highest bits, with 1 the lowest: 1, 0, 1, 1, 0, 0, 0, 1 is 0xb1 one way and
       0x8d the other. */
    ombrett_packing packing;
    uint32_t width, height;
    const uint8_t *indices;
    size_t size;
    /* Bytes not listed are zero, as must be the bits and bytes that fill up a row. At 2 bits, 3,
       1, 2 is 11 01 10 and two empty bits, 0xd8. */
    uint8_t bytes[16];
  } cases[] = {
      {{1, 0, 1}, 9, 2, bits1, 4, {0xb1, 0x80, 0x40, 0x80}},
      {{1, 1, 1}, 9, 2, bits1, 4, {0x8d, 0x01, 0x02, 0x01}},
      {{1, 0, 4}, 9, 2, bits1, 8, {0xb1, 0x80, 0, 0, 0x40, 0x80, 0, 0}},
      {{2, 0, 1}, 3, 1, (const uint8_t[]){3, 1, 2}, 1, {0xd8}},
      {{2, 1, 1}, 5, 1, (const uint8_t[]){3, 1, 2, 0, 1}, 2, {0x27, 0x01}},
      {{4, 0, 1}, 3, 1, (const uint8_t[]){15, 1, 10}, 2, {0xf1, 0xa0}},
      {{4, 1, 3}, 3, 1, (const uint8_t[]){15, 1, 10}, 3, {0x1f, 0x0a, 0}},
      {{8, 0, 2}, 3, 2, (const uint8_t[]){200, 1, 2, 3, 4, 5}, 8, {200, 1, 2, 0, 3, 4, 5, 0}},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    CHECK(ombrett_packed_size(&cases[i].packing, cases[i].width, cases[i].height) == cases[i].size);
    /* A value to recognise: the byte just past the packed size must still hold it after the call. */
    memset(out, 0xee, sizeof out);
    CHECK_CODE(ombrett_pack(&cases[i].packing, cases[i].indices, cases[i].width, cases[i].height, out, cases[i].size),
               OMBRETT_OK);
    CHECK(memcmp(out, cases[i].bytes, cases[i].size) == 0);
    CHECK(out[cases[i].size] == 0xee);
    /* One byte too few must be refused, and the size just tried above is enough, so the limit is
       exact. */
    CHECK_CODE(
        ombrett_pack(&cases[i].packing, cases[i].indices, cases[i].width, cases[i].height, out, cases[i].size - 1),
        OMBRETT_EBUFSIZ);
  }
  const ombrett_packing one = {1, 0, 1};
  /* The 2 needs two bits and does not fit in one, so it is refused and not cut down to 0. */
  const uint8_t two[] = {0, 2};
  CHECK_CODE(ombrett_pack(&one, two, 2, 1, out, sizeof out), OMBRETT_EBITS);
  /* Bits must be 1, 2, 4 or 8 in these tests, so 3, 0 and 16 fail; then come an order of 2 and
     alignments of 0 and 65537, just outside the range. */
  const ombrett_packing refused[] = {{3, 0, 1}, {0, 0, 1}, {16, 0, 1}, {1, 2, 1}, {1, 0, 0}, {1, 0, 65537}};
  for (size_t i = 0; i < sizeof refused / sizeof refused[0]; ++i) {
    /* The size function has no error code to give, so 0 stands for a refusal. */
    CHECK(ombrett_packed_size(&refused[i], 8, 1) == 0);
    CHECK_CODE(ombrett_pack(&refused[i], bits1, 8, 1, out, sizeof out), OMBRETT_EINVAL);
  }
  const ombrett_packing widest = {8, 0, 65536};
  /* One byte of pixels is filled up to 65536 in each of 3 rows, at the largest alignment accepted. */
  CHECK(ombrett_packed_size(&widest, 1, 3) == 3 * 65536);
  CHECK(ombrett_packed_size(NULL, 8, 1) == 0);
  CHECK(ombrett_packed_size(&one, 0, 1) == 0);
  CHECK(ombrett_packed_size(&one, 1, 0) == 0);
  CHECK_CODE(ombrett_pack(&one, bits1, 0, 1, out, sizeof out), OMBRETT_EWIDTH);
  CHECK_CODE(ombrett_pack(&one, bits1, 8, 0, out, sizeof out), OMBRETT_EWIDTH);
  CHECK_CODE(ombrett_pack(NULL, bits1, 8, 1, out, sizeof out), OMBRETT_EINVAL);
  CHECK_CODE(ombrett_pack(&one, NULL, 8, 1, out, sizeof out), OMBRETT_EINVAL);
  CHECK_CODE(ombrett_pack(&one, bits1, 8, 1, NULL, sizeof out), OMBRETT_EINVAL);
}

/* Pages, as --layout=pages: bytes packed by hand, a column a byte, the top
 * row in bit 0, a last page short of rows filled with index 0. */
static void test_pack_pages(void) {
  /* 3 x 10: rows 0-7 make page 0, rows 8-9 page 1. */
  static const uint8_t picture10[3 * 10] = {
      1,         0, 0, /* row 0 */ 0, 1, 0, /* 1 */ 0, 0, 1, /* 2 */ 1, 0, 0, /* 3 */ 0, 0, 0,
      /* 4 */ 0, 0, 0, /* 5 */ 0,     0, 0, /* 6 */ 1, 1, 1, /* 7 */ 0, 1, 1, /* 8 */ 1, 0, 1 /* 9 */};
  uint8_t out[64];
  const struct {
    /* Each page is filled up to a multiple of this, not the whole picture: 3 columns become 3, 4,
       3 and 5 bytes, for two pages each time. */
    size_t align;
    size_t size;
    /* Column 0 has ones in rows 0, 3 and 7, so its first byte is 1 + 8 + 128 = 0x89. On page 1
       only row 9 is set there, which is bit 1, so 0x02. */
    uint8_t bytes[16];
  } cases[] = {
      {1, 6, {0x89, 0x82, 0x84, 0x02, 0x01, 0x03}},
      {4, 8, {0x89, 0x82, 0x84, 0, 0x02, 0x01, 0x03, 0}},
      {3, 6, {0x89, 0x82, 0x84, 0x02, 0x01, 0x03}},
      {5, 10, {0x89, 0x82, 0x84, 0, 0, 0x02, 0x01, 0x03, 0, 0}},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    CHECK(ombrett_pages_size(3, 10, cases[i].align) == cases[i].size);
    memset(out, 0xee, sizeof out);
    /* Given exactly the bytes it needs, while the fill value behind them shows whether it writes
       further. */
    CHECK_CODE(ombrett_pack_pages(picture10, 3, 10, cases[i].align, out, cases[i].size), OMBRETT_OK);
    CHECK(memcmp(out, cases[i].bytes, cases[i].size) == 0);
    CHECK(out[cases[i].size] == 0xee);
    CHECK_CODE(ombrett_pack_pages(picture10, 3, 10, cases[i].align, out, cases[i].size - 1), OMBRETT_EBUFSIZ);
  }
  /* Exactly 8 rows: one page; one row: a page of it alone. */
  CHECK(ombrett_pages_size(3, 8, 1) == 3);
  CHECK_CODE(ombrett_pack_pages(picture10, 3, 8, 1, out, sizeof out), OMBRETT_OK);
  CHECK(out[0] == 0x89 && out[1] == 0x82 && out[2] == 0x84);
  CHECK(ombrett_pages_size(2, 1, 1) == 2);
  CHECK_CODE(ombrett_pack_pages((const uint8_t[]){0, 1}, 2, 1, 1, out, sizeof out), OMBRETT_OK);
  CHECK(out[0] == 0 && out[1] == 1);
  /* 64 rows are 8 pages of 128 bytes. */
  CHECK(ombrett_pages_size(128, 64, 1) == 1024); /* an SSD1306's whole memory */
  /* Three rows still take a whole page, and its one column is filled up to the alignment. */
  CHECK(ombrett_pages_size(1, 3, 65536) == 65536);
  const uint8_t two[] = {1, 2};
  /* A page has one bit for a pixel, so an index of 2 cannot be packed. */
  CHECK_CODE(ombrett_pack_pages(two, 2, 1, 1, out, sizeof out), OMBRETT_EBITS);
  const size_t refused[] = {0, 65537};
  for (size_t i = 0; i < sizeof refused / sizeof refused[0]; ++i) {
    CHECK(ombrett_pages_size(3, 10, refused[i]) == 0);
    CHECK_CODE(ombrett_pack_pages(picture10, 3, 10, refused[i], out, sizeof out), OMBRETT_EINVAL);
  }
  CHECK(ombrett_pages_size(0, 10, 1) == 0);
  CHECK(ombrett_pages_size(3, 0, 1) == 0);
  CHECK_CODE(ombrett_pack_pages(picture10, 0, 10, 1, out, sizeof out), OMBRETT_EWIDTH);
  CHECK_CODE(ombrett_pack_pages(picture10, 3, 0, 1, out, sizeof out), OMBRETT_EWIDTH);
  CHECK_CODE(ombrett_pack_pages(NULL, 3, 10, 1, out, sizeof out), OMBRETT_EINVAL);
  CHECK_CODE(ombrett_pack_pages(picture10, 3, 10, 1, NULL, sizeof out), OMBRETT_EINVAL);
  /* The program's own pages of the same indices, given as a raw picture
   * of a black and a white entry. */
  static const uint8_t black_white[] = {0, 0, 0, 255, 255, 255};
  uint8_t pixels[3 * 10 * 3];
  /* Turns each index into its exact colour, so that the program's matching finds the same index
     again. */
  for (int p = 0; p < 30; ++p) memcpy(pixels + 3 * p, black_white + 3 * picture10[p], 3);
  write_file(in_rgb, pixels, sizeof pixels);
  char palette[PATH_BYTES + 8], command[2048];
  /* Lies in the scratch folder under the name of the output file with an ending added, so it goes
     when the folder is removed. */
  snprintf(palette, sizeof palette, "%s.bw.hex", out_idx);
  /* Two lines of 7 characters are 14 bytes; the closing zero of the string is not written. */
  write_file(palette, "000000\nffffff\n", 14);
  snprintf(command, sizeof command,
           "'%s' --quiet --palette='%s' --match=rgb --width=3 --layout=pages --row-align=4 '%s' '%s'", program, palette,
           in_rgb, out_idx);
  CHECK(system(command) == 0);
  size_t size = 0;
  uint8_t *written = read_file(out_idx, &size);
  /* Two pages of 3 columns, each filled up to 4 bytes by --row-align=4. */
  CHECK(written != NULL && size == 8);
  CHECK_CODE(ombrett_pack_pages(picture10, 3, 10, 4, out, sizeof out), OMBRETT_OK);
  CHECK(written != NULL && memcmp(written, out, 8) == 0);
  free(written);
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: c_api_test OMBRETT_PROGRAM EXAMPLES_FOLDER\n");
    /* Exit status 2 means that the test could not be set up; 1 is kept for failed checks. */
    return 2;
  }
  program = argv[1];
  const char *temporary = getenv("TMPDIR");
  snprintf(folder, sizeof folder, "%s/ombrett_c_api_XXXXXX",
           temporary != NULL && temporary[0] != '\0' ? temporary : P_tmpdir);
  /* Creates the folder and writes its real name over the template, so everything that uses folder
     comes after this. */
  if (mkdtemp(folder) == NULL) return 2;
  char path[512];
  snprintf(path, sizeof path, "%s/RGB.PAL", argv[2]);
  size_t size = 0;
  uint8_t *bytes = read_file(path, &size);
  /* 256 entries of 3 bytes and nothing else; the entries are used by position, so another size is
     refused. */
  if (bytes == NULL || size != 768) return 2;
  memcpy(levels_palette, bytes, 768);
  free(bytes);
  /* Fills the paths that the writes just below already need. */
  name_files();
  write_file(levels_pal, levels_palette, 768);
  /* One line of hex digits for each entry, in palette order. The file is closed before the first
     program run, so the program sees all of it. */
  FILE *hex = fopen(small_hex, "w");
  for (int entry = 0; entry < 16; ++entry) {
    fprintf(hex, "%02x%02x%02x\n", small_palette[3 * entry], small_palette[3 * entry + 1],
            small_palette[3 * entry + 2]);
  }
  fclose(hex);
  /* Has to come before the tests, which read the pictures without filling them. */
  make_picture();

  test_version_and_errors();
  test_context();
  test_match();
  test_dither_errors();
  test_pack();
  test_pack_pages();
  compare_with_program("RGB.PAL", levels_pal, levels_palette, 256, OMBRETT_MATCH_LEVELS);
  /* Starts at rgb, because by levels this palette cannot give each colour an entry. */
  compare_with_program("16 entries", small_hex, small_palette, 16, OMBRETT_MATCH_RGB);
  compare_transparency();
  compare_search_threads();
  compare_colour_key();
  compare_dither_map();
  compare_plan_size();

  /* Also done when checks have failed. A folder that cannot be removed is reported but does not
     change the exit status. */
  char command[600];
  snprintf(command, sizeof command, "rm -rf '%s'", folder);
  if (system(command) != 0) fprintf(stderr, "cannot remove %s\n", folder);
  printf("%d checks, %d failed\n", checks, failures);
  return failures == 0 ? 0 : 1;
}
