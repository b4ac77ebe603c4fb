/*
 * Tests that Error keeps a wrapped typed error unchanged, shares it between copies, and gives its
 * message through message(), fmt and fail().
 */
#include "zelk/base/error.hpp"

#include <gtest/gtest.h>

namespace zelk {
namespace {

// message() is the text the tests expect back through Error.
struct SampleError {
  enum class Kind { A, B } kind;
  std::string message() const { return kind == Kind::A ? "first" : "second"; }
};

TEST(Error, WrapsTypedErrorUnchanged) {
  Error e = SampleError{SampleError::Kind::B};
  EXPECT_EQ(e.message(), "second");
  ASSERT_NE(e.as<SampleError>(), nullptr);
  EXPECT_EQ(e.as<SampleError>()->kind, SampleError::Kind::B);

  Error copy = e;
  EXPECT_EQ(copy.as<SampleError>(), e.as<SampleError>());  // shared, not cloned
  EXPECT_EQ(Error::text("plain").as<SampleError>(), nullptr);
  EXPECT_EQ(fmt::format("{}", e), "second");
}

TEST(Error, FailBuildsUnexpected) {
  Result<int> r = fail(SampleError{SampleError::Kind::A});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "first");
}

}  // namespace
}  // namespace zelk
