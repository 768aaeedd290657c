// Structured logging: level, target (a module path such as
// `orvena_engine::pipeline`), message and named fields.
//
//   ORVENA_INFO("orvena_engine::pipeline", "Pipeline thread started",
//               log::field("rate", rate), log::field("device", name));
//
// The macros evaluate the message and the fields only when the record passes
// the filter, so a disabled record costs one relaxed atomic load. Real-time
// threads use the ORVENA_RT_* macros of realtime_log.h instead, which hand
// the record to the logging thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <concepts>
#include <mutex>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace orvena::log {

enum class Level : int { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

std::string_view level_name(Level level);  // "TRACE" … "ERROR"

struct Field {
  std::string name;
  std::string value;
};

// Display form of a value: integers in decimal, floats in the shortest form
// that reads back to the same value, strings as they are.
std::string display(std::string_view value);
// A C string is text: without this overload a literal would convert to bool.
std::string display(const char* value);
std::string display(bool value);
std::string display(float value);
std::string display(double value);
template <std::integral T>
  requires(!std::same_as<T, bool>)
std::string display(T value) {
  return std::to_string(value);
}

template <class T>
Field field(std::string name, const T& value) {
  return Field{std::move(name), display(value)};
}
// A text in debug form: quoted, with quotes and backslashes escaped.
Field field_debug(std::string name, std::string_view text);
std::string debug_quoted(std::string_view text);

// The comma-separated directive list of ORVENA_LOG: each directive is a level
// ("debug"), a target ("orvena_engine", meaning all levels) or target=level
// ("orvena_engine::pipeline=trace"). Levels: trace, debug, info, warn, error,
// off (any letter case). A target covers itself and its submodules
// (`a` covers `a::b`, not `ab`); the longest matching target decides, a bare
// level covers every other target, and with neither the record is dropped.
class Filter {
 public:
  static Expected<Filter> parse(std::string_view directives);
  // ORVENA_LOG's value (nullptr when unset): "info" when unset or when any
  // directive does not parse; an empty value enables nothing.
  static Filter from_env_value(const char* value);

  bool enabled(Level level, std::string_view target) const;
  // The most verbose level any directive enables, or nullopt when none.
  std::optional<Level> most_verbose() const;

 private:
  struct Directive {
    std::string target;           // empty: the default directive
    std::optional<Level> level;   // nullopt: off
  };
  std::vector<Directive> directives_;  // longest target first
};

struct Record {
  std::chrono::system_clock::time_point time;
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Record& record) = 0;
};

// One line per record: RFC 3339 UTC time with six fractional digits, the level
// right-aligned in five characters, "target:", the message, then name=value.
// Text from outside reaches messages and values, so the control characters
// in every part are escaped: line feed, carriage return and tab as \n, \r
// and \t, the other C0 controls, DEL and the C1 controls as \u{1b}, each
// byte that is not UTF-8 as \xff. No record can then start a line that
// looks like another record, or send a terminal an escape sequence.
std::string format_line(const Record& record, bool colours);

// Writes format_line() lines to standard output.
class StdoutSink final : public Sink {
 public:
  explicit StdoutSink(bool colours) : colours_(colours) {}
  void write(const Record& record) override;

 private:
  bool colours_;
};

// NO_COLOR's value (nullptr when unset): colours stay on unless it is
// non-empty and valid UTF-8.
bool colours_from_env_value(const char* value);

// Installs the process-wide sink and filter and starts the logging thread
// that writes the records of real-time threads; fails when a sink is
// installed.
Status install(std::shared_ptr<Sink> sink, Filter filter);

// Records kept in memory, for tests.
class CaptureSink final : public Sink {
 public:
  struct Entry {
    Level level;
    std::string target;
    std::string message;
    std::vector<Field> fields;
    std::string field(std::string_view name) const;  // "" when absent
  };
  void write(const Record& record) override;
  std::vector<Entry> entries() const;
  bool contains(Level level, std::string_view message) const;

 private:
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

// Test helper: captures every record (or those the filter passes) until it is
// destroyed, then puts back what was installed before. Records of real-time
// threads still queued are written to the sink they were made under: the
// capture flushes them when it starts, when it ends and whenever sink() is
// read, so a test sees every record made before it looks.
class ScopedCapture {
 public:
  explicit ScopedCapture(std::string_view filter = "trace");
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;
  const CaptureSink& sink() const;

 private:
  std::shared_ptr<CaptureSink> sink_;
  std::shared_ptr<Sink> previous_sink_;
  std::shared_ptr<const Filter> previous_filter_;
};

namespace detail {
// Least verbose level that can pass (Level values; 5 = nothing passes).
extern std::atomic<int> g_threshold;
bool enabled_slow(Level level, std::string_view target);
// The sink installed now, or null.
std::shared_ptr<Sink> installed_sink();
}  // namespace detail

inline bool enabled(Level level, std::string_view target) {
  if (static_cast<int>(level) < detail::g_threshold.load(std::memory_order_relaxed)) return false;
  return detail::enabled_slow(level, target);
}

void write_record(Level level, std::string_view target, std::string_view message,
                  std::span<const Field> fields);

template <class... Fields>
void write(Level level, std::string_view target, std::string_view message, Fields&&... fields) {
  const std::array<Field, sizeof...(Fields)> all{std::forward<Fields>(fields)...};
  write_record(level, target, message, all);
}

}  // namespace orvena::log

#define ORVENA_LOG(level, target, ...)                                   \
  do {                                                                   \
    if (::orvena::log::enabled((level), (target)))                       \
      ::orvena::log::write((level), (target), __VA_ARGS__);              \
  } while (false)

#define ORVENA_TRACE(target, ...) ORVENA_LOG(::orvena::log::Level::Trace, target, __VA_ARGS__)
#define ORVENA_DEBUG(target, ...) ORVENA_LOG(::orvena::log::Level::Debug, target, __VA_ARGS__)
#define ORVENA_INFO(target, ...) ORVENA_LOG(::orvena::log::Level::Info, target, __VA_ARGS__)
#define ORVENA_WARN(target, ...) ORVENA_LOG(::orvena::log::Level::Warn, target, __VA_ARGS__)
#define ORVENA_ERROR(target, ...) ORVENA_LOG(::orvena::log::Level::Error, target, __VA_ARGS__)
