/*
 * Writes a Step as an object with the keys hash and left, and reads those keys back.
 */
#include "anchor/anchor.h"
#include "base/json.h"

namespace tormel::anchor {

void toJson(json::Writer& w, const Step& s) {
  w.object([&] {
    w.field("hash", s.hash);
    w.field("left", s.left);
  });
}

Status fromJson(const json::Value& v, Step& s) {
  return json::readObject(v, [&](json::Fields& f) { f("hash", s.hash)("left", s.left); });
}

}  // namespace tormel::anchor
