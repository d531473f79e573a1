// Adapter setup and workers against libvelkora-tun-fake.so (the library's
// own core over an in-memory TUN) and against libraries that lack one entry
// point each. The host calls (rights, event, address) are replaced here;
// adapter_rights_test and adapter_netns_test use the real ones.
#include <dlfcn.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "adapter/adapter.h"
#include "adapter/adapter_state.h"
#include "diag/clock.h"
#include "platform/win_errors.h"
#include "queue/packet_queue.h"
#include "tests/adapter/fake_tun.h"
#include "tests/adapter/test_support.h"
#include "tests/foundation/test_clock.h"

using adapter_test::LogCapture;
using adapter_test::wait_until;
using Lines = std::vector<std::string>;

namespace
{

struct TestHost {
    bool rights;
    int event_error;
    uint32_t address_result;
    uint64_t luid;
    uint8_t address[4];
    uint8_t prefix;
    int address_calls;
};
TestHost test_host;

bool test_rights()
{
    return test_host.rights;
}

int test_event(OsWaitHandle *event)
{
    if (test_host.event_error != 0) {
        return -test_host.event_error;
    }
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
        return -errno;
    }
    *event = fd;
    return 0;
}

uint32_t test_address(uint64_t luid, const uint8_t address[4], uint8_t prefix)
{
    test_host.luid = luid;
    std::memcpy(test_host.address, address, 4);
    test_host.prefix = prefix;
    test_host.address_calls += 1;
    return test_host.address_result;
}

constexpr AdapterHost TEST_HOST_CALLS{test_rights, test_event, test_address};

std::string stub_library(int omitted)
{
    return std::string(ADAPTER_TEST_LIBRARY_DIR) + "/libvelkora-tun-lacking-" +
           std::to_string(omitted) + ".so";
}

bool is_loaded(const std::string &path)
{
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle != nullptr) {
        dlclose(handle);
        return true;
    }
    return false;
}

// The fake's control calls, resolved through a handle of the test's own.
struct FakeControl {
    void *handle;
    FAKE_TUN_RESET_FUNC *reset;
    FAKE_TUN_FROM_PC_FUNC *from_pc;
    FAKE_TUN_TO_PC_FUNC *to_pc;
    FAKE_TUN_TO_PC_COUNT_FUNC *to_pc_count;
    FAKE_TUN_FAIL_RECEIVE_FUNC *fail_receive;
    FAKE_TUN_FAIL_OPEN_FUNC *fail_open;
    FAKE_TUN_SET_VERSION_FUNC *set_version;
    FAKE_TUN_LOG_FUNC *log;
    FAKE_TUN_SEND_REFUSED_FUNC *send_refused;
};

template <typename T> T *resolve(void *handle, const char *name)
{
    return reinterpret_cast<T *>(dlsym(handle, name));
}

std::atomic<int64_t> fake_wall_clock{0};
int64_t read_fake_wall_clock()
{
    return fake_wall_clock.load();
}

class AdapterSuite : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        test_host = TestHost{true, 0, ERROR_SUCCESS, 0, {}, 0, 0};
        adapter_set_host(&TEST_HOST_CALLS);
        adapter_set_library_path(ADAPTER_TEST_FAKE_LIBRARY);
        void *handle = dlopen(ADAPTER_TEST_FAKE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << dlerror();
        fake = FakeControl{handle,
                           resolve<FAKE_TUN_RESET_FUNC>(handle, "fake_tun_reset"),
                           resolve<FAKE_TUN_FROM_PC_FUNC>(handle, "fake_tun_from_pc"),
                           resolve<FAKE_TUN_TO_PC_FUNC>(handle, "fake_tun_to_pc"),
                           resolve<FAKE_TUN_TO_PC_COUNT_FUNC>(handle, "fake_tun_to_pc_count"),
                           resolve<FAKE_TUN_FAIL_RECEIVE_FUNC>(handle, "fake_tun_fail_receive"),
                           resolve<FAKE_TUN_FAIL_OPEN_FUNC>(handle, "fake_tun_fail_open"),
                           resolve<FAKE_TUN_SET_VERSION_FUNC>(handle, "fake_tun_set_version"),
                           resolve<FAKE_TUN_LOG_FUNC>(handle, "fake_tun_log"),
                           resolve<FAKE_TUN_SEND_REFUSED_FUNC>(handle, "fake_tun_send_refused")};
        ASSERT_NE(fake.send_refused, nullptr);
        fake.reset();
    }

    void TearDown() override
    {
        stop_workers();
        if (adapter_state.library != nullptr && adapter_state.adapter != nullptr) {
            adapter_state.wintun.WintunCloseAdapter(adapter_state.adapter);
        }
        adapter_state.adapter = nullptr;
        adapter_state.session = nullptr;
        if (adapter_state.close_adapter_event >= 0) {
            close(adapter_state.close_adapter_event);
            adapter_state.close_adapter_event = -1;
        }
        adapter_unload_library();
        release_fake();
        adapter_set_host(nullptr);
        adapter_set_library_path(nullptr);
        test_clock_set_wall(nullptr);
    }

    void release_fake()
    {
        if (fake.handle != nullptr) {
            dlclose(fake.handle);
        }
        fake = FakeControl{};
    }

    // The service's start-up steps for the adapter, with the fake library.
    void bring_up()
    {
        ASSERT_EQ(wintun_bind(), ADAPTER_OK);
        ASSERT_EQ(adapter_create(), ADAPTER_OK);
        queue = queue_create(QUEUE_SLOT_ADAPTER);
        adapter_endpoint = QueueEndpoint{queue, QUEUE_TAG_TO_SLAVES, QUEUE_TAG_FROM_SLAVES};
        session = adapter_start_session();
        ASSERT_NE(session, nullptr);
        ASSERT_EQ(adapter_start_workers(session), 0);
    }

    // Nothing in the service ends the workers; the tests signal the event.
    static void stop_workers()
    {
        if (adapter_state.close_adapter_event >= 0) {
            uint64_t one = 1;
            ASSERT_EQ(write(adapter_state.close_adapter_event, &one, sizeof one),
                      static_cast<ssize_t>(sizeof one));
        }
        adapter_join_workers();
    }

    std::vector<uint8_t> take_to_pc()
    {
        static uint8_t buffer[65535];
        int length = fake.to_pc(buffer, sizeof buffer);
        if (length < 0) {
            return {};
        }
        return std::vector<uint8_t>(buffer, buffer + length);
    }

    // Packets written toward the PC once count of them have arrived.
    std::vector<std::vector<uint8_t>> wait_to_pc(uint32_t count)
    {
        wait_until([&] { return fake.to_pc_count() >= count; });
        std::vector<std::vector<uint8_t>> packets;
        while (fake.to_pc_count() > 0) {
            packets.push_back(take_to_pc());
        }
        return packets;
    }

    void push_frame(const std::vector<uint8_t> &frame)
    {
        queue_push(queue, QUEUE_TAG_FROM_SLAVES, frame.data(), static_cast<uint16_t>(frame.size()));
    }

    FakeControl fake{};
    QueueRef *queue = nullptr;
    WINTUN_SESSION_HANDLE session = nullptr;
};

// A frame whose bytes tell it apart from others: byte i = mark + i.
std::vector<uint8_t> make_frame(size_t length, uint8_t mark)
{
    std::vector<uint8_t> frame(length);
    for (size_t i = 0; i < length; ++i) {
        frame[i] = static_cast<uint8_t>(mark + i);
    }
    return frame;
}

std::vector<uint8_t> ip_part(const std::vector<uint8_t> &frame)
{
    return std::vector<uint8_t>(frame.begin() + ADAPTER_ETH_HEADER_LEN, frame.end());
}

// --- wintun_bind -----------------------------------------------------------

TEST_F(AdapterSuite, BindOutcomesByLibraryAndRights)
{
    struct Case {
        const char *what;
        std::string library;
        bool rights;
        int status;
        Lines lines;
        bool bound;
    };
    const std::string missing = std::string(ADAPTER_TEST_LIBRARY_DIR) + "/libno-such-library.so";
    const Case cases[] = {
        {"complete library", ADAPTER_TEST_FAKE_LIBRARY, true, ADAPTER_OK, {}, true},
        {"complete library, no rights",
         ADAPTER_TEST_FAKE_LIBRARY,
         false,
         ADAPTER_ERR_NOT_ADMIN,
         {"[!] Application isn't running with administration permissions."},
         true},
        {"library missing",
         missing,
         true,
         ADAPTER_ERR_SETUP,
         {"[!] Error initializing Loopback adapter 0."},
         false},
        {"library missing, no rights",
         missing,
         false,
         ADAPTER_ERR_SETUP,
         {"[!] Application isn't running with administration permissions.",
          "[!] Error initializing Loopback adapter -21."},
         false},
        {"last-error reader missing",
         stub_library(15),
         true,
         ADAPTER_ERR_SETUP,
         {"[!] Error initializing Loopback adapter 0."},
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        test_host.rights = c.rights;
        adapter_set_library_path(c.library.c_str());
        LogCapture capture;
        EXPECT_EQ(wintun_bind(), c.status);
        EXPECT_EQ(capture.lines(), c.lines);
        EXPECT_EQ(adapter_state.library != nullptr, c.bound);
        adapter_unload_library();
    }
}

TEST_F(AdapterSuite, BindClearsTheAdapterStateFirst)
{
    QueueRef stale{};
    adapter_endpoint = QueueEndpoint{&stale, 7, 8};
    adapter_state.close_adapter_flag.store(true);
    adapter_state.close_adapter_event = 12345;
    ASSERT_EQ(wintun_bind(), ADAPTER_OK);
    EXPECT_EQ(adapter_endpoint.ref, nullptr);
    EXPECT_EQ(adapter_endpoint.to_slaves_tag, 0);
    EXPECT_FALSE(adapter_state.close_adapter_flag.load());
    EXPECT_EQ(adapter_state.close_adapter_event, -1);
    EXPECT_EQ(adapter_state.adapter, nullptr);
}

// Each of the 14 is required, including those the gateway never calls.
TEST_F(AdapterSuite, EveryMissingEntryPointUnloadsTheLibraryAndGivesMinus20)
{
    for (int omitted = 1; omitted <= ADAPTER_ENTRY_POINT_COUNT; ++omitted) {
        SCOPED_TRACE(adapter_entry_point_names[omitted - 1]);
        std::string path = stub_library(omitted);
        // The stub really lacks that one entry point and has the others.
        void *check = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(check, nullptr) << dlerror();
        for (int i = 0; i < ADAPTER_ENTRY_POINT_COUNT; ++i) {
            EXPECT_EQ(dlsym(check, adapter_entry_point_names[i]) != nullptr, i != omitted - 1);
        }
        dlclose(check);
        ASSERT_FALSE(is_loaded(path));

        adapter_set_library_path(path.c_str());
        LogCapture capture;
        EXPECT_EQ(wintun_bind(), ADAPTER_ERR_SETUP);
        EXPECT_EQ(capture.lines(), Lines{"[!] Error initializing Loopback adapter 0."});
        EXPECT_EQ(adapter_state.library, nullptr);
        EXPECT_EQ(adapter_state.wintun.WintunCreateAdapter, nullptr);
        EXPECT_FALSE(is_loaded(path));
    }
}

TEST_F(AdapterSuite, WithoutRightsTheLibraryIsBoundAndItsLoggerInstalled)
{
    test_host.rights = false;
    LogCapture capture;
    EXPECT_EQ(wintun_bind(), ADAPTER_ERR_NOT_ADMIN);
    fake.log("driver line");
    EXPECT_EQ(capture.lines(),
              (Lines{"[!] Application isn't running with administration permissions.",
                     "[+] driver line"}));
}

// --- the log bridge ----------------------------------------------------------

TEST_F(AdapterSuite, DriverMessagesAreLoggedLiterallyAtInfo)
{
    const char *messages[] = {"%d", "%s", "value %d of %s at 100%", "%n%n%n", "%%"};
    ASSERT_EQ(wintun_bind(), ADAPTER_OK);
    LogCapture capture;
    for (const char *message : messages) {
        fake.log(message); // the fake logs at the driver's error level
    }
    wintun_log_bridge(WINTUN_LOG_WARN, 0, "direct %s");
    Lines expected;
    for (const char *message : messages) {
        expected.push_back(std::string("[+] ") + message);
    }
    expected.push_back("[+] direct %s");
    EXPECT_EQ(capture.lines(), expected);
}

// --- adapter_create ------------------------------------------------------------

TEST_F(AdapterSuite, CreateLogsItsStepsAndAddsTheAddressOnTheAdapterLuid)
{
    ASSERT_EQ(wintun_bind(), ADAPTER_OK);
    LogCapture capture;
    EXPECT_EQ(adapter_create(), ADAPTER_OK);
    EXPECT_EQ(capture.lines(), (Lines{"[+] Close adapter event created",
                                      "[+] Interface velkora-adapter (index 42) opened",
                                      "[+] Ethernet adapter created", "[+] Wintun v0.1 loaded"}));
    EXPECT_EQ(test_host.address_calls, 1);
    EXPECT_EQ(test_host.luid, FAKE_TUN_IFINDEX);
    const uint8_t expected_address[4] = {192, 168, 3, 1};
    EXPECT_EQ(std::memcmp(test_host.address, expected_address, 4), 0);
    EXPECT_EQ(test_host.prefix, 24);
    EXPECT_GE(adapter_state.close_adapter_event, 0);
    EXPECT_FALSE(adapter_state.close_adapter_flag.load());
    EXPECT_NE(adapter_state.library, nullptr);
}

TEST_F(AdapterSuite, DriverVersionShowsTheLowByteOfEachHalf)
{
    struct Case {
        int64_t version;
        const char *line;
    };
    const Case cases[] = {
        {0x0000000E, "[+] Wintun v0.14 loaded"},
        {0x01020304, "[+] Wintun v2.4 loaded"},
        {0xFFFFFFFF, "[+] Wintun v255.255 loaded"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        ASSERT_EQ(wintun_bind(), ADAPTER_OK);
        fake.set_version(c.version);
        LogCapture capture;
        ASSERT_EQ(adapter_create(), ADAPTER_OK);
        Lines lines = capture.lines();
        ASSERT_EQ(lines.size(), 4u);
        EXPECT_EQ(lines[3], c.line);
        adapter_state.wintun.WintunCloseAdapter(adapter_state.adapter);
        close(adapter_state.close_adapter_event);
        adapter_state.close_adapter_event = -1;
        adapter_state.adapter = nullptr;
        adapter_unload_library();
    }
}

TEST_F(AdapterSuite, CreateFailuresLogTheirCodeAndUnloadTheLibrary)
{
    struct Case {
        const char *what;
        int event_error;
        int open_error;
        uint32_t address_result;
        int status;
        Lines lines;
    };
    const Lines created{"[+] Close adapter event created",
                        "[+] Interface velkora-adapter (index 42) opened",
                        "[+] Ethernet adapter created", "[+] Wintun v0.1 loaded"};
    auto with = [](Lines lines, const std::string &last) {
        lines.push_back(last);
        return lines;
    };
    const Case cases[] = {
        {"address exists already", 0, 0, ERROR_OBJECT_ALREADY_EXISTS, ADAPTER_OK, created},
        {"event",
         EMFILE,
         0,
         0,
         ADAPTER_ERR_SETUP,
         {"[!] Failed to create event 24", "[!] Error 24 is EMFILE"}},
        {"adapter",
         0,
         EPERM,
         0,
         ADAPTER_ERR_SETUP,
         {"[+] Close adapter event created", "[+] Cannot open interface velkora-adapter: 1",
          "[!] Failed to create an adapter 1"}},
        {"address refused", 0, 0, EACCES, ADAPTER_ERR_ADDRESS,
         with(created, "[!] Failed to create an adapter 13")},
        {"no such interface", 0, 0, ENODEV, ADAPTER_ERR_ADDRESS,
         with(created, "[!] Failed to create an adapter 19")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (fake.handle == nullptr) {
            SetUp();
        }
        test_host.event_error = c.event_error;
        test_host.address_result = c.address_result;
        fake.fail_open(c.open_error);
        ASSERT_EQ(wintun_bind(), ADAPTER_OK);
        // Only the adapter's own handle keeps the library loaded now.
        release_fake();
        LogCapture capture;
        EXPECT_EQ(adapter_create(), c.status);
        EXPECT_EQ(capture.lines(), c.lines);
        bool failed = c.status != ADAPTER_OK;
        EXPECT_EQ(adapter_state.close_adapter_flag.load(), failed);
        EXPECT_EQ(adapter_state.library == nullptr, failed);
        EXPECT_EQ(is_loaded(ADAPTER_TEST_FAKE_LIBRARY), !failed);
        if (failed) {
            // Nothing may be called into the unloaded library afterwards.
            LogCapture after;
            EXPECT_EQ(adapter_start_session(), nullptr);
            EXPECT_EQ(adapter_start_workers(nullptr), ADAPTER_ERR_SETUP);
            EXPECT_EQ(after.lines(), (Lines{"[!] No adapter to open a session on -20",
                                            "[!] Adapter workers need a session -20"}));
        }
        TearDown();
    }
}

// --- adapter_send_worker ---------------------------------------------------------

TEST_F(AdapterSuite, SendWorkerWritesTheIpPacketBehindTheEthernetHeader)
{
    bring_up();
    for (size_t length : {size_t{1514}, size_t{60}, size_t{15}}) {
        SCOPED_TRACE(length);
        std::vector<uint8_t> frame = make_frame(length, static_cast<uint8_t>(length));
        push_frame(frame);
        auto written = wait_to_pc(1);
        ASSERT_EQ(written.size(), 1u);
        EXPECT_EQ(written[0].size(), length - ADAPTER_ETH_HEADER_LEN);
        EXPECT_EQ(written[0], ip_part(frame));
        EXPECT_TRUE(wait_until([&] { return queue_length(queue) == 0; }));
    }
}

TEST_F(AdapterSuite, SendWorkerKeepsQueueOrderAndNeverTakesPacketsToTheSlaves)
{
    bring_up();
    std::vector<uint8_t> to_slaves = make_frame(100, 0xA0);
    queue_push(queue, QUEUE_TAG_TO_SLAVES, to_slaves.data(), 100);
    std::vector<std::vector<uint8_t>> frames;
    for (uint8_t mark = 1; mark <= 20; ++mark) {
        frames.push_back(make_frame(60 + mark, mark));
        push_frame(frames.back());
    }
    auto written = wait_to_pc(20);
    ASSERT_EQ(written.size(), 20u);
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(written[i], ip_part(frames[i])) << "frame " << i;
    }
    // The packet toward the slaves is still queued, untouched, however long.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(queue_length(queue), 1u);
    uint8_t copy[100];
    QueuePeek peek = queue_peek(queue, QUEUE_TAG_TO_SLAVES, copy, sizeof copy);
    EXPECT_EQ(peek.length, 100);
    EXPECT_EQ(std::vector<uint8_t>(copy, copy + 100), to_slaves);
    EXPECT_EQ(fake.to_pc_count(), 0u);
}

TEST_F(AdapterSuite, FramesWithoutAnIpPacketAreDroppedWithOneLine)
{
    bring_up();
    LogCapture capture;
    for (size_t length : {size_t{1}, size_t{13}, size_t{14}}) {
        push_frame(make_frame(length, 0x10));
    }
    std::vector<uint8_t> after = make_frame(80, 0x20);
    push_frame(after);
    auto written = wait_to_pc(1);
    EXPECT_TRUE(wait_until([&] { return queue_length(queue) == 0; }));
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0], ip_part(after));
    EXPECT_EQ(capture.lines(), (Lines{"[!] Dropped a frame of 1 bytes without an IP packet",
                                      "[!] Dropped a frame of 13 bytes without an IP packet",
                                      "[!] Dropped a frame of 14 bytes without an IP packet"}));
}

// The ring toward the PC stays full for 600 ms of wall-clock time (the fake
// clock moves it; age_out_pass stands for age_out_worker). The frame queued
// at the start is never written, nothing is logged, and the two younger
// frames are written oldest first once the ring has room.
TEST_F(AdapterSuite, FullRingHoldsFramesSilentlyUntilRoomOrAgeOut)
{
    fake_wall_clock.store(int64_t{1700000000} * 1000000);
    test_clock_set_wall(read_fake_wall_clock);
    bring_up();
    WintunEntryPoints &wintun = adapter_state.wintun;
    const uint8_t HELD_MARK = 0xEE;
    std::vector<uint8_t *> held;
    for (uint32_t size : {65535u, 1500u}) {
        while (uint8_t *packet = wintun.WintunAllocateSendPacket(session, size)) {
            std::memset(packet, HELD_MARK, size);
            held.push_back(packet);
        }
    }
    LogCapture capture;
    auto refused_since = [&](uint64_t before, uint64_t more) {
        return wait_until([&] { return fake.send_refused() >= before + more; });
    };

    std::vector<uint8_t> oldest = make_frame(1514, 1);
    push_frame(oldest);
    ASSERT_TRUE(refused_since(fake.send_refused(), 3));
    fake_wall_clock.fetch_add(200000);
    std::vector<uint8_t> middle = make_frame(1514, 2);
    push_frame(middle);
    fake_wall_clock.fetch_add(200000);
    std::vector<uint8_t> youngest = make_frame(1514, 3);
    push_frame(youngest);
    ASSERT_TRUE(refused_since(fake.send_refused(), 3));
    EXPECT_EQ(queue_length(queue), 3u);

    fake_wall_clock.fetch_add(200000); // 600 ms after the first push
    EXPECT_EQ(age_out_pass(queue), 1);
    EXPECT_EQ(queue_length(queue), 2u);
    for (uint8_t *packet : held) {
        wintun.WintunSendPacket(session, packet);
    }

    auto written = wait_to_pc(static_cast<uint32_t>(held.size()) + 2);
    std::vector<std::vector<uint8_t>> frames_written;
    for (const auto &packet : written) {
        if (!(packet.size() > 0 && packet[0] == HELD_MARK)) {
            frames_written.push_back(packet);
        }
    }
    ASSERT_EQ(frames_written.size(), 2u);
    EXPECT_EQ(frames_written[0], ip_part(middle));
    EXPECT_EQ(frames_written[1], ip_part(youngest));
    EXPECT_EQ(queue_length(queue), 0u);
    EXPECT_EQ(capture.lines(), Lines{});
}

// --- adapter_receive_worker ------------------------------------------------------

TEST_F(AdapterSuite, ReceiveWorkerQueuesEachPacketTowardTheSlavesAsItIs)
{
    bring_up();
    std::vector<std::vector<uint8_t>> packets = {
        make_frame(20, 0x45), make_frame(1500, 0x46), {}, make_frame(3, 0x47)};
    for (const auto &packet : packets) {
        fake.from_pc(packet.data(), static_cast<uint32_t>(packet.size()));
    }
    // The empty packet queues nothing.
    ASSERT_TRUE(wait_until([&] { return queue_length(queue) == 3; }));
    static uint8_t copy[65535];
    for (const auto &packet : {packets[0], packets[1], packets[3]}) {
        QueuePeek peek = queue_peek(queue, QUEUE_TAG_TO_SLAVES, copy, sizeof copy);
        ASSERT_EQ(peek.length, packet.size());
        EXPECT_EQ(std::vector<uint8_t>(copy, copy + peek.length), packet);
        queue_remove(queue, peek.id);
    }
    EXPECT_EQ(queue_peek(queue, QUEUE_TAG_FROM_SLAVES, copy, sizeof copy).length, 0);
    EXPECT_EQ(fake.to_pc_count(), 0u);

    stop_workers();
    EXPECT_EQ(adapter_state.receive_worker.exit_code.load(), 0);
    EXPECT_EQ(adapter_state.send_worker.exit_code.load(), 0);
}

TEST_F(AdapterSuite, ReceiveFailureEndsOnlyTheReceiveWorkerWithItsCode)
{
    bring_up();
    LogCapture capture;
    fake.fail_receive(EIO);
    ASSERT_TRUE(wait_until([] { return !adapter_state.receive_worker.running.load(); }));
    EXPECT_EQ(adapter_state.receive_worker.exit_code.load(), EIO);
    EXPECT_TRUE(adapter_state.send_worker.running.load());
    std::vector<uint8_t> frame = make_frame(60, 9);
    push_frame(frame);
    auto written = wait_to_pc(1);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0], ip_part(frame));
    EXPECT_EQ(capture.lines(), Lines{});
}

} // namespace
