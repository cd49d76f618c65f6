#include "test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <spng.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace ombrett::testing {

PaletteTable wellFormedPalette() {
  PaletteTable palette{};
  for (int entry = 0; entry < PALETTE_ENTRIES; ++entry) {
    palette[3 * entry] = static_cast<std::uint8_t>(36 * (entry >> 5));
    palette[3 * entry + 1] = static_cast<std::uint8_t>(84 * ((entry >> 3) & 3));
    palette[3 * entry + 2] = static_cast<std::uint8_t>(36 * (entry & 7));
  }
  return palette;
}

PaletteTable shuffledWellFormedPalette(std::mt19937& random) {
  std::vector<int> colours(PALETTE_ENTRIES);
  for (int c = 0; c < PALETTE_ENTRIES; ++c) colours[c] = c;
  std::shuffle(colours.begin(), colours.end(), random);
  auto within = [&](int level, int divisor) {
    const int low = level * divisor;
    const int high = std::min(255, low + divisor - 1);
    return static_cast<std::uint8_t>(std::uniform_int_distribution<int>(low, high)(random));
  };
  PaletteTable palette{};
  for (int entry = 0; entry < PALETTE_ENTRIES; ++entry) {
    const int colour = colours[entry];
    palette[3 * entry] = within(colour >> 5, OUTER_DIVISOR);
    palette[3 * entry + 1] = within((colour >> 3) & 3, MIDDLE_DIVISOR);
    palette[3 * entry + 2] = within(colour & 7, OUTER_DIVISOR);
  }
  return palette;
}

Bytes randomBytes(std::size_t count, std::mt19937& random) {
  Bytes bytes(count);
  std::uniform_int_distribution<int> byte(0, 255);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(byte(random));
  return bytes;
}

Bytes toBytes(const PaletteTable& palette) { return Bytes(palette.begin(), palette.end()); }

Bytes matchingEntries(std::uint8_t first, std::uint8_t second, std::uint8_t third, const PaletteTable& palette) {
  Bytes entries;
  for (int entry = 0; entry < 256; ++entry) {
    const std::uint8_t* colour = &palette[3 * static_cast<std::size_t>(entry)];
    if (colour[0] / 36 == first / 36 && colour[1] / 84 == second / 84 && colour[2] / 36 == third / 36) {
      entries.push_back(static_cast<std::uint8_t>(entry));
    }
  }
  return entries;
}

std::uint8_t onlyMatchingEntry(std::uint8_t first, std::uint8_t second, std::uint8_t third,
                               const PaletteTable& palette) {
  const Bytes entries = matchingEntries(first, second, third, palette);
  EXPECT_EQ(entries.size(), 1u) << "entries matching (" << int{first} << ", " << int{second} << ", " << int{third}
                                << ")";
  return entries.empty() ? 0 : entries.front();
}

Bytes floydSteinberg(const Bytes& pixels, int width, const PaletteTable& palette, bool serpentine) {
  const int height = static_cast<int>(pixels.size() / 3) / width;
  std::vector<std::vector<int>> error(static_cast<std::size_t>(height + 1), std::vector<int>(3 * (width + 2), 0));
  Bytes out(static_cast<std::size_t>(width * height));
  for (int y = 0; y < height; ++y) {
    const bool forward = !serpentine || y % 2 == 0;
    for (int step = 0; step < width; ++step) {
      const int x = forward ? step : width - 1 - step, ahead = forward ? 1 : -1;
      std::uint8_t v[3];
      for (int c = 0; c < 3; ++c) {
        const int received = error[y][3 * (x + 1) + c];
        v[c] = static_cast<std::uint8_t>(std::clamp(pixels[3 * (y * width + x) + c] + ((received + 8) >> 4), 0, 255));
      }
      const int entry = onlyMatchingEntry(v[0], v[1], v[2], palette);
      out[y * width + x] = static_cast<std::uint8_t>(entry);
      for (int c = 0; c < 3; ++c) {
        const int e = v[c] - palette[3 * entry + c];
        error[y][3 * (x + 1 + ahead) + c] += 7 * e;
        error[y + 1][3 * (x + 1 - ahead) + c] += 3 * e;
        error[y + 1][3 * (x + 1) + c] += 5 * e;
        error[y + 1][3 * (x + 1 + ahead) + c] += e;
      }
    }
  }
  return out;
}

Bytes referenceConversion(const Bytes& input, const PaletteTable& palette) {
  Bytes padded = input;
  while (padded.size() % 3 != 0) padded.push_back(32);
  Bytes output;
  for (std::size_t at = 0; at < padded.size(); at += 3) {
    const Bytes entries = matchingEntries(padded[at], padded[at + 1], padded[at + 2], palette);
    output.insert(output.end(), entries.begin(), entries.end());
  }
  return output;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "ombrett-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

void writeFile(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!file) throw std::runtime_error("cannot write " + path.string());
}

Bytes readFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("cannot read " + path.string());
  return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::vector<std::string> listFolder(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

PictureFolder::PictureFolder(unsigned seed) {
  std::mt19937 random(seed);
  input = randomBytes(100000, random);
  writeFile(dir / "in.rgb", input);
  writeFile(dir / "RGB.PAL", toBytes(wellFormedPalette()));
}

Bytes PictureFolder::expected(const Bytes& bytes) { return referenceConversion(bytes, wellFormedPalette()); }

int imageMagick(const std::filesystem::path& folder, const std::string& arguments) {
  return std::system(("cd '" + folder.string() + "' && /usr/bin/convert " + arguments).c_str());
}

Bytes pngFile(std::uint32_t width, std::uint32_t height, int bitDepth, int colourType, bool interlaced,
              const Bytes& rows, const Bytes& plte, const std::vector<Chunk>& extra) {
  Bytes file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  const auto chunk = [&](const char* type, const Bytes& data) {
    const auto be32 = [&](std::uint32_t value) {
      for (int shift = 24; shift >= 0; shift -= 8) file.push_back(static_cast<std::uint8_t>(value >> shift));
    };
    be32(static_cast<std::uint32_t>(data.size()));
    const std::size_t start = file.size();
    file.insert(file.end(), type, type + 4);
    file.insert(file.end(), data.begin(), data.end());
    be32(static_cast<std::uint32_t>(crc32(0, file.data() + start, static_cast<uInt>(file.size() - start))));
  };
  Bytes header(13);
  for (int at = 0; at < 4; ++at) {
    header[at] = static_cast<std::uint8_t>(width >> (24 - 8 * at));
    header[4 + at] = static_cast<std::uint8_t>(height >> (24 - 8 * at));
  }
  header[8] = static_cast<std::uint8_t>(bitDepth);
  header[9] = static_cast<std::uint8_t>(colourType);
  header[12] = interlaced ? 1 : 0;
  chunk("IHDR", header);
  for (const Chunk& more : extra) chunk(more.type, more.data);
  if (!plte.empty()) chunk("PLTE", plte);
  uLongf size = compressBound(static_cast<uLong>(rows.size()));
  Bytes compressed(size);
  compress(compressed.data(), &size, rows.data(), static_cast<uLong>(rows.size()));
  compressed.resize(size);
  chunk("IDAT", compressed);
  chunk("IEND", {});
  return file;
}

long peakKib(const std::string& err) {
  const auto at = err.rfind("peak ");
  return at == std::string::npos ? -1 : std::stol(err.substr(at + 5));
}

IndexedPicture decodeIndexedPng(const Bytes& png) {
  IndexedPicture decoded;
  spng_ctx* ctx = spng_ctx_new(0);
  spng_set_png_buffer(ctx, png.data(), png.size());
  spng_ihdr header{};
  spng_plte colours{};
  std::size_t size = 0;
  if (spng_get_ihdr(ctx, &header) == 0 && header.color_type == SPNG_COLOR_TYPE_INDEXED &&
      spng_get_plte(ctx, &colours) == 0 && spng_decoded_image_size(ctx, SPNG_FMT_PNG, &size) == 0) {
    decoded.width = static_cast<int>(header.width);
    decoded.height = static_cast<int>(header.height);
    decoded.bitDepth = header.bit_depth;
    for (std::uint32_t entry = 0; entry < colours.n_entries; ++entry) {
      decoded.colourMap.insert(decoded.colourMap.end(),
                               {colours.entries[entry].red, colours.entries[entry].green, colours.entries[entry].blue});
    }
    Bytes rows(size);
    if (spng_decode_image(ctx, rows.data(), size, SPNG_FMT_PNG, 0) == 0) {
      // Rows packed below 8 bits, the leftmost pixel in the high bits, each row whole bytes.
      const std::size_t depth = header.bit_depth, rowBytes = (header.width * depth + 7) / 8;
      for (std::size_t y = 0; y < header.height; ++y) {
        for (std::size_t x = 0; x < header.width; ++x) {
          const std::size_t bit = x * depth;
          const unsigned byte = rows[y * rowBytes + bit / 8];
          decoded.indices.push_back(static_cast<std::uint8_t>(byte >> (8 - depth - bit % 8) & ((1u << depth) - 1)));
        }
      }
    }
  }
  spng_ctx_free(ctx);
  return decoded;
}

Bytes encodeIndexedPng(const IndexedPicture& picture, bool interlaced, const Bytes& alphas) {
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr header{};
  header.width = static_cast<std::uint32_t>(picture.width);
  header.height = static_cast<std::uint32_t>(picture.height);
  header.bit_depth = static_cast<std::uint8_t>(picture.bitDepth);
  header.color_type = SPNG_COLOR_TYPE_INDEXED;
  header.interlace_method = interlaced ? SPNG_INTERLACE_ADAM7 : SPNG_INTERLACE_NONE;
  spng_plte colours{};
  colours.n_entries = static_cast<std::uint32_t>(picture.colourMap.size() / 3);
  for (std::uint32_t entry = 0; entry < colours.n_entries; ++entry) {
    colours.entries[entry] = {picture.colourMap[3 * entry], picture.colourMap[3 * entry + 1],
                              picture.colourMap[3 * entry + 2], 255};
  }
  spng_trns transparency{};
  transparency.n_type3_entries = static_cast<std::uint32_t>(alphas.size());
  std::copy(alphas.begin(), alphas.end(), transparency.type3_alpha);
  Bytes rows = packedByDefinition(picture.indices, picture.bitDepth, picture.width);
  Bytes png;
  std::size_t size = 0;
  int error = 0;
  if (spng_set_ihdr(ctx, &header) == 0 && spng_set_plte(ctx, &colours) == 0 &&
      (alphas.empty() || spng_set_trns(ctx, &transparency) == 0) &&
      spng_encode_image(ctx, rows.data(), rows.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE) == 0) {
    if (auto* buffer = static_cast<std::uint8_t*>(spng_get_png_buffer(ctx, &size, &error))) {
      png.assign(buffer, buffer + size);
      std::free(buffer);
    }
  }
  spng_ctx_free(ctx);
  return png;
}

Bytes packedByDefinition(const Bytes& indices, int bits, int width) {
  Bytes packed;
  for (std::size_t row = 0; row < indices.size() / static_cast<std::size_t>(width); ++row) {
    std::vector<int> rowBits;
    for (int x = 0; x < width; ++x) {
      const int index = indices[row * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)];
      for (int bit = bits - 1; bit >= 0; --bit) rowBits.push_back((index >> bit) & 1);
    }
    while (rowBits.size() % 8 != 0) rowBits.push_back(0);
    for (std::size_t at = 0; at < rowBits.size(); at += 8) {
      int byte = 0;
      for (int k = 0; k < 8; ++k) byte = byte << 1 | rowBits[at + static_cast<std::size_t>(k)];
      packed.push_back(static_cast<std::uint8_t>(byte));
    }
  }
  return packed;
}

double boxError(const std::filesystem::path& folder, const std::string& original, const std::string& result,
                bool linearLight) {
  const std::string box =
      linearLight ? " -colorspace RGB -filter Box -resize 25% -colorspace sRGB " : " -filter Box -resize 25% ";
  const std::string command = "cd '" + folder.string() + "' && /usr/bin/convert " + original + box +
                              "a.png && /usr/bin/convert " + result + box +
                              "b.png && /usr/bin/compare -metric RMSE a.png b.png null: 2>&1";
  std::string text;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char block[256];
    while (std::fgets(block, sizeof block, pipe)) text += block;
    pclose(pipe);
  }
  const auto open = text.find('(');
  return open == std::string::npos ? 1e9 : std::stod(text.substr(open + 1));
}

std::string ombrettBinary() { return OMBRETT_BINARY; }

Process::Process(const std::filesystem::path& folder, const std::string& input,
                 const std::vector<std::string>& arguments)
    : Process(folder, input, Command{[&] {
                std::vector<std::string> argv{ombrettBinary()};
                argv.insert(argv.end(), arguments.begin(), arguments.end());
                return argv;
              }()}) {}

Process::Process(const std::filesystem::path& folder, const std::string& input, const Command& command) {
  const auto in = streams_ / "stdin", out = streams_ / "stdout", err = streams_ / "stderr";
  writeFile(in, Bytes(input.begin(), input.end()));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());

  std::vector<std::string> copies = command.argv;
  std::vector<char*> argv;
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid;
  const int failed = posix_spawn(&pid, copies.front().c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) throw std::runtime_error("cannot start " + copies.front());
  pid_ = pid;
}

Process::~Process() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

void Process::signal(int number) const { kill(pid_, number); }

std::string Process::out() const {
  const Bytes bytes = readFile(streams_ / "stdout");
  return std::string(bytes.begin(), bytes.end());
}

std::string Process::err() const {
  const Bytes bytes = readFile(streams_ / "stderr");
  return std::string(bytes.begin(), bytes.end());
}

RunResult Process::wait() {
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  RunResult result;
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = out();
  result.err = err();
  return result;
}

RunResult Process::waitBounded() {
  int status = 0;
  const bool ended = eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; });
  if (!ended) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
  RunResult result;
  result.status = !ended ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = out();
  result.err = err();
  return result;
}

RunResult runOmbrett(const std::filesystem::path& folder, const std::string& input,
                     const std::vector<std::string>& arguments) {
  return Process(folder, input, arguments).wait();
}

Bytes convertRaw(const std::filesystem::path& folder, const Bytes& pixels, int width,
                 std::vector<std::string> options) {
  writeFile(folder / "in.rgb", pixels);
  options.insert(options.end(), {"-w", std::to_string(width), "in.rgb", "out.idx"});
  const auto result = runOmbrett(folder, "", options);
  EXPECT_EQ(result.status, 0) << result.err;
  return readFile(folder / "out.idx");
}

RunResult runShell(const std::filesystem::path& folder, const std::string& script, const std::string& input) {
  setenv("OMBRETT", ombrettBinary().c_str(), 1);
  return Process(folder, input, Process::Command{{"/bin/sh", "-c", script}}).wait();
}

bool eventually(const std::function<bool()>& condition) {
  // Ten seconds by the clock, however long each look at the condition takes.
  const auto end = std::chrono::steady_clock::now() + allowed(std::chrono::seconds(10));
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

Bytes drainFifo(const std::filesystem::path& path) {
  Bytes received;
  drainFifo(path, [&](const std::uint8_t* bytes, std::size_t count) {
    received.insert(received.end(), bytes, bytes + count);
  });
  return received;
}

void drainFifo(const std::filesystem::path& path, const std::function<void(const std::uint8_t*, std::size_t)>& take) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return;
  std::vector<std::uint8_t> block(1 << 20);
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(allowed(std::chrono::seconds(10)).count())) <= 0)
      break;  // nothing for ten seconds
    const ssize_t got = read(fd, block.data(), block.size());
    if (got > 0) {
      take(block.data(), static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EAGAIN) {
      break;  // the writer came and went
    }
  }
  close(fd);
}

FifoFeed::FifoFeed(const std::filesystem::path& path) {
  // A plain open would block until a reader comes; polling instead lets a
  // program that never opens the pipe fail the test rather than hang it.
  eventually([&] { return (fd_ = open(path.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; });
  if (fd_ >= 0) fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
}

FifoFeed::~FifoFeed() { close(); }

void FifoFeed::write(const Bytes& bytes, std::size_t from, std::size_t count) {
  if (fd_ < 0) throw std::runtime_error("the named pipe was never opened by a reader");
  count = std::min(count, bytes.size() - from);
  for (std::size_t done = 0; done < count;) {
    const ssize_t written = ::write(fd_, bytes.data() + from + done, count - done);
    if (written <= 0) throw std::runtime_error("cannot write to the named pipe");
    done += static_cast<std::size_t>(written);
  }
}

void FifoFeed::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace ombrett::testing
