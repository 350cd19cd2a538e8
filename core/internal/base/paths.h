#pragma once
// Lexical path handling: no file-system access, symbolic links not resolved.
#include <string>
#include <string_view>

namespace tormel {

// The shortest equivalent path: one separator at a time, no "." elements, each ".." with the element
// before it removed ("/.." is "/"); "." for an empty result.
std::string cleanPath(std::string_view path);
// All but the last element, cleaned ("/a//b/../c" gives "/a").
std::string dirName(std::string_view path);
// The path without the trailing "/" and "/." that name the same folder again ("a/./" and "a//" give
// "a"; "/" stays): the last element that is left is the one a link could stand in for.
std::string withoutTrailingSelf(std::string_view path);

}  // namespace tormel
