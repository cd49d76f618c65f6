/*
 * Compares two names by spelling first, which needs no file lookup, then by file identity, then by
 * place.
 */
#include "same_file.h"

#include <filesystem>
#include <optional>

namespace ombrett {

std::string samePathKey(const std::string& name) { return std::filesystem::path(name).lexically_normal().string(); }

bool leadToOneFile(Files& files, const std::string& a, const std::string& b) {
  if (samePathKey(a) == samePathKey(b)) return true;
  const std::optional<FileIdentity> identity = files.identityOf(a);
  // Two names without an identity would compare equal, so an empty one is ruled out first.
  if (identity && identity == files.identityOf(b)) return true;
  const std::optional<FilePlace> place = files.placeOf(a);
  return place && place == files.placeOf(b);
}

}  // namespace ombrett
