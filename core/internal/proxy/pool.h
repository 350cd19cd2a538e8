#pragma once
// The forwarding transport's idle upstream connections: at most the pool's size in all, the oldest
// giving way, each closed once it has been idle for its time.
#include <chrono>
#include <memory>
#include <string>

#include "net/stream.h"

namespace boost::asio {
class io_context;
}

namespace tormel::proxy::detail {

class Pool {
 public:
  // Its timer runs on loop. Of size 0 it keeps nothing.
  Pool(boost::asio::io_context& loop, std::chrono::milliseconds idle, size_t size);

  // The most recently pooled connection to address that is still quiet, or none; those that are not
  // are closed on the way. It joins the caller's loop: opened on another client's loop, it would cost
  // two hand-overs between threads for every piece relayed.
  net::AsyncConnPtr take(const std::string& address);
  // Keeps c for a later request to address; once the pool is closed, closes it instead.
  void put(std::string address, net::AsyncConnPtr c);
  // Closes every idle connection, and from now on every one put.
  void closeIdle();

 private:
  struct State;  // outlives the pool as long as its timer's handler is queued on the loop
  static void arm(const std::shared_ptr<State>& s);
  static void sweep(const std::shared_ptr<State>& s);

  std::shared_ptr<State> s_;
};

}  // namespace tormel::proxy::detail
