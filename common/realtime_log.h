// Log records from real-time threads (the pipeline loop, device callbacks).
// The thread copies the parts of a record into a slot of a fixed-size
// lock-free queue; the logging thread "orvena-log" formats each record and
// writes it through the installed sink, in order and with the time it was
// made. A real-time thread so never formats text, allocates, takes the
// logger's lock or waits for standard output.
//
//   ORVENA_RT_WARN(kTarget, "Possible clipping detected ({}).", log::rt_fixed(peak, 3));
//   ORVENA_RT_INFO(kTarget, "pipeline stats", log::rt_field("latency_ms", log::rt_fixed(ms, 1)),
//                  log::rt_field("underruns", underruns));
//
// Each "{}" of the message takes the next unnamed value; named values become
// the record's fields, in order. Targets, messages, field names and suffixes
// are kept by address: pass literals or constants. Texts are copied (at most
// kRtTextBytes per record, cut at a character boundary). A full queue drops
// the record and counts it; the logging thread reports the count with a
// warning where the gap was.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "common/log.h"

namespace orvena::log {

inline constexpr std::size_t kRtMaxValues = 16;
inline constexpr std::size_t kRtTextBytes = 256;
inline constexpr const char* kRtLogTarget = "orvena::log";

// A value captured on a real-time thread, formatted later as log::display()
// would (or with fixed decimals).
struct RtValue {
  enum class Kind : std::uint8_t { Signed, Unsigned, Float, Double, Fixed, Text };
  Kind kind = Kind::Signed;
  std::uint8_t decimals = 0;  // Fixed
  const char* suffix = "";    // Fixed: appended after the digits ("%")
  union {
    std::int64_t signed_value = 0;
    std::uint64_t unsigned_value;
    double real;
  };
  std::string_view text;  // Text
};

template <std::integral T>
  requires(!std::same_as<T, bool>)
RtValue rt_value(T value) noexcept {
  RtValue v;
  if constexpr (std::is_signed_v<T>) {
    v.kind = RtValue::Kind::Signed;
    v.signed_value = value;
  } else {
    v.kind = RtValue::Kind::Unsigned;
    v.unsigned_value = value;
  }
  return v;
}
inline RtValue rt_value(float value) noexcept {
  RtValue v;
  v.kind = RtValue::Kind::Float;
  v.real = value;
  return v;
}
inline RtValue rt_value(double value) noexcept {
  RtValue v;
  v.kind = RtValue::Kind::Double;
  v.real = value;
  return v;
}
inline RtValue rt_value(std::string_view value) noexcept {
  RtValue v;
  v.kind = RtValue::Kind::Text;
  v.text = value;
  return v;
}
inline RtValue rt_value(const char* value) noexcept { return rt_value(std::string_view(value)); }
inline RtValue rt_value(const std::string& value) noexcept { return rt_value(std::string_view(value)); }
inline RtValue rt_value(bool value) noexcept { return rt_value(std::string_view(value ? "true" : "false")); }
inline RtValue rt_value(RtValue value) noexcept { return value; }

// `value` with `decimals` digits after the point ("%.*f"), then `suffix`.
inline RtValue rt_fixed(double value, int decimals, const char* suffix = "") noexcept {
  RtValue v;
  v.kind = RtValue::Kind::Fixed;
  v.decimals = static_cast<std::uint8_t>(decimals);
  v.suffix = suffix;
  v.real = value;
  return v;
}

struct RtField {
  const char* name = nullptr;  // nullptr: fills the message's next "{}"
  RtValue value;
};

template <class T>
RtField rt_field(const char* name, const T& value) noexcept {
  return RtField{name, rt_value(value)};
}

namespace detail {

// One queued record; its text values point into its own `text`.
struct RtRecord {
  std::chrono::system_clock::time_point time;
  std::uint64_t dropped_before = 0;  // records lost just before this one
  Level level = Level::Info;
  std::string_view target;
  const char* message = "";
  std::size_t count = 0;
  std::array<RtField, kRtMaxValues> values;
  std::size_t text_used = 0;
  std::array<char, kRtTextBytes> text;
};

inline RtField as_rt_field(const RtField& field) noexcept { return field; }
template <class T>
RtField as_rt_field(const T& value) noexcept {
  return RtField{nullptr, rt_value(value)};
}

}  // namespace detail

// A bounded queue of records: many producers (real-time threads), one
// consumer at a time. The capacity is rounded up to a power of two and
// allocated at construction, the only allocation.
class RtLogQueue {
 public:
  explicit RtLogQueue(std::size_t capacity);
  ~RtLogQueue();
  RtLogQueue(const RtLogQueue&) = delete;
  RtLogQueue& operator=(const RtLogQueue&) = delete;

  // Any thread: lock-free and allocation-free. False (and counted) when full.
  bool push(Level level, std::string_view target, const char* message, std::span<const RtField> values) noexcept;

  // Formats every record published so far, in order, into `sink` (none:
  // discards them), with a warning for each gap left by a full queue.
  // Callers are serialised; returns the records taken.
  std::size_t drain(Sink* sink);

  std::size_t capacity() const noexcept { return mask_ + 1; }

 private:
  struct Slot;
  void report_drops(Sink* sink, std::uint64_t dropped, std::chrono::system_clock::time_point time);

  std::unique_ptr<Slot[]> slots_;
  const std::size_t mask_;
  // Producers claim positions with a compare-exchange; each slot's sequence
  // (release by the writer of the slot, acquire by the other side) says
  // whether it is free for a position or holds a published record.
  alignas(64) std::atomic<std::uint64_t> enqueue_position_{0};
  alignas(64) std::uint64_t dequeue_position_ = 0;  // under drain_mutex_
  std::atomic<std::uint64_t> dropped_{0};
  std::mutex drain_mutex_;
};

// The process's queue, made before main() runs.
RtLogQueue& realtime_log_queue() noexcept;

// Writes every queued record through the installed sink now. The logging
// thread does this every 20 ms once install() started it; ScopedCapture does
// it before it changes the sink and whenever a test reads its records.
void flush_realtime_log();

template <class... Args>
void write_rt(Level level, std::string_view target, const char* message, const Args&... args) noexcept {
  static_assert(sizeof...(Args) <= kRtMaxValues, "too many values for one real-time record");
  const std::array<RtField, sizeof...(Args)> values{detail::as_rt_field(args)...};
  realtime_log_queue().push(level, target, message, values);
}

namespace detail {
// Starts "orvena-log" once per process; it stops, and writes what is left,
// when the process exits.
void start_realtime_log_thread();
}  // namespace detail

}  // namespace orvena::log

// The filter check costs one relaxed atomic load when the record is disabled;
// enabled, the record is copied into the queue.
#define ORVENA_RT_LOG(level, target, ...)                                \
  do {                                                                   \
    if (::orvena::log::enabled((level), (target)))                       \
      ::orvena::log::write_rt((level), (target), __VA_ARGS__);           \
  } while (false)

#define ORVENA_RT_TRACE(target, ...) ORVENA_RT_LOG(::orvena::log::Level::Trace, target, __VA_ARGS__)
#define ORVENA_RT_DEBUG(target, ...) ORVENA_RT_LOG(::orvena::log::Level::Debug, target, __VA_ARGS__)
#define ORVENA_RT_INFO(target, ...) ORVENA_RT_LOG(::orvena::log::Level::Info, target, __VA_ARGS__)
#define ORVENA_RT_WARN(target, ...) ORVENA_RT_LOG(::orvena::log::Level::Warn, target, __VA_ARGS__)
#define ORVENA_RT_ERROR(target, ...) ORVENA_RT_LOG(::orvena::log::Level::Error, target, __VA_ARGS__)
