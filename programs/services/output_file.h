// The file that a conversion writes, opened and replaced the way the shell's
// `>` would treat it, but without ever losing the old content:
//
// - The name is opened for writing at once, so the kernel's permission and
//   link checks apply exactly as for `>`, before anything is converted.
// - A new file, or a regular file with one link whose owner, group, mode
//   and extended attributes (its POSIX ACLs among them) can be given to a
//   new file, is written to a temporary file beside it, synced, and renamed
//   into place; the folder is synced after.
// - Any other regular file (hard-linked, another owner, an attribute a new
//   file cannot take, a folder that allows no new file), or one that the
//   rename finds mounted over its name, is converted whole into a temporary
//   file first, synced, then, locked with flock against other runs and its
//   space reserved, copied into the existing file, which so keeps its
//   identity. Once that copy has begun, a failure or an interruption keeps
//   the temporary file, the only whole copy of the new content, and names it.
// - A named pipe, a device or standard output is written as it goes; a
//   regular file (standard output redirected to one included) in blocks of
//   OUTPUT_BLOCK_BYTES, or in the pieces it is given where they are large.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "descriptors.h"
#include "files.h"
#include "interruption.h"
#include "page_buffer.h"

namespace ombrett {

constexpr std::size_t OUTPUT_BLOCK_BYTES = 256 << 10;
// Pieces at least this large are written as they come, not collected.
constexpr std::size_t OUTPUT_DIRECT_BYTES = 64 << 10;

// The folder a path names its file in: "." for a bare name.
std::string folderPart(const std::string& path);

// The umask, which the threads of a batch share.
mode_t fileCreationMask();

// The identity of the file a name leads to now, following links.
std::optional<FileIdentity> identityOf(const std::string& name);
// Where a file of that name is or would be made (see Files::placeOf).
std::optional<FilePlace> placeOf(const std::string& name);

// The folders that outputs were renamed into, synced once after many
// renames rather than after each: a batch's new names become durable
// together when it ends. Safe to note from several threads.
//
// The files on their way to a name are synced together too: a thread that
// finds no sync under way syncs the file system of every file waiting by
// then, and those that come meanwhile wait for the next. One sync of a
// file system writes many small files and commits its journal once, where
// a sync of each file would commit it and flush the disk for each.
class FolderSyncs {
 public:
  void note(const std::string& folder);
  void syncAll();
  // Writes the file of `fd` durably with those that wait meanwhile. False
  // where its file system's sync failed or cannot tell a file's failure:
  // the file's own sync then tells.
  bool syncWithOthers(int fd);

 private:
  struct Waiting {
    int fd;
    dev_t device;
    bool synced = false;
  };
  static void syncGroup(const std::vector<Waiting*>& group);

  std::mutex mutex_;
  std::set<std::string> folders_;
  std::mutex syncMutex_;  // guards what follows
  std::condition_variable synced_;
  std::condition_variable gathered_;  // enough files wait for the sync about to begin
  std::vector<Waiting*> waiting_;     // not yet in a sync, each on its thread's stack
  std::uint64_t arrived_ = 0;         // the files that asked for a sync
  std::uint64_t syncedUpTo_ = 0;      // those that a finished sync covered
  bool syncing_ = false;
};

// Syncs a folder, so that the names it holds survive a crash.
void syncFolder(const std::string& folder);

class OutputFile {
 public:
  // Opens `name` for the output; throws Error when it cannot be written.
  // With `later`, the folder of the new name is synced by whoever holds it.
  // The messages call the file by its `role`. Without `completesRun`, a
  // file put in place before the run's own output (a C source's header):
  // its commit tells the interruption nothing.
  explicit OutputFile(const std::string& name, FolderSyncs* later = nullptr, const char* role = "output",
                      bool completesRun = true);
  // Standard output, written as it goes, or in blocks where it is a
  // regular file.
  struct StandardOutput {};
  explicit OutputFile(StandardOutput);
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  // An output never committed leaves the file of its name as it was.
  ~OutputFile();

  const std::string& name() const { return name_; }
  OutputKind kind() const { return kind_; }
  // The file the bytes finally reach.
  const FileIdentity& identity() const { return identity_; }
  const char* role() const { return role_; }
  void write(std::span<const std::uint8_t> bytes);
  // Writes out what is held and, for a file put in place, makes its new
  // content durable where it is: what a full or failing disk refuses, done
  // for every output of a run before any is put in place, so that the set
  // fails whole.
  void prepare();
  // Puts the whole output in place, durably. The interruption handler is
  // told at the moment the new content stands under the name, with the
  // signals held, so it never misreports which of the two the name holds.
  void commit();

 private:
  enum class Path { RENAME, IN_PLACE, DIRECT };
  void openExisting();
  bool takesMetadataOf(const struct stat& old);
  void openNew();
  bool makeTemporary(const std::string& folder);
  void writeOut(std::span<const std::uint8_t> bytes);
  void renameIntoPlace();
  bool renamed();
  void copyIntoPlace();
  void lockTarget();
  void reserveRoom(std::int64_t oldLength);
  void overwriteTarget();
  void abandon();
  void dropTemporary();
  // `what` ("cannot write") said of the file by its role: "cannot write palette".
  std::string doing(const char* what) const { return std::string(what) + " " + role_; }
  // Fails with `what` said of the file and the system's reason.
  [[noreturn]] void fail(const char* what, int error);
  // Fails, keeping the temporary file once the old content is touched.
  [[noreturn]] void failInPlace(const char* what, int error);

  interruption::UnfinishedFile unfinished_;  // what an interruption removes or names
  std::string name_;                         // as given, for messages
  const char* role_ = "output";              // what messages call the file
  std::string targetPath_;                   // the file replaced: the end of the name's links
  std::string tempPath_;                     // empty when there is none
  std::string keptName_;                     // the temporary file as kept once writing in place began
  FolderSyncs* const later_ = nullptr;       // syncs the new name's folder, where given
  const bool completesRun_ = true;
  OutputKind kind_ = OutputKind::NEW_FILE;
  Path path_ = Path::RENAME;
  FileIdentity identity_{};
  UniqueFd file_;    // where the bytes go as they come, but for standard output
  UniqueFd target_;  // the existing file, written in place at the end
  bool standardOutput_ = false;
  std::optional<PageBuffer> pending_;  // collects bytes for a regular file, standard output's too
  std::size_t pendingLength_ = 0;
  bool synced_ = false;  // the temporary file's content durable, by prepare()
  std::int64_t length_ = 0;
};

}  // namespace ombrett
