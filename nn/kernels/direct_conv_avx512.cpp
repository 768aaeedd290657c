// The direct convolution for AVX-512 (this file alone is built for it).
#include <immintrin.h>

#include "nn/kernels/avx512_traits.h"
#include "nn/kernels/direct_conv.h"
#include "nn/kernels/direct_conv_tiles.h"

namespace orvena::nn::kernels::detail {

void direct_conv_avx512(const DirectConvWeights& w, const DirectConvGeometry& g, const float* x, float* y,
                        const DirectConvEpilogue& epilogue, float* scratch, WeightPrefetch* prefetch) noexcept {
  direct_conv_tiles<Avx512>(w, g, x, y, epilogue, scratch, prefetch);
}

}  // namespace orvena::nn::kernels::detail
