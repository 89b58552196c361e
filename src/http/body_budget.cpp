#include "http/body_budget.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "http/limits.hpp"

namespace vantrel::http {

BodyBudget::Ticket::Ticket(Ticket&& other) noexcept
    : budget_(std::move(other.budget_)), bytes_(std::exchange(other.bytes_, 0)) {}

BodyBudget::Ticket& BodyBudget::Ticket::operator=(Ticket&& other) noexcept {
    if (this != &other) {
        Ticket old(std::move(*this));
        budget_ = std::move(other.budget_);
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

BodyBudget::Ticket::~Ticket() {
    if (budget_ && bytes_ > 0) budget_->give_back(bytes_);
}

std::shared_ptr<BodyBudget> BodyBudget::shared() {
    // Never destroyed: waiters may still be queued when the process ends.
    static auto* budget = new std::shared_ptr<BodyBudget>(std::make_shared<BodyBudget>(body_budget_bytes));
    return *budget;
}

std::optional<BodyBudget::Ticket> BodyBudget::reserve(std::uint64_t bytes, Grant on_grant) {
    bytes = std::min(bytes, capacity_);
    std::lock_guard lock(mutex_);
    if (waiters_.empty() && used_ + bytes <= capacity_) {
        used_ += bytes;
        return Ticket(shared_from_this(), bytes);
    }
    waiters_.push_back({bytes, std::move(on_grant)});
    return std::nullopt;
}

std::uint64_t BodyBudget::in_use() const {
    std::lock_guard lock(mutex_);
    return used_;
}

void BodyBudget::give_back(std::uint64_t bytes) {
    std::vector<Waiter> granted;
    {
        std::lock_guard lock(mutex_);
        used_ -= bytes;
        while (!waiters_.empty() && used_ + waiters_.front().bytes <= capacity_) {
            used_ += waiters_.front().bytes;
            granted.push_back(std::move(waiters_.front()));
            waiters_.pop_front();
        }
    }
    // Outside the lock: a grant that is dropped gives its bytes back through here again.
    for (auto& w : granted) w.on_grant(Ticket(shared_from_this(), w.bytes));
}

}  // namespace vantrel::http
