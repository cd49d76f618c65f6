// The converter's only way to its files: the input, the output and the
// palette, each on a channel. Real on disk, in memory for the tests.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace ombrett {

// The small numbers that name the open files.
enum Channel : int {
  INPUT_CHANNEL = 1,
  OUTPUT_CHANNEL = 2,
  PALETTE_CHANNEL = 3,
  // A second output, put in place just before OUTPUT_CHANNEL's: the header
  // beside a C source.
  HEADER_CHANNEL = 4,
  // The files a --tiles run writes beside its tile data, second outputs as
  // the header is: the map, its attributes, the palette, the preview.
  TILE_MAP_CHANNEL = 5,
  TILE_ATTRIBUTES_CHANNEL = 6,
  TILE_PALETTE_CHANNEL = 7,
  PREVIEW_CHANNEL = 8,
};

// What an output does to the file system, for the messages about the run.
enum class OutputKind {
  NEW_FILE,       // nothing of that name existed
  REPLACED_FILE,  // an existing regular file gets the new content
  STREAM,         // a pipe, a device or standard output, written as it goes
};

// A file as the file system knows it, whatever name reached it.
struct FileIdentity {
  dev_t device;
  ino_t inode;
  bool operator==(const FileIdentity&) const = default;
};

// Where a file is, or would be made: the folder that holds it, as the file
// system knows it, and its name there.
struct FilePlace {
  FileIdentity folder;
  std::string entry;
  bool operator==(const FilePlace&) const = default;
};

class Files {
 public:
  virtual ~Files() = default;

  // The folder that a relative name is looked up in, for messages.
  virtual std::string folderOf(const std::string& name) = 0;
  // Opens an existing file for reading; never creates one. Refuses a file
  // that the output already open is.
  virtual void openInput(const std::string& name, Channel channel) = 0;
  virtual void openStandardInput(Channel channel) = 0;
  // Opens the file that the conversion writes. What is written there becomes
  // the file of that name only when the channels are closed without error.
  // Refuses a file that an open input or the other output is. Messages call
  // it by the channel's role: the palette written back on PALETTE_CHANNEL,
  // the output otherwise. HEADER_CHANNEL's is a second output, open with
  // OUTPUT_CHANNEL's.
  virtual OutputKind openOutput(const std::string& name, Channel channel) = 0;
  virtual void openStandardOutput(Channel channel) = 0;
  // Reads up to into.size() bytes at the channel's current position into the
  // front of `into` and moves the position past them. Returns the count; a
  // read may deliver fewer bytes than asked, and 0 only at the end of input.
  virtual std::size_t read(Channel channel, std::span<std::uint8_t> into) = 0;
  // True where the input can also be read at any offset, by several threads
  // at once: a regular file opened by name, whose byte 0 is the image's.
  virtual bool readsAtAnyOffset(Channel channel) = 0;
  // Reads the bytes from `offset` on into `into`, all of them unless the
  // file ends first; returns the count. The channel's position stays where
  // it is. Safe to call from several threads at once.
  virtual std::size_t readAt(Channel channel, std::int64_t offset, std::span<std::uint8_t> into) = 0;
  // True once the reads have reached the end of the file: after a read that
  // found nothing, and after one that ended at the last byte of a file whose
  // length is known.
  virtual bool endOfFile(Channel channel) = 0;
  // The bytes the input has from where it was opened on, where it is a
  // regular file.
  virtual std::optional<std::int64_t> inputLength(Channel channel) = 0;
  // True where a read would find bytes without waiting for them: always for
  // a regular file, for a pipe only while it holds some.
  virtual bool inputReady(Channel channel) = 0;
  // Writes all the bytes at the channel's current position.
  virtual void write(Channel channel, std::span<const std::uint8_t> bytes) = 0;
  // Closes every channel; the output file is complete when this returns.
  virtual void closeChannels() = 0;
  // The file that `name` leads to now, following links; nothing where it
  // leads nowhere, or where files have no identity to tell.
  virtual std::optional<FileIdentity> identityOf(const std::string&) { return std::nullopt; }
  // Where `name` leads, its own symbolic links followed, whether or not a
  // file is there yet; nothing where its folder is not there, or where
  // files have no identity to tell.
  virtual std::optional<FilePlace> placeOf(const std::string&) { return std::nullopt; }
  // Why outputs cannot be made in `folder`, as an error number (ENOENT,
  // ENOTDIR, EACCES); 0 where they can.
  virtual int folderProblem(const std::string&) { return 0; }
  // How many conversions, each with files of its own and `outputsEach`
  // outputs, can hold them open at once within what the system lets the
  // process open; nothing where it sets no bound.
  virtual std::optional<int> conversionsOpenAtOnce(int /*outputsEach*/) { return std::nullopt; }
  // Why outputs cannot be made in `folder` once makeFolders has made what
  // is missing of it: folderProblem's answer for the longest part of it
  // that exists, or EEXIST where a link to nothing stands in the way of a
  // folder to make; 0 where they can.
  virtual int foldersProblem(const std::string&) { return 0; }
  // Whether the folder that `folder` leads to, as far as it exists, its
  // symbolic links followed, is `root` or lies under it: told by the
  // identities of the folders above it, not by names. True where files have
  // no identity to tell.
  virtual bool leadsWithin(const std::string&, const std::string&) { return true; }
  // Where the folder `folder` is, or would be made by makeFolders: the
  // folder that its longest existing part leads to, its symbolic links
  // followed, and as its entry the path still to make below that ("" where
  // none). Nothing where files have no identity to tell.
  virtual std::optional<FilePlace> folderPlaceOf(const std::string&) { return std::nullopt; }
  // Makes the folders of `folder` that are missing, as `mkdir -p` would;
  // their names are made durable as the outputs' are. Throws Error where
  // one cannot be made.
  virtual void makeFolders(const std::string& folder) = 0;
};

}  // namespace ombrett
