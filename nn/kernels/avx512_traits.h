// The AVX-512 vector traits that the convolution loop nests
// (direct_conv_tiles.h) are instantiated with. Only for files built for
// AVX-512.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "nn/kernels/direct_conv.h"

namespace orvena::nn::kernels::detail {

// Static operations only, under the same names as the AVX2 traits, so that the tile template
// compiles with either.
struct Avx512 {
  using Reg = __m512;
  static constexpr std::int64_t kWidth = 16;
  static constexpr int kMaxPositions = kDirectConvPositionsAvx512;
  // Both ends need a case of their own: the tile passes valid − 16 for its second vector, which is
  // negative when the block has fewer than 16 outputs, and a negative shift is undefined. Five
  // lanes give (1 << 5) − 1 = 0b11111.
  static __mmask16 first_lanes(std::int64_t lanes) {
    return lanes >= kWidth ? __mmask16{0xFFFF} : lanes <= 0 ? __mmask16{0} : static_cast<__mmask16>((1u << lanes) - 1u);
  }
  static Reg zero() { return _mm512_setzero_ps(); }
  // Faults unless p is on a 64-byte boundary, which the packed weights and the tile's local table
  // both keep.
  static Reg load(const float* p) { return _mm512_load_ps(p); }
  static Reg load_first(const float* p, std::int64_t lanes) { return _mm512_maskz_loadu_ps(first_lanes(lanes), p); }
  static Reg loadu(const float* p) { return _mm512_loadu_ps(p); }
  static void store(float* p, Reg v) { _mm512_store_ps(p, v); }
  static void storeu(float* p, Reg v) { _mm512_storeu_ps(p, v); }
  static void store_first(float* p, Reg v, std::int64_t lanes) { _mm512_mask_storeu_ps(p, first_lanes(lanes), v); }
  // See the AVX2 traits (direct_conv.cpp).
  static Reg broadcast(const float* p) {
    Reg v;
    __asm__("vbroadcastss %1, %0" : "=v"(v) : "m"(*p));
    return v;
  }
  static Reg fmadd(Reg a, Reg b, Reg c) { return _mm512_fmadd_ps(a, b, c); }
  static Reg add(Reg a, Reg b) { return _mm512_add_ps(a, b); }
  static Reg max(Reg a, Reg b) { return _mm512_max_ps(a, b); }
  static Reg gather_positions(const float* p, std::int64_t stride, std::int64_t count) {
    const __m512i index = _mm512_mullo_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                                             _mm512_set1_epi32(static_cast<int>(stride)));
    // The scale of 4 turns float indices into bytes. Lanes from count on are not read and stay
    // zero.
    return _mm512_mask_i32gather_ps(zero(), first_lanes(count), index, p, 4);
  }
};


}  // namespace orvena::nn::kernels::detail
