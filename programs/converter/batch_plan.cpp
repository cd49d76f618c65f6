#include "batch_plan.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "c_source_sink.h"
#include "errors.h"
#include "same_file.h"
#include "text.h"
#include "tile_outputs.h"

namespace ombrett {
namespace {

using IdentityKey = std::pair<dev_t, ino_t>;

// The folder under `folder` that keeps the folders of `input`: "out/a/b"
// for "./a/b/x.png", `folder` itself for "x.png".
std::string keptFolder(const std::string& folder, const std::string& input) {
  std::string kept = std::filesystem::path(input).parent_path().lexically_normal().string();
  while (kept.ends_with('/')) kept.pop_back();
  if (kept.empty() || kept == ".") return folder;
  return folder.ends_with('/') ? folder + kept : folder + "/" + kept;
}

// Every folder that kept paths make or reach must take outputs, and lead
// nowhere out of the batch's folder, where a link among them would take
// the outputs.
void refuseKeptFolders(Files& files, const std::vector<BatchPicture>& pictures, const std::string& root) {
  std::set<std::string> checked;
  for (const BatchPicture& picture : pictures) {
    if (picture.folder == root || !checked.insert(picture.folder).second) continue;
    if (const int problem = files.foldersProblem(picture.folder)) {
      throw systemError("cannot write into", picture.folder, problem);
    }
    if (!files.leadsWithin(picture.folder, root)) {
      throw Error("cannot convert " + ombrett::quoted(picture.input) + " into " + ombrett::quoted(picture.output) +
                  ": its folder leads out of " + ombrett::quoted(root) + " through a symbolic link");
    }
  }
}

std::optional<IdentityKey> identityKey(Files& files, const std::string& name) {
  const std::optional<FileIdentity> identity = files.identityOf(name);
  if (!identity) return std::nullopt;
  return IdentityKey{identity->device, identity->inode};
}

// Where writing `name` puts its bytes, whether or not a file is there yet:
// the name its links lead to, in the folder that holds it, known by its
// identity, so that a dangling link and a folder reached through a link
// meet the name they lead to.
using PlaceKey = std::tuple<dev_t, ino_t, std::string>;

std::optional<PlaceKey> placeKey(Files& files, const std::string& name) {
  const std::optional<FilePlace> place = files.placeOf(name);
  if (!place) return std::nullopt;
  return PlaceKey{place->folder.device, place->folder.inode, place->entry};
}

// The same for an output whose folder is still to make, which placeKey
// cannot tell: the folder that the existing part leads to, and the path
// below it, which no name there can be (it holds a '/').
std::optional<PlaceKey> placeToMakeKey(Files& files, const BatchPicture& picture) {
  if (picture.folder.empty()) return std::nullopt;
  const std::optional<FilePlace> place = files.folderPlaceOf(picture.folder);
  if (!place || place->entry.empty()) return std::nullopt;
  const std::string entry = picture.output.substr(picture.output.rfind('/') + 1);
  return PlaceKey{place->folder.device, place->folder.inode, place->entry + "/" + entry};
}

// Two inputs whose outputs are one file: by name, an existing output
// reached through two names, or two names that lead to where one file
// would be made, in a folder still to make too.
void refuseSharedOutputs(Files& files, const std::vector<BatchPicture>& pictures) {
  std::map<std::string, std::size_t> byPath;
  std::map<IdentityKey, std::size_t> byIdentity;
  std::map<PlaceKey, std::size_t> byPlace;
  for (std::size_t at = 0; at < pictures.size(); ++at) {
    const std::string& output = pictures[at].output;
    // The picture that came first with this key, if any; else this one is
    // kept as the key's.
    const auto earlierBy = [at](auto& seen, const auto& key) -> std::optional<std::size_t> {
      if (!key) return std::nullopt;
      const auto [known, added] = seen.try_emplace(*key, at);
      return added ? std::nullopt : std::optional(known->second);
    };
    std::optional<std::size_t> earlier = earlierBy(byPath, std::optional(samePathKey(output)));
    if (!earlier) earlier = earlierBy(byIdentity, identityKey(files, output));
    if (!earlier) earlier = earlierBy(byPlace, placeKey(files, output));
    if (!earlier) earlier = earlierBy(byPlace, placeToMakeKey(files, pictures[at]));
    if (earlier) {
      throw Error("cannot convert both " + ombrett::quoted(pictures[*earlier].input) + " and " +
                  ombrett::quoted(pictures[at].input) + " into " + ombrett::quoted(output));
    }
  }
}

void refuseOutputsOverInputs(Files& files, const std::vector<BatchPicture>& pictures) {
  std::map<std::string, std::size_t> byPath;
  std::map<IdentityKey, std::size_t> byIdentity;
  for (std::size_t at = 0; at < pictures.size(); ++at) {
    byPath.try_emplace(samePathKey(pictures[at].input), at);
    if (const auto identity = identityKey(files, pictures[at].input)) byIdentity.try_emplace(*identity, at);
  }
  for (const BatchPicture& picture : pictures) {
    std::optional<std::size_t> same;
    if (const auto input = byPath.find(samePathKey(picture.output)); input != byPath.end()) {
      same = input->second;
    } else if (const auto identity = identityKey(files, picture.output)) {
      if (const auto input = byIdentity.find(*identity); input != byIdentity.end()) same = input->second;
    }
    if (!same) continue;
    throw Error("cannot write output " + ombrett::quoted(picture.output) + ": it is the same file as the input " +
                ombrett::quoted(pictures[*same].input));
  }
}

}  // namespace

std::optional<std::string> keptPathRefusal(const std::string& input, const std::string& folder) {
  const std::filesystem::path name(input);
  const char* why = nullptr;
  if (name.is_absolute()) {
    why = "it is absolute";
  } else if (std::any_of(name.begin(), name.end(), [](const std::filesystem::path& part) { return part == ".."; })) {
    why = "its '..' climbs out";
  } else {
    return std::nullopt;
  }
  return "cannot keep the folders of " + ombrett::quoted(input) + " under " + ombrett::quoted(folder) + ": " + why;
}

std::vector<BatchPicture> planBatch(Files& files, const std::vector<std::string>& inputs, const std::string& folder,
                                    const OutputType& type, bool keepPaths, const TileRequest* tiles) {
  if (keepPaths) {
    for (const std::string& input : inputs) {
      if (const auto refusal = keptPathRefusal(input, folder)) throw Error(*refusal);
    }
  }
  if (const int problem = files.folderProblem(folder)) throw systemError("cannot write into", folder, problem);
  std::vector<BatchPicture> pictures;
  pictures.reserve(inputs.size());
  for (const std::string& input : inputs) {
    std::string into = keepPaths ? keptFolder(folder, input) : folder;
    std::string output = outputNameFor(input, into, type);
    pictures.push_back({input, std::move(output), std::move(into)});
  }
  refuseKeptFolders(files, pictures, folder);
  // The header beside a .c, and the tiles' map and palette, are outputs
  // like any other.
  std::vector<BatchPicture> outputs = pictures;
  for (const BatchPicture& picture : pictures) {
    if (const std::optional<std::string> header = headerBeside(picture.output)) {
      outputs.push_back({picture.input, *header, picture.folder});
    }
    if (tiles == nullptr) continue;
    for (const auto& beside : tileFilesBeside(picture.output, *tiles))
      outputs.push_back({picture.input, beside.first, picture.folder});
  }
  refuseSharedOutputs(files, outputs);
  refuseOutputsOverInputs(files, outputs);
  return pictures;
}

}  // namespace ombrett
