/*
 * Builds a row of MCUs from the scan's own Huffman tables, so that it ends on given DC values and
 * a given bit count modulo 8. acWays() searches each AC table in use once, when of() makes the
 * object, and its symbol lists are kept for later rows. For a row, rowBlocks() first splits each
 * component's DC value into differences, which fixes the DC bits; chooseResidues() then picks an
 * AC list for each block to bring the total right; StuffedBits writes the result. Where a step
 * finds no answer, row() gives no bytes.
 */
#include "jpeg_lead_in.h"

#include <algorithm>
#include <array>
#include <deque>

namespace ombrett {
namespace {

constexpr int MOST_TERMS = 4;  // nonzero DC differences that make up a value

// A range of whole numbers, both ends included.
struct Span {
  int low = 0;
  int high = 0;
};

// The DC differences a table codes: for each size, those of that many bits.
std::vector<Span> codedDifferences(const HuffmanTable& table) {
  // A size of 3 gives 4..7 and -7..-4. The order matters: zero comes first if it has a code, then
  // sizes upwards with the positive span before the negative, and differences() finds the smallest
  // positive difference by its place.
  std::vector<Span> spans;
  if (table.length[0] != 0) spans.push_back({0, 0});
  for (int size = 1; size <= 15; ++size) {
    if (table.length[static_cast<std::size_t>(size)] == 0) continue;
    spans.push_back({1 << (size - 1), (1 << size) - 1});
    spans.push_back({1 - (1 << size), -(1 << (size - 1))});
  }
  return spans;
}

// Every sum of a value of `sums` and one of `terms`, the spans merged.
std::vector<Span> add(const std::vector<Span>& sums, const std::vector<Span>& terms) {
  std::vector<Span> out;
  for (const Span& a : sums) {
    for (const Span& b : terms) out.push_back({a.low + b.low, a.high + b.high});
  }
  std::sort(out.begin(), out.end(), [](const Span& a, const Span& b) { return a.low < b.low; });
  std::vector<Span> merged;
  for (const Span& span : out) {
    // The + 1 joins spans that only touch, as 1..1 and 2..3 make 1..3. The result is sorted and
    // disjoint, which keeps the lists short as terms are added.
    if (!merged.empty() && span.low <= merged.back().high + 1) {
      merged.back().high = std::max(merged.back().high, span.high);
    } else {
      merged.push_back(span);
    }
  }
  return merged;
}

bool holds(const std::vector<Span>& spans, int value) {
  return std::any_of(spans.begin(), spans.end(),
                     [value](const Span& span) { return span.low <= value && value <= span.high; });
}

// `blocks` DC differences the table codes that add up to `target`: a few
// terms, then zeros, or pairs that cancel where zero has no code; none
// where there are no such.
std::optional<std::vector<int>> differences(const HuffmanTable& table, int target, std::size_t blocks) {
  // sums[n] holds what exactly n terms can add up to, and the smallest n that reaches the target
  // is taken. With codes for 0 and sizes 1 and 2, a target of 5 is not in sums[1] (-3..3) but is
  // in sums[2] (-6..6): the terms come out as 2, then 3, and zeros fill the other blocks.
  const std::vector<Span> terms = codedDifferences(table);
  const bool zero = table.length[0] != 0;
  // With a code for zero, terms[1] is read below, so there must be a second span.
  if (terms.size() < (zero ? 2u : 1u)) return std::nullopt;
  const int least = zero ? terms[1].low : terms[0].low;  // the smallest positive difference
  std::vector<std::vector<Span>> sums{{Span{0, 0}}};
  for (int count = 1; count <= MOST_TERMS; ++count) sums.push_back(add(sums.back(), terms));
  for (std::size_t count = 0; count <= std::min<std::size_t>(MOST_TERMS, blocks); ++count) {
    const std::size_t rest = blocks - count;
    // Without a zero code the remaining blocks are filled by pairs, so their number must be even.
    if (!holds(sums[count], target) || (!zero && rest % 2 != 0)) continue;
    std::vector<int> out;
    int left = target;
    for (std::size_t term = count; term > 0; --term) {
      // A term that leaves what the others can add up to.
      for (const Span& b : terms) {
        // A value v of b will do if left - v lies in a span that term - 1 terms can reach. The
        // test is whether b and that span, mirrored around left, overlap; the lowest value of the
        // overlap is taken. As sums[0] is only 0, the last term leaves nothing over.
        const auto fits = std::find_if(sums[term - 1].begin(), sums[term - 1].end(), [&](const Span& a) {
          return std::max(b.low, left - a.high) <= std::min(b.high, left - a.low);
        });
        if (fits == sums[term - 1].end()) continue;
        const int value = std::max(b.low, left - fits->high);
        out.push_back(value);
        left -= value;
        break;
      }
    }
    for (std::size_t at = 0; at < rest; ++at) out.push_back(zero ? 0 : (at % 2 == 0 ? least : -least));
    return out;
  }
  return std::nullopt;
}

using AcWays = JpegLeadIn::AcWays;

// A breadth-first search, so the first way found to a state has the fewest symbols. If symbol 0x01
// has a 2-bit code and 0x00 a 4-bit one, 0x00 alone gives residue 4, and 0x01 then 0x00 gives 2 +
// 1 + 4 = 7.
AcWays acWays(const HuffmanTable& table) {
  constexpr std::size_t STATES = std::size_t{64} * 8;
  // States: the coefficient the next symbol codes (1 to 63) and the bits
  // so far modulo 8; each reached first by the fewest symbols.
  struct From {
    int state = -1;
    std::uint8_t symbol = 0;
  };
  std::array<From, STATES> from{};
  std::array<bool, STATES> seen{};
  std::array<From, 8> ends{};
  std::array<bool, 8> ended{};
  // The start: coefficient 1 with no bits so far. Each symbol moves on in the block, so no path
  // returns here and the walk back below can stop at 8.
  std::deque<int> queue{1 * 8};
  seen[8] = true;
  while (!queue.empty()) {
    const int state = queue.front();
    queue.pop_front();
    const int k = state / 8;
    for (int symbol = 0; symbol < 256; ++symbol) {
      const int length = table.length[static_cast<std::size_t>(symbol)];
      if (length == 0) continue;
      const int size = symbol & 15;
      const int run = symbol >> 4;
      // A block also ends without an end symbol when its last coefficient, 63, is coded and next
      // comes to exactly 64. Beyond 64 the symbol would overrun the block and is passed over.
      const int next = size != 0 ? k + run + 1 : run == 15 ? k + 16 : 64;  // 64: the block ends
      const int bits = (state % 8 + length + size) % 8;
      if (next > 64) continue;
      if (next == 64) {
        if (!ended[static_cast<std::size_t>(bits)])
          ends[static_cast<std::size_t>(bits)] = {state, static_cast<std::uint8_t>(symbol)};
        ended[static_cast<std::size_t>(bits)] = true;
        continue;
      }
      const int reached = next * 8 + bits;
      if (seen[static_cast<std::size_t>(reached)]) continue;
      seen[static_cast<std::size_t>(reached)] = true;
      from[static_cast<std::size_t>(reached)] = {state, static_cast<std::uint8_t>(symbol)};
      queue.push_back(reached);
    }
  }
  AcWays ways;
  for (std::size_t bits = 0; bits < 8; ++bits) {
    if (!ended[bits]) continue;
    // The links lead from the end back to the start, so the symbols are gathered last first and
    // then reversed.
    std::vector<std::uint8_t> symbols{ends[bits].symbol};
    for (int state = ends[bits].state; state != 8; state = from[static_cast<std::size_t>(state)].state)
      symbols.push_back(from[static_cast<std::size_t>(state)].symbol);
    std::reverse(symbols.begin(), symbols.end());
    ways[bits] = std::move(symbols);
  }
  return ways;
}

// The bits in the magnitude, which is the DC symbol for a difference: 0 for 0, 3 for both 5 and
// -5.
int sizeOf(int value) {
  int size = 0;
  for (int magnitude = value < 0 ? -value : value; magnitude != 0; magnitude >>= 1) ++size;
  return size;
}

// Bits into bytes, each 0xff followed by a stuffed 0x00.
class StuffedBits {
 public:
  // Writes the low `count` bits of `value`, highest first; a count of 0 writes nothing. An
  // unfinished byte stays in byte_ and does not reach `bytes`, so the caller must end on a whole
  // byte.
  void put(std::uint32_t value, int count) {
    for (int at = count - 1; at >= 0; --at) {
      byte_ = static_cast<std::uint8_t>(byte_ << 1 | ((value >> at) & 1));
      if (++bits_ < 8) continue;
      bytes.push_back(byte_);
      if (byte_ == 0xff) bytes.push_back(0);
      bits_ = 0;
      byte_ = 0;
    }
  }
  std::vector<std::uint8_t> bytes;

 private:
  std::uint8_t byte_ = 0;
  int bits_ = 0;
};

// The pointers lead into the layout and the ways given to rowBlocks(), which must outlive the row.
// dcBits counts the DC code and the difference's bits together.
struct RowBlock {
  const HuffmanTable* dc = nullptr;
  const AcWays* ways = nullptr;
  const HuffmanTable* ac = nullptr;
  int difference = 0;
  int dcBits = 0;
};

// The row's blocks in order, each with its DC difference; none where a
// component's value cannot be made up of differences its table codes.
std::optional<std::vector<RowBlock>> rowBlocks(const JpegScanLayout& layout, const JpegDcValues& dc,
                                               const std::array<AcWays, 8>& ways) {
  std::array<std::vector<int>, 4> perComponent;
  for (int component = 0; component < layout.components; ++component) {
    std::size_t blocks = 0;
    const JpegScanLayout::Block* first = nullptr;
    for (int at = 0; at < layout.blocksPerMcu; ++at) {
      const JpegScanLayout::Block& block = layout.blocks[static_cast<std::size_t>(at)];
      if (block.component != component) continue;
      if (first == nullptr) first = &block;
      blocks += layout.mcusPerRow;
    }
    if (first == nullptr) return std::nullopt;
    // DC values are kept modulo 2^16 but differences are signed, so 65530 is aimed at as -6.
    const auto target = static_cast<std::int16_t>(dc[static_cast<std::size_t>(component)]);
    std::optional<std::vector<int>> made = differences(layout.tables[first->dc], target, blocks);
    if (!made) return std::nullopt;
    perComponent[static_cast<std::size_t>(component)] = std::move(*made);
  }
  std::vector<RowBlock> row;
  // DC prediction runs within a component, so each takes its own differences in turn while the
  // blocks follow the scan's interleaved order.
  std::array<std::size_t, 4> taken{};
  for (std::uint32_t mcu = 0; mcu < layout.mcusPerRow; ++mcu) {
    for (int at = 0; at < layout.blocksPerMcu; ++at) {
      const JpegScanLayout::Block& block = layout.blocks[static_cast<std::size_t>(at)];
      const int difference = perComponent[block.component][taken[block.component]++];
      const HuffmanTable& table = layout.tables[block.dc];
      const int size = sizeOf(difference);
      row.push_back({&table, &ways[block.ac], &layout.tables[block.ac], difference,
                     table.length[static_cast<std::size_t>(size)] + size});
    }
  }
  return row;
}

// For each block, the residue of its AC bits, so that the row's bits are
// `residue` modulo 8; false where none are.
bool chooseResidues(std::vector<RowBlock>& row, int residue, std::vector<std::uint8_t>& chosen) {
  // reach[i]: the residues that the first i blocks can end on, as bits.
  std::vector<std::uint8_t> reach(row.size() + 1, 0);
  // Before the first block there are no bits, so only residue 0 is reached.
  reach[0] = 1;
  for (std::size_t at = 0; at < row.size(); ++at) {
    for (int before = 0; before < 8; ++before) {
      if ((reach[at] >> before & 1) == 0) continue;
      for (int ac = 0; ac < 8; ++ac) {
        if ((*row[at].ways)[static_cast<std::size_t>(ac)])
          reach[at + 1] |= static_cast<std::uint8_t>(1 << ((before + row[at].dcBits + ac) % 8));
      }
    }
  }
  if ((reach.back() >> residue & 1) == 0) return false;
  chosen.assign(row.size(), 0);
  // Backwards from the wanted residue, each block takes an AC residue whose remainder the blocks
  // before it can reach; the forward pass ensures there is one.
  for (std::size_t at = row.size(); at > 0; --at) {
    for (int ac = 0; ac < 8; ++ac) {
      // The + 16 offsets C++'s negative remainders: for residue 3, dcBits 6 and ac 4, -7 becomes
      // 1, and 1 + 6 + 4 = 11 is 3 modulo 8.
      const int before = ((residue - row[at - 1].dcBits - ac) % 8 + 16) % 8;
      if (!(*row[at - 1].ways)[static_cast<std::size_t>(ac)] || (reach[at - 1] >> before & 1) == 0) continue;
      chosen[at - 1] = static_cast<std::uint8_t>(ac);
      residue = before;
      break;
    }
  }
  return true;
}

}  // namespace

std::optional<JpegLeadIn> JpegLeadIn::of(const JpegScanLayout& layout) {
  JpegLeadIn lead(layout);
  std::array<bool, 8> found{};
  bool anyResidue = false;
  for (int at = 0; at < layout.blocksPerMcu; ++at) {
    const std::uint8_t ac = layout.blocks[static_cast<std::size_t>(at)].ac;
    if (found[ac]) continue;
    found[ac] = true;
    lead.ways_[ac] = acWays(layout.tables[ac]);
    // One table with all eight residues is enough, since a single block of it can make up for the
    // others: if they leave 5 and 2 is wanted, it takes 5, as 10 is 2 modulo 8.
    anyResidue |=
        std::all_of(lead.ways_[ac].begin(), lead.ways_[ac].end(), [](const auto& way) { return way.has_value(); });
  }
  if (!anyResidue) return std::nullopt;
  return lead;
}

// Only the DC side is tested; row() can still come back empty if the AC residues do not work out.
bool JpegLeadIn::makes(const JpegDcValues& dc) const { return rowBlocks(layout_, dc, ways_).has_value(); }

// `taken` must be 0 to 7, the bits of `byte` that the made blocks stand in for.
std::vector<std::uint8_t> JpegLeadIn::row(const JpegDcValues& dc, int taken, std::uint8_t byte) const {
  std::optional<std::vector<RowBlock>> blocks = rowBlocks(layout_, dc, ways_);
  std::vector<std::uint8_t> chosen;
  if (!blocks || !chooseResidues(*blocks, taken, chosen)) return {};
  StuffedBits out;
  for (std::size_t at = 0; at < blocks->size(); ++at) {
    const RowBlock& block = (*blocks)[at];
    const int size = sizeOf(block.difference);
    out.put(block.dc->code[static_cast<std::size_t>(size)], block.dc->length[static_cast<std::size_t>(size)]);
    // JPEG writes a negative difference as its value plus 2^size - 1, so -5 in 3 bits is 2, or
    // 010; the leading 0 marks it negative.
    const int value = block.difference < 0 ? block.difference + (1 << size) - 1 : block.difference;
    out.put(static_cast<std::uint32_t>(value), size);
    for (const std::uint8_t symbol : *(*block.ways)[chosen[at]]) {
      out.put(block.ac->code[symbol], block.ac->length[symbol]);
      const int bits = symbol & 15;
      // The coefficient's value is free, as only its bit count matters here: a 1 followed by
      // zeros, so 4 for 3 bits.
      if (bits != 0) out.put(std::uint32_t{1} << (bits - 1), bits);
    }
  }
  // The blocks end `taken` bits into a byte, so these bits complete it and nothing is left in
  // byte_. Stuffing goes by the completed byte: made bits 111 before the low five bits of 0x1f
  // give 0xff and a 0x00 after it.
  out.put(byte, 8 - taken);
  return std::move(out.bytes);
}

}  // namespace ombrett
