// The floor under a PNG conversion as libspng alone sets it: the picture
// decoded to 8-bit RGB rows, a row at a time as a program streaming it
// would, its file read through libspng's stream callback, and nothing done
// with the rows.
//   usage: png_decode_floor INPUT
#include <spng.h>

#include <cstdio>
#include <vector>

namespace {

int readFile(spng_ctx*, void* user, void* into, std::size_t length) {
  return std::fread(into, 1, length, static_cast<std::FILE*>(user)) == length ? 0 : SPNG_IO_EOF;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: png_decode_floor INPUT\n", stderr);
    return 2;
  }
  std::FILE* file = std::fopen(argv[1], "rb");
  if (file == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  spng_ctx* ctx = spng_ctx_new(0);
  spng_set_png_stream(ctx, readFile, file);
  spng_ihdr header{};
  int error = spng_get_ihdr(ctx, &header);
  if (error == 0) error = spng_decode_image(ctx, nullptr, 0, SPNG_FMT_RGB8, SPNG_DECODE_PROGRESSIVE);
  std::vector<unsigned char> row(std::size_t{header.width} * 3);
  while (error == 0) error = spng_decode_row(ctx, row.data(), row.size());
  spng_ctx_free(ctx);
  std::fclose(file);
  if (error != SPNG_EOI) {
    std::fprintf(stderr, "%s: %s\n", argv[1], spng_strerror(error));
    return 1;
  }
  return 0;
}
