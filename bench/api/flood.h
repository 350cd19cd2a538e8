#pragma once
// Clients without the token that connect, send nothing, and open a new connection as soon as the core
// closes theirs: the flood a hostile local user can keep up against the API.
#include <atomic>
#include <thread>
#include <vector>

namespace tormel::e2e {

class Flood {
 public:
  // `clients` connections to 127.0.0.1:port, spread over `threads` threads.
  Flood(int port, int clients, int threads = 2);
  ~Flood();  // closes every connection
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

  // Connections the core ended so far (each one was opened again).
  long reopened() const { return reopened_.load(); }

 private:
  void run(int clients);

  const int port_;
  std::atomic<bool> stop_{false};
  std::atomic<long> reopened_{0};
  std::vector<std::thread> threads_;
};

}  // namespace tormel::e2e
