#include "converter/batch_plan.h"

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "converter/same_file.h"
#include "images/c_source_sink.h"
#include "services/errors.h"
#include "services/text.h"

namespace ombrett {
namespace {

using IdentityKey = std::pair<dev_t, ino_t>;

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

// Two inputs whose outputs are one file: by name, an existing output
// reached through two names, or two names that lead to where one file
// would be made.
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

std::vector<BatchPicture> planBatch(Files& files, const std::vector<std::string>& inputs, const std::string& folder,
                                    const OutputType& type) {
  if (const int problem = files.folderProblem(folder)) throw systemError("cannot write into", folder, problem);
  std::vector<BatchPicture> pictures;
  pictures.reserve(inputs.size());
  for (const std::string& input : inputs) pictures.push_back({input, outputNameFor(input, folder, type)});
  // The header beside a .c is an output like any other.
  std::vector<BatchPicture> outputs = pictures;
  for (const BatchPicture& picture : pictures) {
    if (const std::optional<std::string> header = headerBeside(picture.output)) {
      outputs.push_back({picture.input, *header});
    }
  }
  refuseSharedOutputs(files, outputs);
  refuseOutputsOverInputs(files, outputs);
  return pictures;
}

}  // namespace ombrett
