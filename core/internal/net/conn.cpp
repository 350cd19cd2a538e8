#include "net/conn.h"

namespace tormel::net {

const Error ErrTunnelClosed = Error::sentinel("tunnel fermé");

}  // namespace tormel::net
