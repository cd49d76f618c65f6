// A batch's pictures before any is converted: each input with the output it
// gets in the folder, and the refusals of what would overwrite by mistake.
#pragma once

#include <string>
#include <vector>

#include "images/formats.h"
#include "services/files.h"

namespace ombrett {

struct BatchPicture {
  std::string input;
  std::string output;
};

// The pictures of `inputs`, in their order, converted into `folder` as
// outputs of `type`. Throws Error where the folder cannot take outputs,
// where two inputs would give one output, or where an output (a .c's header
// among them) is one of the inputs (by name or by the file it leads to):
// nothing is converted then.
std::vector<BatchPicture> planBatch(Files& files, const std::vector<std::string>& inputs, const std::string& folder,
                                    const OutputType& type);

}  // namespace ombrett
