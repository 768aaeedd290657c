// Wait-free single-producer single-consumer ring of trivially copyable values
// (f32 samples, fixed-size records). The capacity is set at creation, which
// is the only allocation; every other operation is wait-free and allocates
// nothing, so both ends may be used on real-time threads.
//
//   auto [producer, consumer] = make_spsc_ring<float>(4800);
//   producer.push(samples);            // capture callback
//   consumer.pop(frame);               // pipeline thread
//
// Chunks give direct access in at most two contiguous parts:
//   auto chunk = consumer.read_chunk(consumer.available());
//   use(chunk.first); use(chunk.second);
//   consumer.commit(chunk.size());     // publishes the free space
#pragma once

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstddef>
#include <memory>
#include <new>
#include <span>
#include <type_traits>
#include <utility>

namespace orvena {

namespace detail {

// Positions count every value ever written or read (they never wrap in
// practice: 2^64 samples at 192 kHz last three million years).
template <class T>
struct RingState {
  explicit RingState(size_t capacity) : capacity(capacity), values(new T[capacity]()) {}

  const size_t capacity;
  const std::unique_ptr<T[]> values;
  // Written by the producer with release after it fills the values; read by
  // the consumer with acquire before it reads them.
  alignas(64) std::atomic<size_t> write_position{0};
  // Written by the consumer with release after it has read the values; read
  // by the producer with acquire before it overwrites them.
  alignas(64) std::atomic<size_t> read_position{0};
  // Set (release) when either end is dropped; read (acquire) by the other.
  std::atomic<bool> abandoned{false};
};

}  // namespace detail

template <class T>
struct RingChunk {
  std::span<T> first;
  std::span<T> second;
  size_t size() const { return first.size() + second.size(); }
};

template <class T>
class SpscProducer {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  SpscProducer() = default;
  explicit SpscProducer(std::shared_ptr<detail::RingState<T>> state)
      : state_(std::move(state)), cached_read_(state_->read_position.load(std::memory_order_acquire)) {}
  SpscProducer(SpscProducer&&) noexcept = default;
  SpscProducer& operator=(SpscProducer&& other) noexcept {
    release();
    state_ = std::move(other.state_);
    cached_read_ = other.cached_read_;
    return *this;
  }
  ~SpscProducer() { release(); }

  bool valid() const { return state_ != nullptr; }
  size_t capacity() const { return state_->capacity; }
  // Free slots right now (the consumer may free more at any moment).
  size_t free_slots() noexcept {
    cached_read_ = state_->read_position.load(std::memory_order_acquire);
    return state_->capacity - (local_write() - cached_read_);
  }
  // Values waiting to be read, as seen from this end.
  size_t queued() noexcept { return state_->capacity - free_slots(); }
  // Values written, and values the consumer has taken, since the ring was made.
  size_t written_total() const noexcept { return local_write(); }
  size_t read_total() noexcept { return cached_read_ = state_->read_position.load(std::memory_order_acquire); }
  bool is_abandoned() const noexcept { return state_->abandoned.load(std::memory_order_acquire); }

  // Writes as many values as fit and returns how many.
  size_t push(std::span<const T> values) noexcept {
    RingChunk<T> chunk = write_chunk(values.size());
    std::copy_n(values.begin(), chunk.first.size(), chunk.first.begin());
    std::copy_n(values.begin() + chunk.first.size(), chunk.second.size(), chunk.second.begin());
    const size_t n = chunk.size();
    commit(n);
    return n;
  }
  bool push(const T& value) noexcept { return push(std::span<const T>(&value, 1)) == 1; }

  // Up to `wanted` free slots, in ring order; fill them, then commit().
  RingChunk<T> write_chunk(size_t wanted) noexcept {
    const size_t write = local_write();
    size_t free = state_->capacity - (write - cached_read_);
    if (free < wanted) free = free_slots();
    return make_chunk(write, std::min(wanted, free));
  }
  // Publishes `count` values written through the last write_chunk().
  void commit(size_t count) noexcept {
    state_->write_position.store(local_write() + count, std::memory_order_release);
  }

 private:
  size_t local_write() const { return state_->write_position.load(std::memory_order_relaxed); }
  RingChunk<T> make_chunk(size_t position, size_t count) const {
    const size_t start = position % state_->capacity;
    const size_t first = std::min(count, state_->capacity - start);
    return {std::span<T>(state_->values.get() + start, first), std::span<T>(state_->values.get(), count - first)};
  }
  void release() {
    if (state_) state_->abandoned.store(true, std::memory_order_release);
    state_.reset();
  }

  std::shared_ptr<detail::RingState<T>> state_;
  size_t cached_read_ = 0;
};

template <class T>
class SpscConsumer {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  SpscConsumer() = default;
  explicit SpscConsumer(std::shared_ptr<detail::RingState<T>> state) : state_(std::move(state)) {}
  SpscConsumer(SpscConsumer&&) noexcept = default;
  SpscConsumer& operator=(SpscConsumer&& other) noexcept {
    release();
    state_ = std::move(other.state_);
    cached_write_ = other.cached_write_;
    return *this;
  }
  ~SpscConsumer() { release(); }

  bool valid() const { return state_ != nullptr; }
  size_t capacity() const { return state_->capacity; }
  // Values ready to read right now.
  size_t available() noexcept {
    cached_write_ = state_->write_position.load(std::memory_order_acquire);
    return cached_write_ - local_read();
  }
  bool is_abandoned() const noexcept { return state_->abandoned.load(std::memory_order_acquire); }
  // Values taken since the ring was made.
  size_t read_total() const noexcept { return local_read(); }

  // Reads as many values as are ready (up to out.size()) and returns how many.
  size_t pop(std::span<T> out) noexcept {
    RingChunk<T> chunk = read_chunk(out.size());
    std::copy(chunk.first.begin(), chunk.first.end(), out.begin());
    std::copy(chunk.second.begin(), chunk.second.end(), out.begin() + chunk.first.size());
    const size_t n = chunk.size();
    commit(n);
    return n;
  }
  bool pop(T& out) noexcept { return pop(std::span<T>(&out, 1)) == 1; }

  // Up to `wanted` ready values, in ring order; read them, then commit().
  RingChunk<T> read_chunk(size_t wanted) noexcept {
    const size_t read = local_read();
    size_t ready = cached_write_ - read;
    if (ready < wanted) ready = available();
    return make_chunk(read, std::min(wanted, ready));
  }
  // Releases `count` values read through the last read_chunk() to the producer.
  void commit(size_t count) noexcept {
    state_->read_position.store(local_read() + count, std::memory_order_release);
  }

 private:
  size_t local_read() const { return state_->read_position.load(std::memory_order_relaxed); }
  RingChunk<T> make_chunk(size_t position, size_t count) const {
    const size_t start = position % state_->capacity;
    const size_t first = std::min(count, state_->capacity - start);
    return {std::span<T>(state_->values.get() + start, first), std::span<T>(state_->values.get(), count - first)};
  }
  void release() {
    if (state_) state_->abandoned.store(true, std::memory_order_release);
    state_.reset();
  }

  std::shared_ptr<detail::RingState<T>> state_;
  size_t cached_write_ = 0;
};

template <class T>
struct SpscRing {
  SpscProducer<T> producer;
  SpscConsumer<T> consumer;
};

// `capacity` must be at least 1.
template <class T>
SpscRing<T> make_spsc_ring(size_t capacity) {
  assert(capacity > 0 && "a ring needs room for one value");
  auto state = std::make_shared<detail::RingState<T>>(capacity);
  return SpscRing<T>{SpscProducer<T>(state), SpscConsumer<T>(state)};
}

}  // namespace orvena
