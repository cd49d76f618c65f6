// The output is replaced as the shell's `>` would treat the file, without
// ever losing the old content: the kernel decides who may write, a replaced
// file keeps its owner, mode, links, ACLs and attributes, links are
// followed, the output is synced before it takes the name, runs writing one
// file in place take turns, a failure part-way through writing in place
// keeps the new content, and no run feeds on its own output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "test_support.h"

namespace ombrett {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;
using testing::listFolder;
using testing::readFile;
using testing::runOmbrett;
using testing::runShell;
using testing::writeFile;

struct stat statusOf(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
  return status;
}

class OutputReplacement : public ::testing::Test, protected testing::PictureFolder {
 protected:
  OutputReplacement() : PictureFolder(23) {}

  // A folder that the unprivileged user owns, with the program, the input
  // and the palette in it, the run there as that user.
  fs::path nobodyFolder() {
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const fs::path home = dir / "home";
    fs::create_directory(home);
    fs::copy_file(testing::ombrettBinary(), home / "ombrett");
    fs::copy_file(dir / "in.rgb", home / "in.rgb");
    fs::copy_file(dir / "RGB.PAL", home / "RGB.PAL");
    EXPECT_EQ(std::system(("chown -R nobody:nogroup '" + home.string() + "'").c_str()), 0);
    return home;
  }
  static testing::RunResult asNobody(const fs::path& folder, const std::string& names) {
    return runShell(folder, "exec setpriv --reuid=nobody --regid=nogroup --clear-groups ./ombrett", names);
  }

  const Bytes old{9, 8, 7, 6};
};

// Run by an unprivileged user, the kernel's own checks decide, at the open,
// before anything is converted: what `>` may not write is refused with the
// system's reason; a writable file in a folder that allows no new file is
// written in place.
TEST_F(OutputReplacement, TheKernelDecidesWhoMayWrite) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const fs::path home = nobodyFolder();
  writeFile(home / "keep.idx", old);
  ASSERT_EQ(chown((home / "keep.idx").c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod((home / "keep.idx").c_str(), 0444), 0);
  writeFile(home / "roots.idx", old);  // root's own file in the user's folder

  for (const std::string name : {"keep.idx", "roots.idx"}) {
    SCOPED_TRACE(name);
    const auto before = statusOf(home / name);
    const auto result = asNobody(home, "in.rgb\n" + name + "\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "ombrett: cannot open output '" + name + "': Permission denied\n");
    EXPECT_EQ(readFile(home / name), old);
    const auto after = statusOf(home / name);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_ino, before.st_ino);
  }

  // The user's writable file in a folder the user may not write.
  const fs::path locked = home / "locked";
  fs::create_directory(locked);
  writeFile(locked / "out.idx", old);
  ASSERT_EQ(chown((locked / "out.idx").c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(locked.c_str(), 0755), 0);  // root's folder
  const ino_t inode = statusOf(locked / "out.idx").st_ino;
  const auto result = asNobody(home, "in.rgb\nlocked/out.idx\n");
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(readFile(locked / "out.idx"), expected());
  EXPECT_EQ(statusOf(locked / "out.idx").st_ino, inode);
  EXPECT_EQ(listFolder(locked), std::vector<std::string>{"out.idx"});
}

// A replaced file keeps its owner, group and mode, and stays one file for
// all its names.
TEST_F(OutputReplacement, AReplacedFileKeepsItsIdentity) {
  writeFile(dir / "owned.idx", old);
  ASSERT_EQ(chmod((dir / "owned.idx").c_str(), 0640), 0);
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown((dir / "owned.idx").c_str(), 1234, 5678), 0);
  }
  const auto before = statusOf(dir / "owned.idx");
  ASSERT_EQ(runOmbrett(dir.path(), "in.rgb\nowned.idx\n").status, 0);
  const auto after = statusOf(dir / "owned.idx");
  EXPECT_EQ(readFile(dir / "owned.idx"), expected());
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);

  writeFile(dir / "one.idx", old);
  fs::create_hard_link(dir / "one.idx", dir / "other.idx");
  const auto result = runOmbrett(dir.path(), "in.rgb\none.idx\n");
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(readFile(dir / "one.idx"), expected());
  EXPECT_EQ(readFile(dir / "other.idx"), expected());
  EXPECT_EQ(statusOf(dir / "one.idx").st_ino, statusOf(dir / "other.idx").st_ino);
  EXPECT_EQ(statusOf(dir / "one.idx").st_nlink, 2u);
  // No temporary file stays behind on either path.
  EXPECT_EQ(listFolder(dir.path()),
            (std::vector<std::string>{"RGB.PAL", "in.rgb", "one.idx", "other.idx", "owned.idx"}));
}

// Links are followed as `open` follows them: a dangling link creates its
// target, a chain leads to its end, a link into a missing folder is an
// error that names where it leads.
TEST_F(OutputReplacement, LinksAreFollowedAsTheShellFollowsThem) {
  fs::create_symlink("target.idx", dir / "dangling.idx");
  ASSERT_EQ(runOmbrett(dir.path(), "in.rgb\ndangling.idx\n").status, 0);
  EXPECT_TRUE(fs::is_symlink(dir / "dangling.idx"));
  EXPECT_EQ(readFile(dir / "target.idx"), expected());

  fs::create_directory(dir / "sub");
  fs::create_symlink("../target.idx", dir / "sub" / "second");
  fs::create_symlink("sub/second", dir / "first.idx");
  writeFile(dir / "target.idx", old);
  ASSERT_EQ(runOmbrett(dir.path(), "in.rgb\nfirst.idx\n").status, 0);
  EXPECT_EQ(readFile(dir / "target.idx"), expected());
  EXPECT_TRUE(fs::is_symlink(dir / "first.idx"));

  fs::create_symlink("missing/target.idx", dir / "nowhere.idx");
  const auto listing = listFolder(dir.path());
  const auto result = runOmbrett(dir.path(), "in.rgb\nnowhere.idx\n");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(
      result.err,
      "ombrett: cannot create output 'nowhere.idx', a link to './missing/target.idx': No such file or directory\n");
  EXPECT_EQ(listFolder(dir.path()), listing);
}

// An output that is the input or the palette, by whatever name, is refused
// before anything is read: a named pipe would otherwise wait on itself.
TEST_F(OutputReplacement, AnOutputThatIsAnInputIsRefused) {
  ASSERT_EQ(mkfifo((dir / "p.fifo").c_str(), 0600), 0);
  fs::create_hard_link(dir / "p.fifo", dir / "q.fifo");
  fs::create_symlink("in.rgb", dir / "in-link.rgb");
  struct Case {
    std::string names, message;
  };
  const Case cases[] = {
      {"p.fifo\np.fifo\n", "cannot write output 'p.fifo': it is the same file as the input 'p.fifo'"},
      {"p.fifo\nq.fifo\n", "cannot write output 'q.fifo': it is the same file as the input 'p.fifo'"},
      {"in.rgb\nin-link.rgb\n", "cannot write output 'in-link.rgb': it is the same file as the input 'in.rgb'"},
      {"in.rgb\nRGB.PAL\n", "cannot write output 'RGB.PAL': it is the same file as the palette 'RGB.PAL'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.names);
    testing::Process process(dir.path(), c.names);
    // The input pipe needs a writer before the program's open returns.
    std::unique_ptr<testing::FifoFeed> feed;
    if (c.names.starts_with("p.fifo")) feed = std::make_unique<testing::FifoFeed>(dir / "p.fifo");
    const auto result = process.waitBounded();
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "ombrett: " + c.message + "\n");
    EXPECT_EQ(readFile(dir / "in.rgb"), input);
  }
}

TEST_F(OutputReplacement, AFileSizeLimitIsAWriteError) {
  std::mt19937 random(5);
  writeFile(dir / "big.rgb", testing::randomBytes(300000, random));  // 100,000 bytes out, over the limit
  writeFile(dir / "out.idx", old);
  const auto listing = listFolder(dir.path());
  const auto result = runShell(dir.path(), "ulimit -f 50; exec \"$OMBRETT\"", "big.rgb\nout.idx\n");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "ombrett: cannot write output 'out.idx': File too large\n");
  EXPECT_EQ(listFolder(dir.path()), listing);
  EXPECT_EQ(readFile(dir / "out.idx"), old);
}

TEST_F(OutputReplacement, AnyNameTheFileSystemTakesConverts) {
  const std::string name = std::string(246, 'n') + ".idx";  // 250 bytes
  writeFile(dir / name, old);
  const auto result = runOmbrett(dir.path(), "in.rgb\n" + name + "\n");
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(readFile(dir / name), expected());
}

// Durable: the new file is synced before it takes the name, and the folder
// after, so a crash leaves the old file or the whole new one.
TEST_F(OutputReplacement, SyncedBeforeTheRenameAndTheFolderAfter) {
  ASSERT_EQ(std::system("command -v strace >/dev/null"), 0) << "strace is not installed";
  writeFile(dir / "out.idx", old);
  const auto result = runShell(
      // LeakSanitizer, where built in, cannot work under a tracer.
      dir.path(),
      "ASAN_OPTIONS=detect_leaks=0 strace -f -o trace.txt -e trace=fsync,fdatasync,rename,renameat,renameat2 "
      "\"$OMBRETT\"",
      "in.rgb\nout.idx\n");
  ASSERT_EQ(result.status, 0) << result.err;
  std::ifstream trace(dir / "trace.txt");
  std::vector<std::string> calls;
  for (std::string line; std::getline(trace, line);) {
    for (const char* call : {"fsync(", "fdatasync(", "rename("}) {
      if (line.find(call) != std::string::npos) calls.push_back(call);
    }
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"fsync(", "rename(", "fsync("}));
  EXPECT_EQ(readFile(dir / "out.idx"), expected());
}

// Standard output redirected to a regular file is written in large blocks,
// as a named file is; through a pipe it is written as the indices come.
TEST_F(OutputReplacement, StandardOutputToAFileIsWrittenInLargeBlocks) {
  ASSERT_EQ(std::system("command -v strace >/dev/null"), 0) << "strace is not installed";
  const auto writesToStandardOutput = [&](const std::string& trace) {
    std::ifstream lines(dir / trace);
    std::vector<std::size_t> sizes;
    for (std::string line; std::getline(lines, line);) {
      const auto result = line.rfind(" = ");
      if (line.starts_with("write(1,") && result != std::string::npos)
        sizes.push_back(std::stoul(line.substr(result + 3)));
    }
    return sizes;
  };
  const std::string traced = "ASAN_OPTIONS=detect_leaks=0 strace -o ";
  const auto toFile = runShell(dir.path(), traced + "file.txt -e trace=write \"$OMBRETT\" -q in.rgb - > out.idx");
  ASSERT_EQ(toFile.status, 0) << toFile.err;
  EXPECT_EQ(readFile(dir / "out.idx"), expected());
  EXPECT_EQ(writesToStandardOutput("file.txt"), std::vector<std::size_t>{expected().size()});
  const auto toPipe =
      runShell(dir.path(), traced + "pipe.txt -e trace=write \"$OMBRETT\" -q in.rgb - | cat > piped.idx");
  ASSERT_EQ(toPipe.status, 0) << toPipe.err;
  EXPECT_EQ(readFile(dir / "piped.idx"), expected());
  EXPECT_GT(writesToStandardOutput("pipe.txt").size(), 1u);
}

// A power cut right after a successful run, on ext4 mounted so that it
// makes no allowance for programs that skip their syncs: the file system is
// shut down with its journal flushed and its data not, then mounted again.
// The name must hold the whole new output.
TEST_F(OutputReplacement, APowerCutAfterTheRunKeepsTheNewOutput) {
  const fs::path image = dir / "disk.img", mount = dir / "mnt";
  fs::create_directory(mount);
  const std::string mountCommand =
      "mount -o loop,noauto_da_alloc '" + image.string() + "' '" + mount.string() + "' 2>/dev/null";
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a file system";
  // mkfs.ext4 lives in sbin, which a caller's PATH may leave out.
  ASSERT_EQ(std::system(("truncate -s 64M '" + image.string() + "' && PATH=\"$PATH:/usr/sbin:/sbin\" mkfs.ext4 -q '" +
                         image.string() + "'")
                            .c_str()),
            0)
      << "mkfs.ext4 cannot make a file system (./setup.sh --tests installs e2fsprogs)";
  if (std::system(mountCommand.c_str()) != 0) GTEST_SKIP() << "this machine allows no loop mount";
  const auto unmount = [&] { return std::system(("umount '" + mount.string() + "'").c_str()); };
  fs::copy_file(dir / "in.rgb", mount / "in.rgb");
  fs::copy_file(dir / "RGB.PAL", mount / "RGB.PAL");
  writeFile(mount / "out.idx", old);
  sync();
  const auto result = runOmbrett(mount, "", {"in.rgb", "out.idx"});
  EXPECT_EQ(result.status, 0) << result.err;
  {
    const int fd = open(mount.c_str(), O_RDONLY | O_DIRECTORY);
    std::uint32_t flags = 1;  // EXT4_GOING_FLAGS_LOGFLUSH
    const bool shutDown = fd >= 0 && ioctl(fd, _IOR('X', 125, std::uint32_t), &flags) == 0;
    if (fd >= 0) close(fd);
    if (!shutDown) {
      unmount();
      GTEST_SKIP() << "this kernel cannot shut the file system down";
    }
  }
  ASSERT_EQ(unmount(), 0);
  ASSERT_EQ(std::system(mountCommand.c_str()), 0);
  EXPECT_EQ(readFile(mount / "out.idx"), expected());
  EXPECT_EQ(unmount(), 0);
}

// Big outputs, cheap to know: a block of whole pixels over and over
// converts to the block's conversion over and over.
Bytes repeated(const Bytes& block, std::size_t times) {
  Bytes bytes;
  bytes.reserve(block.size() * times);
  for (std::size_t i = 0; i < times; ++i) bytes.insert(bytes.end(), block.begin(), block.end());
  return bytes;
}

Bytes randomPixels(unsigned seed) {
  std::mt19937 random(seed);
  return testing::randomBytes(99999, random);
}

// A small file system of its own, made in an image and loop-mounted for the
// length of one test.
class SmallFileSystem {
 public:
  SmallFileSystem(const fs::path& folder, const std::string& type)
      : image_(folder / (type + ".img")), mount_(folder / ("mnt-" + type)) {
    fs::create_directory(mount_);
    const std::string size = type == "btrfs" ? "128M" : "32M";  // btrfs takes no less
    const std::string make = type == "btrfs" ? "mkfs.btrfs -q '" : "mkfs.ext4 -q -m 0 '";
    // mkfs lives in sbin, which a caller's PATH may leave out.
    made_ = runShell(folder, "PATH=\"$PATH:/usr/sbin:/sbin\"; truncate -s " + size + " '" + image_.string() + "' && " +
                                 make + image_.string() + "' >/dev/null")
                .status == 0;
    mounted_ =
        made_ &&
        std::system(("mount -o loop '" + image_.string() + "' '" + mount_.string() + "' 2>/dev/null").c_str()) == 0;
  }
  ~SmallFileSystem() {
    if (mounted_) std::system(("umount '" + mount_.string() + "'").c_str());
    fs::remove(image_);
  }
  bool made() const { return made_; }
  bool mounted() const { return mounted_; }
  const fs::path& path() const { return mount_; }

  // Fills the file system, with a file "fill", until `room` bytes are left.
  bool leaveRoom(std::uint64_t room) const {
    const fs::path fill = mount_ / "fill";
    std::system(("dd if=/dev/zero of='" + fill.string() + "' bs=1M 2>/dev/null; sync").c_str());
    const std::uint64_t free = freeBytes();
    if (free > room || fs::file_size(fill) < room - free) return false;
    fs::resize_file(fill, fs::file_size(fill) - (room - free));
    sync();
    return true;
  }
  std::uint64_t freeBytes() const {
    struct statvfs status {};
    statvfs(mount_.c_str(), &status);
    return std::uint64_t{status.f_bavail} * status.f_frsize;
  }

 private:
  fs::path image_, mount_;
  bool made_ = false;
  bool mounted_ = false;
};

// Where a failed in-place replacement says it kept the new content; empty
// where it kept none.
std::string keptFileNamed(const std::string& message) {
  const std::string marker = "; its new content is kept in '";
  const auto at = message.find(marker);
  if (at == std::string::npos) return "";
  const auto from = at + marker.size();
  return message.substr(from, message.rfind('\'') - from);
}

// A full file system while a hard-linked output is replaced in place: the
// run fails with one line, and either the old content is left whole, at its
// old length, or the whole new content is kept in a file the line names. On
// ext4 a failed reservation grows the file before it fails; on btrfs an
// overwrite needs room of its own, which no reservation provides. Where the
// old file is as long as the new, ext4 overwrites it in place and the run
// succeeds.
TEST_F(OutputReplacement, AFullFileSystemLosesNothingInPlace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a file system";
  const Bytes block = randomPixels(41);
  writeFile(dir / "big.rgb", repeated(block, 120));  // 4 MB out
  const Bytes want = repeated(expected(block), 120);
  struct Case {
    std::string type;
    std::size_t oldLength;
    bool succeeds;
  };
  const Case cases[] = {
      {"ext4", 4, false},
      {"ext4", want.size(), true},
      {"btrfs", 4, false},
      {"btrfs", want.size(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + ", old length " + std::to_string(c.oldLength));
    const SmallFileSystem disk(dir.path(), c.type);
    ASSERT_TRUE(disk.made()) << "cannot make " << c.type << " (./setup.sh --tests installs its tools)";
    if (!disk.mounted()) GTEST_SKIP() << "this machine allows no loop mount";
    Bytes before(c.oldLength);
    for (std::size_t i = 0; i < before.size(); ++i) before[i] = static_cast<std::uint8_t>(i * 7);
    writeFile(disk.path() / "out.idx", before);
    fs::create_hard_link(disk.path() / "out.idx", disk.path() / "link.idx");
    // Room for the conversion once and a half: never for a second copy.
    ASSERT_TRUE(disk.leaveRoom(want.size() + want.size() / 2));
    const auto listing = listFolder(disk.path());
    const std::string output = "mnt-" + c.type + "/out.idx";
    const auto result = runOmbrett(dir.path(), "", {"big.rgb", output});
    const auto length = fs::file_size(disk.path() / "out.idx");
    if (c.succeeds) {
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_TRUE(readFile(disk.path() / "out.idx") == want);
      EXPECT_EQ(listFolder(disk.path()), listing);
      continue;
    }
    EXPECT_EQ(result.status, 1);
    const std::string reason = "ombrett: cannot write output '" + output + "': No space left on device";
    EXPECT_TRUE(result.err.starts_with(reason)) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    const std::string kept = keptFileNamed(result.err);
    if (kept.empty()) {
      EXPECT_EQ(result.err, reason + "\n");
      EXPECT_EQ(length, c.oldLength);
      EXPECT_TRUE(readFile(disk.path() / "out.idx") == before) << "the old content is not whole";
      EXPECT_EQ(listFolder(disk.path()), listing);
    } else {
      EXPECT_EQ(fs::path(kept).parent_path(), disk.path());
      EXPECT_TRUE(readFile(kept) == want) << "the kept file is not the new content";
      auto withKept = listing;
      withKept.push_back(fs::path(kept).filename());
      std::sort(withKept.begin(), withKept.end());
      EXPECT_EQ(listFolder(disk.path()), withKept);
    }
  }
}

// A write that fails part-way through the in-place copy, at the first block
// or a later one: the temporary file, with the whole new content, is kept
// and named in the one line, and nothing else is left.
TEST_F(OutputReplacement, AWriteThatFailsInPlaceKeepsTheNewContent) {
  ASSERT_EQ(std::system("command -v strace >/dev/null"), 0) << "strace is not installed";
  const Bytes block = randomPixels(43);
  writeFile(dir / "big.rgb", repeated(block, 40));  // five blocks out
  const Bytes want = repeated(expected(block), 40);
  struct Case {
    const char* error;
    int block;
    const char* reason;
  };
  const Case cases[] = {
      {"ENOSPC", 3, "No space left on device"},
      {"EIO", 1, "Input/output error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.error) + " at block " + std::to_string(c.block));
    writeFile(dir / "out.idx", old);
    fs::remove(dir / "link.idx");
    fs::create_hard_link(dir / "out.idx", dir / "link.idx");
    const auto listing = listFolder(dir.path());
    const auto result = runShell(
        dir.path(), "ASAN_OPTIONS=detect_leaks=0 exec strace -o /dev/null -e trace=pwrite64 -e inject=pwrite64:error=" +
                        std::string(c.error) + ":when=" + std::to_string(c.block) + " \"$OMBRETT\" big.rgb out.idx");
    EXPECT_EQ(result.status, 1);
    const std::string kept = keptFileNamed(result.err);
    EXPECT_EQ(result.err, "ombrett: cannot write output 'out.idx': " + std::string(c.reason) +
                              "; its new content is kept in '" + kept + "'\n");
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(fs::path(kept).parent_path(), dir.path());
    EXPECT_TRUE(readFile(kept) == want) << "the kept file is not the new content";
    auto withKept = listing;
    withKept.push_back(fs::path(kept).filename());
    std::sort(withKept.begin(), withKept.end());
    EXPECT_EQ(listFolder(dir.path()), withKept);
    fs::remove(kept);
  }
}

// The process a tracer started.
int childOf(int pid) {
  std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  int child = 0;
  return children >> child ? child : 0;
}

// An interruption while the old content is overwritten, block by block: the
// run ends by the signal at once, keeping the temporary file with the whole
// new content, and its message says where it is.
TEST_F(OutputReplacement, AnInterruptWhileWritingInPlaceKeepsTheNewContent) {
  ASSERT_EQ(std::system("command -v strace >/dev/null"), 0) << "strace is not installed";
  const Bytes block = randomPixels(47);
  writeFile(dir / "big.rgb", repeated(block, 80));  // ten blocks out
  const Bytes want = repeated(expected(block), 80);
  writeFile(dir / "out.idx", old);
  fs::create_hard_link(dir / "out.idx", dir / "link.idx");
  const auto listing = listFolder(dir.path());
  // Each block written in place takes a second, so the copy is surely
  // under way when the signal comes.
  const std::string script =
      "ASAN_OPTIONS=detect_leaks=0 exec strace -o /dev/null -e trace=pwrite64 "
      "-e inject=pwrite64:delay_exit=1000000 '" +
      testing::ombrettBinary() + "' big.rgb out.idx";
  testing::Process tracer(dir.path(), "", testing::Process::Command{{"/bin/sh", "-c", script}});
  // The first block is in place (the reservation alone makes the file longer).
  ASSERT_TRUE(testing::eventually([&] {
    const Bytes now = readFile(dir / "out.idx");
    return now.size() >= 64 && std::equal(now.begin(), now.begin() + 64, want.begin());
  }));
  const int program = childOf(tracer.pid());
  ASSERT_GT(program, 0);
  kill(program, SIGTERM);
  const auto result = tracer.waitBounded();
  EXPECT_EQ(result.status, 128 + SIGTERM);
  std::string kept;
  for (const auto& name : listFolder(dir.path())) {
    if (name.starts_with(".ombrett-")) kept = (dir / name).string();
  }
  ASSERT_FALSE(kept.empty()) << "no temporary file kept";
  EXPECT_EQ(
      result.err,
      "ombrett: interrupted by SIGTERM while writing 'out.idx' in place; its new content is kept in '" + kept + "'\n");
  EXPECT_TRUE(readFile(kept) == want) << "the kept file is not the new content";
  EXPECT_EQ(listFolder(dir.path()).size(), listing.size() + 1);
}

// Runs that write one hard-linked file at once take turns: the file ends as
// one run's whole output, whichever came last, under both names, and every
// run succeeds.
TEST_F(OutputReplacement, ConcurrentRunsOnOneFileLeaveOneWholeOutput) {
  ASSERT_EQ(std::system("command -v strace >/dev/null"), 0) << "strace is not installed";
  constexpr int RUNS = 20;
  std::vector<Bytes> outputs;
  for (int run = 0; run < RUNS; ++run) {
    const Bytes block = randomPixels(100 + run);
    writeFile(dir / ("in" + std::to_string(run) + ".rgb"), repeated(block, 20 + 2 * run));
    outputs.push_back(repeated(expected(block), 20 + 2 * run));
  }
  writeFile(dir / "out.idx", old);
  fs::create_hard_link(dir / "out.idx", dir / "link.idx");
  const auto listing = listFolder(dir.path());
  // Each block written in place takes a little longer, so that the runs'
  // writing overlaps unless they take turns.
  const auto result =
      runShell(dir.path(), "export ASAN_OPTIONS=detect_leaks=0; for run in $(seq 0 " + std::to_string(RUNS - 1) +
                               "); do strace -o /dev/null -e trace=pwrite64 -e inject=pwrite64:delay_exit=10000 "
                               "\"$OMBRETT\" in$run.rgb out.idx & runs=\"$runs $!\"; done; "
                               "failed=0; for run in $runs; do wait $run || failed=$((failed + 1)); done; "
                               "echo $failed");
  EXPECT_EQ(result.out, "0\n") << result.err;
  const Bytes final = readFile(dir / "out.idx");
  EXPECT_TRUE(std::find(outputs.begin(), outputs.end(), final) != outputs.end()) << "a mix of runs";
  EXPECT_TRUE(readFile(dir / "link.idx") == final);
  EXPECT_EQ(listFolder(dir.path()), listing);
}

bool waitsForALock(int pid) {
  std::ifstream locks("/proc/locks");
  const std::string waiter = "-> FLOCK  ADVISORY  WRITE " + std::to_string(pid) + " ";
  for (std::string line; std::getline(locks, line);) {
    if (line.find(waiter) != std::string::npos) return true;
  }
  return false;
}

// While another holds the file locked, a run waits with its conversion done
// and the old content untouched: a signal ends it as during the conversion,
// and once the lock is let go the run writes its output.
TEST_F(OutputReplacement, ARunWaitsForTheLockAndCanBeInterrupted) {
  writeFile(dir / "out.idx", old);
  fs::create_hard_link(dir / "out.idx", dir / "link.idx");
  const auto listing = listFolder(dir.path());
  const int holder = open((dir / "out.idx").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);
  for (const bool interrupted : {true, false}) {
    SCOPED_TRACE(interrupted ? "interrupted" : "let go");
    testing::Process process(dir.path(), "", {"in.rgb", "out.idx"});
    ASSERT_TRUE(testing::eventually([&] { return waitsForALock(process.pid()); }));
    EXPECT_EQ(readFile(dir / "out.idx"), old);
    if (!interrupted) flock(holder, LOCK_UN);
    if (interrupted) process.signal(SIGTERM);
    const auto result = process.waitBounded();
    if (interrupted) {
      EXPECT_EQ(result.status, 128 + SIGTERM);
      EXPECT_EQ(result.err, "ombrett: interrupted by SIGTERM while converting 'in.rgb'; 'out.idx' is left as it was\n");
      EXPECT_EQ(readFile(dir / "out.idx"), old);
    } else {
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(readFile(dir / "out.idx"), expected());
    }
    EXPECT_EQ(listFolder(dir.path()), listing);
  }
  close(holder);
}

// A replaced file keeps its POSIX ACLs, its other extended attributes and
// its mode exactly, and gains none from its folder's default ACL; an
// attribute that a new file cannot be given keeps the file in place.
TEST_F(OutputReplacement, AReplacedFileKeepsItsAclsAndAttributes) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ASSERT_EQ(std::system("command -v setfacl >/dev/null && command -v setfattr >/dev/null"), 0)
      << "setfacl or setfattr is missing (./setup.sh --tests installs acl and attr)";
  const fs::path home = nobodyFolder();
  struct Case {
    const char* what;
    std::string setUp;  // run as root, in the folder, on out.idx
    bool inPlace;
  };
  const Case cases[] = {
      {"an access ACL", "setfacl -m u:1234:rw-,g::r-- out.idx", false},
      {"a user attribute", "setfattr -n user.origin -v camera out.idx", false},
      {"a default ACL on the folder", "setfacl -d -m u:1234:rwx,m::rwx .", false},
      {"a security attribute", "setfattr -n security.ombrett -v label out.idx", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(home / "out.idx", old);
    ASSERT_EQ(chown((home / "out.idx").c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod((home / "out.idx").c_str(), 0640), 0);
    ASSERT_EQ(runShell(home, c.setUp).status, 0) << c.setUp;
    const std::string dump = "getfacl -n out.idx && getfattr -d -m - -e hex out.idx";
    const auto metadata = runShell(home, dump);
    ASSERT_EQ(metadata.status, 0) << metadata.err;
    const auto before = statusOf(home / "out.idx");
    const auto result = asNobody(home, "in.rgb\nout.idx\n");
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(readFile(home / "out.idx"), expected());
    EXPECT_EQ(runShell(home, dump).out, metadata.out);
    const auto after = statusOf(home / "out.idx");
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_ino == before.st_ino, c.inPlace);
    runShell(home, "setfacl -k . && rm out.idx");
  }
}

// An output file with another file mounted over it, as a container's mount
// is: a rename cannot replace it, so it is written in place.
TEST_F(OutputReplacement, ABindMountedOutputIsWrittenInPlace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a file";
  writeFile(dir / "source.idx", old);
  writeFile(dir / "out.idx", Bytes{1, 2});
  const std::string mount = "mount --bind '" + (dir / "source.idx").string() + "' '" + (dir / "out.idx").string() + "'";
  if (std::system((mount + " 2>/dev/null").c_str()) != 0) GTEST_SKIP() << "this machine allows no bind mount";
  const auto listing = listFolder(dir.path());
  const auto result = runOmbrett(dir.path(), "in.rgb\nout.idx\n");
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(readFile(dir / "out.idx"), expected());
  EXPECT_EQ(listFolder(dir.path()), listing);
  EXPECT_EQ(std::system(("umount '" + (dir / "out.idx").string() + "'").c_str()), 0);
  EXPECT_EQ(readFile(dir / "source.idx"), expected());
  EXPECT_EQ(readFile(dir / "out.idx"), (Bytes{1, 2}));
}

}  // namespace
}  // namespace ombrett
