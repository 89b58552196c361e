#include "updater/http_get.hpp"

#include <poll.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <new>
#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

namespace vantrel::updater {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// One GET on a multi handle of its own. Every callback runs on one strand, the executor given at
// construction: libcurl calls back from inside curl_multi_socket_action, which only ever runs there.
class Transfer : public std::enable_shared_from_this<Transfer> {
public:
    explicit Transfer(asio::any_io_executor strand) : strand_(strand), timer_(strand), done_(strand) {}

    ~Transfer() {
        if (multi_) {
            // Our descriptors must leave the reactor before libcurl closes the sockets under them.
            curl_multi_setopt(multi_.get(), CURLMOPT_SOCKETFUNCTION, nullptr);
            curl_multi_setopt(multi_.get(), CURLMOPT_TIMERFUNCTION, nullptr);
            for (auto& [fd, watch] : watches_) forget(*watch);
            watches_.clear();
            if (easy_) curl_multi_remove_handle(multi_.get(), easy_.get());
        }
        easy_.reset();
        multi_.reset();
    }

    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    // Sets the transfer up and lets libcurl start it; a failure here is the client's or the address's.
    std::expected<void, std::string> start(const std::string& url, std::chrono::seconds silence,
                                           std::chrono::seconds total) {
        url_.reset(curl_url());
        easy_.reset(curl_easy_init());
        multi_.reset(curl_multi_init());
        if (!url_ || !easy_ || !multi_) return std::unexpected(std::string("cannot create the HTTP client"));
        // Only an absolute URL: libcurl would otherwise guess a scheme for a bare host name.
        if (CURLUcode rc = curl_url_set(url_.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK)
            return std::unexpected(std::string(curl_url_strerror(rc)));

        CURL* easy = easy_.get();
        error_text_[0] = '\0';
        curl_easy_setopt(easy, CURLOPT_CURLU, url_.get());
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text_.data());
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
        // A server that accepts and never answers would otherwise hold the check and its descriptors
        // for ever: the connection (TLS included) and then each stretch of the exchange must see
        // bytes within the limit.
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(silence.count() * 1000));
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(silence.count()));
        // A server that sends a byte now and then trips neither limit, and the body cap is far off.
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count() * 1000));

        CURLM* multi = multi_.get();
        curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Transfer::on_socket);
        curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Transfer::on_timer);
        curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
        if (CURLMcode rc = curl_multi_add_handle(multi, easy); rc != CURLM_OK)
            return std::unexpected(std::string(curl_multi_strerror(rc)));
        return {};
    }

    // Suspends until libcurl reports the transfer done.
    asio::awaitable<void> finished() {
        if (finished_) co_return;
        done_.expires_at(asio::steady_timer::time_point::max());
        error_code ec;
        co_await done_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }

    std::expected<std::string, GetFailure> outcome() {
        if (multi_error_ != CURLM_OK) return std::unexpected(GetFailure{false, curl_multi_strerror(multi_error_)});
        if (result_ == CURLE_OK) return std::move(body_);
        if (too_long_) return std::unexpected(GetFailure{true, fmt::format("answer longer than {} bytes", max_answer_bytes)});
        long status = 0;
        curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status);
        std::string description = error_text_[0] != '\0' ? error_text_.data() : curl_easy_strerror(result_);
        return std::unexpected(GetFailure{status != 0, std::move(description)});
    }

private:
    enum Direction : std::size_t { in, out };

    // One socket that libcurl asked us to watch. Waits and kicks are flagged so that at most one of
    // each is outstanding per direction.
    struct Watch {
        asio::posix::stream_descriptor descriptor;
        int what = 0;  // CURL_POLL_IN, _OUT or _INOUT
        bool removed = false;
        std::array<bool, 2> waiting{};
        std::array<bool, 2> kicked{};
    };

    // Returning less than given makes libcurl fail the transfer.
    static size_t on_body(char* data, size_t size, size_t count, void* self) {
        auto* transfer = static_cast<Transfer*>(self);
        const size_t length = size * count;
        if (length > max_answer_bytes - transfer->body_.size()) {
            transfer->too_long_ = true;
            return 0;
        }
        try {
            transfer->body_.append(data, length);
        } catch (const std::bad_alloc&) {
            return 0;
        }
        return length;
    }

    static int on_socket(CURL*, curl_socket_t fd, int what, void* self, void*) {
        return static_cast<Transfer*>(self)->watch(fd, what);
    }

    static int on_timer(CURLM*, long timeout_ms, void* self) {
        static_cast<Transfer*>(self)->schedule(timeout_ms);
        return 0;
    }

    static void forget(Watch& watch) {
        watch.removed = true;
        watch.descriptor.release();  // the socket is libcurl's to close
    }

    int watch(curl_socket_t fd, int what) {
        auto found = watches_.find(fd);
        if (what == CURL_POLL_REMOVE) {
            if (found != watches_.end()) {
                forget(*found->second);
                watches_.erase(found);
            }
            return 0;
        }
        if (found == watches_.end()) {
            try {
                auto watch = std::make_shared<Watch>(Watch{asio::posix::stream_descriptor(strand_, fd)});
                found = watches_.emplace(fd, std::move(watch)).first;
            } catch (const boost::system::system_error&) {
                return -1;  // the reactor refused the socket: libcurl fails the transfer
            }
        }
        const auto& watch = found->second;
        watch->what = what;
        if (what & CURL_POLL_IN) arm(watch, in);
        if (what & CURL_POLL_OUT) arm(watch, out);
        return 0;
    }

    // The reactor reports edges, libcurl expects levels: a socket that is already ready when we start
    // waiting (libcurl may have left data unread) gets a kick of its own instead of a missed edge.
    // The wait is registered before the readiness check, so an edge between the two is not lost.
    void arm(const std::shared_ptr<Watch>& watch, Direction dir) {
        const auto wait = dir == in ? asio::posix::descriptor_base::wait_read : asio::posix::descriptor_base::wait_write;
        if (!watch->waiting[dir]) {
            watch->waiting[dir] = true;
            watch->descriptor.async_wait(wait, [self = weak_from_this(), watch, dir](const error_code& ec) {
                watch->waiting[dir] = false;
                if (ec == asio::error::operation_aborted) return;
                if (auto t = self.lock()) t->ready(watch, dir);
            });
        }
        if (!watch->kicked[dir] && is_ready(watch->descriptor.native_handle(), dir)) {
            watch->kicked[dir] = true;
            asio::post(strand_, [self = weak_from_this(), watch, dir] {
                watch->kicked[dir] = false;
                if (auto t = self.lock()) t->ready(watch, dir);
            });
        }
    }

    static bool is_ready(int fd, Direction dir) {
        pollfd p{fd, static_cast<short>(dir == in ? POLLIN : POLLOUT), 0};
        return ::poll(&p, 1, 0) > 0;
    }

    void ready(const std::shared_ptr<Watch>& watch, Direction dir) {
        const int flag = dir == in ? CURL_POLL_IN : CURL_POLL_OUT;
        if (watch->removed || finished_ || !(watch->what & flag)) return;
        act(watch->descriptor.native_handle(), dir == in ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
        if (!watch->removed && !finished_ && (watch->what & flag)) arm(watch, dir);
    }

    void schedule(long timeout_ms) {
        if (timeout_ms < 0) {
            timer_.cancel();
            return;
        }
        timer_.expires_after(std::chrono::milliseconds(timeout_ms));
        timer_.async_wait([self = weak_from_this()](const error_code& ec) {
            if (ec) return;
            if (auto t = self.lock(); t && !t->finished_) t->act(CURL_SOCKET_TIMEOUT, 0);
        });
    }

    void act(curl_socket_t fd, int events) {
        int running = 0;
        if (CURLMcode rc = curl_multi_socket_action(multi_.get(), fd, events, &running); rc != CURLM_OK) {
            multi_error_ = rc;
            finish();
            return;
        }
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &left)) {
            if (msg->msg == CURLMSG_DONE) {
                result_ = msg->data.result;
                finish();
            }
        }
    }

    void finish() {
        finished_ = true;
        timer_.cancel();
        done_.cancel();
    }

    asio::any_io_executor strand_;
    asio::steady_timer timer_;  // libcurl's own timeouts
    asio::steady_timer done_;   // cancelled when the transfer is done
    std::unique_ptr<CURLU, UrlDeleter> url_;
    std::unique_ptr<CURL, EasyDeleter> easy_;
    std::unique_ptr<CURLM, MultiDeleter> multi_;
    std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
    std::array<char, CURL_ERROR_SIZE> error_text_{};
    std::string body_;
    bool finished_ = false;
    bool too_long_ = false;
    CURLcode result_ = CURLE_OK;
    CURLMcode multi_error_ = CURLM_OK;
};

asio::awaitable<std::expected<std::string, GetFailure>> get_on_strand(std::string url, std::chrono::seconds silence,
                                                                      std::chrono::seconds total) {
    auto transfer = std::make_shared<Transfer>(co_await asio::this_coro::executor);
    if (auto started = transfer->start(url, silence, total); !started)
        co_return std::unexpected(GetFailure{false, std::move(started.error())});
    co_await transfer->finished();
    co_return transfer->outcome();
}

}  // namespace

asio::awaitable<std::expected<std::string, GetFailure>> http_get(std::string url, std::chrono::seconds silence,
                                                                 std::chrono::seconds total) {
    // A strand of the caller's executor: the caller's loop does the work, one callback at a time.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_return co_await asio::co_spawn(strand, get_on_strand(std::move(url), silence, total), asio::use_awaitable);
}

}  // namespace vantrel::updater
