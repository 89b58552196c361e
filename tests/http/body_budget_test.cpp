#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "http/body_budget.hpp"

namespace vantrel::http {
namespace {

TEST(BodyBudget, WaitersAreGrantedInOrderAsBytesComeBack) {
    auto budget = std::make_shared<BodyBudget>(100);
    std::vector<BodyBudget::Ticket> granted;
    auto keep = [&](BodyBudget::Ticket t) { granted.push_back(std::move(t)); };

    auto first = budget->reserve(60, keep);
    ASSERT_TRUE(first);
    EXPECT_FALSE(budget->reserve(50, keep)) << "60 + 50 is over the capacity";
    EXPECT_FALSE(budget->reserve(10, keep)) << "fits, but must not overtake the waiter before it";
    EXPECT_EQ(budget->in_use(), 60u);

    first.reset();
    ASSERT_EQ(granted.size(), 2u);
    EXPECT_EQ(granted[0].bytes(), 50u);
    EXPECT_EQ(granted[1].bytes(), 10u);
    EXPECT_EQ(budget->in_use(), 60u);

    // A body larger than the whole budget takes all of it, so it can always proceed alone.
    EXPECT_FALSE(budget->reserve(500, keep));
    {
        auto done = std::move(granted);
        granted.clear();
    }
    ASSERT_EQ(granted.size(), 1u);
    EXPECT_EQ(granted[0].bytes(), 100u);
    granted.clear();
    EXPECT_EQ(budget->in_use(), 0u);

    // A grant nobody takes gives its bytes straight back.
    auto big = budget->reserve(100, keep);
    EXPECT_FALSE(budget->reserve(30, [](BodyBudget::Ticket) {}));
    big.reset();
    EXPECT_EQ(budget->in_use(), 0u);
}

}  // namespace
}  // namespace vantrel::http
