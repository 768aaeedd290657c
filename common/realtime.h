// Marks the code that runs on real-time threads (device callbacks, the
// pipeline loop). It must not allocate, lock or do I/O, and logs only through
// the real-time queue (realtime_log.h); test binaries that link
// `orvena_alloc_counter` count every heap allocation and blocking lock made
// inside a scope, so a test can prove a steady-state second of audio does
// neither.
//
//   void render_rt(...) noexcept {
//     RealtimeScope rt;
//     ...
//   }
#pragma once

namespace orvena {

namespace detail {
inline thread_local int t_realtime_depth = 0;
}

class RealtimeScope {
 public:
  RealtimeScope() noexcept { ++detail::t_realtime_depth; }
  ~RealtimeScope() { --detail::t_realtime_depth; }
  RealtimeScope(const RealtimeScope&) = delete;
  RealtimeScope& operator=(const RealtimeScope&) = delete;
};

inline bool in_realtime_scope() noexcept { return detail::t_realtime_depth > 0; }

}  // namespace orvena
