// The rights check on the real process capabilities: wintun_bind runs in a
// child with CAP_NET_ADMIN and CAP_NET_RAW taken away (setpriv), as root,
// and as an unprivileged user given them as ambient capabilities.
#include <linux/capability.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/privileges.h"
#include "tests/adapter/test_support.h"

using adapter_test::log_lines_of;
using adapter_test::program_exists;
using adapter_test::run_process;
using Lines = std::vector<std::string>;

namespace
{

TEST(RightsMask, BothNetworkCapabilitiesAreNeeded)
{
    struct Case {
        uint64_t effective;
        bool allowed;
    };
    const uint64_t admin = uint64_t{1} << CAP_NET_ADMIN;
    const uint64_t raw = uint64_t{1} << CAP_NET_RAW;
    const Case cases[] = {
        {0, false},          {admin, false},       {raw, false},
        {admin | raw, true}, {~uint64_t{0}, true}, {~(admin), false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(capabilities_allow_network_admin(c.effective), c.allowed)
            << std::hex << c.effective;
    }
}

TEST(RightsCheck, WintunBindUnderDifferentCapabilities)
{
    if (geteuid() != 0) {
        ADAPTER_SKIP_OR_FAIL("needs root to run children with chosen capabilities");
    }
    if (!program_exists("setpriv")) {
        ADAPTER_SKIP_OR_FAIL("setpriv (util-linux) is not installed");
    }
    const std::string probe = ADAPTER_TEST_BIND_PROBE;
    const std::string library = ADAPTER_TEST_FAKE_LIBRARY;
    const std::string missing = std::string(ADAPTER_TEST_LIBRARY_DIR) + "/libno-such-library.so";
    const std::vector<std::string> dropped = {"setpriv", "--inh-caps=-all",
                                              "--bounding-set=-net_admin,-net_raw", "--"};
    const std::vector<std::string> ambient = {"setpriv",
                                              "--reuid=65534",
                                              "--regid=65534",
                                              "--clear-groups",
                                              "--inh-caps=+net_admin,+net_raw",
                                              "--ambient-caps=+net_admin,+net_raw",
                                              "--"};
    struct Case {
        const char *what;
        std::vector<std::string> prefix;
        std::string library;
        const char *status;
        Lines lines;
    };
    const Case cases[] = {
        {"root", {}, library, "status 0\n", {}},
        {"capabilities dropped",
         dropped,
         library,
         "status -21\n",
         {"[!] Application isn't running with administration permissions."}},
        {"capabilities dropped, library missing",
         dropped,
         missing,
         "status -20\n",
         {"[!] Application isn't running with administration permissions.",
          "[!] Error initializing Loopback adapter -21."}},
        {"unprivileged user with ambient capabilities", ambient, library, "status 0\n", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> argv = c.prefix;
        argv.push_back(probe);
        argv.push_back(c.library);
        adapter_test::ProcessResult result = run_process(argv);
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(result.out, c.status) << result.err;
        EXPECT_EQ(log_lines_of(result.err), c.lines) << result.err;
    }
}

} // namespace
