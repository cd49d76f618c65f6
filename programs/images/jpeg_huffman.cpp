#include "jpeg_huffman.h"

#include <algorithm>

namespace ombrett {
namespace {

constexpr std::uint8_t MARKER = 0xff;
constexpr int DC_TABLES = 4;

// How far an AC symbol moves on in its block: 0 where it ends it.
unsigned moves(int symbol) {
  const int run = symbol >> 4;
  return static_cast<unsigned>((symbol & 15) != 0 ? run + 1 : run == 15 ? 16 : 0);
}

// The symbol whose code begins the `bits` top bits of `prefix`, of
// SKIP_LOOKAHEAD bits, and its code's length; none where it is longer.
std::optional<std::pair<int, int>> codeIn(const HuffmanTable& table, unsigned prefix, int bits) {
  for (int length = 1; length <= bits; ++length) {
    const auto code = static_cast<std::int32_t>(prefix >> (HuffmanTable::SKIP_LOOKAHEAD - length));
    if (code <= table.maxCode[static_cast<std::size_t>(length)])
      return std::pair{
          length,
          int{table.values[static_cast<std::size_t>(code + table.valueOffset[static_cast<std::size_t>(length)]) &
                           0xff]}};
  }
  return std::nullopt;
}

// The look-up that skips one AC symbol and its coefficient, or two.
void fillSkip(HuffmanTable& table) {
  constexpr int BITS = HuffmanTable::SKIP_LOOKAHEAD;
  constexpr unsigned MASK = (1u << BITS) - 1;
  for (unsigned prefix = 0; prefix <= MASK; ++prefix) {
    table.skip[prefix] = 0;
    const auto first = codeIn(table, prefix, BITS);
    if (!first) continue;
    const int firstBits = first->first + (first->second & 15);
    if (firstBits > BITS) continue;
    std::uint32_t entry = static_cast<std::uint32_t>(firstBits) | moves(first->second) << 4;
    const auto second =
        moves(first->second) != 0 ? codeIn(table, (prefix << firstBits) & MASK, BITS - firstBits) : std::nullopt;
    const int bothBits = second ? firstBits + second->first + (second->second & 15) : BITS + 1;
    if (bothBits <= BITS) entry |= static_cast<std::uint32_t>(bothBits) << 9 | moves(second->second) << 13;
    table.skip[prefix] = entry;
  }
}

}  // namespace

bool HuffmanTable::build(const JHUFF_TBL& table, bool dc) {
  // The codes' lengths in the symbols' order, then the canonical codes.
  std::array<std::uint8_t, 257> sizes{};
  std::array<std::uint32_t, 257> codes{};
  int count = 0;
  for (int bits = 1; bits <= 16; ++bits) {
    const int many = table.bits[bits];
    if (count + many > 256) return false;
    for (int at = 0; at < many; ++at) sizes[static_cast<std::size_t>(count++)] = static_cast<std::uint8_t>(bits);
  }
  std::uint32_t next = 0;
  int size = sizes[0];
  for (std::size_t at = 0; sizes[at] != 0;) {
    while (sizes[at] == size) codes[at++] = next++;
    if (next >= std::uint32_t{1} << size) return false;  // more codes than the length holds
    next <<= 1;
    ++size;
  }
  std::size_t at = 0;
  for (int bits = 1; bits <= 16; ++bits) {
    if (table.bits[bits] == 0) {
      maxCode[static_cast<std::size_t>(bits)] = -1;
      continue;
    }
    valueOffset[static_cast<std::size_t>(bits)] = static_cast<std::int32_t>(at) - static_cast<std::int32_t>(codes[at]);
    at += table.bits[bits];
    maxCode[static_cast<std::size_t>(bits)] = static_cast<std::int32_t>(codes[at - 1]);
  }
  maxCode[17] = 0xfffff;
  fast.fill(0);
  length.fill(0);
  for (std::size_t symbol = 0; symbol < static_cast<std::size_t>(count); ++symbol) {
    const std::uint8_t value = table.huffval[symbol];
    if (dc && value > 15) return false;
    values[symbol] = value;
    if (length[value] == 0) {
      code[value] = static_cast<std::uint16_t>(codes[symbol]);
      length[value] = sizes[symbol];
    }
    if (sizes[symbol] > LOOKAHEAD) continue;
    const int spare = LOOKAHEAD - sizes[symbol];
    const std::size_t first = std::size_t{codes[symbol]} << spare;
    std::fill_n(fast.begin() + static_cast<std::ptrdiff_t>(first), std::size_t{1} << spare,
                static_cast<std::uint16_t>(sizes[symbol] << 8 | value));
  }
  if (!dc) fillSkip(*this);
  return true;
}

std::optional<JpegScanLayout> JpegScanLayout::of(const jpeg_decompress_struct& info) {
  if (info.progressive_mode || info.arith_code || info.data_precision != 8 || info.comps_in_scan < 1 ||
      info.comps_in_scan > 4 || info.comps_in_scan != info.num_components)
    return std::nullopt;
  JpegScanLayout layout;
  layout.components = info.comps_in_scan;
  const bool single = info.comps_in_scan == 1;
  const int mcuWidth = DCTSIZE * (single ? 1 : info.max_h_samp_factor);
  const int mcuHeight = DCTSIZE * (single ? 1 : info.max_v_samp_factor);
  if (single && (info.cur_comp_info[0]->h_samp_factor != 1 || info.cur_comp_info[0]->v_samp_factor != 1))
    return std::nullopt;
  layout.mcusPerRow = (info.image_width + static_cast<unsigned>(mcuWidth) - 1) / static_cast<unsigned>(mcuWidth);
  layout.mcuRows = (info.image_height + static_cast<unsigned>(mcuHeight) - 1) / static_cast<unsigned>(mcuHeight);
  std::array<bool, 8> built{};
  for (int component = 0; component < info.comps_in_scan; ++component) {
    const jpeg_component_info& in = *info.cur_comp_info[component];
    const int blocks = single ? 1 : in.h_samp_factor * in.v_samp_factor;
    if (layout.blocksPerMcu + blocks > MOST_BLOCKS || in.dc_tbl_no < 0 || in.dc_tbl_no >= DC_TABLES ||
        in.ac_tbl_no < 0 || in.ac_tbl_no >= DC_TABLES)
      return std::nullopt;
    const Block block{static_cast<std::uint8_t>(component), static_cast<std::uint8_t>(in.dc_tbl_no),
                      static_cast<std::uint8_t>(DC_TABLES + in.ac_tbl_no)};
    for (int at = 0; at < blocks; ++at) layout.blocks[static_cast<std::size_t>(layout.blocksPerMcu++)] = block;
    for (const std::uint8_t table : {block.dc, block.ac}) {
      if (built[table]) continue;
      const bool dc = table < DC_TABLES;
      const JHUFF_TBL* given = dc ? info.dc_huff_tbl_ptrs[table] : info.ac_huff_tbl_ptrs[table - DC_TABLES];
      if (given == nullptr || !layout.tables[table].build(*given, dc)) return std::nullopt;
      built[table] = true;
    }
  }
  return layout;
}

JpegBits::JpegBits(const JpegReadAt& readAt, JpegBitPosition position, std::size_t pieceBytes)
    : readAt_(readAt), pieceBytes_(pieceBytes), start_(position >> 3), rawOffset_(start_) {
  while (size_ < 8 && load()) {
  }
  reader_.fill(window_.data());
  reader_.take(static_cast<int>(position & 7));
}

std::int64_t JpegBits::fileOffsetOf(std::uint64_t index) const {
  const auto after = std::lower_bound(stuffed_.begin(), stuffed_.end(), index,
                                      [](const auto& entry, std::uint64_t value) { return entry.first < value; });
  if (after == stuffed_.begin()) return start_ + static_cast<std::int64_t>(index);
  const auto& last = *(after - 1);
  return last.second + static_cast<std::int64_t>(index - last.first - 1);
}

JpegBitPosition JpegBits::position() const {
  const std::uint64_t bit = (base_ + reader_.next) * 8 - static_cast<std::uint64_t>(reader_.count);
  return fileOffsetOf(bit >> 3) * 8 + static_cast<std::int64_t>(bit & 7);
}

bool JpegBits::load() {
  if (ended_) return false;
  raw_.resize(pieceBytes_);
  const std::size_t got = readAt_(rawOffset_, raw_);
  window_.resize(std::max(window_.size(), size_ + got + PAD_BYTES));
  std::size_t at = 0;
  while (at < got) {
    const auto* hit = static_cast<const std::uint8_t*>(std::memchr(raw_.data() + at, MARKER, got - at));
    const std::size_t run = hit == nullptr ? got - at : static_cast<std::size_t>(hit - raw_.data()) - at;
    std::memcpy(window_.data() + size_, raw_.data() + at, run);
    size_ += run;
    at += run;
    if (hit == nullptr) break;
    std::size_t after = at + 1;
    while (after < got && raw_[after] == MARKER) ++after;  // fill bytes
    if (after == got) {
      // Its end unknown yet: read again from the 0xff, unless the piece
      // holds nothing else (or the file ends), taken as the data's end.
      if (at == 0 || got < pieceBytes_) ended_ = true;
      break;
    }
    if (raw_[after] != 0) {  // a marker: the data ends
      ended_ = true;
      break;
    }
    window_[size_++] = MARKER;
    stuffed_.emplace_back(base_ + size_ - 1, rawOffset_ + static_cast<std::int64_t>(after + 1));
    at = after + 1;
  }
  rawOffset_ += static_cast<std::int64_t>(at);
  if (got < pieceBytes_) ended_ = true;
  if (ended_) std::fill_n(window_.begin() + static_cast<std::ptrdiff_t>(size_), PAD_BYTES, 0);
  return !ended_ || got > 0;
}

void JpegBits::prepare() {
  if (ended_ || size_ - reader_.next >= MARGIN_BYTES) return;
  // The window slides to the bytes not yet in the reader's bits.
  std::memmove(window_.data(), window_.data() + reader_.next, size_ - reader_.next);
  base_ += reader_.next;
  size_ -= reader_.next;
  reader_.next = 0;
  const std::uint64_t kept = base_ > 16 ? base_ - 16 : 0;  // its bits hold bytes from before the window
  auto first = std::lower_bound(stuffed_.begin(), stuffed_.end(), kept,
                                [](const auto& entry, std::uint64_t value) { return entry.first < value; });
  if (first != stuffed_.begin()) --first;
  stuffed_.erase(stuffed_.begin(), first);
  while (!ended_ && size_ < MARGIN_BYTES) load();
}

inline int JpegBits::Reader::symbol(const HuffmanTable& table) {
  const unsigned entry = table.fast[static_cast<std::size_t>(bits >> (64 - HuffmanTable::LOOKAHEAD))];
  if (entry != 0) [[likely]] {
    take(static_cast<int>(entry >> 8));
    return static_cast<int>(entry & 0xff);
  }
  for (int length = HuffmanTable::LOOKAHEAD + 1; length <= 16; ++length) {
    const auto code = static_cast<std::int32_t>(bits >> (64 - length));
    if (code <= table.maxCode[static_cast<std::size_t>(length)]) {
      take(length);
      return table.values[static_cast<std::size_t>(code + table.valueOffset[static_cast<std::size_t>(length)]) & 0xff];
    }
  }
  return -1;
}

JpegBits::Block JpegBits::block(const HuffmanTable& dc, const HuffmanTable& ac, int& dcDifference) {
  Reader in = reader_;
  const std::uint8_t* window = window_.data();
  // Bits taken past the data's end, or a code that may run past it.
  const auto ends = [this](const Reader& at, int more) {
    reader_ = at;
    const bool past =
        ended_ && at.next * 8 - static_cast<std::size_t>(at.count) + static_cast<std::size_t>(more) > size_ * 8;
    return more != 0 ? (past ? Block::PAST_END : Block::BAD_CODE) : (past ? Block::PAST_END : Block::DECODED);
  };
  if (in.count < 32) in.fill(window);
  const int size = in.symbol(dc);
  if (size < 0) return ends(in, 16);
  dcDifference = 0;
  if (size != 0) {
    const auto value = static_cast<int>(in.bits >> (64 - size));
    in.take(size);
    dcDifference = value < 1 << (size - 1) ? value - (1 << size) + 1 : value;
  }
  for (int k = 1; k < DCTSIZE2;) {
    if (in.count < 32) in.fill(window);
    const std::uint32_t skipped = ac.skip[static_cast<std::size_t>(in.bits >> (64 - HuffmanTable::SKIP_LOOKAHEAD))];
    if (skipped != 0) [[likely]] {
      const auto first = static_cast<int>(skipped >> 4 & 31);
      if (first == 0) {  // the end of the block
        in.take(static_cast<int>(skipped & 15));
        break;
      }
      k += first;
      const auto both = static_cast<int>(skipped >> 9 & 15);
      if (both == 0 || k >= DCTSIZE2) {
        in.take(static_cast<int>(skipped & 15));
        continue;
      }
      in.take(both);
      const auto second = static_cast<int>(skipped >> 13);
      if (second == 0) break;
      k += second;
      continue;
    }
    const int coded = in.symbol(ac);
    if (coded < 0) return ends(in, 16);
    const int bits = coded & 15;
    const int run = coded >> 4;
    if (bits != 0) {
      in.take(bits);
      k += run + 1;
    } else if (run == 15) {
      k += 16;
    } else {
      break;  // the end of the block
    }
  }
  return ends(in, 0);
}

std::optional<JpegEntry> skipMcus(const JpegScanLayout& layout, const JpegReadAt& readAt, const JpegEntry& entry,
                                  std::uint64_t mcus) {
  JpegBits bits(readAt, entry.position, std::size_t{16} << 10);
  JpegEntry out = entry;
  for (std::uint64_t mcu = 0; mcu < mcus; ++mcu) {
    bits.prepare();
    for (int at = 0; at < layout.blocksPerMcu; ++at) {
      const JpegScanLayout::Block& block = layout.blocks[static_cast<std::size_t>(at)];
      int difference = 0;
      if (bits.block(layout.tables[block.dc], layout.tables[block.ac], difference) != JpegBits::Block::DECODED)
        return std::nullopt;
      out.dc[block.component] = static_cast<std::uint16_t>(out.dc[block.component] + difference);
    }
  }
  out.position = bits.position();
  return out;
}

}  // namespace ombrett
