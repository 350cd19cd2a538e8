/*
 * Works on the text of a path alone: cleanPath keeps a stack of elements, and dirName cuts the
 * last element off before cleaning the rest.
 */
#include "base/paths.h"

#include <vector>

namespace tormel {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(i, end - i);
    i = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A kept ".." is no folder to step out of: "a/../../b" drops "a", keeps the second ".." and
      // gives "../b".
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!rooted)
        parts.push_back(part);  // a relative path keeps the ".." it cannot resolve
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string dirName(std::string_view path) {
  size_t slash = path.find_last_of('/');
  // The slash stays in the cut, so "/x" cleans "/" and not an empty text, which would give ".".
  return cleanPath(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1));
}

std::string withoutTrailingSelf(std::string_view path) {
  while (path.size() > 1) {
    if (path.back() == '/' || path.substr(path.size() - 2) == "/.")
      path.remove_suffix(1);
    else
      break;
  }
  return std::string(path);
}

}  // namespace tormel
