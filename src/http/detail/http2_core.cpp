#include "http/detail/http2_core.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <exception>
#include <utility>
#include <vector>

#include <nghttp2/nghttp2.h>

#include "core/logging.hpp"
#include "http/detail/date.hpp"
#include "http/limits.hpp"

namespace vantrel::http::detail {
namespace {

constexpr std::uint32_t max_concurrent_streams = 200;
// What bodies waiting for room may hold beyond it on one connection, their bytes given back to the
// connection's window: one window, so that memory stays within the budget plus about two windows.
constexpr std::uint64_t max_lent_bytes = NGHTTP2_INITIAL_WINDOW_SIZE;

std::optional<std::uint64_t> parse_length(std::string_view text) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

std::string_view view(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

}  // namespace

struct Http2Core::StreamState {
    Request request;
    std::size_t head_bytes = 0;
    bool wants_body = false;    // admitted; the handler runs once the body is complete
    std::uint64_t expected = 0; // the most the body may bring: its declared length, or one byte past the limit
    BodyBudget::Ticket ticket;  // room for the body's bytes, taken as they come
    bool waiting = false;       // for room in the budget, asked by want_budget()
    // How far into the body the peer may send: the stream's window, which starts at the
    // protocol's default and is never shrunk.
    std::uint64_t window = NGHTTP2_INITIAL_WINDOW_SIZE;
    std::uint64_t settled = 0;  // body bytes given back to the connection's window
    std::uint64_t lent = 0;     // of those, bytes beyond the body's room, given back while it waits
    Clock::time_point progress; // when the body last moved
    bool request_done = false;  // the peer has ended its side
    bool dispatched = false;
    bool responded = false;
    Response response;
    std::size_t sent = 0;

    bool reading() const { return wants_body && !dispatched && !responded; }
};

// nghttp2 calls back into C; nothing may throw through it.
struct Http2Core::Callbacks {
    static Http2Core& core(void* user) { return *static_cast<Http2Core*>(user); }

    static StreamState* find(Http2Core& self, std::int32_t id) {
        auto it = self.streams_.find(id);
        return it == self.streams_.end() ? nullptr : it->second.get();
    }

    template <class F>
    static int guarded(F&& f) noexcept {
        try {
            return f();
        } catch (...) {
            return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
    }

    static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        return guarded([&] {
            if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST)
                core(user).streams_[frame->hd.stream_id] = std::make_unique<StreamState>();
            return 0;
        });
    }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                         const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
        return guarded([&] {
            if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
            StreamState* s = find(core(user), frame->hd.stream_id);
            if (s == nullptr) return 0;
            s->head_bytes += namelen + valuelen + 32;
            if (s->head_bytes > max_request_head_bytes) {
                logger("vantrel::http").debug("Reset HTTP/2 stream {}: its request head is over {} bytes",
                                              frame->hd.stream_id, max_request_head_bytes);
                return int{NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE};
            }
            auto n = view(name, namelen);
            auto v = view(value, valuelen);
            if (n == ":method") {
                s->request.method = v;
            } else if (n == ":path") {
                std::tie(s->request.path, s->request.query) = split_target(v);
            } else if (n == ":authority") {
                s->request.headers.emplace_back("host", v);
            } else if (!n.starts_with(':')) {
                s->request.headers.emplace_back(n, v);
            }
            return 0;
        });
    }

    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        return guarded([&] {
            auto& self = core(user);
            const auto id = frame->hd.stream_id;
            StreamState* s = find(self, id);
            if (s == nullptr) return 0;
            if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
                std::optional<std::uint64_t> length;
                if (auto text = find_header(s->request.headers, "content-length")) length = parse_length(*text);
                auto admission = self.router_.admit(s->request.method, s->request.path, s->request.headers, length);
                if (admission.reply) {
                    self.respond(id, *s, std::move(*admission.reply));
                } else if (admission.read_body) {
                    s->wants_body = true;
                    s->expected = length.value_or(max_body_bytes + 1);
                    s->progress = Clock::now();
                    self.make_room(id, *s);
                } else {
                    s->dispatched = true;
                    self.dispatch(id, std::move(s->request), {});
                }
            }
            if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
                (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0)
                self.finish_request(id, *s);
            return 0;
        });
    }

    static int on_data_chunk_recv(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                                  std::size_t len, void* user) {
        return guarded([&] {
            auto& self = core(user);
            auto* session = self.session_.get();
            StreamState* s = find(self, id);
            if (s == nullptr || !s->reading()) {
                nghttp2_session_consume_connection(session, len);
                nghttp2_session_consume_stream(session, id, len);
                return 0;
            }
            if (s->request.body.size() + len > max_body_bytes) {
                self.drop_body(id, *s);
                nghttp2_session_consume_connection(session, len);
                nghttp2_session_consume_stream(session, id, len);
                self.respond(id, *s, body_too_large());
                return 0;
            }
            s->request.body.append(view(data, len));
            s->progress = Clock::now();
            self.make_room(id, *s);
            return 0;
        });
    }

    static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
        return guarded([&] {
            auto& self = core(user);
            if (StreamState* s = find(self, id); s != nullptr && s->reading()) self.drop_body(0, *s);
            self.streams_.erase(id);
            return 0;
        });
    }

    static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source* source, void*) {
        auto* s = static_cast<StreamState*>(source->ptr);
        const auto& body = s->response.body;
        std::size_t n = std::min(length, body.size() - s->sent);
        std::memcpy(buf, body.data() + s->sent, n);
        s->sent += n;
        if (s->sent == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(n);
    }
};

Http2Core::Http2Core(const Router& router, std::shared_ptr<BodyBudget> budget)
    : router_(router), budget_(std::move(budget)), session_(nullptr, nghttp2_session_del) {
    nghttp2_session_callbacks* raw = nullptr;
    if (nghttp2_session_callbacks_new(&raw) != 0) throw std::bad_alloc();
    std::unique_ptr<nghttp2_session_callbacks, void (*)(nghttp2_session_callbacks*)> callbacks(
        raw, nghttp2_session_callbacks_del);
    nghttp2_session_callbacks_set_on_begin_headers_callback(raw, Callbacks::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(raw, Callbacks::on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(raw, Callbacks::on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(raw, Callbacks::on_data_chunk_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(raw, Callbacks::on_stream_close);

    nghttp2_option* raw_option = nullptr;
    if (nghttp2_option_new(&raw_option) != 0) throw std::bad_alloc();
    std::unique_ptr<nghttp2_option, void (*)(nghttp2_option*)> option(raw_option, nghttp2_option_del);
    // Windows open as bodies get room in the budget, not as bytes arrive. The connection's window
    // keeps the protocol's default: it bounds what a peer can send that has no room yet.
    nghttp2_option_set_no_auto_window_update(raw_option, 1);

    nghttp2_session* session = nullptr;
    if (nghttp2_session_server_new2(&session, raw, this, raw_option) != 0) throw std::bad_alloc();
    session_.reset(session);

    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, max_concurrent_streams},
    };
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, std::size(settings));
}

Http2Core::~Http2Core() = default;

bool Http2Core::receive(std::string_view bytes) {
    auto n = nghttp2_session_mem_recv(session_.get(), reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                      bytes.size());
    return n >= 0;
}

bool Http2Core::take_output(std::string& out, std::size_t limit) {
    while (out.size() < limit) {
        const std::uint8_t* data = nullptr;
        auto n = nghttp2_session_mem_send(session_.get(), &data);
        if (n < 0) return false;
        if (n == 0) break;
        out.append(view(data, static_cast<std::size_t>(n)));
    }
    return true;
}

bool Http2Core::alive() const {
    return nghttp2_session_want_read(session_.get()) != 0 || nghttp2_session_want_write(session_.get()) != 0;
}

void Http2Core::submit(std::int32_t stream_id, Response response) {
    auto it = streams_.find(stream_id);
    if (it == streams_.end() || it->second->responded) return;
    respond(stream_id, *it->second, std::move(response));
}

void Http2Core::grant(std::int32_t stream_id, BodyBudget::Ticket ticket) {
    auto it = streams_.find(stream_id);
    if (it == streams_.end() || !it->second->reading()) return;
    auto& s = *it->second;
    s.ticket.merge(std::move(ticket));
    s.waiting = false;
    s.progress = Clock::now();
    settle(stream_id, s);
    lend_to_waiting();
    if (s.request_done) {
        s.dispatched = true;
        dispatch(stream_id, std::move(s.request), std::move(s.ticket));
    }
}

std::optional<Http2Core::Clock::time_point> Http2Core::oldest_body_progress() const {
    std::optional<Clock::time_point> oldest;
    for (const auto& [id, s] : streams_)
        if (s->reading() && !s->waiting && (!oldest || s->progress < *oldest)) oldest = s->progress;
    return oldest;
}

std::vector<std::int32_t> Http2Core::end_stalled_bodies(Clock::time_point cutoff) {
    std::vector<std::int32_t> ended;
    for (auto& [id, s] : streams_) {
        if (!s->reading() || s->waiting || s->progress > cutoff) continue;
        drop_body(id, *s);
        s->responded = true;
        nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
        ended.push_back(id);
    }
    return ended;
}

bool Http2Core::waiting_for_room() const {
    return std::ranges::any_of(streams_, [](const auto& entry) {
        return entry.second->reading() && entry.second->waiting;
    });
}

// Keeps the stream's room ahead of its bytes by a step, taken from the budget's shared part; when
// that is full, asks for all the rest of the body at once and leaves the window as it is.
void Http2Core::make_room(std::int32_t stream_id, StreamState& s) {
    if (!s.reading()) return;
    if (s.waiting) {
        settle(stream_id, s);
        return;
    }
    const std::uint64_t received = s.request.body.size();
    const std::uint64_t have = s.ticket.bytes();
    if (!s.ticket.holds_reserve() && have < s.expected && have < received + body_budget_step_bytes / 2) {
        const std::uint64_t short_by = received > have ? received - have : 0;
        auto more = budget_->take(std::max(short_by, std::min(body_budget_step_bytes, s.expected - have)));
        if (!more) {
            s.waiting = true;
            want_budget(stream_id, std::max(s.expected, received) - have);  // grant() settles
            if (s.waiting) settle(stream_id, s);
            return;
        }
        s.ticket.merge(std::move(*more));
    }
    settle(stream_id, s);
}

// Gives the connection's window back for the body bytes that have room, and opens the stream's
// window as far as the room goes. A body that waits for room holds what it was let send (no more
// than its window, which stays shut meanwhile) and gives it back too, up to what the connection may
// lend: left in the connection's window, those bytes would starve the connection's other streams.
void Http2Core::settle(std::int32_t stream_id, StreamState& s) {
    const std::uint64_t received = s.request.body.size();
    const std::uint64_t have = s.ticket.bytes();
    // Holding the reserve, a body larger than the whole budget still goes on, alone.
    const bool unbounded = s.ticket.holds_reserve() && have < s.expected;
    const std::uint64_t covered = unbounded ? received : std::min(received, have);
    std::uint64_t settled = std::max(covered, s.settled);
    if (s.waiting && received > settled) settled += std::min(received - settled, max_lent_bytes - lent_);
    if (settled > s.settled) {
        nghttp2_session_consume_connection(session_.get(), settled - s.settled);
        s.settled = settled;
    }
    const std::uint64_t lent = s.settled > covered ? s.settled - covered : 0;
    lent_ = lent_ - s.lent + lent;
    s.lent = lent;
    const std::uint64_t target = unbounded ? std::max(have, received + body_budget_step_bytes) : have;
    if (target > s.window) {
        s.window = std::min<std::uint64_t>(target, NGHTTP2_MAX_WINDOW_SIZE);
        nghttp2_session_set_local_window_size(session_.get(), NGHTTP2_FLAG_NONE, stream_id,
                                              static_cast<std::int32_t>(s.window));
    }
}

// The body will not be handled: its bytes leave memory and the budget, and the connection's window
// gets back what it had not yet. `stream_id` 0: the stream is closing, its own window is moot.
void Http2Core::drop_body(std::int32_t stream_id, StreamState& s) {
    const std::uint64_t received = s.request.body.size();
    if (received > s.settled) nghttp2_session_consume_connection(session_.get(), received - s.settled);
    if (stream_id != 0 && received > 0) nghttp2_session_consume_stream(session_.get(), stream_id, received);
    std::string().swap(s.request.body);
    s.settled = 0;
    s.ticket = {};
    if (s.lent > 0) {
        lent_ -= std::exchange(s.lent, 0);
        lend_to_waiting();
    }
}

// What the connection may lend again goes to the bodies still waiting with bytes it does not cover.
void Http2Core::lend_to_waiting() {
    for (auto& [id, s] : streams_)
        if (s->reading() && s->waiting && s->request.body.size() > s->settled) settle(id, *s);
}

void Http2Core::terminate() { nghttp2_session_terminate_session(session_.get(), NGHTTP2_NO_ERROR); }

void Http2Core::respond(std::int32_t stream_id, StreamState& stream, Response response) {
    stream.responded = true;
    stream.response = std::move(response);
    auto& r = stream.response;
    const std::string status = std::to_string(r.status);
    const std::string length = std::to_string(r.body.size());
    std::vector<nghttp2_nv> nv;
    auto add = [&](std::string_view name, std::string_view value) {
        nv.push_back({const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(name.data())),
                      const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(value.data())), name.size(),
                      value.size(), NGHTTP2_NV_FLAG_NONE});
    };
    const auto date = http_date_now();
    add(":status", status);
    for (const auto& [name, value] : r.headers) add(name, value);
    if (!find_header(r.headers, "content-length")) add("content-length", length);
    add("date", date);

    nghttp2_data_provider provider{};
    provider.source.ptr = &stream;
    provider.read_callback = Callbacks::read_body;
    if (nghttp2_submit_response(session_.get(), stream_id, nv.data(), nv.size(),
                                r.body.empty() ? nullptr : &provider) != 0) {
        nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_INTERNAL_ERROR);
    }
}

void Http2Core::finish_request(std::int32_t stream_id, StreamState& stream) {
    stream.request_done = true;
    if (stream.reading() && !stream.waiting) {
        stream.dispatched = true;
        dispatch(stream_id, std::move(stream.request), std::move(stream.ticket));
    }
}

}  // namespace vantrel::http::detail
