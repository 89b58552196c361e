#include "core/blocking.hpp"

namespace vantrel {

boost::asio::thread_pool& blocking_pool() {
    // Sized for a handful of slow USB or TCP operations at once; they wait on devices, not on the CPU.
    static boost::asio::thread_pool pool(32);
    return pool;
}

}  // namespace vantrel
