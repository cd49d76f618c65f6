#include "memory_services.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace ombrett {

MemoryServices::MemoryServices(bool live, int height, int width, int startRow)
    : screen(static_cast<std::size_t>(height), std::string(static_cast<std::size_t>(width), ' ')),
      live_(live),
      height_(height),
      width_(width),
      row_(startRow) {}

std::string MemoryServices::rowText(int row) const {
  std::string text = screen.at(static_cast<std::size_t>(row - 1));
  text.erase(text.find_last_not_of(' ') + 1);
  return text;
}

void MemoryServices::put(std::string_view text) {
  std::string& line = screen[static_cast<std::size_t>(row_ - 1)];
  for (char c : text) {
    if (column_ > width_) throw std::logic_error("text wrapped past the screen's last column");
    line[static_cast<std::size_t>(column_ - 1)] = c;
    ++column_;
  }
  transcript.append(text);
}

void MemoryServices::lineEnd() {
  transcript += '\n';
  column_ = 1;
  if (row_ < height_) {
    ++row_;
    return;
  }
  screen.erase(screen.begin());
  screen.emplace_back(static_cast<std::size_t>(width_), ' ');
}

void MemoryServices::printLine(std::string_view text) {
  put(text);
  lineEnd();
}

std::optional<ConsoleSize> MemoryServices::consoleSize() {
  if (!live_) return std::nullopt;
  return ConsoleSize{height_, width_};
}

std::optional<std::string> MemoryServices::readLineAfterPrompt(std::string_view prompt) {
  events.push_back("prompt " + std::string(prompt));
  put(prompt);
  if (typedNames.empty()) return std::nullopt;
  std::string name = typedNames.front();
  typedNames.pop_front();
  put(name);  // as the terminal echoes it
  lineEnd();
  return name;
}

void MemoryServices::placeCursor(std::optional<int> row, int column) {
  if (!live_) throw std::logic_error("cursor moved on a console that cannot rewrite in place");
  ++cursorMoves;
  if (row) {
    if (*row < 1 || *row > height_) throw std::logic_error("cursor placed off the screen");
    row_ = *row;
  }
  column_ = column;
}

Clock::time_point MemoryServices::now() {
  clock_ += clockStep;
  return clock_;
}

void MemoryServices::openInput(const std::string& name, Channel channel) {
  events.push_back("open " + name);
  if (!files.contains(name)) throw systemError("cannot open input", name, ENOENT);
  inputs_[channel] = OpenInput{name};
}

void MemoryServices::openStandardInput(Channel channel) {
  events.push_back("open standard input");
  inputs_[channel] = OpenInput{"-"};
}

OutputKind MemoryServices::openOutput(const std::string& name, Channel channel) {
  events.push_back("create " + name);
  if (channel == HEADER_CHANNEL) {
    header_ = {name, {}};
    return files.contains(name) ? OutputKind::REPLACED_FILE : OutputKind::NEW_FILE;
  }
  outputName_ = name;
  outputRole_ = channel == PALETTE_CHANNEL ? "palette" : "output";
  return files.contains(name) ? OutputKind::REPLACED_FILE : OutputKind::NEW_FILE;
}

void MemoryServices::openStandardOutput(Channel) {
  events.push_back("create standard output");
  outputName_ = std::string(1, '-');
}

const Bytes& MemoryServices::contents(const std::string& name) const {
  return name == "-" ? standardInput : files.at(name);
}

std::size_t MemoryServices::read(Channel channel, std::span<std::uint8_t> into) {
  OpenInput& input = inputs_.at(channel);
  const Bytes& data = contents(input.name);
  std::size_t count = std::min(into.size(), data.size() - std::min(input.position, data.size()));
  if (readSize && count > 0) count = std::clamp<std::size_t>(readSize(into.size()), 1, count);
  if (readFailsFrom && channel == INPUT_CHANNEL && static_cast<std::int64_t>(input.position + count) > *readFailsFrom) {
    throw systemError("cannot read input", input.name, EIO);
  }
  std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(input.position), count, into.begin());
  input.position += count;
  if (count == 0) input.sawEnd = true;
  return count;
}

std::size_t MemoryServices::readAt(Channel channel, std::int64_t offset, std::span<std::uint8_t> into) {
  // Only looks things up, so several threads may read at once.
  const std::string& name = inputs_.at(channel).name;
  if (readAtFailsFrom && offset + static_cast<std::int64_t>(into.size()) > *readAtFailsFrom) {
    throw systemError("cannot read input", name, EIO);
  }
  const Bytes& data = contents(name);
  const auto from = std::min(static_cast<std::size_t>(offset), data.size());
  const std::size_t count = std::min(into.size(), data.size() - from);
  std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(from), count, into.begin());
  return count;
}

bool MemoryServices::endOfFile(Channel channel) {
  const OpenInput& input = inputs_.at(channel);
  return input.sawEnd || input.position >= contents(input.name).size();
}

void MemoryServices::write(Channel channel, std::span<const std::uint8_t> bytes) {
  if (channel == HEADER_CHANNEL) {
    header_->second.insert(header_->second.end(), bytes.begin(), bytes.end());
    return;
  }
  writeSizes.push_back(bytes.size());
  if (writeFailsFrom && static_cast<std::int64_t>(output_.size() + bytes.size()) > *writeFailsFrom) {
    throw systemError("cannot write " + outputRole_, *outputName_, ENOSPC);
  }
  output_.insert(output_.end(), bytes.begin(), bytes.end());
}

void MemoryServices::closeChannels() {
  events.push_back("close");
  closed = true;
  if (header_) files[header_->first] = std::exchange(header_, std::nullopt)->second;
  if (outputName_ == "-") {
    standardOutput = output_;
  } else if (outputName_) {
    files[*outputName_] = output_;
  }
}

std::jthread MemoryServices::start(std::function<void(std::stop_token)> work) {
  const std::lock_guard lock(threadsLock_);
  if (threadsAllowed == 0) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  --threadsAllowed;
  ++threadsStarted;
  if (!onThreadStart) return std::jthread(std::move(work));
  return std::jthread([begin = onThreadStart, work = std::move(work)](const std::stop_token& stop) {
    begin();
    work(stop);
  });
}

Palette readPaletteFile(const Bytes& file, const std::string& name, std::size_t piece) {
  MemoryServices services;
  services.files[name] = file;
  services.readSize = [piece](std::size_t asked) { return std::min(asked, piece); };
  services.openInput(name, PALETTE_CHANNEL);
  return readPalette(services, PALETTE_CHANNEL, name);
}

}  // namespace ombrett
