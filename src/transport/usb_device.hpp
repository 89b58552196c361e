#pragma once

// USB device access: the one place that talks to a printer over libusb. Every operation parses the
// path, opens and claims the device, runs its transfers and releases everything before returning.
// Transfers are synchronous with libusb's own time limits, run on the calling (blocking-pool) thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.hpp"

struct libusb_context;
struct libusb_device_handle;

namespace vantrel::transport::usb {

using Bytes = std::vector<std::uint8_t>;

// The process-wide libusb context, created on first use (a failed creation is retried by the next caller).
Result<libusb_context*> usb_context();

// The libusb message of an error code, as passed on in our errors.
std::string library_message(int libusb_error);

// An opened device with one claimed interface. Releasing the claim (destruction) gives the interface
// up, hands it back to the kernel driver that was detached for it, and closes the device.
class Claim {
public:
    Claim(libusb_device_handle* handle, int interface_number, std::uint8_t out_endpoint,
          std::optional<std::uint8_t> in_endpoint);
    ~Claim();
    Claim(Claim&& other) noexcept;
    Claim& operator=(Claim&&) = delete;
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;

    libusb_device_handle* handle() const { return handle_; }
    int interface_number() const { return interface_; }
    std::uint8_t out_endpoint() const { return out_; }
    std::optional<std::uint8_t> in_endpoint() const { return in_; }

private:
    libusb_device_handle* handle_;
    int interface_;
    std::uint8_t out_;
    std::optional<std::uint8_t> in_;
};

Result<Claim> open_and_claim(std::uint16_t vendor_id, std::uint16_t product_id, std::uint8_t bus,
                             std::uint8_t address);

// Writes the whole buffer as one bulk OUT transfer with no time limit ("USB bulk write failed: {kind}").
Result<void> bulk_write(const Claim& claim, std::span<const std::uint8_t> data);

// One bulk IN transfer of up to `length` bytes. Running out of time is no error: it gives no bytes.
// A zero limit, or one too large for libusb, means no limit. ("USB bulk read failed: {kind}")
Result<Bytes> timed_read(const Claim& claim, std::size_t length, std::chrono::milliseconds limit);

// A timed read whose outcome is thrown away: empties stale answers before a new command.
void drain_read(const Claim& claim, std::size_t length, std::chrono::milliseconds limit);

Result<void> send_usb(std::string_view path, std::span<const std::uint8_t> data);

// Drains (150 ms) when there is an IN endpoint, writes, then reads for up to `read_timeout_ms`;
// 0 writes only.
Result<Bytes> exec_usb(std::string_view path, std::span<const std::uint8_t> data, std::uint64_t read_timeout_ms);

}  // namespace vantrel::transport::usb
