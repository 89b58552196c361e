#include "http/detail/http2_core.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <exception>
#include <vector>

#include <nghttp2/nghttp2.h>

#include "http/detail/date.hpp"
#include "http/limits.hpp"

namespace vantrel::http::detail {
namespace {

// Flow-control window of the connection and of a stream whose body has room in the budget; the
// protocol's 64 KiB default makes a large upload wait on a round trip every 32 KiB. A stream still
// waiting for room keeps the default window closed once that is used.
constexpr std::int32_t receive_window_bytes = 1 << 20;
constexpr std::uint32_t max_concurrent_streams = 200;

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
    bool granted = false;       // the body has room in the budget
    std::size_t unconsumed = 0; // body bytes received before that, not yet given back to the window
    BodyBudget::Ticket ticket;
    bool request_done = false;  // the peer has ended its side
    bool dispatched = false;
    bool responded = false;
    Response response;
    std::size_t sent = 0;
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
            if (s->head_bytes > max_request_head_bytes) return int{NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE};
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
                    self.want_budget(id, length.value_or(max_body_bytes));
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
            nghttp2_session_consume_connection(self.session_.get(), len);
            StreamState* s = find(self, id);
            if (s == nullptr || !s->wants_body || s->dispatched || s->responded) {
                nghttp2_session_consume_stream(self.session_.get(), id, len);
                return 0;
            }
            if (s->request.body.size() + len > max_body_bytes) {
                std::string().swap(s->request.body);
                s->ticket = {};
                nghttp2_session_consume_stream(self.session_.get(), id, len + s->unconsumed);
                self.respond(id, *s, body_too_large());
                return 0;
            }
            s->request.body.append(view(data, len));
            if (s->granted) {
                nghttp2_session_consume_stream(self.session_.get(), id, len);
            } else {
                s->unconsumed += len;
            }
            return 0;
        });
    }

    static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
        return guarded([&] {
            core(user).streams_.erase(id);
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

Http2Core::Http2Core(const Router& router) : router_(router), session_(nullptr, nghttp2_session_del) {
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
    // Windows open as bodies get room in the budget, not as bytes arrive.
    nghttp2_option_set_no_auto_window_update(raw_option, 1);

    nghttp2_session* session = nullptr;
    if (nghttp2_session_server_new2(&session, raw, this, raw_option) != 0) throw std::bad_alloc();
    session_.reset(session);

    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, max_concurrent_streams},
    };
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, receive_window_bytes);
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
    if (it == streams_.end()) return;
    auto& s = *it->second;
    if (s.responded || s.dispatched) return;
    s.ticket = std::move(ticket);
    s.granted = true;
    nghttp2_session_set_local_window_size(session_.get(), NGHTTP2_FLAG_NONE, stream_id, receive_window_bytes);
    if (s.unconsumed > 0) nghttp2_session_consume_stream(session_.get(), stream_id, std::exchange(s.unconsumed, 0));
    if (s.request_done) {
        s.dispatched = true;
        dispatch(stream_id, std::move(s.request), std::move(s.ticket));
    }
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
    if (stream.wants_body && stream.granted && !stream.dispatched && !stream.responded) {
        stream.dispatched = true;
        dispatch(stream_id, std::move(stream.request), std::move(stream.ticket));
    }
}

}  // namespace vantrel::http::detail
