/*
 * Decides which log records pass, turns them into text and hands them to the one installed sink.
 * The filter is published as an atomic threshold and an atomic pointer, so checking a record takes
 * no lock; writing one takes the mutex just long enough to copy the sink pointer. install and
 * ScopedCapture change sink and filter together under that mutex and must republish before
 * releasing it, or the check would go on using the old filter. Sinks receive views into the
 * caller's data and must copy what they keep.
 */
#include "common/log.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <utility>

#include "common/float_format.h"
#include "common/realtime_log.h"
#include "common/utf8.h"

namespace orvena::log {
namespace detail {
// Starts above Error (4), so every record is refused until a sink and a filter are published.
std::atomic<int> g_threshold{5};
}  // namespace detail

namespace {

// Must stay above the highest Level value and equal to the initial g_threshold.
constexpr int kNothing = 5;

// The installed sink and filter. Set rarely (start-up, tests). Writing a
// record takes the mutex; the enabled check does not: it reads `active_filter`,
// which points into `filter` or at a retired filter that stays alive.
struct Global {
  // Guards sink, filter and retired.
  std::mutex mutex;
  std::shared_ptr<Sink> sink;
  std::shared_ptr<const Filter> filter;
  // Every filter ever installed, so a reader holding an old pointer never
  // sees it freed. A handful per process (start-up, test scopes).
  std::vector<std::shared_ptr<const Filter>> retired;
  std::atomic<const Filter*> active_filter{nullptr};
};

Global& global() {
  static Global instance;
  return instance;
}

// The caller holds g.mutex. Without both a sink and a filter, or when no directive enables a
// level, the threshold stays at kNothing. Otherwise it is a coarse first gate: "warn,orvena=trace"
// publishes 0, so a debug record of another target gets past it and is refused by the filter
// itself.
void publish_threshold_locked(Global& g) {
  int threshold = kNothing;
  const Filter* active = nullptr;
  if (g.sink && g.filter) {
    if (auto level = g.filter->most_verbose()) threshold = static_cast<int>(*level);
    active = g.filter.get();
    // A filter put back by ScopedCapture is already in the list and is not added twice.
    if (std::find(g.retired.begin(), g.retired.end(), g.filter) == g.retired.end()) g.retired.push_back(g.filter);
  }
  // Release pairs with the acquire in enabled_slow: the filter is complete
  // before anyone can reach it.
  g.active_filter.store(active, std::memory_order_release);
  // Relaxed is enough: a reader that pairs a new threshold with an older filter still gets its
  // answer from a complete filter.
  detail::g_threshold.store(threshold, std::memory_order_relaxed);
}

// A level name, "off", or something else.
struct ParsedLevel {
  // Tells "off" (valid, no level) from a word that is no level at all.
  bool valid = false;
  std::optional<Level> level;  // nullopt: off
};

ParsedLevel parse_level(std::string_view text) {
  std::string lower(text);
  // tolower is undefined for negative values, which a plain char can hold, hence the cast.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "trace") return {true, Level::Trace};
  if (lower == "debug") return {true, Level::Debug};
  if (lower == "info") return {true, Level::Info};
  if (lower == "warn") return {true, Level::Warn};
  if (lower == "error") return {true, Level::Error};
  if (lower == "off") return {true, std::nullopt};
  return {};
}

bool is_target_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' || c == '.';
}

// After a matching prefix the target must end or go on with "::". The second substr cannot throw,
// because a matched prefix is never longer than the target.
bool covers(std::string_view directive_target, std::string_view target) {
  if (directive_target.empty()) return true;
  if (target.substr(0, directive_target.size()) != directive_target) return false;
  return target.size() == directive_target.size() || target.substr(directive_target.size(), 2) == "::";
}

// The result is a view into `text` and lives no longer than it.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Appends `text` with its control characters escaped (see format_line).
void escape_controls(std::string_view text, std::string& out) {
  for (std::size_t position = 0; position < text.size();) {
    const unsigned char byte = static_cast<unsigned char>(text[position]);
    if (byte >= 0x20 && byte < 0x7F) {
      out += static_cast<char>(byte);
      ++position;
      continue;
    }
    const Utf8Sequence sequence = decode_utf8(text, position);
    char escaped[16];
    // Just this one byte is written, so the advance at the end of the loop relies on a length of 1
    // for an invalid sequence.
    if (sequence.code_point < 0) {
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      out += escaped;
    } else if (sequence.code_point == '\n') {
      out += "\\n";
    } else if (sequence.code_point == '\r') {
      out += "\\r";
    } else if (sequence.code_point == '\t') {
      out += "\\t";
    } else if (sequence.code_point < 0x20 || (sequence.code_point >= 0x7F && sequence.code_point <= 0x9F)) {
      std::snprintf(escaped, sizeof escaped, "\\u{%lx}", sequence.code_point);
      out += escaped;
    } else {
      out.append(text.substr(position, sequence.length));
    }
    position += sequence.length;
  }
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "?";
}

std::string display(std::string_view value) { return std::string(value); }
// Building a std::string from a null pointer is undefined, so null shows as empty text.
std::string display(const char* value) { return value != nullptr ? std::string(value) : std::string(); }
std::string display(bool value) { return value ? "true" : "false"; }
// Without its own overload a float would be widened, and 0.1f would show as 0.10000000149011612.
std::string display(float value) { return format_shortest(value); }
std::string display(double value) { return format_shortest(value); }

// Escapes quotes and backslashes only; control characters are left for format_line.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

Field field_debug(std::string name, std::string_view text) { return Field{std::move(name), debug_quoted(text)}; }

// Cuts the list at commas and skips blank items, so "" gives a filter without directives, which
// enables nothing. The first bad item fails the whole list.
Expected<Filter> Filter::parse(std::string_view directives) {
  Filter filter;
  while (!directives.empty()) {
    const size_t comma = directives.find(',');
    const std::string_view item = trim(directives.substr(0, comma));
    directives = comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
    if (item.empty()) continue;

    Directive directive;
    const size_t equals = item.find('=');
    if (equals == std::string_view::npos) {
      // A bare level name is read as a level, so a target called "info" has to be written as
      // "info=trace".
      if (const ParsedLevel parsed = parse_level(item); parsed.valid) {
        directive.level = parsed.level;
      } else {
        directive.target = std::string(item);
        directive.level = Level::Trace;
      }
    } else {
      directive.target = std::string(trim(item.substr(0, equals)));
      const ParsedLevel parsed = parse_level(trim(item.substr(equals + 1)));
      // "=debug" is refused because an empty target would turn it into the default directive.
      if (!parsed.valid || directive.target.empty()) {
        return Error("invalid log directive " + debug_quoted(item));
      }
      directive.level = parsed.level;
    }
    for (char c : directive.target) {
      if (!is_target_char(c)) return Error("invalid log target in " + debug_quoted(item));
    }
    filter.directives_.push_back(std::move(directive));
  }
  // Longest target first, so the most specific directive decides; later
  // directives win among equal targets (stable sort keeps their order reversed).
  std::reverse(filter.directives_.begin(), filter.directives_.end());
  // For "a=info,b=warn,a=off" the reversal gives a=off, b=warn, a=info; all lengths are equal, so
  // a=off is met first. Bare levels have length 0 and end up last.
  std::stable_sort(filter.directives_.begin(), filter.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return filter;
}

Filter Filter::from_env_value(const char* value) {
  if (value != nullptr) {
    if (auto parsed = parse(value)) return std::move(*parsed);
  }
  // "info" is a valid directive, so this result needs no check.
  return std::move(*parse("info"));
}

bool Filter::enabled(Level level, std::string_view target) const {
  for (const Directive& directive : directives_) {
    if (!covers(directive.target, target)) continue;
    // The first directive that covers the target settles it, even when it is off; going on would
    // let a bare "info" re-enable a target switched off by name.
    return directive.level && level >= *directive.level;
  }
  return false;
}

// Ignores targets, so the result is a bound for the threshold and not an answer for one record.
std::optional<Level> Filter::most_verbose() const {
  std::optional<Level> most;
  for (const Directive& directive : directives_) {
    if (directive.level && (!most || *directive.level < *most)) most = directive.level;
  }
  return most;
}

std::string format_line(const Record& record, bool colours) {
  const auto since_epoch = record.time.time_since_epoch();
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count();
  const std::time_t seconds = static_cast<std::time_t>(micros / 1'000'000);
  std::tm utc{};
  // Fills a local buffer, so threads can format at once, and gives UTC, which the trailing Z
  // states.
  gmtime_r(&seconds, &utc);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<long long>(micros % 1'000'000));

  char level[8];
  // The precision stops the read at the view's length, since a view need not end in NUL. "INFO"
  // becomes " INFO".
  std::snprintf(level, sizeof level, "%5.*s", static_cast<int>(level_name(record.level).size()),
                level_name(record.level).data());

  // Indexed by the Level value, so the order must follow the enum.
  static constexpr std::string_view kLevelColours[] = {"\x1b[35m", "\x1b[34m", "\x1b[32m", "\x1b[33m", "\x1b[31m"};
  // Without colours these are empty, so both forms share the appends below. The codes are appended
  // directly; only the record's own text goes through escape_controls.
  const std::string_view dim = colours ? "\x1b[2m" : "";
  const std::string_view bold = colours ? "\x1b[1m" : "";
  const std::string_view italic = colours ? "\x1b[3m" : "";
  const std::string_view reset = colours ? "\x1b[0m" : "";

  std::string line;
  line.reserve(96 + record.message.size());
  line += dim, line += stamp, line += reset, line += ' ';
  if (colours) line += kLevelColours[static_cast<int>(record.level)];
  line += level, line += reset, line += ' ';
  line += dim, escape_controls(record.target, line), line += ':', line += reset, line += ' ';
  line += bold, escape_controls(record.message, line), line += reset;
  for (const Field& f : record.fields) {
    line += ' ', line += italic, escape_controls(f.name, line), line += reset, line += '=';
    escape_controls(f.value, line);
  }
  return line;
}

void StdoutSink::write(const Record& record) {
  std::string line = format_line(record, colours_);
  line += '\n';
  // The newline is already in the line, so one call writes the whole record and lines of different
  // threads do not mix.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

bool colours_from_env_value(const char* value) {
  if (value == nullptr || value[0] == '\0') return true;
  // A value that is not Unicode is treated as no value.
  const std::string_view text(value);
  for (std::size_t position = 0; position < text.size();) {
    const Utf8Sequence sequence = decode_utf8(text, position);
    if (sequence.code_point < 0) return true;
    position += sequence.length;
  }
  // The text's meaning is not looked at: "0" turns colours off just as "1" does.
  return false;
}

Status install(std::shared_ptr<Sink> sink, Filter filter) {
  Global& g = global();
  std::lock_guard lock(g.mutex);
  // Check and assignment share one lock, so two racing installs cannot both succeed. A refused
  // call leaves the present sink and filter in place.
  if (g.sink) return Error("a log sink is already installed");
  g.sink = std::move(sink);
  g.filter = std::make_shared<const Filter>(std::move(filter));
  publish_threshold_locked(g);
  detail::start_realtime_log_thread();
  return {};
}

std::string CaptureSink::Entry::field(std::string_view name) const {
  for (const Field& f : fields) {
    if (f.name == name) return f.value;
  }
  return {};
}

void CaptureSink::write(const Record& record) {
  // The record holds views that may end with the call, so everything is copied, and before the
  // lock to keep it short.
  Entry entry{record.level, std::string(record.target), std::string(record.message),
              std::vector<Field>(record.fields.begin(), record.fields.end())};
  std::lock_guard lock(mutex_);
  entries_.push_back(std::move(entry));
}

std::vector<CaptureSink::Entry> CaptureSink::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

bool CaptureSink::contains(Level level, std::string_view message) const {
  std::lock_guard lock(mutex_);
  for (const Entry& e : entries_) {
    if (e.level == level && e.message == message) return true;
  }
  return false;
}

ScopedCapture::ScopedCapture(std::string_view filter) : sink_(std::make_shared<CaptureSink>()) {
  auto parsed = Filter::parse(filter);
  assert(parsed && "ScopedCapture needs a valid filter");
  // Runs before the swap and outside the lock: write_record takes the same non-recursive mutex
  // through installed_sink.
  flush_realtime_log();
  Global& g = global();
  std::lock_guard lock(g.mutex);
  // Keeping the old pair lets captures nest, provided they end in reverse order.
  previous_sink_ = std::exchange(g.sink, sink_);
  previous_filter_ = std::exchange(g.filter, std::make_shared<const Filter>(std::move(*parsed)));
  publish_threshold_locked(g);
}

ScopedCapture::~ScopedCapture() {
  flush_realtime_log();
  Global& g = global();
  std::lock_guard lock(g.mutex);
  g.sink = std::move(previous_sink_);
  g.filter = std::move(previous_filter_);
  publish_threshold_locked(g);
}

const CaptureSink& ScopedCapture::sink() const {
  flush_realtime_log();
  return *sink_;
}

namespace detail {
// Returns an owning copy, so the sink outlives its replacement while a caller is still writing to
// it.
std::shared_ptr<Sink> installed_sink() {
  Global& g = global();
  std::lock_guard lock(g.mutex);
  return g.sink;
}

// Lock-free, so a disabled trace record on the pipeline thread never waits.
bool enabled_slow(Level level, std::string_view target) {
  const Filter* filter = global().active_filter.load(std::memory_order_acquire);
  return filter != nullptr && filter->enabled(level, target);
}
}  // namespace detail

void write_record(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
  // The sink is called without the mutex held, so a slow one does not block other threads, but
  // write() can run on several threads at once. Null means the sink was removed after the enabled
  // check.
  std::shared_ptr<Sink> sink = detail::installed_sink();
  if (!sink) return;
  sink->write(Record{std::chrono::system_clock::now(), level, target, message, fields});
}

}  // namespace orvena::log
