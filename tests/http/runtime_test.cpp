/*
 * Lowers the soft RLIMIT_NOFILE to at most 256, then checks that raise_open_file_limit lifts it to
 * the hard limit and returns that value. The original limits are restored at the end.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include "http/runtime.hpp"

namespace vantrel::http {
namespace {

TEST(Runtime, RaisesTheSoftOpenFileLimitToTheHardLimit) {
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    rlimit low = before;
    low.rlim_cur = std::min<rlim_t>(before.rlim_max, 256);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

    auto raised = raise_open_file_limit();
    ASSERT_TRUE(raised) << raised.error().message();
    rlimit after{};
    ::getrlimit(RLIMIT_NOFILE, &after);
    EXPECT_EQ(after.rlim_cur, before.rlim_max);
    EXPECT_EQ(*raised, before.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &before);
}

}  // namespace
}  // namespace vantrel::http
