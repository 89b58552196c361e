#include "transport/usb_device.hpp"

#include <algorithm>
#include <atomic>
#include <climits>
#include <mutex>
#include <string>
#include <utility>

#include <libusb.h>

#include "transport/usb_path.hpp"

namespace vantrel::transport::usb {

Result<libusb_context*> usb_context() {
    // One context for the process: creating one starts libusb's hotplug thread and rescans the bus.
    static std::mutex mutex;
    static std::atomic<libusb_context*> shared{nullptr};
    if (auto* ctx = shared.load(std::memory_order_acquire)) return ctx;
    std::lock_guard lock(mutex);
    if (auto* ctx = shared.load(std::memory_order_relaxed)) return ctx;
    libusb_context* ctx = nullptr;
    if (const int r = libusb_init(&ctx); r < 0) return std::unexpected(Error(library_message(r)));
    shared.store(ctx, std::memory_order_release);
    return ctx;
}

std::string library_message(int libusb_error) { return libusb_strerror(libusb_error); }

Claim::Claim(libusb_device_handle* handle, int interface_number, std::uint8_t out_endpoint,
             std::optional<std::uint8_t> in_endpoint)
    : handle_(handle), interface_(interface_number), out_(out_endpoint), in_(in_endpoint) {}

Claim::Claim(Claim&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), interface_(other.interface_), out_(other.out_), in_(other.in_) {}

Claim::~Claim() {
    if (handle_ == nullptr) return;
    // With auto-detach on, the release also rebinds the kernel driver (usblp) that the claim detached.
    libusb_release_interface(handle_, interface_);
    libusb_close(handle_);
}

namespace {

struct DeviceListDeleter {
    void operator()(libusb_device** list) const { libusb_free_device_list(list, 1); }
};
struct HandleDeleter {
    void operator()(libusb_device_handle* h) const { libusb_close(h); }
};
struct ConfigDeleter {
    void operator()(libusb_config_descriptor* c) const { libusb_free_config_descriptor(c); }
};
struct TransferDeleter {
    void operator()(libusb_transfer* t) const { libusb_free_transfer(t); }
};

struct Endpoints {
    int interface_number;
    std::uint8_t out;
    std::optional<std::uint8_t> in;
};

// The first alternate setting (interfaces in ascending number, settings in descriptor order) that has a
// bulk OUT endpoint; its first bulk OUT and first bulk IN. Settings are never mixed.
std::optional<Endpoints> choose_endpoints(const libusb_config_descriptor& config) {
    std::vector<const libusb_interface*> interfaces;
    for (int i = 0; i < config.bNumInterfaces; ++i) interfaces.push_back(&config.interface[i]);
    auto number = [](const libusb_interface* i) { return i->num_altsetting > 0 ? i->altsetting[0].bInterfaceNumber : 0; };
    std::stable_sort(interfaces.begin(), interfaces.end(), [&](auto* a, auto* b) { return number(a) < number(b); });
    for (const auto* interface : interfaces) {
        for (int a = 0; a < interface->num_altsetting; ++a) {
            const auto& setting = interface->altsetting[a];
            std::optional<std::uint8_t> out, in;
            for (int e = 0; e < setting.bNumEndpoints; ++e) {
                const auto& ep = setting.endpoint[e];
                if ((ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) != LIBUSB_TRANSFER_TYPE_BULK) continue;
                auto& slot = (ep.bEndpointAddress & LIBUSB_ENDPOINT_DIR_MASK) == LIBUSB_ENDPOINT_IN ? in : out;
                if (!slot) slot = ep.bEndpointAddress;
            }
            if (out) return Endpoints{setting.bInterfaceNumber, *out, in};
        }
    }
    return std::nullopt;
}

// The names of the transfer outcomes in our errors.
std::string_view status_kind(int status) {
    switch (status) {
    case LIBUSB_TRANSFER_CANCELLED: return "Cancelled";
    case LIBUSB_TRANSFER_STALL: return "Stall";
    case LIBUSB_TRANSFER_NO_DEVICE: return "Disconnected";
    case LIBUSB_TRANSFER_ERROR:
    case LIBUSB_TRANSFER_OVERFLOW: return "Fault";
    default: return "Unknown";
    }
}

// A transfer that could not even be submitted.
std::string_view submit_error_kind(int error) {
    switch (error) {
    case LIBUSB_ERROR_NO_DEVICE: return "Disconnected";
    case LIBUSB_ERROR_PIPE: return "Stall";
    case LIBUSB_ERROR_IO: return "Fault";
    default: return "Unknown";
    }
}

struct Outcome {
    bool timed_out = false;
    std::optional<std::string_view> failure;  // the outcome kind when the transfer failed
    std::size_t actual = 0;
};

void LIBUSB_CALL on_transfer_done(libusb_transfer* transfer) { *static_cast<int*>(transfer->user_data) = 1; }

// Submits one bulk transfer and handles libusb events on this thread until it completes; libusb cancels
// it itself when `timeout_ms` (0: none) runs out. We always wait for the completion, so the buffer may
// live on the caller's stack.
Outcome run_bulk(libusb_device_handle* handle, std::uint8_t endpoint, std::uint8_t* buffer, std::size_t length,
                 unsigned int timeout_ms) {
    auto* ctx = *usb_context();  // a claim exists, so the context does
    std::unique_ptr<libusb_transfer, TransferDeleter> transfer(libusb_alloc_transfer(0));
    if (!transfer) return {.failure = "Unknown"};
    int completed = 0;
    static std::uint8_t empty = 0;
    libusb_fill_bulk_transfer(transfer.get(), handle, endpoint, buffer != nullptr ? buffer : &empty,
                              static_cast<int>(length), on_transfer_done, &completed, timeout_ms);
    if (const int r = libusb_submit_transfer(transfer.get()); r < 0) return {.failure = submit_error_kind(r)};
    while (completed == 0) {
        const int r = libusb_handle_events_completed(ctx, &completed);
        if (r < 0 && r != LIBUSB_ERROR_INTERRUPTED) {
            libusb_cancel_transfer(transfer.get());
            while (completed == 0) {
                const int again = libusb_handle_events_completed(ctx, &completed);
                if (again < 0 && again != LIBUSB_ERROR_INTERRUPTED) break;
            }
            if (completed == 0) {
                // The transfer still owns our buffer; leaking it beats letting libusb write into freed memory.
                (void)transfer.release();
                return {.failure = "Unknown"};
            }
        }
    }
    const int status = transfer->status;
    if (status == LIBUSB_TRANSFER_COMPLETED) return {.actual = static_cast<std::size_t>(transfer->actual_length)};
    if (status == LIBUSB_TRANSFER_TIMED_OUT) return {.timed_out = true};
    return {.failure = status_kind(status)};
}

unsigned int libusb_timeout(std::chrono::milliseconds limit) {
    // libusb counts in unsigned int milliseconds and reads 0 as "no limit"; so do we.
    if (limit.count() <= 0 || static_cast<unsigned long long>(limit.count()) > UINT_MAX) return 0;
    return static_cast<unsigned int>(limit.count());
}

}  // namespace

Result<Claim> open_and_claim(std::uint16_t vendor_id, std::uint16_t product_id, std::uint8_t bus,
                             std::uint8_t address) {
    auto ctx = usb_context();
    if (!ctx) return std::unexpected(ctx.error());
    libusb_device** raw = nullptr;
    const ssize_t count = libusb_get_device_list(*ctx, &raw);
    if (count < 0) return std::unexpected(Error(library_message(static_cast<int>(count))));
    std::unique_ptr<libusb_device*, DeviceListDeleter> list(raw);

    libusb_device* device = nullptr;
    for (ssize_t i = 0; i < count && device == nullptr; ++i) {
        libusb_device_descriptor descriptor;
        if (libusb_get_device_descriptor(raw[i], &descriptor) < 0) continue;
        if (descriptor.idVendor == vendor_id && descriptor.idProduct == product_id &&
            libusb_get_bus_number(raw[i]) == bus && libusb_get_device_address(raw[i]) == address)
            device = raw[i];
    }
    if (device == nullptr)
        return fail("USB device {:04x}:{:04x} bus={} addr={} not found", vendor_id, product_id, bus, address);

    libusb_device_handle* raw_handle = nullptr;
    if (const int r = libusb_open(device, &raw_handle); r < 0) return std::unexpected(Error(library_message(r)));
    std::unique_ptr<libusb_device_handle, HandleDeleter> handle(raw_handle);

    libusb_config_descriptor* raw_config = nullptr;
    if (const int r = libusb_get_active_config_descriptor(device, &raw_config); r < 0)
        return std::unexpected(Error(library_message(r)));
    const std::unique_ptr<libusb_config_descriptor, ConfigDeleter> config(raw_config);

    const auto endpoints = choose_endpoints(*config);
    if (!endpoints) return fail("No bulk OUT endpoint found on USB device {:04x}:{:04x}", vendor_id, product_id);

    // A bound kernel driver (usblp) is detached for the claim and rebound when the claim is released.
    // No alternate setting is selected: the interface stays as the device set it.
    libusb_set_auto_detach_kernel_driver(handle.get(), 1);
    if (const int r = libusb_claim_interface(handle.get(), endpoints->interface_number); r < 0)
        return std::unexpected(Error(library_message(r)));
    return Claim(handle.release(), endpoints->interface_number, endpoints->out, endpoints->in);
}

Result<void> bulk_write(const Claim& claim, std::span<const std::uint8_t> data) {
    // libusb only reads an OUT buffer, and the whole buffer goes as one transfer (no chunking).
    const auto outcome = run_bulk(claim.handle(), claim.out_endpoint(), const_cast<std::uint8_t*>(data.data()),
                                  data.size(), 0);
    if (outcome.failure) return fail("USB bulk write failed: {}", *outcome.failure);
    return {};
}

Result<Bytes> timed_read(const Claim& claim, std::size_t length, std::chrono::milliseconds limit) {
    if (!claim.in_endpoint()) return fail("Printer exposes no bulk IN endpoint");
    Bytes buffer(length);
    const auto outcome = run_bulk(claim.handle(), *claim.in_endpoint(), buffer.data(), length, libusb_timeout(limit));
    if (outcome.failure) return fail("USB bulk read failed: {}", *outcome.failure);
    buffer.resize(outcome.timed_out ? 0 : outcome.actual);
    return buffer;
}

void drain_read(const Claim& claim, std::size_t length, std::chrono::milliseconds limit) {
    (void)timed_read(claim, length, limit);
}

Result<void> send_usb(std::string_view path, std::span<const std::uint8_t> data) {
    const auto address = parse_printer_path(path);
    if (!address) return fail("Invalid macOS USB path: {}", path);
    auto claim = open_and_claim(address->vendor_id, address->product_id, address->bus, address->address);
    if (!claim) return std::unexpected(claim.error());
    return bulk_write(*claim, data);
}

Result<Bytes> exec_usb(std::string_view path, std::span<const std::uint8_t> data, std::uint64_t read_timeout_ms) {
    const auto address = parse_printer_path(path);
    if (!address) return fail("Invalid macOS USB path: {}", path);
    auto claim = open_and_claim(address->vendor_id, address->product_id, address->bus, address->address);
    if (!claim) return std::unexpected(claim.error());
    if (claim->in_endpoint()) drain_read(*claim, 4096, std::chrono::milliseconds(150));
    if (auto written = bulk_write(*claim, data); !written) return std::unexpected(written.error());
    if (read_timeout_ms == 0) return Bytes{};
    if (!claim->in_endpoint()) return fail("Printer exposes no bulk IN endpoint");
    // A limit beyond what libusb can count is no limit.
    const auto limit = read_timeout_ms > UINT_MAX ? std::chrono::milliseconds(0)
                                                  : std::chrono::milliseconds(static_cast<std::int64_t>(read_timeout_ms));
    return timed_read(*claim, 4096, limit);
}

}  // namespace vantrel::transport::usb
