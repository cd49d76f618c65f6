// The floor under ombrett's threaded conversion: the input read in blocks
// of 3 MiB, each cut into one part a thread and read with pread on THREADS
// threads at once, while the main thread writes one byte for every three of
// the block before (with write, in order) to OUTPUT, or to standard output
// for "-". Nothing is computed: this is what reading and writing the same
// bytes in the same shape costs.
//   usage: parallel_floor THREADS INPUT OUTPUT|-
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t BLOCK = std::size_t{3} << 20;

struct Shared {
  int in = -1;
  int threads = 1;
  off_t offset = 0;  // of the block being read
  unsigned char* block = nullptr;
  std::vector<ssize_t> got;
  bool stop = false;
};

void readPart(Shared& shared, int part) {
  const std::size_t begin = BLOCK * static_cast<std::size_t>(part) / static_cast<std::size_t>(shared.threads);
  const std::size_t end = BLOCK * static_cast<std::size_t>(part + 1) / static_cast<std::size_t>(shared.threads);
  std::size_t done = 0;
  while (done < end - begin) {
    const ssize_t n = pread(shared.in, shared.block + begin + done, end - begin - done,
                            shared.offset + static_cast<off_t>(begin + done));
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  shared.got[static_cast<std::size_t>(part)] = static_cast<ssize_t>(done);
}

bool writeAll(int fd, const unsigned char* bytes, std::size_t count) {
  while (count > 0) {
    const ssize_t n = write(fd, bytes, count);
    if (n <= 0) return false;
    bytes += n;
    count -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: parallel_floor THREADS INPUT OUTPUT|-\n", stderr);
    return 2;
  }
  Shared shared;
  shared.threads = std::max(1, std::atoi(argv[1]));
  shared.in = open(argv[2], O_RDONLY);
  const int out = std::strcmp(argv[3], "-") == 0 ? 1 : open(argv[3], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (shared.in < 0 || out < 0) {
    std::perror("open");
    return 1;
  }
  shared.got.resize(static_cast<std::size_t>(shared.threads));
  auto* blocks = static_cast<unsigned char*>(std::aligned_alloc(4096, 2 * BLOCK));
  std::barrier go(shared.threads + 1), done(shared.threads + 1);
  std::vector<std::jthread> readers;
  for (int part = 0; part < shared.threads; ++part) {
    readers.emplace_back([&, part] {
      for (;;) {
        go.arrive_and_wait();
        if (shared.stop) return;
        readPart(shared, part);
        done.arrive_and_wait();
      }
    });
  }
  std::size_t previous = 0;  // bytes of the block before, to be written
  for (int current = 0;; current ^= 1) {
    shared.block = blocks + static_cast<std::size_t>(current) * BLOCK;
    go.arrive_and_wait();
    const unsigned char* before = blocks + static_cast<std::size_t>(current ^ 1) * BLOCK;
    if (!writeAll(out, before, previous / 3)) {
      std::perror(argv[3]);
      return 1;
    }
    done.arrive_and_wait();
    previous = 0;
    for (const ssize_t got : shared.got) previous += static_cast<std::size_t>(got);
    shared.offset += static_cast<off_t>(BLOCK);
    if (previous < BLOCK) break;
  }
  if (!writeAll(out, shared.block, previous / 3)) {
    std::perror(argv[3]);
    return 1;
  }
  shared.stop = true;
  go.arrive_and_wait();
  readers.clear();  // joined before their blocks go
  std::free(blocks);
  return 0;
}
