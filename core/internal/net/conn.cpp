/*
 * Holds the single definition of each sentinel error declared in conn.h.
 */
#include "net/conn.h"

namespace tormel::net {

const Error ErrTunnelClosed = Error::sentinel("tunnel fermé");
const Error ErrLocalRefused = Error::sentinel("destination locale refusée");

}  // namespace tormel::net
