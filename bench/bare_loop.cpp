// The bare conversion loop that ombrett's speed is measured against: the
// input read in large blocks, three table look-ups a pixel, one index byte
// written a pixel, on one thread. It assumes a palette with every colour
// level once, and drops a trailing partial pixel.
//   usage: bare_loop INPUT PALETTE OUTPUT
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: bare_loop INPUT PALETTE OUTPUT\n", stderr);
    return 2;
  }
  constexpr std::size_t BLOCK = 3 << 20;
  unsigned char palette[768], first[256], second[256], third[256], entryOf[256];
  const int paletteFd = open(argv[2], O_RDONLY);
  if (paletteFd < 0 || read(paletteFd, palette, sizeof palette) != sizeof palette) {
    std::perror(argv[2]);
    return 1;
  }
  for (int value = 0; value < 256; ++value) {
    first[value] = static_cast<unsigned char>(value / 36 << 5);
    second[value] = static_cast<unsigned char>(value / 84 << 3);
    third[value] = static_cast<unsigned char>(value / 36);
  }
  for (int entry = 255; entry >= 0; --entry) {
    entryOf[first[palette[3 * entry]] | second[palette[3 * entry + 1]] | third[palette[3 * entry + 2]]] =
        static_cast<unsigned char>(entry);
  }
  const int in = open(argv[1], O_RDONLY);
  const int out = open(argv[3], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (in < 0 || out < 0) {
    std::perror("open");
    return 1;
  }
  std::vector<unsigned char> pixels(BLOCK), indices(BLOCK / 3);
  for (ssize_t got; (got = read(in, pixels.data(), BLOCK)) > 0;) {
    const ssize_t count = got / 3;
    for (ssize_t at = 0; at < count; ++at) {
      indices[at] = entryOf[first[pixels[3 * at]] | second[pixels[3 * at + 1]] | third[pixels[3 * at + 2]]];
    }
    if (write(out, indices.data(), count) != count) {
      std::perror(argv[3]);
      return 1;
    }
  }
  return 0;
}
