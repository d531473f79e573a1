// A master opened on the stub link, with helpers shared by the suites.
#pragma once

#include <gtest/gtest.h>

#include <cstring>

#include "ecat/ec_internal.h"
#include "ecat/ecat.h"
#include "stub_link.h"

struct MasterTest : ::testing::Test {
    StubLink link;
    ecx_contextt *ctx = &ecx_context;

    void SetUp() override
    {
        ecx_close(ctx);
        ecx_EOEdefinehook(ctx, nullptr);
        memset(ctx->slavelist, 0, sizeof(ctx->slavelist));
        ctx->slavecount = 0;
        ctx->manualstatechange = 0;
        stub_install(&link);
    }
    void TearDown() override
    {
        ecx_close(ctx);
        ecx_EOEdefinehook(ctx, nullptr);
        stub_uninstall();
        EcMbxErrorEntry e;
        while (ec_mbx_error_pop(ctx, &e)) {
        }
    }
    // Opens and configures a line of n slaves.
    void bring_up(int n, uint16_t mbx = 1486)
    {
        stub_line(&link, n, mbx);
        ASSERT_GT(ecx_init(ctx, "stub0"), 0);
        ASSERT_EQ(ecx_config_init(ctx, 0), n);
    }
    // The fake slaves take a written mailbox at their next access.
    void let_slaves_work()
    {
        ecx_readstate(ctx);
    }
    size_t frames_sent()
    {
        std::lock_guard<std::mutex> guard(link.lock);
        return link.sent.size();
    }
    void clear_sent()
    {
        std::lock_guard<std::mutex> guard(link.lock);
        link.sent.clear();
    }
    EcCall call()
    {
        EcCall c{};
        EXPECT_TRUE(ec_call_begin(ctx, &c, "test"));
        return c;
    }
};
