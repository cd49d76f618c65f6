// What one picture of a batch shows, on whatever thread converts it:
// nothing itself, but its warnings and counts go to the batch,
// whose display on the main thread is the only one that touches the real
// console.
#pragma once

#include <cstdint>
#include <string>

#include "console.h"
#include "run_view.h"

namespace ombrett {

// What the pictures of a batch tell it; called from several threads at once.
class PictureReports {
 public:
  virtual ~PictureReports() = default;
  virtual void pictureWarns(const std::string& text) = 0;
  // What the picture made, told as the run tells it.
  virtual void pictureTells(const std::string& text) = 0;
  // Bytes read and written since the picture's last counts.
  virtual void pictureCounted(std::int64_t moreIn, std::int64_t moreOut) = 0;
};

// The warnings of one picture, handed to the batch; an interruption tells
// the batch's pictures complete, not one picture's, and a batch never asks
// for names.
class PictureConsole final : public Warnings {
 public:
  explicit PictureConsole(PictureReports& reports) : reports_(reports) {}
  void warn(const std::string& text) override { reports_.pictureWarns(text); }
  void tellResult(const std::string& text) override { reports_.pictureTells(text); }

 private:
  PictureReports& reports_;
};

// The counters of one picture of a batch: its counts handed on, as the
// batch's display on the main thread shows the totals.
class PictureProgress final : public Progress {
 public:
  explicit PictureProgress(PictureReports& reports) : reports_(reports) {}

  void printLabels(Labels) override {}
  void updateCounters(std::int64_t bytesIn, std::int64_t bytesOut) override;
  void paintIfDue(Paint) override {}
  void finish() override {}

 private:
  PictureReports& reports_;
  std::int64_t bytesIn_ = 0;
  std::int64_t bytesOut_ = 0;
};

}  // namespace ombrett
