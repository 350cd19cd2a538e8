#include "tunnel/tunnel.h"

#include <string.h>

namespace tormel::tunnel {

const Error ErrTunnelClosed = Error::sentinel("tunnel fermé");

Key::~Key() { explicit_bzero(data(), size()); }

}  // namespace tormel::tunnel
