/*
 * Counts the memory that jobs hold against one agent-wide limit. Each agent-bound MemoryBudget
 * joins its AgentMemory on construction and leaves on destruction. Its take and give_back go
 * through acquire and release, which update the agent total and the job's held_ under one mutex.
 * acquire waits on room_ until safe_after finds an order in which every job could still finish;
 * release and leave wake the waiters.
 */
#include "render/memory_budget.hpp"

#include <algorithm>

namespace vantrel::render {

AgentMemory& AgentMemory::shared() {
    static AgentMemory agent;
    return agent;
}

std::uint64_t AgentMemory::in_use() const {
    std::lock_guard lock(mutex_);
    return used_;
}

std::size_t AgentMemory::waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
}

void AgentMemory::join(const MemoryBudget& job) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(&job);
}

void AgentMemory::leave(const MemoryBudget& job) {
    {
        std::lock_guard lock(mutex_);
        // Whatever the leaving job still holds goes back to the agent total, so a budget destroyed
        // while holding bytes frees its share.
        used_ -= job.held_;
        std::erase(jobs_, &job);
    }
    room_.notify_all();
}

// The banker's rule for one kind of resource: after the grant, take the jobs in the order of what they
// may still ask for; each must fit in what is free once those before it have finished.
bool AgentMemory::safe_after(const MemoryBudget& job, std::uint64_t bytes) const {
    // used_ never exceeds limit_, because only grants that passed this check are added, so the
    // subtraction cannot wrap.
    if (bytes > limit_ - used_) return false;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> needs;  // (may still ask for, holds)
    needs.reserve(jobs_.size());
    for (const MemoryBudget* j : jobs_) {
        const std::uint64_t held = j == &job ? j->held_ + bytes : j->held_;
        needs.emplace_back(j->limit_ - held, held);
    }
    // Pairs sort by remaining need first. Example: limit 100, A holds 40 of 50 (needs 10), B holds
    // 20 of 50 (needs 30). For a grant of 0, free is 40; A fits and frees 40, making 80; then B
    // fits.
    std::sort(needs.begin(), needs.end());
    std::uint64_t free = limit_ - used_ - bytes;
    for (const auto& [need, held] : needs) {
        if (need > free) return false;
        free += held;
    }
    return true;
}

void AgentMemory::acquire(MemoryBudget& job, std::uint64_t bytes) {
    std::unique_lock lock(mutex_);
    if (!safe_after(job, bytes)) {
        ++waiting_;
        // The predicate is checked again after each notify, since another job's release or leave
        // may have made room.
        room_.wait(lock, [&] { return safe_after(job, bytes); });
        --waiting_;
    }
    used_ += bytes;
    job.held_ += bytes;
}

void AgentMemory::release(MemoryBudget& job, std::uint64_t bytes) noexcept {
    {
        std::lock_guard lock(mutex_);
        used_ -= bytes;
        job.held_ -= bytes;
    }
    room_.notify_all();
}

MemoryBudget::MemoryBudget(AgentMemory& agent, std::uint64_t limit)
    : agent_(&agent), limit_(std::min(limit, agent.limit())) {
    agent.join(*this);
}

MemoryBudget::~MemoryBudget() {
    if (agent_ != nullptr) agent_->leave(*this);
}

bool MemoryBudget::take(std::uint64_t bytes) {
    // An over-allowance request is refused here at once, so it never waits on the agent.
    if (bytes > left()) return false;
    if (bytes == 0) return true;
    if (agent_ != nullptr)
        agent_->acquire(*this, bytes);
    else
        held_ += bytes;
    return true;
}

void MemoryBudget::give_back(std::uint64_t bytes) noexcept {
    // The clamp keeps held_ and the agent total from going below zero.
    bytes = std::min(bytes, held_);
    if (bytes == 0) return;
    if (agent_ != nullptr)
        agent_->release(*this, bytes);
    else
        held_ -= bytes;
}

}  // namespace vantrel::render
