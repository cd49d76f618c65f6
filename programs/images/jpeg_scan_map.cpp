#include "jpeg_scan_map.h"

#include <algorithm>
#include <limits>
#include <memory>

namespace ombrett {
namespace {

// A piece's first blocks noted, for the thread before to meet.
constexpr std::size_t NOTED_BLOCKS = 512;
// Pieces hold no less data than this.
constexpr std::int64_t LEAST_PIECE_BYTES = 256;
constexpr std::size_t READ_BYTES = std::size_t{256} << 10;
// A piece's thread meeting a code no table has within its first blocks
// begins afresh a bit further, up to this many times.
constexpr int MOST_FRESH_STARTS = 256;

using Mark = JpegScanMap::Mark;

// A block's beginning on a path: where, and the path's count there.
struct Noted {
  JpegBitPosition position = 0;
  std::uint64_t mcu = 0;  // from the path's start
  int block = 0;          // in its MCU
  JpegDcValues dc{};      // the differences added up from the path's start
};

enum class End { GOING, ENDED, FAILED, MET };

// A piece's thread decoding the data from its start on, as if an MCU
// began there.
struct Path {
  std::unique_ptr<JpegBits> bits;
  Noted at;  // the block it is at
  std::vector<Noted> noted;
  std::vector<Mark> marks;  // MCUs numbered from the path's start
  End end = End::GOING;
  // Where it met another piece's path: that piece, and its noted block.
  std::size_t metPiece = 0;
  std::size_t metNoted = 0;
};

struct Piece {
  std::int64_t begin = 0;
  std::int64_t end = 0;
  Path path;
};

void mark(Path& path) {
  path.bits->prepare();
  if (path.at.mcu % JpegScanMap::MCUS_APART == 0)
    path.marks.push_back({path.at.mcu, JpegEntry{path.bits->position(), path.at.dc}});
}

// Decodes the block the path is at; false where the path ends there.
bool advance(const JpegScanLayout& layout, Path& path) {
  const JpegScanLayout::Block& block = layout.blocks[static_cast<std::size_t>(path.at.block)];
  int difference = 0;
  const JpegBits::Block decoded = path.bits->block(layout.tables[block.dc], layout.tables[block.ac], difference);
  if (decoded != JpegBits::Block::DECODED) {
    path.end = decoded == JpegBits::Block::PAST_END ? End::ENDED : End::FAILED;
    return false;
  }
  path.at.dc[block.component] = static_cast<std::uint16_t>(path.at.dc[block.component] + difference);
  if (++path.at.block == layout.blocksPerMcu) {
    path.at.block = 0;
    ++path.at.mcu;
    mark(path);
  }
  return true;
}

void beginPath(Path& path) {
  path.at = Noted{};
  path.noted.clear();
  path.marks.clear();
  path.end = End::GOING;
  mark(path);
}

// Decodes the piece from its start to its end, noting its first blocks.
// A piece but the first that meets a code no table has while it notes
// was not in step: it begins afresh a bit further.
void decodePiece(const JpegScanLayout& layout, const JpegReadAt& readAt, Piece& piece, bool first) {
  Path& path = piece.path;
  path.bits = std::make_unique<JpegBits>(readAt, piece.begin * 8, READ_BYTES);
  beginPath(path);
  int freshStarts = 0;
  for (;;) {
    const bool noting = path.noted.size() < NOTED_BLOCKS;
    const bool nearEnd = path.bits->mayBeAt(piece.end);
    if (noting || nearEnd) {
      path.at.position = path.bits->position();
      if (nearEnd && path.at.position >= piece.end * 8) return;
      if (noting) path.noted.push_back(path.at);
    }
    if (advance(layout, path)) continue;
    if (path.end != End::FAILED || first || !noting || ++freshStarts > MOST_FRESH_STARTS) return;
    path.bits->skipBit();
    beginPath(path);
  }
}

// Goes on along the piece's path past its end until it meets a block that
// a later piece's path noted, or the path ends.
void meet(const JpegScanLayout& layout, std::vector<Piece>& pieces, std::size_t index) {
  Path& path = pieces[index].path;
  if (path.end != End::GOING) return;
  std::size_t target = index + 1;
  std::size_t at = 0;
  for (;;) {
    path.at.position = path.bits->position();
    // A piece whose noted blocks are all behind is not met: the next may be.
    while (target < pieces.size()) {
      const std::vector<Noted>& noted = pieces[target].path.noted;
      while (at < noted.size() && noted[at].position < path.at.position) ++at;
      if (at < noted.size()) break;
      ++target;
      at = 0;
    }
    if (target < pieces.size()) {
      const Noted& there = pieces[target].path.noted[at];
      if (there.position == path.at.position && there.block == path.at.block) {
        path.end = End::MET;
        path.metPiece = target;
        path.metNoted = at;
        return;
      }
    }
    if (!advance(layout, path)) return;
  }
}

// The marks of the paths in step, from the first piece's on along the
// paths each met; none where the path in step ends before the last MCU.
std::optional<std::vector<Mark>> chain(const JpegScanLayout& layout, const std::vector<Piece>& pieces) {
  const auto mcus = static_cast<std::int64_t>(layout.mcus());
  std::vector<Mark> marks;
  std::size_t index = 0;
  std::int64_t mcuOffset = 0;  // a path's MCU count to the picture's
  JpegDcValues dcOffset{};
  JpegBitPosition from = std::numeric_limits<JpegBitPosition>::min();
  for (;;) {
    const Path& path = pieces[index].path;
    const JpegBitPosition to = path.end == End::MET ? path.at.position : std::numeric_limits<JpegBitPosition>::max();
    for (const Mark& mark : path.marks) {
      const std::int64_t mcu = static_cast<std::int64_t>(mark.mcu) + mcuOffset;
      if (mark.entry.position < from || mark.entry.position >= to || mcu > mcus) continue;
      if (mcu < 0) return std::nullopt;
      Mark& kept = marks.emplace_back(Mark{static_cast<std::uint64_t>(mcu), mark.entry});
      for (std::size_t at = 0; at < kept.entry.dc.size(); ++at)
        kept.entry.dc[at] = static_cast<std::uint16_t>(kept.entry.dc[at] + dcOffset[at]);
    }
    if (path.end != End::MET) {
      // Its last MCU whole: what follows is not the picture's.
      if (static_cast<std::int64_t>(path.at.mcu) + mcuOffset < mcus) return std::nullopt;
      return marks;
    }
    const Noted& there = pieces[path.metPiece].path.noted[path.metNoted];
    mcuOffset += static_cast<std::int64_t>(path.at.mcu) - static_cast<std::int64_t>(there.mcu);
    for (std::size_t at = 0; at < dcOffset.size(); ++at)
      dcOffset[at] = static_cast<std::uint16_t>(dcOffset[at] + path.at.dc[at] - there.dc[at]);
    from = there.position;
    index = path.metPiece;
  }
}

// Where each piece begins: evenly apart, but never just after a 0xff,
// which would make its stuffing or a fill byte look like data.
std::vector<Piece> cutPieces(const JpegReadAt& readAt, std::int64_t dataStart, std::int64_t fileBytes, int count) {
  const std::int64_t data = fileBytes - dataStart;
  const std::int64_t many = std::clamp<std::int64_t>(data / LEAST_PIECE_BYTES, 1, std::max(count, 1));
  std::vector<Piece> pieces;
  std::vector<std::uint8_t> before(64);
  for (std::int64_t at = 0; at < many; ++at) {
    std::int64_t begin = dataStart + data * at / many;
    if (at > 0) {
      for (bool after = true; after && begin < fileBytes;) {
        const std::size_t got = readAt(begin - 1, before);
        std::size_t run = 0;
        while (run < got && before[run] == 0xff) ++run;
        after = run > 0;
        begin += static_cast<std::int64_t>(run);
      }
      if (begin >= fileBytes || begin <= pieces.back().begin) continue;
    }
    pieces.push_back(Piece{begin, fileBytes, Path{}});
    if (pieces.size() > 1) pieces[pieces.size() - 2].end = begin;
  }
  return pieces;
}

// True where a marker follows the byte that `position` is in (the byte
// itself where the position begins it), fill bytes aside: the data holds
// nothing after its last MCU. Bytes there would be told as extraneous,
// counted from where the library's decoder stopped reading ahead, which
// hangs on how it read the data before: one decoder tells them.
bool endsAtMarker(const JpegReadAt& readAt, JpegBitPosition position) {
  std::int64_t at = position >> 3;
  std::vector<std::uint8_t> bytes(64);
  std::size_t got = readAt(at, bytes);
  std::size_t next = 0;
  if ((position & 7) != 0) {
    // Past the byte, and its stuffing where it is 0xff.
    if (got == 0) return false;
    next = 1;
    if (bytes[0] == 0xff) {
      while (next < got && bytes[next] == 0xff) ++next;
      if (next == got || bytes[next] != 0) return false;
      ++next;
    }
  }
  if (next >= got || bytes[next] != 0xff) return false;
  while (next < got && bytes[next] == 0xff) ++next;
  return next < got && bytes[next] != 0;
}

}  // namespace

std::optional<JpegScanMap> JpegScanMap::find(const JpegScanLayout& layout, const JpegReadAt& readAt,
                                             std::int64_t dataStart, std::int64_t fileBytes, Threads& threads,
                                             int count) {
  if (fileBytes <= dataStart) return std::nullopt;
  std::vector<Piece> pieces = cutPieces(readAt, dataStart, fileBytes, count);
  parallelFor(threads, count, pieces.size(),
              [&](std::size_t index) { decodePiece(layout, readAt, pieces[index], index == 0); });
  parallelFor(threads, count, pieces.size() - 1, [&](std::size_t index) { meet(layout, pieces, index); });
  std::optional<std::vector<Mark>> marks = chain(layout, pieces);
  if (!marks) return std::nullopt;
  JpegScanMap map;
  map.marks_ = std::move(*marks);
  const std::optional<JpegEntry> end = map.entry(layout, readAt, layout.mcus());
  if (!end || !endsAtMarker(readAt, end->position)) return std::nullopt;
  return map;
}

std::optional<JpegEntry> JpegScanMap::entry(const JpegScanLayout& layout, const JpegReadAt& readAt,
                                            std::uint64_t mcu) const {
  const auto after = std::upper_bound(marks_.begin(), marks_.end(), mcu,
                                      [](std::uint64_t value, const Mark& mark) { return value < mark.mcu; });
  if (after == marks_.begin()) return std::nullopt;
  const Mark& mark = *(after - 1);
  return skipMcus(layout, readAt, mark.entry, mcu - mark.mcu);
}

}  // namespace ombrett
