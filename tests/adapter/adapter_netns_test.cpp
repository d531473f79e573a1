// The adapter on a real TUN interface, in a network namespace made for the
// run and deleted afterwards: adapter_netns_probe does the start-up and the
// checks inside it.
#include <unistd.h>

#include <atomic>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "tests/adapter/test_support.h"

using adapter_test::run_process;

namespace
{

constexpr char PROBE_TIMEOUT_S[] = "60";

class TestNamespace
{
  public:
    TestNamespace()
    {
        static std::atomic<int> counter{0};
        std::random_device random;
        name_ = "gwadp-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + "-" +
                std::to_string(random() % 100000);
        created_ = run_process({"ip", "netns", "add", name_}).exit_code == 0;
    }
    ~TestNamespace()
    {
        if (created_) {
            run_process({"ip", "netns", "del", name_});
        }
    }
    const std::string &name() const
    {
        return name_;
    }
    bool created() const
    {
        return created_;
    }
    adapter_test::ProcessResult run(std::vector<std::string> argv) const
    {
        std::vector<std::string> full = {"timeout", PROBE_TIMEOUT_S, "ip", "netns", "exec", name_};
        full.insert(full.end(), argv.begin(), argv.end());
        return run_process(full);
    }

  private:
    std::string name_;
    bool created_ = false;
};

class AdapterNetns : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (geteuid() != 0) {
            ADAPTER_SKIP_OR_FAIL("needs root for network namespaces and TUN");
        }
        if (access("/dev/net/tun", R_OK | W_OK) != 0) {
            ADAPTER_SKIP_OR_FAIL("/dev/net/tun is not available");
        }
    }
};

TEST_F(AdapterNetns, StartUpCreatesTheAdapterAndCarriesPacketsBothWays)
{
    TestNamespace ns;
    if (!ns.created()) {
        ADAPTER_SKIP_OR_FAIL("cannot create a network namespace");
    }
    adapter_test::ProcessResult result = ns.run({ADAPTER_TEST_NETNS_PROBE, ns.name(), "startup"});
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_EQ(result.out.find("FAIL"), std::string::npos) << result.out;
    EXPECT_NE(result.err.find("[+] Wintun v0.1 loaded"), std::string::npos) << result.err;
}

TEST_F(AdapterNetns, AnAddressTheAdapterCarriesAlreadyCountsAsSuccess)
{
    TestNamespace ns;
    if (!ns.created()) {
        ADAPTER_SKIP_OR_FAIL("cannot create a network namespace");
    }
    // A persistent TUN interface of the adapter's name with the address on it.
    ASSERT_EQ(ns.run({"ip", "tuntap", "add", "dev", "velkora-adapter", "mode", "tun"}).exit_code,
              0);
    ASSERT_EQ(ns.run({"ip", "addr", "add", "192.168.3.1/24", "dev", "velkora-adapter"}).exit_code,
              0);
    adapter_test::ProcessResult result = ns.run({ADAPTER_TEST_NETNS_PROBE, ns.name(), "existing"});
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_EQ(result.out.find("FAIL"), std::string::npos) << result.out;
    EXPECT_EQ(result.err.find("[!]"), std::string::npos) << result.err;
}

} // namespace
