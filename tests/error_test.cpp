/*
 * Builds small error chains with wrap and withKind, then checks that hasKind and findDetail search
 * the whole chain, while kind() and detail() called on a wrapped error see only its outermost
 * layer.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace oxel {
namespace {

// The names are equal, so a lookup that compared names instead of addresses would mistake one kind
// for the other.
inline constexpr ErrorKind kFirstKind{"same name"};
inline constexpr ErrorKind kSecondKind{"same name"};

struct Detail {
  int value = 0;
  std::string text() const { return "detail " + std::to_string(value); }
};

struct OtherDetail {
  std::string text() const { return "other"; }
};

TEST(HasKind, SearchesTheWholeChain) {
  Error e = wrap("resolving x", Error("handle not found", kFirstKind));
  EXPECT_TRUE(hasKind(e, kFirstKind));
  EXPECT_FALSE(hasKind(e, kCanceled));
  EXPECT_EQ(e.kind(), nullptr);
  EXPECT_EQ(e.cause()->kind(), &kFirstKind);
}

TEST(HasKind, TellsKindsApartByConstantNotByName) {
  Error e("x", kFirstKind);
  EXPECT_TRUE(hasKind(e, kFirstKind));
  EXPECT_FALSE(hasKind(e, kSecondKind));
  Error both = withKind(e, kSecondKind);
  EXPECT_EQ(both.text(), "x");
  EXPECT_TRUE(hasKind(both, kFirstKind));
  EXPECT_TRUE(hasKind(both, kSecondKind));
}

TEST(FindDetail, FindsADetailOfItsTypeUnderWrapping) {
  Error detailed(Detail{.value = 2});
  EXPECT_EQ(detailed.text(), "detail 2");
  // withKind adds no text, so the two wraps alone give "b: a: " before the detail's own "detail
  // 2".
  Error outer = wrap("b", withKind(wrap("a", detailed), kFirstKind));
  EXPECT_EQ(outer.text(), "b: a: detail 2");
  EXPECT_EQ(findDetail<Detail>(Error("plain")), nullptr);
  EXPECT_EQ(findDetail<OtherDetail>(outer), nullptr);
  EXPECT_EQ(outer.detail<Detail>(), nullptr);
  // Ends the test on null, before the next line dereferences the pointer.
  ASSERT_NE(findDetail<Detail>(outer), nullptr);
  EXPECT_EQ(findDetail<Detail>(outer)->value, 2);
}

}  // namespace
}  // namespace oxel
