/*
 * Wipes a key with explicit_bzero, which the compiler may not optimise away.
 */
#include "tunnel/tunnel.h"

#include <string.h>

namespace tormel::tunnel {

Key::~Key() { explicit_bzero(data(), size()); }

}  // namespace tormel::tunnel
