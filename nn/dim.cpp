/*
 * Arithmetic and printing for dimensions of the form a·S + b. Results that would leave this form,
 * are not exact or are found to overflow come back as nullopt, so the caller decides what to do.
 */
#include "nn/dim.h"

#include <limits>

namespace orvena::nn {

std::string Dim::to_string() const {
  if (!is_symbolic()) return std::to_string(offset_);
  std::string text;
  if (coef_ == -1) {
    text = "-";
  } else if (coef_ != 1) {
    text = std::to_string(coef_);
    text.push_back('*');
  }
  text.push_back('S');
  if (offset_ > 0) text.push_back('+');
  // A negative offset brings its own minus sign, giving "S-1"; a zero offset is left out.
  if (offset_ != 0) text.append(std::to_string(offset_));
  return text;
}

namespace {
bool multiply_overflows(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  return __builtin_mul_overflow(a, b, &out);
}
}  // namespace

std::optional<Dim> multiply(Dim a, Dim b) {
  if (a.is_symbolic() && b.is_symbolic()) return std::nullopt;
  // After the swap b is the plain integer, whichever side it came from.
  if (b.is_symbolic()) std::swap(a, b);
  const std::int64_t k = b.value();
  if (multiply_overflows(a.coef(), k) || multiply_overflows(a.offset(), k)) return std::nullopt;
  return Dim::affine(a.coef() * k, a.offset() * k);
}

std::optional<Dim> divide(Dim a, Dim b) {
  if (!b.is_symbolic()) {
    const std::int64_t k = b.value();
    // Both parts must divide: (2*S+4) / 2 is S+2, but (S+2) / 2 is refused.
    if (k == 0 || a.coef() % k != 0 || a.offset() % k != 0) return std::nullopt;
    return Dim::affine(a.coef() / k, a.offset() / k);
  }
  // A symbolic divisor: only an exact multiple of it divides.
  if (a.coef() % b.coef() != 0) return std::nullopt;
  // For (2*S+4) / (S+2) this is 2, and 2 * 2 matches the offset 4. A nonzero integer over a
  // symbolic dimension gives k = 0 and fails the offset test.
  const std::int64_t k = a.coef() / b.coef();
  if (multiply_overflows(b.offset(), k) || b.offset() * k != a.offset()) return std::nullopt;
  return Dim(k);
}

std::string to_string(const Shape& shape) {
  std::string text;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) text += ", ";
    text += shape[i].to_string();
  }
  return text;
}

}  // namespace orvena::nn
