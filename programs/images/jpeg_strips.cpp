#include "jpeg_strips.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <system_error>
#include <tuple>

#include "errors.h"
#include "jpeg_scan_map.h"

namespace ombrett {
namespace {

// A strip holds never more than this of the picture's pixels.
constexpr std::size_t MOST_STRIP_BYTES = std::size_t{4} << 20;
// What the strips held at once may take.
constexpr std::size_t MOST_HELD_BYTES = std::size_t{24} << 20;
// The data is scanned for restart markers in pieces of this size.
constexpr std::size_t SCAN_BYTES = std::size_t{1} << 20;

constexpr std::uint8_t MARKER = 0xff;
constexpr std::uint8_t START_OF_SCAN = 0xda;

bool isFrame(std::uint8_t marker) {
  return marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
}

// The header as a strip's decoder needs it: every segment but the
// applications' and comments, and where the frame's height is. False where
// the bytes are not laid out as a header is, to the end of its scan's.
bool compactHeader(std::span<const std::uint8_t> bytes, JpegStrips::Plan& plan) {
  if (bytes.size() < 2 || bytes[0] != MARKER || bytes[1] != 0xd8) return false;
  std::vector<std::uint8_t>& out = plan.header;
  out.assign(bytes.begin(), bytes.begin() + 2);
  std::size_t at = 2;
  bool frame = false;
  for (;;) {
    if (at >= bytes.size() || bytes[at] != MARKER) return false;
    while (at < bytes.size() && bytes[at] == MARKER) ++at;  // fill bytes
    if (at + 3 > bytes.size()) return false;
    const std::uint8_t marker = bytes[at++];
    const std::size_t length = std::size_t{bytes[at]} << 8 | bytes[at + 1];
    if (length < 2 || at + length > bytes.size()) return false;
    const bool application = (marker >= 0xe0 && marker <= 0xef) || marker == 0xfe;
    if (!application) {
      out.push_back(MARKER);
      out.push_back(marker);
      out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                 bytes.begin() + static_cast<std::ptrdiff_t>(at + length));
      if (isFrame(marker)) {
        if (length < 5) return false;
        plan.heightAt = out.size() - length + 3;  // after the length and the precision
        frame = true;
      }
    }
    at += length;
    if (marker == START_OF_SCAN) return frame && at == bytes.size();
  }
}

// Tells `found` where the data from each restart in `wanted` (counted from
// 1, rising) begins, just past its marker, as the scan meets it; false
// where the data's markers are not RST0, RST1, ... in turn, `expected` of
// them before the end of the data.
bool findRestarts(const JpegReadAt& readAt, std::int64_t from, const std::vector<std::uint64_t>& wanted,
                  std::uint64_t expected, const std::function<void(std::int64_t)>& found) {
  std::size_t located = 0;
  std::vector<std::uint8_t> piece(SCAN_BYTES + 1);  // and the byte after, for a marker across the cut
  std::uint64_t count = 0;
  for (std::int64_t offset = from;;) {
    const std::size_t got = readAt(offset, piece);
    if (got == 0) break;
    const std::size_t limit = std::min(got, SCAN_BYTES);
    std::size_t at = 0;
    bool ended = false;
    while (at < limit) {
      const void* hit = std::memchr(piece.data() + at, MARKER, limit - at);
      if (hit == nullptr) {
        at = limit;
        break;
      }
      const auto marker = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - piece.data());
      if (marker + 1 >= got) {
        ended = true;  // the file ends on 0xff
        break;
      }
      const std::uint8_t code = piece[marker + 1];
      if (code == 0 || code == MARKER) {  // a stuffed 0xff, or fill before a marker
        at = marker + (code == 0 ? 2 : 1);
        continue;
      }
      if (code < JPEG_RST0 || code > JPEG_RST0 + 7) {
        ended = true;
        break;
      }
      if (code != JPEG_RST0 + (count & 7)) return false;
      ++count;
      if (located < wanted.size() && wanted[located] == count) {
        found(offset + static_cast<std::int64_t>(marker + 2));
        ++located;
      }
      at = marker + 2;
    }
    if (ended || got < piece.size()) break;
    offset += static_cast<std::int64_t>(std::max(at, limit));
  }
  return count == expected && located == wanted.size();
}

// The plan's strips, or none where the picture cannot be cut.
bool planStrips(const jpeg_decompress_struct& info, std::size_t threads, std::size_t stripBytes,
                JpegStrips::Plan& plan) {
  const std::uint32_t width = info.image_width;
  const std::uint32_t height = info.image_height;
  plan.width = width;
  plan.height = height;
  plan.mcuRowPixels = static_cast<std::uint32_t>(DCTSIZE * info.max_v_samp_factor);
  const auto mcuWidth = static_cast<std::uint32_t>(DCTSIZE * info.max_h_samp_factor);
  plan.mcusPerRow = (width + mcuWidth - 1) / mcuWidth;
  plan.restartInterval = info.restart_interval;
  const std::uint32_t mcuRows = (height + plan.mcuRowPixels - 1) / plan.mcuRowPixels;
  // A restart begins row r where r times the MCUs a row is a whole number
  // of intervals: every `step` rows. Without restarts, the scan's map
  // tells where every row begins.
  const unsigned step =
      plan.restartInterval == 0 ? 1 : plan.restartInterval / std::gcd(plan.restartInterval, plan.mcusPerRow);
  // Upsampling a component of fewer rows takes the row above too.
  bool context = false;
  for (int at = 0; at < info.num_components; ++at) context |= info.comp_info[at].v_samp_factor < info.max_v_samp_factor;
  plan.contextMcuRows = context ? step : 0;
  const std::size_t mcuRowBytes = std::size_t{width} * 3 * plan.mcuRowPixels;
  const std::size_t rows = std::max<std::size_t>(1, stripBytes / mcuRowBytes);
  const std::size_t stripRows = (rows + step - 1) / step * step;
  if (stripRows * mcuRowBytes > MOST_STRIP_BYTES || stripRows >= mcuRows || threads < 2) return false;
  plan.stripMcuRows = static_cast<std::uint32_t>(stripRows);
  plan.strips = static_cast<std::uint32_t>((mcuRows + stripRows - 1) / stripRows);
  return true;
}

}  // namespace

bool JpegStrips::mayCut(const jpeg_decompress_struct& info) {
  // One scan of Huffman-coded data, every component in it.
  if (info.progressive_mode || info.arith_code || info.comps_in_scan != info.num_components) return false;
  return info.num_components > 1 || (info.comp_info[0].h_samp_factor == 1 && info.comp_info[0].v_samp_factor == 1);
}

std::unique_ptr<JpegStrips> JpegStrips::cut(const JpegStripSource& source, Threads& threads, int count,
                                            std::size_t stripBytes) {
  const jpeg_decompress_struct& info = source.decoder.info;
  if (!mayCut(info)) return nullptr;
  Plan plan;
  if (!compactHeader(source.header, plan) || !planStrips(info, static_cast<std::size_t>(count), stripBytes, plan))
    return nullptr;
  plan.dataStart = static_cast<std::int64_t>(source.header.size());
  plan.colourSpace = info.jpeg_color_space;
  if (plan.restartInterval == 0) return cutByMap(source, threads, count, std::move(plan));
  // Strip s is decoded from the restart that begins its first row of
  // MCUs, or the one before where upsampling takes the row above.
  std::vector<std::uint64_t> wanted;
  for (std::uint32_t strip = 1; strip < plan.strips; ++strip) {
    const std::uint64_t mcu = std::uint64_t{strip * plan.stripMcuRows - plan.contextMcuRows} * plan.mcusPerRow;
    if (mcu > 0) wanted.push_back(mcu / plan.restartInterval);
  }
  const std::uint64_t mcus =
      std::uint64_t{plan.mcusPerRow} * ((plan.height + plan.mcuRowPixels - 1) / plan.mcuRowPixels);
  const std::uint64_t restarts = (mcus + plan.restartInterval - 1) / plan.restartInterval - 1;
  std::unique_ptr<JpegStrips> strips(
      new JpegStrips(std::move(plan), source.readAt, source.decoder.shown, source.decoder.warn, source.warned));
  strips->located_ = strips->strips_ - static_cast<std::uint32_t>(wanted.size());
  strips->restarts_.assign(strips->strips_, strips->plan_.dataStart);
  strips->start(threads, count);
  if (strips->threads_.empty()) return nullptr;
  // The threads decode the strips from the data's start while the rest of
  // the data is scanned, each strip once its restart is found.
  const bool whole = findRestarts(source.readAt, strips->plan_.dataStart, wanted, restarts,
                                  [&strips = *strips](std::int64_t offset) { strips.locate(offset); });
  if (!whole) return nullptr;
  return strips;
}

std::unique_ptr<JpegStrips> JpegStrips::cutByMap(const JpegStripSource& source, Threads& threads, int count,
                                                 Plan plan) {
  const jpeg_decompress_struct& info = source.decoder.info;
  std::optional<JpegScanLayout> layout = JpegScanLayout::of(info);
  if (!source.fileBytes || !layout) return nullptr;
  std::optional<JpegLeadIn> leadIn = JpegLeadIn::of(*layout);
  if (!leadIn) return nullptr;
  const std::optional<JpegScanMap> map =
      JpegScanMap::find(*layout, source.readAt, plan.dataStart, *source.fileBytes, threads, count);
  if (!map) return nullptr;
  // Each strip's decoder starts where its first row of MCUs does, or the
  // row before where upsampling takes the row above.
  std::vector<JpegEntry> entries(plan.strips);
  for (std::uint32_t strip = 1; strip < plan.strips; ++strip) {
    const std::uint64_t row = std::uint64_t{strip} * plan.stripMcuRows - plan.contextMcuRows;
    if (row == 0) continue;  // from the data's start, as the first
    std::optional<JpegEntry> entry = map->entry(*layout, source.readAt, row * plan.mcusPerRow);
    if (!entry || !leadIn->makes(entry->dc)) return nullptr;
    entries[strip] = *entry;
  }
  std::unique_ptr<JpegStrips> strips(
      new JpegStrips(std::move(plan), source.readAt, source.decoder.shown, source.decoder.warn, source.warned));
  strips->leadIn_ = std::move(leadIn);
  strips->entries_ = std::move(entries);
  strips->located_ = strips->strips_;
  strips->restarts_.assign(strips->strips_, strips->plan_.dataStart);
  strips->start(threads, count);
  if (strips->threads_.empty()) return nullptr;
  return strips;
}

JpegStrips::JpegStrips(Plan plan, JpegReadAt readAt, std::string shown, JpegDecoder::Warn warn, bool warned)
    : plan_(std::move(plan)),
      readAt_(std::move(readAt)),
      shown_(std::move(shown)),
      warn_(std::move(warn)),
      warned_(warned),
      strips_(plan_.strips) {}

JpegStrips::~JpegStrips() = default;

void JpegStrips::start(Threads& threads, int count) {
  const std::size_t stripBytes = std::size_t{plan_.width} * 3 * plan_.mcuRowPixels * plan_.stripMcuRows;
  const std::size_t slots =
      std::clamp<std::size_t>(MOST_HELD_BYTES / stripBytes, 2, static_cast<std::size_t>(count) + 2);
  {
    const std::lock_guard lock(mutex_);
    slots_.resize(std::min<std::size_t>(slots, strips_));
  }
  const std::size_t most = std::min<std::size_t>({static_cast<std::size_t>(count), slots_.size(), strips_});
  threads_.reserve(most);
  for (std::size_t started = 0; started < most; ++started) {
    try {
      threads_.push_back(threads.start([this](const std::stop_token& stop) { work(stop); }));
    } catch (const std::system_error&) {
      break;  // the system allows no more: the strips are shared by those started
    }
  }
}

std::size_t JpegStrips::heldBytes() const {
  const std::size_t stripBytes = std::size_t{plan_.width} * 3 * plan_.mcuRowPixels * plan_.stripMcuRows;
  // A decoder keeps about three rows of MCUs of its components.
  return slots_.size() * stripBytes + threads_.size() * 3 * std::size_t{plan_.width} * 3 * plan_.mcuRowPixels;
}

std::uint32_t JpegStrips::firstRow(std::uint32_t strip) const {
  return strip * plan_.stripMcuRows * plan_.mcuRowPixels;
}

std::uint32_t JpegStrips::endRow(std::uint32_t strip) const {
  return std::min<std::uint64_t>(std::uint64_t{strip + 1} * plan_.stripMcuRows * plan_.mcuRowPixels, plan_.height);
}

void JpegStrips::work(const std::stop_token& stop) {
  for (;;) {
    std::uint32_t strip = 0;
    std::int64_t offset = 0;
    {
      std::unique_lock lock(mutex_);
      // Past a strip that failed none is needed: those before it are taken.
      const auto needed = [&] { return next_ < strips_ && next_ <= failed_; };
      if (!wake_.wait(lock, stop, [&] { return !needed() || next_ < released_ + slots_.size(); }) || !needed()) return;
      strip = next_++;
      if (!wake_.wait(lock, stop, [&] { return located_ > strip || strip > failed_; })) return;
      if (strip > failed_) continue;
      offset = restarts_[strip];
    }
    Slot& slot = slots_[strip % slots_.size()];
    std::exception_ptr failure;
    try {
      decode(strip, offset, slot);
    } catch (...) {
      failure = std::current_exception();
    }
    {
      const std::lock_guard lock(mutex_);
      slot.strip = strip;
      slot.failure = failure;
      slot.rowsHanded = false;
      slot.done = true;
      if (failure) failed_ = std::min(failed_, strip);
    }
    done_.notify_all();
    if (failure) wake_.notify_all();
  }
}

void JpegStrips::locate(std::int64_t offset) {
  {
    const std::lock_guard lock(mutex_);
    restarts_[located_++] = offset;
  }
  wake_.notify_all();
}

std::span<const std::uint8_t> JpegStrips::next() {
  std::unique_lock lock(mutex_);
  if (handed_ > released_) {
    slots_[released_ % slots_.size()].done = false;
    released_ = handed_;
    wake_.notify_all();
  }
  if (handed_ == strips_) return {};
  Slot& slot = slots_[handed_ % slots_.size()];
  done_.wait(lock, [&] { return slot.done && slot.strip == handed_; });
  // A strip that failed tells its warning as one decoder would have, gives
  // the rows decoded before the failure, then throws; it stays unhanded,
  // so that a call after this throws again.
  if (slot.failure) {
    const bool rows = !slot.rowsHanded && !slot.rows.empty();
    slot.rowsHanded = true;
    tellWarning(slot, lock);
    if (rows) return slot.rows;
    std::rethrow_exception(slot.failure);
  }
  ++handed_;
  tellWarning(slot, lock);
  return slot.rows;
}

void JpegStrips::tellWarning(const Slot& slot, std::unique_lock<std::mutex>& lock) {
  if (slot.warning.empty() || warned_) return;
  warned_ = true;
  lock.unlock();
  warn_(slot.warning);
  lock.lock();
}

std::pair<std::vector<std::uint8_t>, std::int64_t> JpegStrips::leadIn(std::uint32_t strip) const {
  const JpegEntry& entry = entries_[strip];
  // The byte the strip's first bit is in, and where the next byte is: past
  // its stuffing where it is 0xff.
  std::int64_t at = entry.position >> 3;
  std::vector<std::uint8_t> bytes(16);
  std::size_t got = readAt_(at, bytes);
  if (got == 0) throw Error("cannot read input " + shown_ + ": Premature end of input file");
  const std::uint8_t byte = bytes[0];
  ++at;
  if (byte == MARKER) {
    for (std::size_t next = 1;; ++next, ++at) {
      if (next == got) {
        got = readAt_(at, bytes);
        next = 0;
        if (got == 0) throw Error("cannot read input " + shown_ + ": Premature end of input file");
      }
      if (bytes[next] != MARKER) break;
    }
    ++at;  // the stuffed zero
  }
  std::vector<std::uint8_t> row = leadIn_->row(entry.dc, static_cast<int>(entry.position & 7), byte);
  if (row.empty()) throw Error("cannot read input " + shown_ + ": its data changed while it was read");
  return {std::move(row), at};
}

void JpegStrips::decode(std::uint32_t strip, std::int64_t from, Slot& slot) const {
  const std::uint32_t first = firstRow(strip);
  const std::uint32_t end = endRow(strip);
  const std::uint32_t startMcuRow = strip == 0 ? 0 : strip * plan_.stripMcuRows - plan_.contextMcuRows;
  const std::uint32_t startRow = startMcuRow * plan_.mcuRowPixels;
  // Without restarts, a made-up row of MCUs comes first.
  std::vector<std::uint8_t> lead;
  std::int64_t offset = from;
  if (leadIn_ && startMcuRow > 0) std::tie(lead, offset) = leadIn(strip);
  const std::uint32_t leadRows = lead.empty() ? 0 : plan_.mcuRowPixels;
  std::vector<std::uint8_t> header = plan_.header;
  header[plan_.heightAt] = static_cast<std::uint8_t>((plan_.height - startRow + leadRows) >> 8);
  header[plan_.heightAt + 1] = static_cast<std::uint8_t>(plan_.height - startRow + leadRows);
  header.insert(header.end(), lead.begin(), lead.end());
  // The header, then the data from the restart on.
  std::size_t headerGiven = 0;
  JpegDecoder::Read read = [&](std::span<std::uint8_t> into) -> std::size_t {
    if (headerGiven < header.size()) {
      const std::size_t count = std::min(into.size(), header.size() - headerGiven);
      std::copy_n(header.begin() + static_cast<std::ptrdiff_t>(headerGiven), count, into.begin());
      headerGiven += count;
      return count;
    }
    const std::size_t got = readAt_(offset, into);
    offset += static_cast<std::int64_t>(got);
    return got;
  };
  slot.warning.clear();
  JpegDecoder decoder(std::move(read), shown_, [&slot](const std::string& text) { slot.warning = text; });
  if (plan_.restartInterval != 0)
    decoder.firstRestart = static_cast<int>(std::uint64_t{startMcuRow} * plan_.mcusPerRow / plan_.restartInterval & 7);
  decoder.readHeader();
  // Without the applications' segments, the colour space is the picture's
  // as its whole header told it.
  jpeg_decompress_struct& info = decoder.info;
  info.jpeg_color_space = plan_.colourSpace;
  decoder.cmyk = plan_.colourSpace == JCS_CMYK || plan_.colourSpace == JCS_YCCK;
  info.out_color_space = decoder.cmyk ? JCS_CMYK : JCS_RGB;
  decoder.run([&info] { jpeg_start_decompress(&info); });
  if (first + leadRows > startRow)
    decoder.run([&info, skip = first + leadRows - startRow] { jpeg_skip_scanlines(&info, skip); });
  const std::size_t rowBytes = std::size_t{plan_.width} * 3;
  slot.rows.resize(std::size_t{end - first} * rowBytes);
  std::uint32_t row = first;
  try {
    for (; row < end; ++row) decoder.readRow(slot.rows.data() + (row - first) * rowBytes);
    // The last strip reads on to the end marker, as one decoder does, so
    // that a picture cut short there is refused too: one decoder does so
    // as it reads the last row, which it then does not give.
    if (strip + 1 == strips_) {
      row = end - 1;
      decoder.run([&info] { jpeg_finish_decompress(&info); });
    }
  } catch (...) {
    slot.rows.resize(std::size_t{row - first} * rowBytes);
    throw;
  }
}

}  // namespace ombrett
