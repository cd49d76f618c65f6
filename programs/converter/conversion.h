// The whole run: the names, the three files, the palette, the pipeline from
// the input's pixels through dithering and matching to the output's
// indices, and every message about the run.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "palette_files.h"
#include "request.h"
#include "run_view.h"
#include "services.h"

namespace ombrett {

// One run in two steps: opening its files and the input's header tells
// what the picture needs, which a batch weighs before letting it convert.
// Failures are thrown as Error; the files are left to their owner, whose
// end removes an unfinished output.
class Conversion {
 public:
  // The counters go to `view`, which asks for the names where the request
  // gives none.
  Conversion(const Services& services, const RunView& view, const ConversionRequest& request);
  ~Conversion();
  Conversion(const Conversion&) = delete;
  Conversion& operator=(const Conversion&) = delete;

  // Opens the files and reads the input's header, before any pixel.
  void open();
  // Once open: whether the picture is matched on threads, decided here
  // for the whole run, and what its rows take while it is converted.
  Spread spread() const;
  std::size_t heldBytes() const;
  // Converts the input into palette indices written to the output on
  // `threads`, and closes the files; returns the palette in use.
  Palette run(Threads& threads);

 private:
  class Run;
  // Runs a step, out of memory told as an Error that names the input.
  void step(const std::function<void()>& work);
  std::unique_ptr<Run> run_;
};

// A conversion opened and run on the services' threads.
Palette runConversion(const Services& services, const RunView& view, const ConversionRequest& request = {});

}  // namespace ombrett
