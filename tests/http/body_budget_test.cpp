#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "http/body_budget.hpp"

namespace vantrel::http {
namespace {

// Capacity 100, of which the last 40 are the reserve for one body at a time.
TEST(BodyBudget, StepsFromTheSharedPartAndOneBodyAtATimeFromTheReserve) {
    auto budget = std::make_shared<BodyBudget>(100, 40);
    std::vector<BodyBudget::Ticket> granted;
    auto keep = [&](BodyBudget::Ticket t) { granted.push_back(std::move(t)); };

    // Steps come from the shared part and never wait; past it they are refused.
    auto a = budget->take(50);
    ASSERT_TRUE(a);
    EXPECT_FALSE(budget->take(20)) << "50 + 20 is past the shared part";
    auto b = budget->reserve(10, keep);
    ASSERT_TRUE(b);
    EXPECT_FALSE(b->holds_reserve());

    // The shared part full, the rest of a body comes from the reserve, capped at its size.
    auto c = budget->reserve(70, keep);
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->holds_reserve());
    EXPECT_EQ(c->bytes(), 40u);
    EXPECT_EQ(budget->in_use(), 100u);

    // Held, the reserve makes the next bodies wait: first a large one, then a small one.
    EXPECT_FALSE(budget->reserve(30, keep));
    EXPECT_FALSE(budget->reserve(5, keep));

    // Room back in the shared part serves the small one at once, past the large one before it.
    b.reset();
    ASSERT_EQ(granted.size(), 1u);
    EXPECT_EQ(granted[0].bytes(), 5u);
    EXPECT_FALSE(granted[0].holds_reserve());

    // The reserve given back goes to the large one.
    c.reset();
    ASSERT_EQ(granted.size(), 2u);
    EXPECT_EQ(granted[1].bytes(), 30u);
    EXPECT_TRUE(granted[1].holds_reserve());

    // A ticket grown step by step gives all of it back at once, the reserve included.
    a->merge(std::move(granted[1]));
    EXPECT_EQ(a->bytes(), 80u);
    EXPECT_TRUE(a->holds_reserve());
    granted.clear();
    a.reset();
    EXPECT_EQ(budget->in_use(), 0u);

    // A grant nobody takes gives its bytes and the reserve straight back.
    auto big = budget->take(60);
    auto holder = budget->reserve(40, keep);
    ASSERT_TRUE(holder && holder->holds_reserve());
    EXPECT_FALSE(budget->reserve(30, [](BodyBudget::Ticket) {}));
    holder.reset();
    big.reset();
    EXPECT_EQ(budget->in_use(), 0u);
    auto again = budget->reserve(100, keep);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->holds_reserve()) << "the reserve was given back";
}

}  // namespace
}  // namespace vantrel::http
