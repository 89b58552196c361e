/*
 * Emulates USB printers on a process-wide umockdev testbed so that libusb sees real-looking
 * devices. plug() writes a udev record with sysfs attributes and raw descriptors, then attaches an
 * ioctl handler whose State answers the usbdevfs requests libusb makes. Bulk OUT URBs are recorded
 * as writes. Bulk IN URBs are filled from queued answers or from replies that rules queue when a
 * matching write arrives; otherwise they stay pending until a reap finds an answer, a discard or
 * an unplug. UsbPrinter shares that State with the handler, under State's lock, and tests use it
 * to read counters, queue replies, inject one-shot faults, and unplug.
 */
#include "sim/usb_printer.hpp"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <umockdev.h>

#include <libusb.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace vantrel::sim {

// Copies the characters as raw bytes, with no terminator.
Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The three fixtures use different addresses, so they can be plugged together with distinct device
// nodes and sysfs paths.
UsbDeviceSpec tspl_printer() {
    return {.vendor_id = 0x1203, .product_id = 0x0230, .address = 5, .manufacturer = "TSC", .product = "TE210",
            .serial = "A1B2"};
}
UsbDeviceSpec zpl_printer() {
    return {.vendor_id = 0x0A5F, .product_id = 0x0166, .address = 6, .manufacturer = "Zebra Technologies",
            .product = "ZTC ZD421-203dpi", .serial = "D4J2"};
}
UsbDeviceSpec ezpl_printer() {
    return {.vendor_id = 0x1664, .product_id = 0x0050, .address = 7, .manufacturer = "Godex", .product = "EZ6350i",
            .serial = "G63"};
}

namespace {

// Owns one reference to each resolved ioctl data object until the URB is reaped or State is
// destroyed.
struct PendingUrb {
    UMockdevIoctlData* urb;
    UMockdevIoctlData* buffer;  // null for a zero-length transfer
    bool in;
    // A negative errno copied into the URB's status when it is reaped.
    int status = 0;
    int actual = 0;
    // Reap returns only done URBs, in submission order.
    bool done = false;
};

// Every write equal to written queues reply once more; rules never expire.
struct Rule {
    Bytes written;
    Bytes reply;
};

// Uppercase, two digits per byte, as the H: line of the udev record takes them.
std::string hex(const Bytes& bytes) {
    std::string out;
    for (auto b : bytes) out += fmt::format("{:02X}", b);
    return out;
}

// Little-endian, as USB descriptors store words: 0x0A5F becomes 5F 0A.
void put16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

// Device descriptor followed by the whole configuration, as the sysfs "descriptors" attribute holds them.
Bytes descriptors(const UsbDeviceSpec& spec) {
    // An 18-byte device descriptor: USB 2.00 and a control packet size of 64, then the IDs and
    // release 1.00. String indexes 1, 2 and 3 appear only for strings the spec has, followed by
    // one configuration.
    Bytes d{18, 1, 0x00, 0x02, spec.device_class, 0, 0, 64};
    put16(d, spec.vendor_id);
    put16(d, spec.product_id);
    put16(d, 0x0100);
    d.push_back(spec.manufacturer ? 1 : 0);
    d.push_back(spec.product ? 2 : 0);
    d.push_back(spec.serial ? 3 : 0);
    d.push_back(1);

    Bytes body;
    for (std::size_t i = 0; i < spec.interfaces.size(); ++i) {
        const auto& interface = spec.interfaces[i];
        for (std::size_t a = 0; a < interface.alt_settings.size(); ++a) {
            const auto& alt = interface.alt_settings[a];
            // Each alt setting adds a 9-byte interface descriptor with subclass 1 and protocol 2,
            // followed by 7 bytes per endpoint.
            body.insert(body.end(), {9, 4, static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(a),
                                     static_cast<std::uint8_t>(alt.endpoints.size()), alt.interface_class, 1, 2, 0});
            for (const auto& ep : alt.endpoints) {
                body.insert(body.end(), {7, 5, ep.address, static_cast<std::uint8_t>(ep.type)});
                put16(body, 64);
                // Interrupt endpoints get a polling interval of 10; the other types get 0. Every
                // endpoint reports a maximum packet size of 64.
                body.push_back(ep.type == EndpointType::Interrupt ? 10 : 0);
            }
        }
    }
    d.insert(d.end(), {9, 2});
    // wTotalLength counts the 9-byte header too: one interface with one alt setting and two
    // endpoints gives 9 + 23 = 32, so the whole blob is 50 bytes.
    put16(d, static_cast<std::uint16_t>(9 + body.size()));
    // Configuration value 1 and no string; the attributes byte 0xC0 and the power byte 0x32
    // follow.
    d.insert(d.end(), {static_cast<std::uint8_t>(spec.interfaces.size()), 1, 0, 0xC0, 0x32});
    d.insert(d.end(), body.begin(), body.end());
    return d;
}

}  // namespace

struct UsbPrinter::State {
    mutable std::mutex lock;
    std::vector<Bytes> writes;
    std::deque<Bytes> answers;
    std::vector<Rule> rules;
    std::optional<Fault> write_fault;
    std::optional<Fault> read_fault;
    int read_fault_skip = 0;
    // Counted for every SETINTERFACE request, whatever interface or setting it names.
    int alt_selections = 0;
    bool busy = false;
    bool gone = false;
    int claims = 0;
    int releases = 0;
    // Appended on each successful claim; releases do not remove entries, so repeated claims show
    // up more than once.
    std::vector<int> claimed;
    // has_driver records whether the device had a driver at plug time; only then can CONNECT bind
    // it again.
    bool has_driver = false;
    bool driver_bound = false;
    int detaches = 0;
    int attaches = 0;
    int reads = 0;
    std::vector<PendingUrb*> urbs;

    void fill_in(PendingUrb* e) {
        // Takes the front answer only for an IN URB still waiting. For example, a 100-byte answer
        // read into a 64-byte buffer fills 64 bytes, and the remaining 36 stay at the front for
        // the next read.
        if (e->done || !e->in || answers.empty()) return;
        Bytes& reply = answers.front();
        auto* urb = reinterpret_cast<usbdevfs_urb*>(e->urb->data);
        const auto n = std::min<std::size_t>(reply.size(), static_cast<std::size_t>(urb->buffer_length));
        if (n > 0) std::memcpy(e->buffer->data, reply.data(), n);
        reply.erase(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(n));
        if (reply.empty()) answers.pop_front();
        e->actual = static_cast<int>(n);
        e->done = true;
    }

    // A stall becomes -EPIPE; every other fault becomes -ENODEV.
    static int fault_status(Fault f) { return f == Fault::Stall ? -EPIPE : -ENODEV; }

    void detach_driver() {
        if (driver_bound) {
            driver_bound = false;
            ++detaches;
        }
    }

    void release(int) { ++releases; }

    // Runs on umockdev's worker thread for every ioctl() on the device node. Returns false for the
    // requests umockdev answers itself.
    bool handle(UMockdevIoctlClient* client) {
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        const gulong request = umockdev_ioctl_client_get_request(client);
        long ret = 0;
        int err = 0;
        std::lock_guard guard(lock);
        auto refuse = [&](int e) {
            ret = -1;
            err = e;
        };
        // Once unplugged, every request except a reap fails with ENODEV, so URBs that unplug
        // marked done can still be collected.
        if (gone && request != USBDEVFS_REAPURBNDELAY && request != USBDEVFS_REAPURB) {
            refuse(ENODEV);
        } else if (request == USBDEVFS_GET_CAPABILITIES) {
            UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(guint32), nullptr);
            *reinterpret_cast<guint32*>(d->data) = USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM;
            g_object_unref(d);
        } else if (request == USBDEVFS_CLAIMINTERFACE || request == USBDEVFS_DISCONNECT_CLAIM) {
            // Both begin with the interface number.
            UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned int), nullptr);
            const int interface = static_cast<int>(*reinterpret_cast<unsigned int*>(d->data));
            g_object_unref(d);
            // Busy refuses before any driver is detached, so a refused DISCONNECT_CLAIM leaves the
            // driver bound.
            if (busy) {
                refuse(EBUSY);
            } else {
                if (request == USBDEVFS_DISCONNECT_CLAIM) detach_driver();
                if (driver_bound) {
                    refuse(EBUSY);  // a bound driver holds the interface
                } else {
                    ++claims;
                    claimed.push_back(interface);
                }
            }
        } else if (request == USBDEVFS_RELEASEINTERFACE) {
            UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned int), nullptr);
            release(static_cast<int>(*reinterpret_cast<unsigned int*>(d->data)));
            g_object_unref(d);
        } else if (request == USBDEVFS_GETDRIVER) {
            UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_getdriver), nullptr);
            if (driver_bound) {
                auto* g = reinterpret_cast<usbdevfs_getdriver*>(d->data);
                // Reports "usblp" whenever a driver is bound, whatever name the spec gave.
                std::snprintf(g->driver, sizeof g->driver, "%s", "usblp");
            } else {
                refuse(ENODATA);
            }
            g_object_unref(d);
        } else if (request == USBDEVFS_IOCTL) {
            UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_ioctl), nullptr);
            const int code = reinterpret_cast<usbdevfs_ioctl*>(d->data)->ioctl_code;
            g_object_unref(d);
            if (code == static_cast<int>(USBDEVFS_DISCONNECT)) {
                if (driver_bound) detach_driver();
                else refuse(ENODATA);
            } else if (code == static_cast<int>(USBDEVFS_CONNECT)) {
                // CONNECT succeeds without effect when the device had no driver at plug time or
                // its driver is still bound.
                if (has_driver && !driver_bound) {
                    driver_bound = true;
                    ++attaches;
                }
            } else {
                refuse(ENOTTY);
            }
        } else if (request == USBDEVFS_SETINTERFACE) {
            ++alt_selections;
        } else if (request == USBDEVFS_SUBMITURB) {
            submit(arg, ret, err);
        } else if (request == USBDEVFS_REAPURB || request == USBDEVFS_REAPURBNDELAY) {
            reap(arg, ret, err);
        } else if (request == USBDEVFS_DISCARDURB) {
            // The argument is the client's URB pointer itself.
            const gulong client_urb = *reinterpret_cast<gulong*>(arg->data);
            // EINVAL stands unless a matching URB is still pending; that URB is then completed
            // with -ECONNRESET, and the next reap returns it.
            refuse(EINVAL);
            for (auto* e : urbs)
                if (e->urb->client_addr == client_urb && !e->done) {
                    e->done = true;
                    e->status = -ECONNRESET;
                    e->actual = 0;
                    ret = 0;
                    err = 0;
                }
        } else {
            return false;
        }
        umockdev_ioctl_client_complete(client, ret, err);
        return true;
    }

    void submit(UMockdevIoctlData* arg, long& ret, int& err) {
        // Every submitted URB enters urbs, including those already done, and is freed only by reap
        // or by State's destructor.
        auto* e = new PendingUrb{};
        e->urb = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
        auto* urb = reinterpret_cast<usbdevfs_urb*>(e->urb->data);
        e->in = (urb->endpoint & 0x80) != 0;
        e->buffer = urb->buffer_length > 0 ? umockdev_ioctl_data_resolve(e->urb, offsetof(usbdevfs_urb, buffer),
                                                                         static_cast<gsize>(urb->buffer_length), nullptr)
                                           : nullptr;
        if (urb->type != USBDEVFS_URB_TYPE_BULK) {
            e->status = -EPIPE;  // control and the rest: stalled
            e->done = true;
        } else if (!e->in) {
            if (write_fault) {
                // The write fault is consumed here, so only one write fails with it.
                e->status = fault_status(*std::exchange(write_fault, std::nullopt));
            } else {
                Bytes data;
                if (e->buffer != nullptr) data.assign(e->buffer->data, e->buffer->data + urb->buffer_length);
                // libusb sends a large transfer as several URBs, the later ones marked as continuations.
                if ((urb->flags & USBDEVFS_URB_BULK_CONTINUATION) != 0 && !writes.empty()) {
                    writes.back().insert(writes.back().end(), data.begin(), data.end());
                } else {
                    writes.push_back(std::move(data));
                }
                for (const auto& rule : rules)
                    if (rule.written == writes.back()) answers.push_back(rule.reply);
                e->actual = urb->buffer_length;
            }
            e->done = true;
        } else {
            ++reads;
            // The skip counts down only while a fault is set: with skip 2, the next two reads pass
            // and the third fails.
            if (read_fault && read_fault_skip-- == 0) {
                e->status = fault_status(*std::exchange(read_fault, std::nullopt));
                e->done = true;
            } else {
                fill_in(e);  // else pending until an answer comes or libusb discards it
            }
        }
        urbs.push_back(e);
        ret = 0;
        err = 0;
    }

    void reap(UMockdevIoctlData* arg, long& ret, int& err) {
        // Answers may have arrived since submission through queue_answer or a rule, so pending
        // reads get another chance before a done URB is looked for.
        for (auto* e : urbs) fill_in(e);
        const auto it = std::ranges::find_if(urbs, [](PendingUrb* e) { return e->done; });
        if (it == urbs.end()) {
            ret = -1;
            // Both reap kinds answer EAGAIN when nothing is done, or ENODEV after an unplug.
            err = gone ? ENODEV : EAGAIN;
            return;
        }
        PendingUrb* e = *it;
        urbs.erase(it);
        auto* urb = reinterpret_cast<usbdevfs_urb*>(e->urb->data);
        urb->status = e->status;
        urb->actual_length = e->actual;
        // *(usbdevfs_urb**)arg = the client's URB; umockdev syncs the URB back on completion.
        UMockdevIoctlData* pointer = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), nullptr);
        umockdev_ioctl_data_set_ptr(pointer, 0, e->urb);
        g_object_unref(pointer);
        if (e->buffer != nullptr) g_object_unref(e->buffer);
        g_object_unref(e->urb);
        delete e;
    }

    // Releases URBs never reaped; this runs only after both the printer and the handler's
    // shared_ptr are gone.
    ~State() {
        for (auto* e : urbs) {
            if (e->buffer != nullptr) g_object_unref(e->buffer);
            g_object_unref(e->urb);
            delete e;
        }
    }
};

namespace {

gboolean on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
    // The user pointer is a heap copy of the shared_ptr, which keeps State alive for as long as
    // the handler can call it.
    return (*static_cast<std::shared_ptr<UsbPrinter::State>*>(user))->handle(client) ? TRUE : FALSE;
}

// Runs when the signal connection goes away and drops that copy.
void drop_state(gpointer user, GClosure*) { delete static_cast<std::shared_ptr<UsbPrinter::State>*>(user); }

// Bus 1, address 5 gives "/dev/bus/usb/001/005".
std::string devnode(const UsbDeviceSpec& spec) { return fmt::format("/dev/bus/usb/{:03}/{:03}", spec.bus, spec.address); }

}  // namespace

struct UsbBus::Impl {
    UMockdevTestbed* testbed = nullptr;
    std::mutex lock;
};

UsbBus::UsbBus() : impl_(std::make_unique<Impl>()) { impl_->testbed = umockdev_testbed_new(); }

UsbBus& UsbBus::instance() {
    // Lives for the process: libusb's hotplug monitor is bound to this testbed's directory.
    static UsbBus* bus = new UsbBus();
    return *bus;
}

bool UsbBus::available() {
    // Makes sure the shared testbed is created before the mock environment is checked.
    instance();
    return umockdev_in_mock_environment() != FALSE;
}

std::unique_ptr<UsbPrinter> UsbBus::plug(UsbDeviceSpec spec) {
    // Serialises testbed changes with unplug(), which takes the same lock.
    std::lock_guard guard(impl_->lock);
    // The port number in the sysfs name follows the address, so every plugged device has its own path.
    const std::string name = fmt::format("{}-{}", spec.bus, spec.address);
    // The escaped \n in each A: line gives the attribute the kernel's trailing line feed. The
    // minor number is (bus - 1) * 128 + address - 1: bus 1, address 5 gives 4.
    const std::string record = fmt::format(
        "P: /devices/pci0000:00/0000:00:14.0/usb{bus}/{name}\n"
        "N: bus/usb/{bus:03}/{addr:03}\n"
        "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DEVNAME=/dev/bus/usb/{bus:03}/{addr:03}\n"
        "E: BUSNUM={bus:03}\nE: DEVNUM={addr:03}\n"
        "A: busnum={bus}\\n\nA: devnum={addr}\\n\nA: speed=480\\n\nA: dev=189:{minor}\\n\n"
        "A: bConfigurationValue=1\\n\nA: idVendor={vid:04x}\\n\nA: idProduct={pid:04x}\\n\n"
        "A: bDeviceClass={cls:02x}\\n\n"
        "H: descriptors={desc}\n",
        fmt::arg("bus", spec.bus), fmt::arg("name", name), fmt::arg("addr", spec.address),
        fmt::arg("minor", (spec.bus - 1) * 128 + spec.address - 1), fmt::arg("vid", spec.vendor_id),
        fmt::arg("pid", spec.product_id), fmt::arg("cls", spec.device_class), fmt::arg("desc", hex(descriptors(spec))));
    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(impl_->testbed, record.c_str(), &error)) {
        std::string message = error->message;
        g_error_free(error);
        throw std::runtime_error("umockdev add: " + message);
    }
    const std::string syspath = "/sys/devices/pci0000:00/0000:00:14.0/usb" + std::to_string(spec.bus) + "/" + name;
    // Written as the kernel writes them: the text and a line feed; absent strings have no file.
    auto string_attribute = [&](const char* attribute, const std::optional<std::string>& value) {
        if (value) umockdev_testbed_set_attribute(impl_->testbed, syspath.c_str(), attribute, (*value + "\n").c_str());
    };
    string_attribute("manufacturer", spec.manufacturer);
    string_attribute("product", spec.product);
    string_attribute("serial", spec.serial);

    auto state = std::make_shared<UsbPrinter::State>();
    // A device with a kernel driver starts with it bound, so the agent must detach it before
    // claiming.
    state->has_driver = state->driver_bound = spec.kernel_driver.has_value();
    UMockdevIoctlBase* handler = umockdev_ioctl_base_new();
    g_signal_connect_data(handler, "handle-ioctl", G_CALLBACK(on_ioctl), new std::shared_ptr<UsbPrinter::State>(state),
                          drop_state, GConnectFlags{});
    // The handler is released right after attaching; the signal connection owns the State copy
    // from here on.
    const bool attached = umockdev_testbed_attach_ioctl(impl_->testbed, devnode(spec).c_str(), handler, &error);
    g_object_unref(handler);
    if (!attached) {
        std::string message = error->message;
        g_error_free(error);
        throw std::runtime_error("umockdev attach: " + message);
    }
    // The add uevent comes last, once the node already answers ioctls, so a hotplug listener that
    // opens the device at once gets answers.
    umockdev_testbed_uevent(impl_->testbed, syspath.c_str(), "add");
    return std::unique_ptr<UsbPrinter>(new UsbPrinter(std::move(spec), syspath, std::move(state)));
}

// Polls libusb's device list every 2 ms for up to 5 seconds until the device's presence equals
// listed; false means the deadline passed. A failed list call counts as not found.
bool UsbBus::wait_listed(libusb_context* ctx, std::uint8_t bus, std::uint8_t address, bool listed) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (true) {
        libusb_device** list = nullptr;
        const ssize_t n = libusb_get_device_list(ctx, &list);
        bool found = false;
        for (ssize_t i = 0; i < n; ++i)
            found = found || (libusb_get_bus_number(list[i]) == bus && libusb_get_device_address(list[i]) == address);
        if (n >= 0) libusb_free_device_list(list, 1);
        if (found == listed) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

UsbPrinter::UsbPrinter(UsbDeviceSpec spec, std::string syspath, std::shared_ptr<State> state)
    : spec_(std::move(spec)), syspath_(std::move(syspath)), state_(std::move(state)) {}

UsbPrinter::~UsbPrinter() { unplug(); }

void UsbPrinter::unplug() {
    {
        std::lock_guard guard(state_->lock);
        // A second call, including the one in the destructor, returns here with nothing done.
        if (state_->gone) return;
        state_->gone = true;
        // Pending URBs complete with -ENODEV, so a waiting read sees the device vanish at its next
        // reap.
        for (auto* e : state_->urbs)
            if (!e->done) {
                e->done = true;
                e->status = -ENODEV;
            }
    }
    // The state lock is released before the bus lock is taken, so the two are never held together
    // here.
    auto& bus = UsbBus::instance();
    std::lock_guard guard(bus.impl_->lock);
    // The uevent needs the device still present; the handler goes with the node.
    umockdev_testbed_uevent(bus.impl_->testbed, syspath_.c_str(), "remove");
    umockdev_testbed_detach_ioctl(bus.impl_->testbed, devnode(spec_).c_str(), nullptr);
    umockdev_testbed_remove_device(bus.impl_->testbed, syspath_.c_str());
}

bool UsbPrinter::plugged() const {
    std::lock_guard guard(state_->lock);
    return !state_->gone;
}

std::vector<Bytes> UsbPrinter::writes() const {
    std::lock_guard guard(state_->lock);
    return state_->writes;
}

std::string UsbPrinter::received() const {
    std::lock_guard guard(state_->lock);
    std::string out;
    // Joins every recorded write into one string; boundaries between writes are lost.
    for (const auto& w : state_->writes) out.append(w.begin(), w.end());
    return out;
}

void UsbPrinter::clear_writes() {
    std::lock_guard guard(state_->lock);
    // Clears only the record of writes; queued answers and rules stay.
    state_->writes.clear();
}

void UsbPrinter::queue_answer(std::string_view reply) {
    std::lock_guard guard(state_->lock);
    // Answers are served in order, and each may span several reads.
    state_->answers.push_back(bytes_of(reply));
}

void UsbPrinter::answer_on(std::string_view written, std::string_view reply) {
    std::lock_guard guard(state_->lock);
    state_->rules.push_back({bytes_of(written), bytes_of(reply)});
}

void UsbPrinter::fail_next_write(Fault fault) {
    std::lock_guard guard(state_->lock);
    state_->write_fault = fault;
}

void UsbPrinter::fail_read(Fault fault, int skip) {
    std::lock_guard guard(state_->lock);
    // Replaces any read fault still unconsumed, along with its skip count.
    state_->read_fault = fault;
    state_->read_fault_skip = skip;
}

int UsbPrinter::alt_setting_selections() const {
    std::lock_guard guard(state_->lock);
    return state_->alt_selections;
}

void UsbPrinter::set_busy(bool busy) {
    std::lock_guard guard(state_->lock);
    state_->busy = busy;
}

int UsbPrinter::claims() const {
    std::lock_guard guard(state_->lock);
    return state_->claims;
}

int UsbPrinter::releases() const {
    std::lock_guard guard(state_->lock);
    return state_->releases;
}

std::vector<int> UsbPrinter::claimed_interfaces() const {
    std::lock_guard guard(state_->lock);
    return state_->claimed;
}

bool UsbPrinter::driver_bound() const {
    std::lock_guard guard(state_->lock);
    return state_->driver_bound;
}

int UsbPrinter::driver_detaches() const {
    std::lock_guard guard(state_->lock);
    return state_->detaches;
}

int UsbPrinter::driver_attaches() const {
    std::lock_guard guard(state_->lock);
    return state_->attaches;
}

int UsbPrinter::reads() const {
    std::lock_guard guard(state_->lock);
    return state_->reads;
}

int UsbPrinter::pending_reads() const {
    std::lock_guard guard(state_->lock);
    // Counts IN URBs submitted but not yet completed; done ones awaiting a reap are not included.
    return static_cast<int>(std::ranges::count_if(state_->urbs, [](PendingUrb* e) { return e->in && !e->done; }));
}

}  // namespace vantrel::sim
