#include <cstdio>
#include <exception>
#include <thread>
#include <utility>  // Boost 1.74 awaitable.hpp uses std::exchange without including it

#include <boost/asio/co_spawn.hpp>
#include <openssl/ssl.h>

#include "core/blocking.hpp"
#include "core/env.hpp"
#include "core/logging.hpp"
#include "http/runtime.hpp"
#include "main/server.hpp"
#include "render/image_decoder.hpp"
#include "main/startup.hpp"
#include "systray/tray.hpp"

namespace {

namespace asio = boost::asio;

// Runs start_server on the runtime: the calling thread drives it and its accept loops, one worker
// loop per logical processor serves the connections. Returns when start_server has ended, after
// the workers have stopped and the blocking work still running has finished.
void run_service(vantrel::Ports ports) {
    vantrel::http::Runtime runtime(std::max(1u, std::thread::hardware_concurrency()));
    asio::co_spawn(runtime.context(), vantrel::start_server(ports.http, ports.https),
                   [&runtime](std::exception_ptr) { runtime.stop(); });
    runtime.run();
    // Blocking tasks resume their callers on the worker loops: they must finish before those go away.
    vantrel::join_pools();
}

}  // namespace

int main(int argc, char** argv) {
    // OpenSSL 3 sets itself up on first use; doing it here keeps that before any other thread starts.
    OPENSSL_init_ssl(0, nullptr);
    vantrel::init_logging();
    // Each connection holds a descriptor; the soft limit a process starts with can be as low as 256.
    if (auto limit = vantrel::http::raise_open_file_limit(); !limit)
        vantrel::logger("vantrel").warn("Could not raise the open-file limit: {}", limit.error().message());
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
    // Saves interrupted by a kill leave their temporary files behind; nothing else ever removes them.
    for (const char* dir : {"config", "config/certs"}) vantrel::remove_stale_temporaries(dir);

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
