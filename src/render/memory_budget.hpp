#pragma once

// Where a print job's memory is counted: one allowance per job for everything it holds at once (decoded
// and resampled pictures, text bitmaps, the job bytes), inside one budget for all jobs of the agent.
// A job that would pass its own allowance is refused the same way whatever else runs; a job that would
// pass the agent's budget waits for room instead, so a request always gives the same bytes.

#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <vector>

namespace vantrel::render {

// What one print job (or one render on its own) may hold at once.
inline constexpr std::uint64_t render_memory_limit = 512ull << 20;

// What all print jobs of the agent may hold together.
inline constexpr std::uint64_t agent_memory_limit = 2ull << 30;

// Byte counts that stop at the largest value instead of wrapping, so an absurd size is refused.
inline std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) noexcept {
    std::uint64_t r = 0;
    return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
    std::uint64_t r = 0;
    return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

class MemoryBudget;

// The memory all jobs hold together. Jobs reserve as they go, each up to its own allowance, and wait
// when the agent has no room. A reservation is granted only when, afterwards, the jobs could still all
// finish one after the other (each finished job gives back all it held), so waiting jobs never stall
// one another for good; a job that could finish with what is free is always let through.
class AgentMemory {
public:
    explicit AgentMemory(std::uint64_t limit = agent_memory_limit) noexcept : limit_(limit) {}
    AgentMemory(const AgentMemory&) = delete;
    AgentMemory& operator=(const AgentMemory&) = delete;

    // The agent's own, shared by every print job.
    static AgentMemory& shared();

    std::uint64_t limit() const noexcept { return limit_; }
    std::uint64_t in_use() const;
    // Jobs blocked in take() right now.
    std::size_t waiting() const;

private:
    friend class MemoryBudget;
    void join(const MemoryBudget& job);
    void leave(const MemoryBudget& job);
    void acquire(MemoryBudget& job, std::uint64_t bytes);
    void release(MemoryBudget& job, std::uint64_t bytes) noexcept;
    bool safe_after(const MemoryBudget& job, std::uint64_t bytes) const;

    const std::uint64_t limit_;
    mutable std::mutex mutex_;
    std::condition_variable room_;
    std::uint64_t used_ = 0;
    std::size_t waiting_ = 0;
    std::vector<const MemoryBudget*> jobs_;
};

// One job's allowance. Used by one thread at a time.
class MemoryBudget {
public:
    // An allowance of its own, counted nowhere else (a render on its own, tests).
    explicit MemoryBudget(std::uint64_t limit = render_memory_limit) noexcept : limit_(limit) {}
    // A job's allowance within the agent's budget; never more than the agent's whole budget.
    explicit MemoryBudget(AgentMemory& agent, std::uint64_t limit = render_memory_limit);
    ~MemoryBudget();
    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;

    // Counts `bytes` against what is left; false, counting nothing, when they do not fit the allowance.
    // Within an agent's budget it then waits until the agent has room for them.
    bool take(std::uint64_t bytes);
    void give_back(std::uint64_t bytes) noexcept;
    std::uint64_t left() const noexcept { return limit_ - held_; }
    std::uint64_t held() const noexcept { return held_; }
    std::uint64_t limit() const noexcept { return limit_; }

private:
    friend class AgentMemory;
    AgentMemory* agent_ = nullptr;
    std::uint64_t limit_;
    std::uint64_t held_ = 0;  // written under the agent's lock when there is an agent
};

// Bytes counted in one budget for one owner, given back when this goes out of scope. Declare it before
// the buffers it counts, so they are freed before their bytes are given back.
class Held {
public:
    explicit Held(MemoryBudget& budget) noexcept : budget_(&budget) {}
    // Bytes already taken from `budget`, held here from now on.
    Held(MemoryBudget& budget, std::uint64_t taken) noexcept : budget_(&budget), bytes_(taken) {}
    Held(Held&& other) noexcept : budget_(other.budget_), bytes_(other.bytes_) { other.bytes_ = 0; }
    Held& operator=(Held&& other) noexcept {
        if (this != &other) {
            reset();
            budget_ = other.budget_, bytes_ = other.bytes_, other.bytes_ = 0;
        }
        return *this;
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { reset(); }

    MemoryBudget& budget() const noexcept { return *budget_; }
    std::uint64_t bytes() const noexcept { return bytes_; }
    // As MemoryBudget::take; what is taken is held here.
    bool take(std::uint64_t bytes) {
        if (!budget_->take(bytes)) return false;
        bytes_ += bytes;
        return true;
    }
    void give_back(std::uint64_t bytes) noexcept {
        bytes = bytes < bytes_ ? bytes : bytes_;
        budget_->give_back(bytes);
        bytes_ -= bytes;
    }
    // Bytes already taken from the budget, held here from now on.
    void adopt(std::uint64_t bytes) noexcept { bytes_ += bytes; }
    void reset() noexcept { give_back(bytes_); }
    // Gives back all but `bytes`, which stay counted in the budget for whoever now owns what they stand
    // for; this holds nothing afterwards.
    void keep(std::uint64_t bytes) noexcept {
        if (bytes_ > bytes) budget_->give_back(bytes_ - bytes);
        bytes_ = 0;
    }

private:
    MemoryBudget* budget_;
    std::uint64_t bytes_ = 0;
};

}  // namespace vantrel::render
