// The EoE workers' pattern: one thread polls mailboxes, another sends
// frames, while the main thread closes and reopens the master.
#include <atomic>
#include <chrono>
#include <thread>

#include "fixture.h"

namespace
{

// Polls mailboxes, sends frames and sets addresses from several threads on one master context,
// over a simulated line, while the master may be closed and opened under them. The worker loops
// run until an atomic flag is set and are joined before the final counters are compared, so those
// numbers no longer move. The line's own lock guards the slaves' outboxes while the main thread
// refills them. The last test swaps the roles: the main thread configures and a helper thread
// closes.
std::atomic<int> fragments_seen;

int counting_hook(ecx_contextt *, uint16_t, void *, int)
{
    fragments_seen++;
    return 0;
}

using Threads = MasterTest;

TEST_F(Threads, ReceiveAndSendWhileTheMasterClosesAndReopens)
{
    link.real_time = true;
    bring_up(2, 128);
    fragments_seen = 0;
    ecx_EOEdefinehook(ctx, counting_hook);
    std::atomic<bool> stop{false};
    std::atomic<int> sent_ok{0};
    std::atomic<int> failed{0};

    std::thread rx([&] {
        ec_mbxbuft buf;
        while (!stop) {
            for (uint16_t s = 1; s <= 2; ++s) {
                // A negative result is expected while the master is closed. It is counted and the
                // loop goes on, so the same thread serves the master again once it reopens.
                if (ecx_mbxreceive(ctx, s, &buf, 0) < 0) {
                    failed++;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
    });
    std::thread tx([&] {
        uint8_t frame[300] = {};
        while (!stop) {
            for (uint16_t s = 1; s <= 2; ++s) {
                if (ecx_EOEsend(ctx, s, 0, sizeof(frame), frame, 20000) > 0) {
                    sent_ok++;
                } else {
                    failed++;
                }
            }
        }
    });
    auto offer = [&] {
        std::lock_guard<std::mutex> guard(link.lock);
        for (FakeSlave &s : link.slaves) {
            // The limit keeps an outbox from growing while the master is closed and nothing drains
            // it.
            if (s.outbox.size() < 4) {
                s.outbox.push_back(mbx_eoe(EC_EOE_FRAG_DATA, 0x0002, Bytes(50, 1)));
            }
        }
    };
    auto run_for = [&](int ms) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            offer();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    // Open for 60 ms, closed for 20, open again for 60, closed for 10: both workers keep calling
    // through all four stretches.
    run_for(60);
    ecx_close(ctx);
    run_for(20);
    ASSERT_GT(ecx_init(ctx, "stub0"), 0);
    EXPECT_EQ(ecx_config_init(ctx, 0), 2);
    run_for(60);
    ecx_close(ctx);
    run_for(10);
    stop = true;
    rx.join();
    tx.join();
    EXPECT_GT(fragments_seen.load(), 0);
    EXPECT_GT(sent_ok.load(), 0);
    EXPECT_GT(failed.load(), 0) << "calls on the closed master failed";
}

TEST_F(Threads, SetIpAnswerTakenByTheReceivingThreadStillCounts)
{
    link.real_time = true;
    bring_up(1);
    std::atomic<bool> stop{false};
    std::atomic<int> polls{0};
    std::thread rx([&] {
        ec_mbxbuft buf;
        while (!stop) {
            // The result is ignored: this call may take the very answer that ecx_EOEsetIp on the
            // main thread waits for, which is the case under test.
            ecx_mbxreceive(ctx, 1, &buf, 0);
            polls++;
        }
    });
    // Both threads at work on the slave's mailbox from the start.
    for (int i = 0; i < 1000 && polls.load() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    int accepted = 0;
    for (int i = 0; i < 20; ++i) {
        eoe_param_t p{};
        p.ip_set = 1;
        accepted += ecx_EOEsetIp(ctx, 1, 0, &p, 500000) > 0 ? 1 : 0;
    }
    stop = true;
    rx.join();
    EXPECT_EQ(accepted, 20);
    EXPECT_GT(polls.load(), 0);
}

TEST_F(Threads, CloseDuringConfigurationEndsItPromptly)
{
    link.real_time = true;
    stub_line(&link, 8);
    for (FakeSlave &s : link.slaves) {
        s.eep_busy_polls = 1 << 30; // every SII read runs into its time-out
    }
    ASSERT_GT(ecx_init(ctx, "stub0"), 0);
    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        ecx_close(ctx);
    });
    auto t0 = std::chrono::steady_clock::now();
    int found = ecx_config_init(ctx, 0);
    auto took = std::chrono::steady_clock::now() - t0;
    closer.join();
    EXPECT_EQ(found, 0) << "a configuration cut short publishes nothing";
    // The close comes after about 30 ms, so the limit leaves some 470 ms for the configuration to
    // notice it and return.
    EXPECT_LT(took, std::chrono::milliseconds(500));
}

} // namespace
