// A burst of clients connecting to one loopback port at once, each sending one
// `GET <path>` with `Connection: close` and reading its reply to the end.
//   vantrel_burst PORT [CLIENTS] [PATH]
// Prints one line: clients answered with 200, the time of the last answer counted from the first
// connect, and the retransmissions the clients' sockets made (SYNs and requests sent again because
// the server's accept queue was full).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// One connection's state; its index in the vector is also the value stored in its epoll
// registration, which is how an event finds the client again.
struct Client {
    int fd = -1;
    // A client moves from connecting to sent once its request is written, then to done or failed;
    // done and failed are final, and each client adds to finished once.
    enum { connecting, sent, done, failed } state = connecting;
    std::string reply;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PORT [CLIENTS] [PATH]\n", argv[0]);
        return 2;
    }
    const int port = std::atoi(argv[1]);
    // A non-numeric CLIENTS gives 0, and then the wait loop never runs and the program reports 0
    // of 0 and exits with 0.
    const int clients = argc > 2 ? std::atoi(argv[2]) : 5000;
    const std::string path = argc > 3 ? argv[3] : "/api/update/info";
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // The soft limit on open files is raised to the hard one; with the default 5000 clients that
    // limit must then be at least 5016, leaving 16 descriptors beyond one per socket.
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < static_cast<rlim_t>(clients) + 16) {
        std::fprintf(stderr, "open-file limit %llu is too low\n", static_cast<unsigned long long>(limit.rlim_cur));
        return 1;
    }

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    std::vector<Client> all(static_cast<std::size_t>(clients));
    // The clock starts before the first connect, so the reported time covers the whole burst of
    // connects.
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < clients; ++i) {
        auto& c = all[static_cast<std::size_t>(i)];
        c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        // A non-blocking connect normally returns EINPROGRESS; any other failure ends the whole
        // run with status 1.
        if (c.fd < 0 || (::connect(c.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
                         errno != EINPROGRESS)) {
            std::perror("connect");
            return 1;
        }
        epoll_event ev{};
        // Level-triggered: EPOLLOUT reports when the connect finishes, whether or not it
        // succeeded, and fires again on every wait until it is taken out below.
        ev.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
        ev.data.u32 = static_cast<std::uint32_t>(i);
        ::epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
    }

    int answered = 0, finished = 0;
    auto last = start;
    const auto give_up = start + std::chrono::seconds(60);
    std::vector<epoll_event> events(1024);
    while (finished < clients && std::chrono::steady_clock::now() < give_up) {
        // The 100 ms timeout lets the 60-second deadline be checked even when no socket is ready.
        const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
        for (int k = 0; k < n; ++k) {
            auto& c = all[events[static_cast<std::size_t>(k)].data.u32];
            if (c.state == Client::connecting) {
                int error = 0;
                socklen_t size = sizeof error;
                ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &size);
                // SO_ERROR tells whether the finished connect succeeded; a refused or failed
                // connect, or a send that writes less than the whole request, marks the client
                // failed.
                if (error != 0 || ::send(c.fd, request.data(), request.size(), MSG_NOSIGNAL) !=
                                      static_cast<ssize_t>(request.size())) {
                    c.state = Client::failed;
                    ++finished;
                    continue;
                }
                c.state = Client::sent;
                epoll_event ev{};
                // Once the request is out, only readability is watched, so a socket that stays
                // writable no longer wakes every wait.
                ev.events = EPOLLIN | EPOLLRDHUP;
                ev.data.u32 = events[static_cast<std::size_t>(k)].data.u32;
                ::epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
                continue;
            }
            if (c.state != Client::sent) continue;
            char buf[4096];
            // Reads until the socket would block; zero bytes means the server closed, and a real
            // error means a broken connection.
            for (;;) {
                const ssize_t got = ::recv(c.fd, buf, sizeof buf, 0);
                if (got > 0) {
                    c.reply.append(buf, static_cast<std::size_t>(got));
                    continue;
                }
                if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
                // The end of the reply (or of a broken connection).
                const bool ok = got == 0 && std::string_view(c.reply).starts_with("HTTP/1.1 200");
                // A reply counts only when the server closed cleanly (got == 0) and the collected
                // bytes begin with a 200 status line; the body is not checked.
                c.state = ok ? Client::done : Client::failed;
                answered += ok;
                ++finished;
                // The time is stamped for failures too; the socket then leaves the epoll set but
                // stays open, so TCP_INFO can still be read from it below.
                last = std::chrono::steady_clock::now();
                ::epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
                break;
            }
        }
    }

    std::uint64_t retransmits = 0;
    for (auto& c : all) {
        tcp_info info{};
        socklen_t size = sizeof info;
        // Sums each socket's total retransmissions just before closing it.
        if (::getsockopt(c.fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0) retransmits += info.tcpi_total_retrans;
        ::close(c.fd);
    }
    ::close(ep);
    std::printf("answered %d of %d, last answer %.3f s, client retransmissions %llu\n", answered, clients,
                std::chrono::duration<double>(last - start).count(), static_cast<unsigned long long>(retransmits));
    // The exit status is 0 only when every client got a 200.
    return answered == clients ? 0 : 1;
}
