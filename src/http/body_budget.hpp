#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace vantrel::http {

// Memory that request bodies in flight may hold together. Bodies take room as their bytes arrive,
// a step at a time, so a peer that declares a large body and then sends little holds little.
//
// The budget has two parts. The shared part serves every step that fits, without waiting and in
// no particular order. The reserve (the last `reserve` bytes) is held by one body at a time: a body
// that finds the shared part full asks for the rest of its size at once and, once granted, can
// always be read to its end. Bodies that wait for the reserve are served in order of arrival,
// except that one whose request fits into room given back to the shared part is served at once.
class BodyBudget : public std::enable_shared_from_this<BodyBudget> {
public:
    // Bytes held; given back when destroyed.
    class Ticket {
    public:
        Ticket() = default;
        Ticket(Ticket&& other) noexcept;
        Ticket& operator=(Ticket&& other) noexcept;
        ~Ticket();
        std::uint64_t bytes() const { return shared_ + reserved_; }
        // Whether this ticket holds the reserve: no further room is to be had for its body.
        bool holds_reserve() const { return holds_reserve_; }
        // Adds what `more` holds to this ticket (both from the same budget, or this one empty).
        void merge(Ticket&& more);

    private:
        friend class BodyBudget;
        void release();
        std::shared_ptr<BodyBudget> budget_;
        std::uint64_t shared_ = 0;
        std::uint64_t reserved_ = 0;
        bool holds_reserve_ = false;
    };

    using Grant = std::function<void(Ticket)>;

    // `reserve` is clamped to the capacity.
    BodyBudget(std::uint64_t capacity, std::uint64_t reserve);

    // The process-wide budget of body_budget_bytes with a reserve for one whole body.
    static std::shared_ptr<BodyBudget> shared();

    // `bytes` from the shared part, if they fit now; never waits.
    std::optional<Ticket> take(std::uint64_t bytes);

    // `bytes` from the shared part, else the reserve when nobody holds it (at most `reserve` bytes).
    // Otherwise `on_grant` is queued and later called, on the thread that gives bytes back, with
    // the ticket.
    std::optional<Ticket> reserve(std::uint64_t bytes, Grant on_grant);

    std::uint64_t capacity() const { return capacity_; }
    std::uint64_t in_use() const;

private:
    Ticket make(std::uint64_t shared, std::uint64_t reserved, bool holds_reserve);
    void give_back(std::uint64_t shared, std::uint64_t reserved, bool holds_reserve);
    bool fits_shared(std::uint64_t bytes) const { return shared_used_ + bytes <= capacity_ - reserve_; }

    struct Waiter {
        std::uint64_t bytes;
        Grant on_grant;
    };

    const std::uint64_t capacity_;
    const std::uint64_t reserve_;
    mutable std::mutex mutex_;
    std::uint64_t shared_used_ = 0;
    std::uint64_t reserve_used_ = 0;
    bool reserve_held_ = false;
    std::deque<Waiter> waiters_;
};

}  // namespace vantrel::http
