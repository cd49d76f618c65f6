// The output is replaced as the shell's `>` would treat the file, without
// ever losing the old content: the kernel decides who may write, a replaced
// file keeps its owner, mode and links, links are followed, the output is
// synced before it takes the name, and no run feeds on its own output.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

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
  EXPECT_EQ(result.err,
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

// A large input is matched on several threads: an interruption still
// removes the temporary file, leaves the old output and ends the run by the
// signal, with the one message.
TEST_F(OutputReplacement, AnInterruptDuringAThreadedRunCleansUp) {
  {
    std::ofstream big(dir / "big.rgb", std::ios::binary);
    big.seekp(2'000'000'000 - 1);  // sparse: read back as zeros at once
    big.put('\0');
  }
  writeFile(dir / "out.idx", old);
  const auto listing = listFolder(dir.path());
  testing::Process process(dir.path(), "", {"big.rgb", "out.idx"});
  // Converting: the temporary file has begun to fill.
  ASSERT_TRUE(testing::eventually([&] {
    for (const auto& name : listFolder(dir.path())) {
      if (name.starts_with(".ombrett-") && fs::file_size(dir / name) > 0) return true;
    }
    return false;
  }));
  process.signal(SIGTERM);
  const auto result = process.waitBounded();
  EXPECT_EQ(result.status, 128 + SIGTERM);
  EXPECT_EQ(result.err, "ombrett: interrupted by SIGTERM while converting 'big.rgb'; 'out.idx' is left as it was\n");
  EXPECT_EQ(listFolder(dir.path()), listing);
  EXPECT_EQ(readFile(dir / "out.idx"), old);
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
      dir.path(), "ASAN_OPTIONS=detect_leaks=0 strace -f -o trace.txt -e trace=fsync,fdatasync,rename,renameat,renameat2 \"$OMBRETT\"",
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
                         image.string() + "'").c_str()),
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

}  // namespace
}  // namespace ombrett
