// The adapter's start-up on the real library and a real TUN interface,
// run by adapter_netns_test inside a namespace it made for this run.
// Usage: adapter_netns_probe NAMESPACE startup|existing
// Exit code 0 when every check held; each failed check prints one line.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "adapter/adapter.h"
#include "diag/log.h"
#include "queue/packet_queue.h"
#include "tests/adapter/ip_packet.h"
#include "tests/adapter/netns_guard.h"

namespace
{

constexpr char INTERFACE[] = "velkora-adapter";
constexpr uint8_t GATEWAY[4] = {192, 168, 3, 1};
constexpr uint8_t SLAVE[4] = {192, 168, 3, 20};
constexpr uint16_t TO_SLAVE_PORT = 40000;
constexpr uint16_t GATEWAY_PORT = 40001;
constexpr uint16_t SLAVE_PORT = 40002;
constexpr int WAIT_MS = 3000;

int failures = 0;

void check(bool ok, const char *what)
{
    std::printf("%s: %s\n", ok ? "ok" : "FAIL", what);
    if (!ok) {
        failures += 1;
    }
}

sockaddr_in address_of(const uint8_t ip[4], uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    std::memcpy(&address.sin_addr, ip, 4);
    return address;
}

bool interface_is_up_with_mtu()
{
    int control = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq request{};
    std::memcpy(request.ifr_name, INTERFACE, sizeof INTERFACE);
    bool up = ioctl(control, SIOCGIFFLAGS, &request) == 0 && (request.ifr_flags & IFF_UP) != 0;
    bool mtu = ioctl(control, SIOCGIFMTU, &request) == 0 && request.ifr_mtu == 1500;
    close(control);
    return up && mtu;
}

int count_gateway_addresses()
{
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) {
        return -1;
    }
    int count = 0;
    for (ifaddrs *entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET ||
            std::strcmp(entry->ifa_name, INTERFACE) != 0) {
            continue;
        }
        auto *address = reinterpret_cast<sockaddr_in *>(entry->ifa_addr);
        auto *mask = reinterpret_cast<sockaddr_in *>(entry->ifa_netmask);
        if (std::memcmp(&address->sin_addr, GATEWAY, 4) == 0 &&
            mask->sin_addr.s_addr == htonl(0xFFFFFF00u)) {
            count += 1;
        }
    }
    freeifaddrs(list);
    return count;
}

// A UDP datagram into 192.168.3.0/24 lands in adapter_queue, tag 2, as the
// bare IPv4 packet the kernel routed into the adapter.
bool packet_from_pc_is_queued(QueueRef *queue)
{
    const char payload[] = "toward the slaves";
    int sender = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in slave = address_of(SLAVE, TO_SLAVE_PORT);
    ssize_t sent = sendto(sender, payload, sizeof payload, 0, reinterpret_cast<sockaddr *>(&slave),
                          sizeof slave);
    close(sender);
    if (sent != static_cast<ssize_t>(sizeof payload)) {
        return false;
    }
    static uint8_t copy[65535];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
    while (std::chrono::steady_clock::now() < deadline) {
        QueuePeek peek = queue_peek(queue, QUEUE_TAG_TO_SLAVES, copy, sizeof copy);
        if (peek.length == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        queue_remove(queue, peek.id);
        using namespace adapter_test;
        size_t expected = IPV4_HEADER_LEN + UDP_HEADER_LEN + sizeof payload;
        // Other traffic the kernel may send into the adapter is passed over.
        if (peek.length == expected && copy[0] == IPV4_VERSION_IHL &&
            copy[IP_PROTOCOL] == IP_PROTOCOL_UDP &&
            std::memcmp(copy + IP_DESTINATION, SLAVE, 4) == 0 &&
            std::memcmp(copy + IP_SOURCE, GATEWAY, 4) == 0 &&
            get_be16(copy + IPV4_HEADER_LEN + 2) == TO_SLAVE_PORT &&
            std::memcmp(copy + IPV4_HEADER_LEN + UDP_HEADER_LEN, payload, sizeof payload) == 0) {
            return true;
        }
    }
    return false;
}

// A frame queued with tag 1 leaves the adapter as its IP packet and reaches
// a socket of this namespace.
bool frame_from_slave_reaches_socket(QueueRef *queue)
{
    int receiver = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in gateway = address_of(GATEWAY, GATEWAY_PORT);
    timeval timeout{WAIT_MS / 1000, 0};
    setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (bind(receiver, reinterpret_cast<sockaddr *>(&gateway), sizeof gateway) != 0) {
        close(receiver);
        return false;
    }
    const char payload[] = "from a slave";
    std::vector<uint8_t> frame = adapter_test::ethernet_frame(
        adapter_test::udp_packet(SLAVE, GATEWAY, SLAVE_PORT, GATEWAY_PORT,
                                 reinterpret_cast<const uint8_t *>(payload), sizeof payload));
    queue_push(queue, QUEUE_TAG_FROM_SLAVES, frame.data(), static_cast<uint16_t>(frame.size()));
    char received[64] = {};
    sockaddr_in from{};
    socklen_t from_length = sizeof from;
    ssize_t got = recvfrom(receiver, received, sizeof received, 0,
                           reinterpret_cast<sockaddr *>(&from), &from_length);
    close(receiver);
    return got == static_cast<ssize_t>(sizeof payload) &&
           std::memcmp(received, payload, sizeof payload) == 0 &&
           std::memcmp(&from.sin_addr, SLAVE, 4) == 0 && ntohs(from.sin_port) == SLAVE_PORT;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s NAMESPACE startup|existing\n", argv[0]);
        return 2;
    }
    if (!adapter_test::in_named_network_namespace(argv[1])) {
        std::printf("FAIL: refusing to create the adapter outside a test namespace\n");
        return 2;
    }
    bool existing = std::string(argv[2]) == "existing";
    log_time_source_init();
    QueueRef *queue = queue_create(QUEUE_SLOT_ADAPTER);

    check(wintun_bind() == ADAPTER_OK, "wintun_bind returns 0");
    int created = adapter_create();
    check(created == ADAPTER_OK, "adapter_create returns 0");
    if (created != ADAPTER_OK) {
        return 1;
    }
    adapter_endpoint = QueueEndpoint{queue, QUEUE_TAG_TO_SLAVES, QUEUE_TAG_FROM_SLAVES};
    WINTUN_SESSION_HANDLE session = adapter_start_session();
    check(session != nullptr, "session opened");
    check(adapter_start_workers(session) == 0, "workers started");

    check(if_nametoindex(INTERFACE) != 0, "interface velkora-adapter exists");
    check(interface_is_up_with_mtu(), "interface is up with MTU 1500");
    check(count_gateway_addresses() == 1, "interface carries 192.168.3.1/24 once");
    if (!existing) {
        check(packet_from_pc_is_queued(queue), "UDP to 192.168.3.20 queued with tag 2");
        check(frame_from_slave_reaches_socket(queue), "tag-1 frame reaches a local socket");
    }
    std::fflush(stdout);
    // The workers run until the process ends, as in the service.
    _exit(failures == 0 ? 0 : 1);
}
