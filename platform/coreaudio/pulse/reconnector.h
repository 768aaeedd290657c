// Comes back to a sound server that went away, or to what the program had
// in it. Told that something was lost (from any thread, a client's loop
// thread included), it runs `lost` and then `attempt` on a thread of its own
// until an attempt succeeds; then it waits for the next loss.
//
// Attempts follow each other a `retry` apart while the server is away
// (trying costs a failed connection), and back off, doubling up to
// kLongestWait, while a server that answers refuses: what an attempt does
// there (loading modules, a new client) is not repeated every second forever.
//
//   Reconnector reconnector("orvena-pulse-back", {.lost = [&] { drop(); }, .attempt = [&] { return connect(); }});
//   client->set_disconnect_handler([&] { reconnector.connection_lost(); });
//   ...
//   reconnector.stop();   // before what the handlers use goes away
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
  enum class Attempt {
    kBack,        // connected again: wait for the next loss
    kServerAway,  // no server to talk to yet
    kRefused,     // the server answered and refused
  };
  struct Handlers {
    std::function<void()> lost;
    std::function<Attempt()> attempt;
  };
  static constexpr std::chrono::seconds kLongestWait{30};

  Reconnector(std::string thread_name, Handlers handlers,
              std::chrono::milliseconds retry = std::chrono::milliseconds(1000));
  // Stops.
  ~Reconnector();
  Reconnector(const Reconnector&) = delete;
  Reconnector& operator=(const Reconnector&) = delete;

  void connection_lost();
  // No handler runs once it returns (it waits for one that runs); losses
  // told later are ignored.
  void stop();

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
