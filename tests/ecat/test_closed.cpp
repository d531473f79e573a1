// Opening and closing: every call on a closed or never-opened master fails
// at once without traffic; a closed master opens again.
#include "fixture.h"
#include "platform/platform_config.h"

namespace
{

ecx_contextt never_opened;

int dummy_hook(ecx_contextt *, uint16_t, void *, int)
{
    return 0;
}

// Runs every call of the layer once; true when each failed.
void expect_all_fail(ecx_contextt *c)
{
    ec_mbxbuft buf;
    eoe_param_t p{};
    uint8_t frame[60] = {};
    uint8_t image[4096];
    EXPECT_EQ(ecx_config_init(c, 0), 0);
    EXPECT_EQ(ecx_config_map_group(c, image, 0), 0);
    EXPECT_EQ(ecx_readstate(c), 0);
    EXPECT_EQ(ecx_writestate(c, 1), 0);
    EXPECT_EQ(ecx_writestate(c, 0), 0);
    EXPECT_EQ(ecx_statecheck(c, 0, EC_STATE_PRE_OP, 8000000), EC_STATE_NONE);
    EXPECT_LT(ecx_EOEsetIp(c, 1, 0, &p, 2000000), 0);
    EXPECT_LE(ecx_EOEsend(c, 1, 0, 60, frame, 200000), 0);
    EXPECT_LT(ecx_mbxreceive(c, 1, &buf, 0), 0);
    EXPECT_LT(ecx_mbxreceive(c, 1, &buf, 1000000), 0);
}

using Lifecycle = MasterTest;

TEST_F(Lifecycle, CallsOnANeverOpenedMasterFailWithoutTraffic)
{
    stub_line(&link, 2);
    int64_t t0 = link.now;
    expect_all_fail(&never_opened);
    ecx_close(&never_opened);
    EXPECT_EQ(frames_sent(), 0u);
    EXPECT_EQ(link.now, t0) << "no waiting";
    // The hook can be set on any context, open or not.
    EXPECT_EQ(ecx_EOEdefinehook(&never_opened, dummy_hook), 1);
    EXPECT_EQ(never_opened.EOEhook, dummy_hook);
    EXPECT_EQ(ecx_EOEdefinehook(&never_opened, nullptr), 1);
}

TEST_F(Lifecycle, CallsOnAClosedMasterFailWithoutTraffic)
{
    bring_up(2);
    ecx_EOEdefinehook(ctx, dummy_hook);
    ecx_close(ctx);
    ecx_close(ctx); // twice is harmless
    clear_sent();
    int64_t t0 = link.now;
    expect_all_fail(ctx);
    EXPECT_EQ(frames_sent(), 0u);
    EXPECT_EQ(link.now, t0);
    EXPECT_EQ(ctx->EOEhook, dummy_hook) << "the hook is kept across close";
}

TEST_F(Lifecycle, ClosedMasterOpensAgainOnAnyInterface)
{
    bring_up(2);
    ecx_close(ctx);
    ASSERT_GT(ecx_init(ctx, "stub1"), 0);
    EXPECT_EQ(link.opened_name, "stub1");
    EXPECT_EQ(ecx_config_init(ctx, 0), 2);
    EXPECT_EQ(ecx_init(ctx, "stub2"), 0) << "an open master is not opened twice";
    EXPECT_EQ(link.opened_name, "stub1");
}

TEST_F(Lifecycle, OpenFailures)
{
    link.open_error = -ENODEV;
    EXPECT_EQ(ecx_init(ctx, "stub0"), 0);
    EXPECT_EQ(ecx_init(nullptr, "stub0"), 0);
    EXPECT_EQ(ecx_init(ctx, nullptr), 0);
    expect_all_fail(ctx);
}

// The AF_PACKET backend's own checks. On Windows the system's NIC is
// Npcap's wpcap.dll, which Wine serves with its own over the host's
// libpcap: the stand-in wpcap.dll end-to-end tests judge that backend.
#ifndef _WIN32
TEST(LinuxNic, NamesThatNameNoInterfaceFailCleanly)
{
    ec_set_backend(nullptr);
    static ecx_contextt linux_ctx;
    // A whole Linux interface name's room (IFNAMSIZ) without a terminator:
    // never read further.
    char unterminated[TUN_IFNAME_MAX + 1];
    memset(unterminated, 'e', sizeof(unterminated));
    const char *names[] = {"", "this-name-is-too-long", "noSuchIf0"};
    EXPECT_EQ(ecx_init(&linux_ctx, unterminated), 0);
    for (const char *n : names) {
        SCOPED_TRACE(n);
        EXPECT_EQ(ecx_init(&linux_ctx, n), 0);
    }
    EXPECT_EQ(ecx_readstate(&linux_ctx), 0);
}
#endif

} // namespace
