// The service's OS seam as its callers rely on it, written against the
// interfaces only, so that the same cases judge every backend.
#include <csignal>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/command_socket.h"
#include "platform/net_interface.h"
#include "platform/os_library.h"
#include "platform/os_process.h"
#include "platform/os_shutdown.h"
#include "platform/os_wait.h"
#include "tools/ctl/ctl_link.h"

namespace
{

constexpr uint32_t LOOPBACK = 0x7F000001;
// 198.51.100.7 (TEST-NET-2): documentation only, never a host's address.
constexpr uint32_t DOCUMENTATION_ADDRESS = 0xC6336407;
constexpr int REQUEST_SIZE = 55;
constexpr int RECEIVE_ROOM = 1024;
constexpr int OVERSIZE = 2000;
constexpr int BUFFER_BYTES = 1 << 20;
// Generous: a datagram on loopback arrives at once.
constexpr int WAIT_MS = 5000;
constexpr size_t FOLDER_MAX = 4096;

// The manual-reset event the adapter's receive worker waits on beside the
// driver's read-wait handle: the first signalled handle is named, the
// first wins a tie, and a set event stays set.
TEST(PlatformWait, TheFirstSignalledHandleIsNamedAndEventsStaySet)
{
    OsWaitHandle a = OS_WAIT_NONE;
    OsWaitHandle b = OS_WAIT_NONE;
    ASSERT_EQ(os_manual_event_create(&a), 0);
    ASSERT_EQ(os_manual_event_create(&b), 0);
    ASSERT_EQ(os_manual_event_set(b), 0);
    EXPECT_EQ(os_wait_either(a, b), 1);
    EXPECT_EQ(os_wait_either(a, b), 1) << "a manual-reset event stays signalled";
    ASSERT_EQ(os_manual_event_set(a), 0);
    EXPECT_EQ(os_wait_either(a, b), 0) << "the first handle wins when both are signalled";
    os_manual_event_close(a);
    os_manual_event_close(b);
}

TEST(PlatformLibrary, OnlyAbsolutePathsAreLoaded)
{
    const char *refused[] = {"", "wintun.dll", "libvelkora-tun.so", "lib/libvelkora-tun.so",
                             "./libvelkora-tun.so"};
    for (const char *path : refused) {
        EXPECT_EQ(os_library_open(path), nullptr) << path;
    }
    EXPECT_EQ(os_library_open(nullptr), nullptr);
    char folder[FOLDER_MAX];
    ASSERT_TRUE(os_executable_folder(folder, sizeof folder));
    std::string missing = std::string(folder) + "/no-such-library-here";
    EXPECT_EQ(os_library_open(missing.c_str()), nullptr);
}

TEST(PlatformLibrary, TheExecutablesFolderIsAbsoluteWithoutTrailingSeparator)
{
    char folder[FOLDER_MAX];
    ASSERT_TRUE(os_executable_folder(folder, sizeof folder));
    size_t length = std::strlen(folder);
    ASSERT_GT(length, 1u);
    EXPECT_NE(folder[length - 1], '/');
    EXPECT_NE(folder[length - 1], '\\');
    char tiny[2];
    EXPECT_FALSE(os_executable_folder(tiny, sizeof tiny));
}

struct Peer {
    CtlUdpState state;
    CtlLink link;
};

// The command socket end to end on loopback: a request from a client
// arrives with its sender and an arrival interface, and the reply goes back
// to that sender.
class CommandSocketTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_EQ(os_process_startup(), 0);
        CommandSocketOpen opened = command_socket_open(0, BUFFER_BYTES);
        ASSERT_NE(opened.socket, OS_SOCKET_NONE) << opened.create_error << " " << opened.bind_error;
        socket_ = opened.socket;
        port_ = command_socket_local_port(socket_);
        ASSERT_NE(port_, 0);
        client_.link = ctl_udp_link(&client_.state);
        CtlPeer peer{LOOPBACK, port_};
        ASSERT_EQ(client_.link.open(client_.link.state, &peer), 0);
    }
    void TearDown() override
    {
        client_.link.close(client_.link.state);
        command_socket_close(socket_);
    }
    OsSocket socket_ = OS_SOCKET_NONE;
    uint16_t port_ = 0;
    Peer client_{};
};

TEST_F(CommandSocketTest, ARequestIsReceivedWithItsOriginAndAnswered)
{
    EXPECT_EQ(command_socket_wait(socket_, 0), 0) << "nothing sent yet";
    uint8_t request[REQUEST_SIZE];
    for (int i = 0; i < REQUEST_SIZE; ++i) {
        request[i] = static_cast<uint8_t>(i);
    }
    ASSERT_EQ(client_.link.send(client_.link.state, request, sizeof request), REQUEST_SIZE);
    ASSERT_EQ(command_socket_wait(socket_, WAIT_MS), 1);
    uint8_t buffer[RECEIVE_ROOM];
    DatagramOrigin origin{};
    ASSERT_EQ(command_socket_receive(socket_, buffer, sizeof buffer, &origin), REQUEST_SIZE);
    EXPECT_EQ(std::memcmp(buffer, request, sizeof request), 0);
    EXPECT_EQ(origin.sender_address, LOOPBACK);
    EXPECT_EQ(std::string(origin.sender_text).rfind("127.0.0.1:", 0), 0u) << origin.sender_text;
    EXPECT_NE(origin.arrival_index, 0u) << "the system named no arrival interface";

    const uint8_t reply[4] = {0xFE, 0xFF, 0xFF, 0xFF};
    ASSERT_EQ(command_socket_reply(socket_, reply, sizeof reply, &origin), 0);
    uint8_t answer[RECEIVE_ROOM];
    ASSERT_EQ(client_.link.receive(client_.link.state, answer, sizeof answer, WAIT_MS), 4);
    EXPECT_EQ(std::memcmp(answer, reply, sizeof reply), 0);
}

TEST_F(CommandSocketTest, AnOversizeDatagramIsNeverTakenForARequest)
{
    static uint8_t big[OVERSIZE];
    ASSERT_EQ(client_.link.send(client_.link.state, big, sizeof big), OVERSIZE);
    ASSERT_EQ(command_socket_wait(socket_, WAIT_MS), 1);
    uint8_t buffer[RECEIVE_ROOM];
    DatagramOrigin origin{};
    long length = command_socket_receive(socket_, buffer, sizeof buffer, &origin);
    // Its real length (Linux) or a size error (Windows): either way no
    // length the service could take for a request.
    EXPECT_TRUE(length > RECEIVE_ROOM || length < 0) << length;
}

// The command service lets the host's own datagrams through the adapter
// and refuses the rest: a wrong "local" opens it to the slaves.
TEST(PlatformInterfaces, OnlyTheHostsOwnAddressesAreLocal)
{
    ASSERT_EQ(os_process_startup(), 0);
    EXPECT_TRUE(net_ipv4_is_local(LOOPBACK));
    EXPECT_FALSE(net_ipv4_is_local(DOCUMENTATION_ADDRESS));
}

TEST(PlatformShutdown, OnlyTheShutDownEventsCount)
{
#ifdef _WIN32
    // CTRL_C, CTRL_BREAK, CTRL_CLOSE, CTRL_LOGOFF, CTRL_SHUTDOWN; 3 and 4
    // are unassigned.
    const int shutdown[] = {0, 1, 2, 5, 6};
    const int others[] = {3, 4, 7};
#else
    const int shutdown[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};
    const int others[] = {SIGUSR1, SIGPIPE, SIGCHLD};
#endif
    for (int event : shutdown) {
        EXPECT_TRUE(os_is_shutdown_event(event)) << event;
    }
    for (int event : others) {
        EXPECT_FALSE(os_is_shutdown_event(event)) << event;
    }
}

} // namespace
