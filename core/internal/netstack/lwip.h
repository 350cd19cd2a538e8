#pragma once
// lwIP for the stack's own translation units only: its TCP_MSS clashes with glibc's <netinet/tcp.h>,
// so no header that others include may pull this in.
// The port's lock functions are declared in lwipopts.h without C linkage of their own.
extern "C" {
#include <lwip/err.h>
#include <lwip/ip.h>
#include <lwip/ip_addr.h>
#include <lwip/netif.h>
#include <lwip/pbuf.h>
#include <lwip/priv/tcp_priv.h>
#include <lwip/tcp.h>
#include <lwip/tcpip.h>
#include <lwip/timeouts.h>
#include <lwip/udp.h>
}

#include <string>

#include "net/ip.h"

namespace tormel::netstack {

// Starts lwIP's thread once per process; every raw-API call needs the core lock afterwards.
void initLwip();
bool onLwipThread();

// Holds lwIP's core lock. Never taken while held: lwIP's callbacks run under it, so nothing they call
// may take it again, and no callback of ours runs user code.
class CoreLock {
 public:
  CoreLock() {
    LOCK_TCPIP_CORE();
    held_ = true;
  }
  ~CoreLock() {
    held_ = false;
    UNLOCK_TCPIP_CORE();
  }
  CoreLock(const CoreLock&) = delete;
  CoreLock& operator=(const CoreLock&) = delete;
  // Whether this thread holds the lock: through a CoreLock, or as lwIP's own thread.
  static bool heldHere() { return held_ || onLwipThread(); }

 private:
  static thread_local bool held_;
};

ip_addr_t toLwip(const net::IPAddr& a);
net::IPAddr fromLwip(const ip_addr_t& a);
std::string lwipErrorText(err_t e);

}  // namespace tormel::netstack
