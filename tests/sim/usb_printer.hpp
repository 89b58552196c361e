#pragma once

// Emulated USB printers on a umockdev testbed, driven through stock libusb over (emulated) usbfs.
//
// The process that holds the bus must run with umockdev's library preloaded (it redirects /sys and
// /dev), after ours (tests/sim/usb_preload.cpp); under AddressSanitizer also set
// ASAN_OPTIONS=verify_asan_link_order=0.
//
// In-process use (tests):
//     auto& bus = vantrel::sim::UsbBus::instance();          // one testbed per process
//     auto printer = bus.plug(vantrel::sim::tspl_printer()); // descriptors + sysfs strings, "add" uevent
//     printer->answer_on("\x1b!?", "\x00");                  // scripted IN answer to a write
//     ... run the code under test ...
//     printer->writes();                                     // every bulk OUT transfer, in order
// Plug devices before the first libusb context of the process exists, or wait for libusb's hotplug
// thread to see them (UsbBus::wait_listed).
//
// End-to-end use: any program the holder starts as its child (e.g. build/vantrel through
// tests/support/agent_process) inherits the redirection and sees the same printers; their ioctls are
// answered by this process. The standalone `vantrel_usb_sim` does exactly that from the command line:
//     LD_PRELOAD=build/libvantrel_usb_preload.so:libumockdev-preload.so.0
//         build/vantrel_usb_sim [--printer tspl|zpl|ezpl]... -- build/vantrel --console
// and prints what each printer received when the child ends.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct libusb_context;

namespace vantrel::sim {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view text);

enum class EndpointType : std::uint8_t { Bulk = 2, Interrupt = 3 };

struct UsbEndpoint {
    std::uint8_t address;  // bit 7 set: IN
    EndpointType type = EndpointType::Bulk;
};

struct UsbAltSetting {
    std::vector<UsbEndpoint> endpoints;
    std::uint8_t interface_class = 7;  // printer
};

struct UsbInterface {
    std::vector<UsbAltSetting> alt_settings;
};

struct UsbDeviceSpec {
    std::uint16_t vendor_id = 0x1203;
    std::uint16_t product_id = 0x0230;
    std::uint8_t device_class = 0;  // class per interface
    std::uint8_t bus = 1;
    std::uint8_t address = 5;
    // The kernel's cached string descriptors; none means the attribute file is absent.
    std::optional<std::string> manufacturer;
    std::optional<std::string> product;
    std::optional<std::string> serial;
    // Default: interface 0, class 7, bulk OUT 0x01 and bulk IN 0x81.
    std::vector<UsbInterface> interfaces = {UsbInterface{{UsbAltSetting{{{0x01}, {0x81}}}}}};
    // A kernel driver bound to the interfaces (as usblp would be), detached by a claim.
    std::optional<std::string> kernel_driver;
};

UsbDeviceSpec tspl_printer();  // TSC TE210, serial A1B2, bus 1 address 5
UsbDeviceSpec zpl_printer();   // Zebra ZD421, bus 1 address 6
UsbDeviceSpec ezpl_printer();  // Godex EZ6350i, bus 1 address 7

enum class Fault { Stall, Disconnect };

class UsbPrinter {
public:
    ~UsbPrinter();  // unplugs
    UsbPrinter(const UsbPrinter&) = delete;
    UsbPrinter& operator=(const UsbPrinter&) = delete;

    const UsbDeviceSpec& spec() const { return spec_; }

    // Every bulk OUT transfer as received, in order, and all of them joined.
    std::vector<Bytes> writes() const;
    std::string received() const;
    void clear_writes();

    // An answer that is ready for the next IN transfers (a stale answer when queued before a command).
    void queue_answer(std::string_view reply);
    // Queues `reply` each time a bulk OUT transfer equal to `written` arrives.
    void answer_on(std::string_view written, std::string_view reply);

    // The next OUT transfer completes with this fault; the IN transfer after `skip` further ones does.
    void fail_next_write(Fault fault);
    void fail_read(Fault fault, int skip = 0);
    // Claims are refused with EBUSY, as when another program holds the printer.
    void set_busy(bool busy);

    // Interface claims and releases seen, the interface number of every claim in order; whether a
    // kernel driver is bound now; how often it was detached and reattached.
    int claims() const;
    int releases() const;
    std::vector<int> claimed_interfaces() const;
    bool driver_bound() const;
    int driver_detaches() const;
    int driver_attaches() const;
    // IN transfers submitted, and how many of them are still pending.
    int reads() const;
    int pending_reads() const;
    // SETINTERFACE requests (alternate setting selections) seen.
    int alt_setting_selections() const;

    // Sends the "remove" uevent and takes the device off the bus.
    void unplug();
    bool plugged() const;

    struct State;

private:
    friend class UsbBus;
    UsbPrinter(UsbDeviceSpec spec, std::string syspath, std::shared_ptr<State> state);
    UsbDeviceSpec spec_;
    std::string syspath_;
    std::shared_ptr<State> state_;
};

class UsbBus {
public:
    // The testbed of this process (created on first use; it sets $UMOCKDEV_DIR).
    static UsbBus& instance();
    // False when the process does not run with umockdev's library preloaded.
    static bool available();

    std::unique_ptr<UsbPrinter> plug(UsbDeviceSpec spec);

    // Waits until `ctx` lists (or no longer lists) a device at bus/address; libusb learns of plugs
    // and unplugs on its hotplug thread. False after the timeout.
    static bool wait_listed(libusb_context* ctx, std::uint8_t bus, std::uint8_t address, bool listed);

private:
    UsbBus();
    struct Impl;
    std::unique_ptr<Impl> impl_;
    friend class UsbPrinter;
};

}  // namespace vantrel::sim
