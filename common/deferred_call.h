// Work that a real-time thread asks for and an ordinary thread does: telling
// listeners that a count changed, for instance, which allocates and locks.
// raise_rt() marks the call and wakes the shared thread "orvena-deferred",
// which runs `work` once for any number of raises made before it got there.
//
//   DeferredCall announce([this] { tell_listeners(); });
//   void on_request_rt() noexcept { if (slipped) announce.raise_rt(); }
//
// `work` runs on "orvena-deferred", one call at a time across the process;
// it must not make or destroy a DeferredCall.
#pragma once

#include <functional>
#include <memory>

namespace orvena {

class DeferredCall {
 public:
  explicit DeferredCall(std::function<void()> work);
  // Once it returns, `work` neither runs nor will run for this call.
  ~DeferredCall();
  DeferredCall(const DeferredCall&) = delete;
  DeferredCall& operator=(const DeferredCall&) = delete;

  // Any thread: allocates nothing, takes no lock, never waits.
  void raise_rt() noexcept;

  struct Entry;

 private:
  std::unique_ptr<Entry> entry_;
};

}  // namespace orvena
