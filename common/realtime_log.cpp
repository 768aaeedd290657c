#include "common/realtime_log.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "common/float_format.h"
#include "common/thread.h"

namespace orvena::log {

// The sequence of a slot is its position while the slot is free for that
// position, and position + 1 once the record there is published.
struct RtLogQueue::Slot {
  std::atomic<std::uint64_t> sequence{0};
  detail::RtRecord record;
};

namespace {

constexpr std::size_t kProcessQueueRecords = 256;
constexpr auto kWriterPeriod = std::chrono::milliseconds(20);

std::size_t power_of_two_at_least(std::size_t n) {
  std::size_t p = 1;
  while (p < n) p <<= 1;
  return p;
}

// Copies as much of `text` as fits, cut before a partial UTF-8 character.
std::string_view copy_text(detail::RtRecord& record, std::string_view text) noexcept {
  std::size_t n = std::min(text.size(), kRtTextBytes - record.text_used);
  if (n < text.size()) {
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  }
  char* at = record.text.data() + record.text_used;
  std::copy_n(text.data(), n, at);
  record.text_used += n;
  return std::string_view(at, n);
}

std::string format_value(const RtValue& value) {
  switch (value.kind) {
    case RtValue::Kind::Signed: return std::to_string(value.signed_value);
    case RtValue::Kind::Unsigned: return std::to_string(value.unsigned_value);
    case RtValue::Kind::Float: return display(static_cast<float>(value.real));
    case RtValue::Kind::Double: return display(value.real);
    case RtValue::Kind::Text: return std::string(value.text);
    case RtValue::Kind::Fixed: {
      char digits[64];
      std::snprintf(digits, sizeof digits, "%.*f", static_cast<int>(value.decimals), value.real);
      return std::string(digits) + value.suffix;
    }
  }
  return {};
}

// The message with its "{}" filled from the unnamed values, and the named
// values as fields.
void write_formatted(Sink& sink, const detail::RtRecord& record) {
  std::string message;
  std::vector<Field> fields;
  std::size_t next = 0;
  auto next_unnamed = [&]() -> const RtField* {
    while (next < record.count && record.values[next].name != nullptr) ++next;
    return next < record.count ? &record.values[next++] : nullptr;
  };
  for (const char* p = record.message; *p != '\0'; ++p) {
    if (p[0] == '{' && p[1] == '}') {
      if (const RtField* value = next_unnamed()) message += format_value(value->value);
      ++p;
    } else {
      message += *p;
    }
  }
  for (std::size_t i = 0; i < record.count; ++i) {
    const RtField& value = record.values[i];
    if (value.name != nullptr) fields.push_back(Field{value.name, format_value(value.value)});
  }
  sink.write(Record{record.time, record.level, record.target, message, fields});
}

}  // namespace

RtLogQueue::RtLogQueue(std::size_t capacity)
    : slots_(std::make_unique<Slot[]>(power_of_two_at_least(std::max<std::size_t>(capacity, 2)))),
      mask_(power_of_two_at_least(std::max<std::size_t>(capacity, 2)) - 1) {
  for (std::size_t i = 0; i <= mask_; ++i) slots_[i].sequence.store(i, std::memory_order_relaxed);
}

RtLogQueue::~RtLogQueue() = default;

bool RtLogQueue::push(Level level, std::string_view target, const char* message,
                      std::span<const RtField> values) noexcept {
  std::uint64_t position = enqueue_position_.load(std::memory_order_relaxed);
  Slot* slot;
  for (;;) {
    slot = &slots_[position & mask_];
    const std::uint64_t sequence = slot->sequence.load(std::memory_order_acquire);
    const auto lag = static_cast<std::int64_t>(sequence - position);
    if (lag == 0) {
      if (enqueue_position_.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) break;
    } else if (lag < 0) {
      // The slot still holds the record of the previous lap: full.
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return false;
    } else {
      position = enqueue_position_.load(std::memory_order_relaxed);
    }
  }

  detail::RtRecord& record = slot->record;
  record.time = std::chrono::system_clock::now();
  record.dropped_before = dropped_.exchange(0, std::memory_order_relaxed);
  record.level = level;
  record.target = target;
  record.message = message;
  record.text_used = 0;
  record.count = std::min(values.size(), kRtMaxValues);
  for (std::size_t i = 0; i < record.count; ++i) {
    record.values[i] = values[i];
    if (values[i].value.kind == RtValue::Kind::Text) record.values[i].value.text = copy_text(record, values[i].value.text);
  }
  // Pairs with the acquire in drain(): the record is complete before it is seen.
  slot->sequence.store(position + 1, std::memory_order_release);
  return true;
}

void RtLogQueue::report_drops(Sink* sink, std::uint64_t dropped, std::chrono::system_clock::time_point time) {
  if (sink == nullptr || dropped == 0) return;
  const Field fields[] = {field("count", dropped)};
  sink->write(Record{time, Level::Warn, kRtLogTarget, "Log records from real-time threads dropped: queue full", fields});
}

std::size_t RtLogQueue::drain(Sink* sink) {
  std::lock_guard lock(drain_mutex_);
  std::size_t taken = 0;
  for (;;) {
    Slot& slot = slots_[dequeue_position_ & mask_];
    // Pairs with the release in push().
    if (slot.sequence.load(std::memory_order_acquire) != dequeue_position_ + 1) break;
    const detail::RtRecord& record = slot.record;
    report_drops(sink, record.dropped_before, record.time);
    if (sink != nullptr) write_formatted(*sink, record);
    // Pairs with the acquire in push(): the slot is free for the next lap.
    slot.sequence.store(dequeue_position_ + mask_ + 1, std::memory_order_release);
    ++dequeue_position_;
    ++taken;
  }
  // Drops after the last published record: report them now.
  report_drops(sink, dropped_.exchange(0, std::memory_order_relaxed), std::chrono::system_clock::now());
  return taken;
}

namespace {

// Made at static initialisation, never destroyed: a thread still running at
// exit may push until the very end.
RtLogQueue* const g_queue = new RtLogQueue(kProcessQueueRecords);

// The logging thread, for the life of the process.
class LogThread {
 public:
  static LogThread& instance() {
    static LogThread* thread = new LogThread();
    return *thread;
  }

  void start() {
    std::call_once(started_, [this] {
      auto spawned = Thread::spawn("orvena-log", [this] { run(); });
      if (!spawned) {
        // Records then wait in the queue until a flush; nothing is lost but time.
        std::fprintf(stderr, "cannot start the logging thread: %s\n", spawned.error().chain().c_str());
        return;
      }
      thread_ = std::move(*spawned);
      std::atexit([] { instance().stop(); });
    });
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      lock.unlock();
      flush_realtime_log();
      lock.lock();
      wake_.wait_for(lock, kWriterPeriod, [this] { return stopping_; });
    }
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) (void)thread_.join();
    flush_realtime_log();
  }

  std::once_flag started_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  Thread thread_;
};

}  // namespace

RtLogQueue& realtime_log_queue() noexcept { return *g_queue; }

void flush_realtime_log() {
  std::shared_ptr<Sink> sink = detail::installed_sink();
  g_queue->drain(sink.get());
}

namespace detail {
void start_realtime_log_thread() { LogThread::instance().start(); }
}  // namespace detail

}  // namespace orvena::log
