#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace vantrel::http {

// Memory that request bodies in flight may hold together. A body reserves its size before it is
// read and gives it back once its request is handled; a body that does not fit waits, in order of
// arrival, until enough is given back. A reservation never exceeds the capacity, so one body
// always fits into an empty budget.
class BodyBudget : public std::enable_shared_from_this<BodyBudget> {
public:
    // Bytes held; given back when destroyed.
    class Ticket {
    public:
        Ticket() = default;
        Ticket(Ticket&& other) noexcept;
        Ticket& operator=(Ticket&& other) noexcept;
        ~Ticket();
        std::uint64_t bytes() const { return bytes_; }

    private:
        friend class BodyBudget;
        Ticket(std::shared_ptr<BodyBudget> budget, std::uint64_t bytes) : budget_(std::move(budget)), bytes_(bytes) {}
        std::shared_ptr<BodyBudget> budget_;
        std::uint64_t bytes_ = 0;
    };

    using Grant = std::function<void(Ticket)>;

    explicit BodyBudget(std::uint64_t capacity) : capacity_(capacity) {}

    // The process-wide budget of body_budget_bytes.
    static std::shared_ptr<BodyBudget> shared();

    // The ticket at once when the bytes fit and nobody waits before them. Otherwise `on_grant` is
    // queued and later called, on the thread that gives bytes back, with the ticket.
    std::optional<Ticket> reserve(std::uint64_t bytes, Grant on_grant);

    std::uint64_t capacity() const { return capacity_; }
    std::uint64_t in_use() const;

private:
    void give_back(std::uint64_t bytes);

    struct Waiter {
        std::uint64_t bytes;
        Grant on_grant;
    };

    const std::uint64_t capacity_;
    mutable std::mutex mutex_;
    std::uint64_t used_ = 0;
    std::deque<Waiter> waiters_;
};

}  // namespace vantrel::http
