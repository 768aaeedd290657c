// The instruction sets the kernels come in. The runtime is built for AVX2
// with FMA; AVX-512 versions are taken where the processor has them. Chosen
// once, when a plan is built, and kept in the kernels: nothing on the
// real-time path asks the processor again.
#pragma once

#include <cstdint>

namespace orvena::nn::kernels {

enum class Isa : std::uint8_t { Avx2, Avx512 };

// The widest instruction set this processor runs. Set-up only.
Isa detect_isa() noexcept;

}  // namespace orvena::nn::kernels
