/*
 * Keeps the counts of a memory budget for request bodies under one mutex and hands out move-only
 * tickets that give their bytes back when released. take() draws only from the shared part, while
 * reserve() falls back to the reserve or queues a callback. give_back(), called from
 * Ticket::release(), returns the bytes and then serves queued waiters, calling their callbacks
 * after the lock is dropped. Each non-empty ticket holds a shared_ptr, so the budget outlives its
 * tickets.
 */
#include "http/body_budget.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "http/limits.hpp"

namespace vantrel::http {

// Exchanging leaves the source with no budget and zero bytes, so its destructor gives nothing
// back.
BodyBudget::Ticket::Ticket(Ticket&& other) noexcept
    : budget_(std::move(other.budget_)),
      shared_(std::exchange(other.shared_, 0)),
      reserved_(std::exchange(other.reserved_, 0)),
      holds_reserve_(std::exchange(other.holds_reserve_, false)) {}

BodyBudget::Ticket& BodyBudget::Ticket::operator=(Ticket&& other) noexcept {
    if (this != &other) {
        // This ticket's own bytes go back to its budget before it takes over the other's.
        release();
        budget_ = std::move(other.budget_);
        shared_ = std::exchange(other.shared_, 0);
        reserved_ = std::exchange(other.reserved_, 0);
        holds_reserve_ = std::exchange(other.holds_reserve_, false);
    }
    return *this;
}

BodyBudget::Ticket::~Ticket() { release(); }

void BodyBudget::Ticket::release() {
    // An empty ticket skips give_back and so never takes the lock.
    if (budget_ && (bytes() > 0 || holds_reserve_)) budget_->give_back(shared_, reserved_, holds_reserve_);
    budget_.reset();
    shared_ = reserved_ = 0;
    holds_reserve_ = false;
}

void BodyBudget::Ticket::merge(Ticket&& more) {
    if (!more.budget_) return;
    // An empty ticket adopts the budget of the one merged into it.
    if (!budget_) budget_ = more.budget_;
    shared_ += std::exchange(more.shared_, 0);
    reserved_ += std::exchange(more.reserved_, 0);
    holds_reserve_ = holds_reserve_ || std::exchange(more.holds_reserve_, false);
    // Resetting `more` leaves it holding nothing, so its own release cannot give the same bytes
    // back a second time.
    more.budget_.reset();
}

// Clamping keeps capacity_ - reserve_ in fits_shared from wrapping below zero.
BodyBudget::BodyBudget(std::uint64_t capacity, std::uint64_t reserve)
    : capacity_(capacity), reserve_(std::min(reserve, capacity)) {}

std::shared_ptr<BodyBudget> BodyBudget::shared() {
    // Never destroyed: waiters may still be queued when the process ends.
    static auto* budget = new std::shared_ptr<BodyBudget>(
        std::make_shared<BodyBudget>(body_budget_bytes, body_budget_reserve_bytes));
    return *budget;
}

// shared_from_this needs the budget to be owned by a shared_ptr; the ticket's copy keeps the
// budget alive.
BodyBudget::Ticket BodyBudget::make(std::uint64_t shared, std::uint64_t reserved, bool holds_reserve) {
    Ticket t;
    t.budget_ = shared_from_this();
    t.shared_ = shared;
    t.reserved_ = reserved;
    t.holds_reserve_ = holds_reserve;
    return t;
}

std::optional<BodyBudget::Ticket> BodyBudget::take(std::uint64_t bytes) {
    {
        std::lock_guard lock(mutex_);
        if (!fits_shared(bytes)) return std::nullopt;
        shared_used_ += bytes;
    }
    return make(bytes, 0, false);
}

// With capacity 100 and reserve 30, the shared part is 70. With 60 of it in use, reserve(50)
// misses it and, if the reserve is free, gets a ticket for min(50, 30) = 30 reserved bytes;
// otherwise it queues and returns nothing.
std::optional<BodyBudget::Ticket> BodyBudget::reserve(std::uint64_t bytes, Grant on_grant) {
    std::unique_lock lock(mutex_);
    if (fits_shared(bytes)) {
        shared_used_ += bytes;
        lock.unlock();
        return make(bytes, 0, false);
    }
    if (!reserve_held_) {
        bytes = std::min(bytes, reserve_);
        reserve_held_ = true;
        reserve_used_ = bytes;
        lock.unlock();
        return make(0, bytes, true);
    }
    waiters_.push_back({bytes, std::move(on_grant)});
    return std::nullopt;
}

std::uint64_t BodyBudget::in_use() const {
    std::lock_guard lock(mutex_);
    return shared_used_ + reserve_used_;
}

void BodyBudget::give_back(std::uint64_t shared, std::uint64_t reserved, bool holds_reserve) {
    struct Granted {
        Waiter waiter;
        std::uint64_t shared;
        std::uint64_t reserved;
        bool holds_reserve;
    };
    // Grants are gathered under the lock and handed out after it is released, because std::mutex
    // is not recursive.
    std::vector<Granted> granted;
    {
        std::lock_guard lock(mutex_);
        shared_used_ -= shared;
        reserve_used_ -= reserved;
        // The reserve becomes free again only when the ticket that held it gives back.
        if (holds_reserve) reserve_held_ = false;
        // Waiters are walked in arrival order; one that neither fits the shared part nor finds the
        // reserve free stays queued, while later ones may still be served.
        for (auto it = waiters_.begin(); it != waiters_.end();) {
            const auto wanted = it->bytes;
            if (fits_shared(wanted)) {
                shared_used_ += wanted;
                granted.push_back({std::move(*it), wanted, 0, false});
            } else if (!reserve_held_) {
                const auto bytes = std::min(wanted, reserve_);
                reserve_held_ = true;
                reserve_used_ = bytes;
                granted.push_back({std::move(*it), 0, bytes, true});
            } else {
                ++it;
                continue;
            }
            it = waiters_.erase(it);
        }
    }
    // Outside the lock: a grant that is dropped gives its bytes back through here again.
    for (auto& g : granted) g.waiter.on_grant(make(g.shared, g.reserved, g.holds_reserve));
}

}  // namespace vantrel::http
