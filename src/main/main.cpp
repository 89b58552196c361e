#include <cstdio>
#include <exception>
#include <thread>
#include <utility>  // Boost 1.74 awaitable.hpp uses std::exchange without including it
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <openssl/ssl.h>

#include "core/blocking.hpp"
#include "core/env.hpp"
#include "core/logging.hpp"
#include "main/server.hpp"
#include "render/image_decoder.hpp"
#include "main/startup.hpp"
#include "systray/tray.hpp"

namespace {

namespace asio = boost::asio;

// Runs start_server on a multi-thread runtime: the calling thread plus one worker per logical
// processor. Returns when start_server has ended, after the workers have stopped and the blocking
// work still running has finished.
void run_service(vantrel::Ports ports) {
    asio::io_context runtime;
    asio::co_spawn(runtime, vantrel::start_server(ports.http, ports.https), [&runtime](std::exception_ptr) {
        runtime.stop();
    });
    {
        unsigned workers = std::max(1u, std::thread::hardware_concurrency());
        std::vector<std::jthread> threads;
        try {
            threads.reserve(workers);
            for (unsigned i = 0; i < workers; ++i) threads.emplace_back([&runtime] { runtime.run(); });
        } catch (...) {
            runtime.stop();  // or the started workers would serve on and never be joined
            throw;
        }
        runtime.run();
    }
    // Blocking tasks resume their callers on this runtime: they must finish before it goes away.
    vantrel::blocking_pool().join();
}

}  // namespace

int main(int argc, char** argv) {
    // OpenSSL 3 sets itself up on first use; doing it here keeps that before any other thread starts.
    OPENSSL_init_ssl(0, nullptr);
    vantrel::init_logging();
    // The image library reads its security policy from the environment; set it up before threads start.
    if (auto ready = vantrel::render::init_image_decoder(); !ready)
        vantrel::logger("vantrel").warn("Image decoding unavailable: {}", ready.error().message());

    const auto flags = vantrel::parse_flags({argv, static_cast<std::size_t>(argc)});
    if (flags.autostart) {
        if (auto r = vantrel::enable_autostart(); !r)
            std::fprintf(stderr, "Failed to enable autostart: %s\n", r.error().message().c_str());
        if (!flags.tray_mode()) return 0;
    }
    if (flags.no_autostart) {
        if (auto r = vantrel::disable_autostart(); !r)
            std::fprintf(stderr, "Failed to disable autostart: %s\n", r.error().message().c_str());
        if (!flags.tray_mode()) return 0;
    }

    const auto port_text = vantrel::env_text("VANTREL_PORT");
    const auto tls_port_text = vantrel::env_text("VANTREL_TLS_PORT");
    const auto ports = vantrel::resolve_ports(port_text, tls_port_text);

    if (!flags.tray_mode()) {
        try {
            run_service(ports);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
            return 1;
        }
        return 0;
    }

    auto [sender, receiver] = vantrel::systray::TrayChannel::make();
    try {
        std::thread([ports] {
            try {
                run_service(ports);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "%s\n", e.what());
            }
        }).detach();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    vantrel::systray::stub::run_tray(ports.http, ports.https, std::move(sender));
}
