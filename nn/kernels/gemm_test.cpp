// The fast GEMM paths (tiled loop nest, GEMV, AVX-512 or OpenBLAS) in every
// instruction set this processor runs, against the plain triple loop, on odd
// sizes with leading dimensions wider than rows.
#include "nn/kernels/gemm.h"
#include "nn/kernels/isa.h"

#include <gtest/gtest.h>

#include <cblas.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

#include "nn/testing/onnx_builder.h"

namespace orvena::nn::kernels {
namespace {

std::vector<Isa> isas() {
  std::vector<Isa> all{Isa::Avx2};
  if (detect_isa() == Isa::Avx512) all.push_back(Isa::Avx512);
  return all;
}

struct GemmCase {
  std::int64_t m, n, k;
  bool accumulate;
};

TEST(Gemm, MatchesTheReferenceOnOddSizes) {
  const GemmCase cases[] = {
      {1, 1, 1, false},      {17, 19, 79, false}, {17, 19, 79, true},  {5, 1, 33, false},   // GEMV
      {4, 3, 2, true},       {64, 97, 321, false},                                          // loop nest
      {15, 8, 64, false},    {7, 33, 5, true},    {13, 16, 9, false},  {64, 48, 64, false},  // tile tails
      {67, 1031, 75, false}, {33, 517, 289, true},                                          // large path
  };
  for (const Isa isa : isas()) {
    for (const GemmCase& c : cases) {
      const std::int64_t lda = c.k + 3, ldb = c.n + 5, ldc = c.n == 1 ? 1 : c.n + 2;
      const auto a = testing::random_values(static_cast<std::size_t>(c.m * lda), 1);
      const auto b = testing::random_values(static_cast<std::size_t>(c.k * ldb), 2);
      auto fast = testing::random_values(static_cast<std::size_t>(c.m * ldc), 3);
      auto slow = fast;
      const bool vector = c.n == 1;
      gemm(isa, c.m, c.n, c.k, a.data(), vector ? c.k : lda, b.data(), vector ? 1 : ldb, fast.data(), ldc,
           c.accumulate);
      gemm_reference(c.m, c.n, c.k, a.data(), vector ? c.k : lda, b.data(), vector ? 1 : ldb, slow.data(), ldc,
                     c.accumulate);
      for (std::size_t i = 0; i < fast.size(); ++i) {
        ASSERT_NEAR(fast[i], slow[i], 1e-4f * (1.0f + std::fabs(slow[i])))
            << c.m << "x" << c.n << "x" << c.k << " at " << i << ", isa " << static_cast<int>(isa);
      }
    }
  }
}

TEST(Gemv, MatchesTheReferenceWithTailsAndAccumulation) {
  for (std::int64_t m : {1, 3, 4, 9, 769}) {
    for (std::int64_t k : {1, 7, 8, 13, 256}) {
      const auto a = testing::random_values(static_cast<std::size_t>(m * k), 4);
      const auto x = testing::random_values(static_cast<std::size_t>(k), 5);
      auto fast = testing::random_values(static_cast<std::size_t>(m), 6);
      auto slow = fast;
      gemv(m, k, a.data(), x.data(), fast.data(), true);
      gemm_reference(m, 1, k, a.data(), k, x.data(), 1, slow.data(), 1, true);
      for (std::int64_t i = 0; i < m; ++i) ASSERT_NEAR(fast[i], slow[i], 1e-4f * (1.0f + std::fabs(slow[i])));
    }
  }
}

std::string first_line(const std::filesystem::path& path) {
  std::string line;
  std::getline(std::ifstream(path), line);
  return line;
}

// OpenBLAS's threaded build starts a worker per core as the program loads.
// The runtime computes on its caller's thread: after large products through
// both large-product paths, no thread of the process other than this one
// goes without a name of ours (every thread we start is "orvena-...").
TEST(Gemm, ComputesOnTheCallersThreadWithNoBlasWorkers) {
  const std::int64_t m = 256, n = 512, k = 1024;
  const auto a = testing::random_values(static_cast<std::size_t>(m * k), 7);
  const auto b = testing::random_values(static_cast<std::size_t>(k * n), 8);
  std::vector<float> c(static_cast<std::size_t>(m * n));
  gemm(detect_isa(), m, n, k, a.data(), k, b.data(), n, c.data(), n, false);
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, m, n, k, 1.0f, a.data(), k, b.data(), n, 0.0f, c.data(), n);

  const std::string program = first_line("/proc/self/comm");
  std::vector<std::string> unnamed;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    const std::string name = first_line(task.path() / "comm");
    if (name == program) unnamed.push_back(task.path().filename().string());
  }
  EXPECT_EQ(unnamed.size(), 1u) << "threads named like the program: the test's own and BLAS workers";
}

}  // namespace
}  // namespace orvena::nn::kernels
