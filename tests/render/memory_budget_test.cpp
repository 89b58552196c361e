#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "render/memory_budget.hpp"

namespace vantrel::render {
namespace {

// Polls until `done` holds; a generous bound only turns a hang into a failure.
template <class Done>
bool eventually(Done done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(MemoryBudget, AllowanceIsTheJobsOwnWhateverTheAgentHolds) {
    AgentMemory agent(100);
    MemoryBudget other(agent, 60);
    ASSERT_TRUE(other.take(50));

    MemoryBudget job(agent, 60);
    EXPECT_FALSE(job.take(61));  // over its allowance: refused at once, nothing counted
    EXPECT_EQ(job.held(), 0u);
    EXPECT_EQ(agent.in_use(), 50u);

    MemoryBudget wide(agent, 1000);  // never more than the agent's whole budget
    EXPECT_EQ(wide.limit(), 100u);
}

// Two jobs that each grow step by step: without the banker's rule B would be given 30 of the 40 that
// are free, and then A (needing 40 more) and B (needing 70 more) would wait for each other for ever.
TEST(MemoryBudget, AJobWaitsRatherThanLetJobsStallEachOther) {
    AgentMemory agent(100);
    std::optional<MemoryBudget> a(std::in_place, agent, 100);
    ASSERT_TRUE(a->take(60));

    std::atomic<bool> b_took{false};
    std::thread b([&] {
        MemoryBudget job(agent, 100);
        EXPECT_TRUE(job.take(30));
        b_took = true;
    });
    ASSERT_TRUE(eventually([&] { return agent.waiting() == 1; }));
    EXPECT_FALSE(b_took);

    ASSERT_TRUE(a->take(40));  // A can finish with what is free: let through at once
    EXPECT_EQ(agent.in_use(), 100u);
    a.reset();  // A finishes and gives everything back; B goes on
    b.join();
    EXPECT_TRUE(b_took);
    EXPECT_EQ(agent.in_use(), 0u);
    EXPECT_EQ(agent.waiting(), 0u);
}

TEST(MemoryBudget, HeldGivesBackWhatItTookAndKeepsWhatIsHandedOn) {
    MemoryBudget budget(100);
    {
        Held held(budget);
        ASSERT_TRUE(held.take(40));
        EXPECT_FALSE(held.take(61));
        EXPECT_EQ(budget.left(), 60u);
        held.keep(15);  // e.g. the bitmap a render returns
    }
    EXPECT_EQ(budget.held(), 15u);
    {
        Held adopted(budget, 15);
    }
    EXPECT_EQ(budget.held(), 0u);
}

}  // namespace
}  // namespace vantrel::render
