// A batch's pictures before any is converted: each input with the output it
// gets in the folder, and the refusals of what would overwrite by mistake.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "files.h"
#include "formats.h"
#include "tile_request.h"

namespace ombrett {

struct BatchPicture {
  std::string input;
  std::string output;
  std::string folder;  // the output's: the batch's folder, or one under it with kept paths
};

// Why `input`'s folders cannot be kept under `folder` (an absolute name,
// or one with a ".." that would climb out of it), in a line; nothing
// where they can. Told of the name alone, before any file is looked at.
std::optional<std::string> keptPathRefusal(const std::string& input, const std::string& folder);

// The pictures of `inputs`, in their order, converted into `folder` as
// outputs of `type`; with `keepPaths`, each into its input's folders under
// `folder` ("./" and "." parts dropped), which may be missing yet. Throws
// Error where the folder cannot take outputs, where two inputs would give
// one output, where an output (a .c's header among them) is one of the
// inputs (by name or by the file it leads to), or where a kept path is
// refused or its folder cannot be made or leads out of `folder` through a
// symbolic link: nothing is converted nor made then. With `tiles`, the
// files written beside each output are outputs too.
std::vector<BatchPicture> planBatch(Files& files, const std::vector<std::string>& inputs, const std::string& folder,
                                    const OutputType& type, bool keepPaths = false, const TileRequest* tiles = nullptr);

}  // namespace ombrett
