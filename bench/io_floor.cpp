// The floor under any conversion: the input read in large blocks and one
// byte written for every three read, with nothing computed. With --durable
// the output is written as ombrett writes it, to a temporary file synced
// before it is renamed into place, and the folder synced after, so the
// difference is what durability costs.
//   usage: io_floor [--durable] INPUT OUTPUT
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  const bool durable = argc == 4 && std::strcmp(argv[1], "--durable") == 0;
  if (argc != 3 && !durable) {
    std::fputs("usage: io_floor [--durable] INPUT OUTPUT\n", stderr);
    return 2;
  }
  const char* input = argv[argc - 2];
  const std::string output = argv[argc - 1];
  const std::string written = durable ? output + ".tmp" : output;
  constexpr std::size_t BLOCK = 3 << 20;
  const int in = open(input, O_RDONLY);
  const int out = open(written.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (in < 0 || out < 0) {
    std::perror("open");
    return 1;
  }
  std::vector<unsigned char> block(BLOCK);
  for (ssize_t got; (got = read(in, block.data(), BLOCK)) > 0;) {
    if (write(out, block.data(), got / 3) != got / 3) {
      std::perror(written.c_str());
      return 1;
    }
  }
  if (durable && (fsync(out) != 0 || rename(written.c_str(), output.c_str()) != 0)) {
    std::perror(output.c_str());
    return 1;
  }
  if (durable) {
    const int folder = open(".", O_RDONLY | O_DIRECTORY);
    if (folder < 0 || fsync(folder) != 0) {
      std::perror("the folder");
      return 1;
    }
    close(folder);
  }
  return close(out) == 0 ? 0 : 1;
}
