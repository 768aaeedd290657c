/*
 * Checks that wrapping keeps each cause reachable in order, and that a value, a failure or a bare
 * success survives its trip through the result types.
 */
#include "common/error.h"

#include <gtest/gtest.h>

namespace orvena {
namespace {

Expected<int> parse_positive(int value) {
  if (value <= 0) return Error("not positive");
  return value;
}

Expected<int> load(int value) {
  auto parsed = parse_positive(value);
  // Moving `parsed` first selects the rvalue error(), so the message is moved into the new cause,
  // not copied.
  if (!parsed) return Error("Failed to load", std::move(parsed).error());
  return *parsed * 2;
}

TEST(Error, OuterMessageForCallersWholeChainForLogs) {
  const Error inner("file missing");
  const Error middle("cannot read model", inner);
  const Error outer("Impossible de démarrer", middle);
  EXPECT_EQ(outer.message(), "Impossible de démarrer");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), "cannot read model");
  EXPECT_EQ(outer.chain(), "Impossible de démarrer: cannot read model: file missing");
  // `middle` wraps its own copy, so `inner` is unchanged.
  EXPECT_EQ(inner.cause(), nullptr);
}

TEST(Expected, CarriesValueOrWrappedError) {
  auto good = load(21);
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 42);

  auto bad = load(-1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().chain(), "Failed to load: not positive");

  Status ok;
  EXPECT_TRUE(ok);
  Status failed = Error("stream lost");
  // The copy clones the Error, as a unique_ptr can't be shared.
  Status copy = failed;
  EXPECT_EQ(copy.error().message(), "stream lost");
}

}  // namespace
}  // namespace orvena
