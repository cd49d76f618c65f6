/* The C API's side of bench/api_throughput: maps a raw RGB picture of
 * whole rows (the page cache's pages, as the program reads them, uncopied),
 * matches it through libombrett as `ombrett --match=MATCH
 * --dither=DITHER --width=WIDTH` would on THREADS threads, writes the
 * indices, and prints the nanoseconds of the whole run and of the matching
 * alone.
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
  unsigned char palette[768];
  FILE *file = fopen(argv[1], "rb");
  if (file == NULL || fread(palette, 1, 768, file) != 768) return 1;
  fclose(file);
  const int input = open(argv[2], O_RDONLY);
  struct stat status;
  if (input < 0 || fstat(input, &status) != 0) return 1;
  const size_t size = (size_t)status.st_size;
  unsigned char *pixels = mmap(NULL, size, PROT_READ, MAP_PRIVATE, input, 0);
  unsigned char *indices = malloc(size / 3);
  if (pixels == MAP_FAILED || indices == NULL) return 1;
  close(input);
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
  file = fopen(argv[3], "wb");
  if (file == NULL || fwrite(indices, 1, size / 3, file) != size / 3 || fclose(file) != 0) return 1;
  printf("%lld %lld\n", now() - start, matched - matching);
  munmap(pixels, size);
  free(indices);
  return 0;
}
