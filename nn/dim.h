// A tensor dimension: an integer, or an affine form a·S + b of the model's one
// symbolic length S (the streaming time axis). Shape arithmetic during
// inference keeps S symbolic so a graph can be analysed once for any length
// and then pulsed; a Pad of two frames turns S into S + 2.
//
//   nn::Dim s = model.symbol("S");
//   model.set_input_fact(0, {1, 1, s, 32});
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvena::nn {

class Dim {
 public:
  constexpr Dim(std::int64_t value = 0) : coef_(0), offset_(value) {}  // NOLINT: integers are dims
  static constexpr Dim affine(std::int64_t coef, std::int64_t offset) { return Dim(coef, offset, 0); }

  constexpr bool is_symbolic() const { return coef_ != 0; }
  constexpr std::int64_t coef() const { return coef_; }
  constexpr std::int64_t offset() const { return offset_; }
  // The integer value; only for dims that are not symbolic.
  constexpr std::int64_t value() const { return offset_; }
  // The value once S is given a length.
  constexpr std::int64_t at(std::int64_t s) const { return coef_ * s + offset_; }

  friend constexpr bool operator==(Dim a, Dim b) = default;
  friend constexpr Dim operator+(Dim a, Dim b) { return Dim(a.coef_ + b.coef_, a.offset_ + b.offset_, 0); }
  friend constexpr Dim operator-(Dim a, Dim b) { return Dim(a.coef_ - b.coef_, a.offset_ - b.offset_, 0); }

  // "S", "S+2", "2*S-1" or "32".
  std::string to_string() const;

 private:
  constexpr Dim(std::int64_t coef, std::int64_t offset, int) : coef_(coef), offset_(offset) {}
  std::int64_t coef_;
  std::int64_t offset_;
};

// The product of two dims when it stays affine (at most one is symbolic).
std::optional<Dim> multiply(Dim a, Dim b);
// a / b when the quotient is exact and affine.
std::optional<Dim> divide(Dim a, Dim b);

using Shape = std::vector<Dim>;

// "1, 1, S, 32", the form used in logs.
std::string to_string(const Shape& shape);

}  // namespace orvena::nn
