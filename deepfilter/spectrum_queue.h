// A fixed-length queue of spectra, oldest first, whose storage is allocated
// once: pushing a new spectrum overwrites the oldest one in place, so the
// per-frame "drop the oldest, append a copy" never allocates.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <span>
#include <vector>

#include "deepfilter/df_state.h"

namespace orvena::deepfilter {

class SpectrumQueue {
 public:
  SpectrumQueue() = default;
  // `length` entries of `entry_size` complex values, all zero.
  SpectrumQueue(std::size_t length, std::size_t entry_size)
      : storage_(length * entry_size), length_(length), entry_size_(entry_size) {}

  std::size_t size() const noexcept { return length_; }
  std::size_t entry_size() const noexcept { return entry_size_; }

  // Entry `index`, counted from the oldest.
  std::span<Complex> at(std::size_t index) noexcept {
    assert(index < length_ && "spectrum queue index out of range");
    return {storage_.data() + ((oldest_ + index) % length_) * entry_size_, entry_size_};
  }
  std::span<const Complex> at(std::size_t index) const noexcept {
    assert(index < length_ && "spectrum queue index out of range");
    return {storage_.data() + ((oldest_ + index) % length_) * entry_size_, entry_size_};
  }

  // Drops the oldest entry and appends a copy of `spectrum` as the newest.
  void push_rt(std::span<const Complex> spectrum) noexcept {
    assert(spectrum.size() == entry_size_ && length_ > 0);
    std::copy(spectrum.begin(), spectrum.end(), storage_.data() + oldest_ * entry_size_);
    oldest_ = (oldest_ + 1) % length_;
  }

  // Every entry back to zero.
  void clear() noexcept {
    std::fill(storage_.begin(), storage_.end(), Complex{});
    oldest_ = 0;
  }

 private:
  std::vector<Complex> storage_;
  std::size_t length_ = 0;
  std::size_t entry_size_ = 0;
  std::size_t oldest_ = 0;
};

}  // namespace orvena::deepfilter
