// libvelkora-tun's own behaviour, over the fake TUN backend: interface
// names, LUID, last-error per thread, sessions, the two rings, the logger.
#include <poll.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform_config.h"
#include "platform/tun_library.h"
#include "platform/tun_ring.h"
#include "platform/win_errors.h"
#include "platform/wintun.h"
#include "tests/adapter/fake_tun.h"

namespace
{

// --- the ring on its own ---------------------------------------------------

struct LiveEntry {
    uint8_t *buffer;
    uint32_t size;
    uint8_t fill;
};

bool overlaps(const LiveEntry &a, const LiveEntry &b)
{
    return a.buffer < b.buffer + b.size && b.buffer < a.buffer + a.size;
}

TEST(TunRing, TakesUntilFullAndReusesFreedSpaceAfterWrapping)
{
    TunRing ring{};
    ASSERT_EQ(tun_ring_init(&ring, 1024), 0);
    // 120 bytes + 8 header = 128 per entry: exactly 8 entries fit.
    std::vector<uint8_t *> taken;
    while (uint8_t *buffer = tun_ring_take(&ring, 120)) {
        taken.push_back(buffer);
    }
    EXPECT_EQ(taken.size(), 8u);
    EXPECT_FALSE(tun_ring_fits(&ring, 1));
    // Freeing the two oldest leaves room at the front only.
    ASSERT_TRUE(tun_ring_give(&ring, taken[0]));
    ASSERT_TRUE(tun_ring_give(&ring, taken[1]));
    EXPECT_FALSE(tun_ring_fits(&ring, 256));
    uint8_t *wrapped = tun_ring_take(&ring, 248);
    EXPECT_EQ(wrapped, taken[0]);
    EXPECT_EQ(tun_ring_take(&ring, 1), nullptr);
    tun_ring_free(&ring);
}

TEST(TunRing, OutOfOrderGiveKeepsSpaceUntilOlderEntriesAreGiven)
{
    TunRing ring{};
    ASSERT_EQ(tun_ring_init(&ring, 512), 0);
    uint8_t *first = tun_ring_take(&ring, 248);
    uint8_t *second = tun_ring_take(&ring, 248);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(tun_ring_give(&ring, second));
    EXPECT_FALSE(tun_ring_fits(&ring, 248));
    EXPECT_TRUE(tun_ring_give(&ring, first));
    EXPECT_TRUE(tun_ring_fits(&ring, 504));
    tun_ring_free(&ring);
}

TEST(TunRing, RefusesForeignAndTwiceGivenBuffers)
{
    TunRing ring{};
    ASSERT_EQ(tun_ring_init(&ring, 512), 0);
    uint8_t *buffer = tun_ring_take(&ring, 16);
    uint8_t outside[32];
    EXPECT_FALSE(tun_ring_give(&ring, outside + 8));
    EXPECT_TRUE(tun_ring_give(&ring, buffer));
    EXPECT_FALSE(tun_ring_give(&ring, buffer));
    tun_ring_free(&ring);
}

// Random takes and gives, mostly oldest first: live buffers never overlap,
// keep their bytes, and the ring never refuses while it is empty.
TEST(TunRing, RandomTrafficKeepsLiveBuffersApartAndIntact)
{
    TunRing ring{};
    ASSERT_EQ(tun_ring_init(&ring, 64 * 1024), 0);
    std::mt19937 random(12345);
    std::vector<LiveEntry> live;
    uint8_t next_fill = 1;
    for (int step = 0; step < 20000; ++step) {
        bool take = live.empty() || random() % 3 != 0;
        if (take) {
            uint32_t size = 1 + random() % 3000;
            uint8_t *buffer = tun_ring_take(&ring, size);
            if (buffer == nullptr) {
                ASSERT_FALSE(live.empty()) << "an empty ring refused " << size << " bytes";
                continue;
            }
            ASSERT_EQ(tun_ring_size_of(buffer), size);
            LiveEntry entry{buffer, size, next_fill++};
            for (const LiveEntry &other : live) {
                ASSERT_FALSE(overlaps(entry, other)) << "step " << step;
            }
            std::memset(buffer, entry.fill, size);
            live.push_back(entry);
        } else {
            size_t pick = random() % 4 == 0 ? random() % live.size() : 0;
            const LiveEntry &entry = live[pick];
            for (uint32_t i = 0; i < entry.size; ++i) {
                ASSERT_EQ(entry.buffer[i], entry.fill) << "step " << step;
            }
            ASSERT_TRUE(tun_ring_give(&ring, entry.buffer));
            live.erase(live.begin() + static_cast<long>(pick));
        }
    }
    tun_ring_free(&ring);
}

// --- the library over the fake backend ---------------------------------------

std::vector<std::string> logged;

void record_log(WINTUN_LOGGER_LEVEL level, uint64_t timestamp, const char *message)
{
    (void)level;
    EXPECT_GT(timestamp, 0u);
    logged.push_back(message);
}

class VelkoraTun : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        fake_tun_reset();
        logged.clear();
        WintunSetLogger(record_log);
        adapter = WintunCreateAdapter("Velkora Adapter", "Velkora ECAT GW", nullptr);
        ASSERT_NE(adapter, nullptr);
    }
    void TearDown() override
    {
        if (session != nullptr) {
            WintunEndSession(session);
        }
        WintunCloseAdapter(adapter);
        WintunSetLogger(nullptr);
    }
    void start(uint32_t capacity = VELKORA_TUN_MIN_RING_CAPACITY)
    {
        session = WintunStartSession(adapter, capacity);
        ASSERT_NE(session, nullptr);
    }

    WINTUN_ADAPTER_HANDLE adapter = nullptr;
    WINTUN_SESSION_HANDLE session = nullptr;
};

TEST(VelkoraTunNames, AdapterNamesMapToInterfaceNames)
{
    struct Case {
        const char *adapter;
        const char *interface;
    };
    const Case cases[] = {
        {"Velkora Adapter", "velkora-adapter"},
        {"A much longer adapter name", "a-much-longer-a"},
        {"eth_0.x", "eth_0.x"},
        {"Tab\there/slash:colon", "tab-here-slash-"},
        {"\xc3\x84pfel", "--pfel"}, // UTF-8 bytes each become '-'
    };
    for (const Case &c : cases) {
        fake_tun_reset();
        WINTUN_ADAPTER_HANDLE adapter = WintunCreateAdapter(c.adapter, "type", nullptr);
        ASSERT_NE(adapter, nullptr) << c.adapter;
        EXPECT_STREQ(fake_tun_opened_name(), c.interface) << c.adapter;
        WintunCloseAdapter(adapter);
    }
    for (const char *unusable : {"", static_cast<const char *>(nullptr)}) {
        EXPECT_EQ(WintunCreateAdapter(unusable, "type", nullptr), nullptr);
        EXPECT_EQ(VelkoraTunGetLastError(), ERROR_INVALID_PARAMETER);
    }
}

TEST_F(VelkoraTun, CreatesTheMappedInterfaceAndReportsItsIndexAsLuid)
{
    EXPECT_STREQ(fake_tun_opened_name(), "velkora-adapter");
    NET_LUID luid{};
    WintunGetAdapterLUID(adapter, &luid);
    EXPECT_EQ(luid.Value, FAKE_TUN_IFINDEX);
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged.back(), "Interface velkora-adapter (index 42) opened");
}

TEST_F(VelkoraTun, FailedCreateLeavesErrnoAsLastErrorOfThatThreadOnly)
{
    fake_tun_fail_open(EACCES);
    EXPECT_EQ(WintunCreateAdapter("Velkora Adapter", "x", nullptr), nullptr);
    EXPECT_EQ(VelkoraTunGetLastError(), static_cast<uint32_t>(EACCES));
    EXPECT_EQ(logged.back(), "Cannot open interface velkora-adapter: 13");
    uint32_t other_thread_error = 1;
    std::thread([&] { other_thread_error = VelkoraTunGetLastError(); }).join();
    EXPECT_EQ(other_thread_error, ERROR_SUCCESS);

    EXPECT_EQ(WintunCreateAdapter("", "x", nullptr), nullptr);
    EXPECT_EQ(VelkoraTunGetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(VelkoraTun, VersionComesFromTheTunFacility)
{
    fake_tun_set_version(0x00030007);
    EXPECT_EQ(WintunGetRunningDriverVersion(), 0x00030007u);
    fake_tun_set_version(-ENOENT);
    EXPECT_EQ(WintunGetRunningDriverVersion(), 0u);
    EXPECT_EQ(VelkoraTunGetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(VelkoraTun, SessionCapacityIsCheckedAndOneSessionPerAdapter)
{
    EXPECT_EQ(WintunStartSession(adapter, VELKORA_TUN_MIN_RING_CAPACITY - 1), nullptr);
    EXPECT_EQ(VelkoraTunGetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(WintunStartSession(adapter, VELKORA_TUN_MAX_RING_CAPACITY + 1), nullptr);
    start();
    EXPECT_EQ(WintunStartSession(adapter, VELKORA_TUN_MIN_RING_CAPACITY), nullptr);
    EXPECT_EQ(VelkoraTunGetLastError(), ERROR_ALREADY_EXISTS);
}

TEST_F(VelkoraTun, SendRingIsBoundedByTheCapacityAndFreedBySend)
{
    const uint32_t capacity = 0x40000;
    start(capacity);
    std::vector<uint8_t *> held;
    while (uint8_t *packet = WintunAllocateSendPacket(session, 65535)) {
        std::memset(packet, static_cast<int>(held.size()), 65535);
        held.push_back(packet);
    }
    // 65535 bytes and an 8-byte header, 8-aligned: 65544 per packet.
    ASSERT_EQ(held.size(), capacity / 65544);
    EXPECT_EQ(VelkoraTunGetLastError(), ERROR_BUFFER_OVERFLOW);
    EXPECT_EQ(fake_tun_send_refused(), 1u);

    // Sending the oldest makes room at the front of the ring.
    WintunSendPacket(session, held[0]);
    uint8_t *again = WintunAllocateSendPacket(session, 65535);
    ASSERT_NE(again, nullptr);
    std::memset(again, 9, 65535);
    EXPECT_EQ(WintunAllocateSendPacket(session, 1), nullptr);
    for (size_t i = 1; i < held.size(); ++i) {
        WintunSendPacket(session, held[i]);
    }
    WintunSendPacket(session, again);
    static uint8_t copy[65535];
    ASSERT_EQ(fake_tun_to_pc_count(), held.size() + 1);
    for (uint8_t expected : {0, 1, 2, 9}) {
        ASSERT_EQ(fake_tun_to_pc(copy, sizeof copy), 65535);
        EXPECT_EQ(copy[0], expected);
        EXPECT_EQ(copy[65534], expected);
    }
}

TEST_F(VelkoraTun, SendSizesOutOfRangeAreInvalid)
{
    start();
    for (uint32_t size : {0u, 65536u}) {
        EXPECT_EQ(WintunAllocateSendPacket(session, size), nullptr) << size;
        EXPECT_EQ(VelkoraTunGetLastError(), ERROR_INVALID_PARAMETER) << size;
    }
}

TEST_F(VelkoraTun, ReceiveGivesPacketsInOrderAndNoMoreItemsWhenNoneWaits)
{
    start();
    int wait_fd = WintunGetReadWaitEvent(session);
    pollfd wait{wait_fd, POLLIN, 0};
    uint32_t size = 0;
    EXPECT_EQ(WintunReceivePacket(session, &size), nullptr);
    EXPECT_EQ(VelkoraTunGetLastError(), ERROR_NO_MORE_ITEMS);
    EXPECT_EQ(poll(&wait, 1, 0), 0);

    const uint8_t first[] = {0x45, 1, 2, 3};
    const uint8_t second[] = {0x45, 9};
    fake_tun_from_pc(first, sizeof first);
    fake_tun_from_pc(second, sizeof second);
    EXPECT_EQ(poll(&wait, 1, 0), 1);
    uint8_t *packet = WintunReceivePacket(session, &size);
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(packet, packet + size),
              std::vector<uint8_t>(first, first + sizeof first));
    WintunReleaseReceivePacket(session, packet);
    packet = WintunReceivePacket(session, &size);
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(size, sizeof second);
    WintunReleaseReceivePacket(session, packet);
    EXPECT_EQ(poll(&wait, 1, 0), 0);
    EXPECT_EQ(WintunReceivePacket(session, &size), nullptr);
    EXPECT_EQ(VelkoraTunGetLastError(), ERROR_NO_MORE_ITEMS);
}

TEST_F(VelkoraTun, ReceiveFailureIsTheErrnoOfTheRead)
{
    start();
    fake_tun_fail_receive(EIO);
    uint32_t size = 0;
    EXPECT_EQ(WintunReceivePacket(session, &size), nullptr);
    EXPECT_EQ(VelkoraTunGetLastError(), static_cast<uint32_t>(EIO));
}

TEST_F(VelkoraTun, UnreleasedPacketsFillTheReceiveRingUntilReleased)
{
    start(VELKORA_TUN_MIN_RING_CAPACITY);
    std::vector<uint8_t> packet(1500, 0x45);
    for (int i = 0; i < 100; ++i) {
        fake_tun_from_pc(packet.data(), static_cast<uint32_t>(packet.size()));
    }
    std::vector<uint8_t *> held;
    uint32_t size = 0;
    while (uint8_t *received = WintunReceivePacket(session, &size)) {
        held.push_back(received);
    }
    EXPECT_EQ(VelkoraTunGetLastError(), ERROR_NO_MORE_ITEMS);
    EXPECT_GT(held.size(), 10u);
    EXPECT_LT(held.size(), 100u);
    for (uint8_t *received : held) {
        WintunReleaseReceivePacket(session, received);
    }
    size_t rest = 0;
    while (uint8_t *received = WintunReceivePacket(session, &size)) {
        WintunReleaseReceivePacket(session, received);
        rest += 1;
    }
    EXPECT_EQ(held.size() + rest, 100u);
}

TEST_F(VelkoraTun, LoggerCanBeRemoved)
{
    logged.clear();
    fake_tun_log("through the logger");
    WintunSetLogger(nullptr);
    fake_tun_log("dropped");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0], "through the logger");
}

} // namespace
