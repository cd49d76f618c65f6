/* libombrett from C: a raw RGB picture dithered against a palette of 768
 * bytes, its indices written one byte a pixel, as
 *   ombrett --palette=PALETTE --match=oklab --dither=floyd-steinberg --width=WIDTH IN OUT
 * writes them.
 *   usage: match_example PALETTE IN.rgb WIDTH OUT.idx
 *   build: cc match_example.c $(pkg-config --cflags --libs ombrett) */
#include <ombrett.h>
#include <stdio.h>
#include <stdlib.h>

/* The whole of a file, its size at *size. */
static unsigned char *slurp(const char *name, size_t *size) {
  FILE *file = fopen(name, "rb");
  if (file == NULL) return NULL;
  size_t room = 1 << 16, got = 0;
  unsigned char *bytes = malloc(room);
  size_t read;
  while (bytes != NULL && (read = fread(bytes + got, 1, room - got, file)) > 0) {
    got += read;
    if (got == room) bytes = realloc(bytes, room *= 2);
  }
  fclose(file);
  *size = got;
  return bytes;
}

int main(int argc, char **argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: match_example PALETTE IN.rgb WIDTH OUT.idx\n");
    return 2;
  }
  size_t palette_size = 0, picture_size = 0;
  unsigned char *palette = slurp(argv[1], &palette_size);
  unsigned char *pixels = slurp(argv[2], &picture_size);
  const unsigned long width = strtoul(argv[3], NULL, 10);
  if (palette == NULL || palette_size != 768 || pixels == NULL || width == 0 || picture_size % (3 * width) != 0) {
    fprintf(stderr, "match_example: a palette of 768 bytes and a picture of whole rows of %s pixels, please\n",
            argv[3]);
    return 1;
  }
  const unsigned long height = picture_size / (3 * width);
  unsigned char *indices = malloc(width * height);
  ombrett_ctx *ctx = NULL;
  int error = ombrett_ctx_new(palette, 256, OMBRETT_MATCH_OKLAB, NULL, &ctx);
  ombrett_dither_options options;
  ombrett_dither_options_default(&options); /* Floyd-Steinberg in linear light */
  if (error == OMBRETT_OK) {
    error = ombrett_dither_picture(ctx, pixels, (uint32_t)width, (uint32_t)height, 3 * width, 3, &options, indices);
  }
  ombrett_ctx_free(ctx);
  if (error != OMBRETT_OK) {
    fprintf(stderr, "match_example: %s\n", ombrett_strerror(error));
    return 1;
  }
  FILE *out = fopen(argv[4], "wb");
  if (out == NULL || fwrite(indices, 1, width * height, out) != width * height || fclose(out) != 0) {
    fprintf(stderr, "match_example: cannot write %s\n", argv[4]);
    return 1;
  }
  printf("libombrett %u: %lu x %lu pixels\n", ombrett_version(), width, height);
  free(palette), free(pixels), free(indices);
  return 0;
}
