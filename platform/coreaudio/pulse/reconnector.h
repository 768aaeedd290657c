// Comes back to a sound server that went away. Told that a connection was
// lost (from any thread, a client's loop thread included), it runs `lost`
// and then `attempt` once a second, on a thread of its own, until an attempt
// succeeds; then it waits for the next loss.
//
//   Reconnector reconnector("orvena-pulse-back", {.lost = [&] { drop(); }, .attempt = [&] { return connect(); }});
//   client->set_disconnect_handler([&] { reconnector.connection_lost(); });
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "common/thread.h"

namespace orvena::coreaudio::pulse {

class Reconnector {
 public:
  struct Handlers {
    std::function<void()> lost;
    std::function<bool()> attempt;  // true: connected again
  };

  Reconnector(std::string thread_name, Handlers handlers,
              std::chrono::milliseconds retry = std::chrono::milliseconds(1000));
  // Stops; waits for a handler that runs.
  ~Reconnector();
  Reconnector(const Reconnector&) = delete;
  Reconnector& operator=(const Reconnector&) = delete;

  void connection_lost();

 private:
  void run();

  const std::string thread_name_;
  const Handlers handlers_;
  const std::chrono::milliseconds retry_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool lost_ = false;
  bool stopping_ = false;
  Thread thread_;  // started at the first loss
};

}  // namespace orvena::coreaudio::pulse
