#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/body_budget.hpp"
#include "http/router.hpp"

struct nghttp2_session;

namespace vantrel::http::detail {

// The HTTP/2 server protocol of one connection, without I/O: bytes in, bytes out, requests out
// through dispatch(), responses in through submit(). A request body takes room in the body budget
// as its bytes arrive, and its stream's flow-control window opens only as far as that room goes;
// when the budget's shared part is full the owner waits for room for the rest of the body
// (want_budget(), then grant()). The connection's window is refilled only for bytes that have room,
// are dropped, or, up to one window for the connection, arrive on a stream that waits for room (its
// window is never opened past its room, so it holds at most its initial window): left in the
// connection's window, those would starve the connection's other streams. Not thread-safe; the
// owner serialises calls.
class Http2Core {
public:
    using Clock = std::chrono::steady_clock;

    Http2Core(const Router& router, std::shared_ptr<BodyBudget> budget);
    virtual ~Http2Core();
    Http2Core(const Http2Core&) = delete;
    Http2Core& operator=(const Http2Core&) = delete;

    // Feeds bytes read from the peer. False when the connection must end at once.
    bool receive(std::string_view bytes);
    // Moves the frames ready to go out (at most about `limit` bytes) into `out`. False on a fatal error.
    bool take_output(std::string& out, std::size_t limit);
    // Whether the session still wants to read or write; false once it has said goodbye.
    bool alive() const;
    // Answers a request handed out by dispatch(); ignored when the stream is gone.
    void submit(std::int32_t stream_id, Response response);
    // Sends GOAWAY; the session ends once that is written.
    void terminate();
    // Room for a body asked for by want_budget(); dropped when the stream is gone.
    void grant(std::int32_t stream_id, BodyBudget::Ticket ticket);
    // When the body that has gone longest without a byte last made progress (a body waiting for
    // room in the budget is not counted: that wait is ours).
    std::optional<Clock::time_point> oldest_body_progress() const;
    // Resets the streams whose body has made no progress since `cutoff`, dropping what they hold;
    // returns their ids.
    std::vector<std::int32_t> end_stalled_bodies(Clock::time_point cutoff);
    // Whether a body waits for room in the budget: the peer may be silent because we are.
    bool waiting_for_room() const;

protected:
    // A complete request (or, for routes that read no body, its head). Called inside receive().
    // The ticket holds the body's room in the budget until the request is handled.
    virtual void dispatch(std::int32_t stream_id, Request request, BodyBudget::Ticket ticket) = 0;
    // The stream's body needs `bytes` more and the shared part of the budget is full; answered by
    // grant(), possibly from inside.
    virtual void want_budget(std::int32_t stream_id, std::uint64_t bytes) = 0;

private:
    struct StreamState;
    struct Callbacks;

    void respond(std::int32_t stream_id, StreamState& stream, Response response);
    void finish_request(std::int32_t stream_id, StreamState& stream);
    void make_room(std::int32_t stream_id, StreamState& stream);
    void settle(std::int32_t stream_id, StreamState& stream);
    void drop_body(std::int32_t stream_id, StreamState& stream);
    void lend_to_waiting();

    const Router& router_;
    std::shared_ptr<BodyBudget> budget_;
    std::unique_ptr<nghttp2_session, void (*)(nghttp2_session*)> session_;
    std::map<std::int32_t, std::unique_ptr<StreamState>> streams_;
    std::uint64_t lent_ = 0;  // body bytes beyond their room given back to the connection's window
};

}  // namespace vantrel::http::detail
