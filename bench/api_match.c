/* The C API's side of bench/api_throughput: does what `ombrett
 * --palette=PALETTE --match=MATCH --dither=DITHER --width=WIDTH IN.rgb
 * OUT.idx` does, through libombrett on THREADS threads: reads the palette
 * and the raw RGB picture of whole rows (read(2) into memory of its own,
 * as a caller holds its pixels, in huge pages where the system gives them,
 * as numpy holds a large array), matches it, writes the indices with
 * write(2), and prints the nanoseconds of the whole run and of the matching
 * alone, its pixels in memory by then.
 *   usage: api_match PALETTE IN.rgb OUT.idx MATCH DITHER WIDTH THREADS */
#define _DEFAULT_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "ombrett.h"

enum { BLOCK = 3 << 20 }; /* read and written a block at a time, as the program does */
#define HUGE_PAGE ((size_t)2 << 20)

static long long now(void) {
  struct timespec at;
  clock_gettime(CLOCK_MONOTONIC, &at);
  return at.tv_sec * 1000000000LL + at.tv_nsec;
}

static int named(const char *name, const char *const *names, int count) {
  for (int i = 0; i < count; ++i) {
    if (strcmp(name, names[i]) == 0) return i;
  }
  fprintf(stderr, "api_match: unknown %s\n", name);
  exit(2);
}

static void refuse(const char *what, const char *path) {
  fprintf(stderr, "api_match: cannot %s %s\n", what, path);
  exit(1);
}

/* `size` bytes, in huge pages where the system gives them: a fault a huge
 * page rather than one each 4 KiB as the memory is first written. */
static unsigned char *big_buffer(size_t size) {
  if (size < HUGE_PAGE) return malloc(size > 0 ? size : 1);
  void *bytes = NULL;
  const size_t whole = (size + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
  if (posix_memalign(&bytes, HUGE_PAGE, whole) != 0) return NULL;
  madvise(bytes, whole, MADV_HUGEPAGE); /* advice: refused, the pages are small */
  return bytes;
}

/* The whole file at `path`, its size at *size. */
static unsigned char *read_whole(const char *path, size_t *size) {
  const int input = open(path, O_RDONLY);
  struct stat status;
  if (input < 0 || fstat(input, &status) != 0) refuse("open", path);
  *size = (size_t)status.st_size;
  unsigned char *bytes = big_buffer(*size);
  if (bytes == NULL) refuse("hold", path);
  for (size_t done = 0; done < *size;) {
    const size_t want = *size - done < BLOCK ? *size - done : BLOCK;
    const ssize_t got = read(input, bytes + done, want);
    if (got <= 0) refuse("read", path);
    done += (size_t)got;
  }
  close(input);
  return bytes;
}

static void write_whole(const char *path, const unsigned char *bytes, size_t size) {
  const int output = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (output < 0) refuse("create", path);
  for (size_t done = 0; done < size;) {
    const size_t want = size - done < BLOCK ? size - done : BLOCK;
    const ssize_t put = write(output, bytes + done, want);
    if (put <= 0) refuse("write", path);
    done += (size_t)put;
  }
  if (close(output) != 0) refuse("write", path);
}

int main(int argc, char **argv) {
  if (argc != 8) {
    fprintf(stderr, "usage: api_match PALETTE IN.rgb OUT.idx MATCH DITHER WIDTH THREADS\n");
    return 2;
  }
  static const char *const matches[] = {"levels", "rgb", "oklab"};
  static const char *const dithers[] = {"none",    "floyd-steinberg", "jarvis",   "stucki",    "burkes",  "sierra",
                                        "sierra2", "sierra-lite",     "atkinson", "riemersma", "ordered", "positional"};
  const int match = named(argv[4], matches, 3);
  const int dither = named(argv[5], dithers, 12);
  const unsigned long width = strtoul(argv[6], NULL, 10);
  const long long start = now();
  size_t palette_size = 0, size = 0;
  unsigned char *palette = read_whole(argv[1], &palette_size);
  if (palette_size != 768) refuse("use the palette", argv[1]);
  unsigned char *pixels = read_whole(argv[2], &size);
  unsigned char *indices = big_buffer(size / 3);
  if (indices == NULL) refuse("hold the indices of", argv[2]);
  ombrett_ctx *ctx = NULL;
  int error = ombrett_ctx_new(palette, 256, match, NULL, &ctx);
  if (error == OMBRETT_OK) error = ombrett_set_threads(ctx, atoi(argv[7]));
  const long long matching = now();
  if (error == OMBRETT_OK && dither == OMBRETT_DITHER_NONE) {
    size_t written = 0;
    error = ombrett_match(ctx, pixels, size / 3, 3, indices, size / 3, &written);
  } else if (error == OMBRETT_OK) {
    ombrett_dither_options options;
    ombrett_dither_options_default(&options);
    options.kind = dither;
    error = ombrett_dither_picture(ctx, pixels, (uint32_t)width, (uint32_t)(size / 3 / width), 3 * width, 3, &options,
                                   indices);
  }
  const long long matched = now();
  ombrett_ctx_free(ctx);
  if (error != OMBRETT_OK) {
    fprintf(stderr, "api_match: %s\n", ombrett_strerror(error));
    return 1;
  }
  write_whole(argv[3], indices, size / 3);
  printf("%lld %lld\n", now() - start, matched - matching);
  free(palette);
  free(pixels);
  free(indices);
  return 0;
}
