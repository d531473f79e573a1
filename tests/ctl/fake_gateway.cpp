#include "fake_gateway.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace
{

constexpr int POLL_SLICE_MS = 10;
// Bounds the thread if a test forgets to stop it.
constexpr auto FAKE_LIFETIME = std::chrono::seconds(30);
constexpr size_t FAKE_BUFFER = 2048;

sockaddr_in loopback(uint32_t address, uint16_t port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(address);
    sa.sin_port = htons(port);
    return sa;
}

int bound_socket(uint32_t address, uint16_t port, uint16_t *bound_port)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in sa = loopback(address, port);
    socklen_t size = sizeof sa;
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &size) != 0) {
        close(fd);
        return -1;
    }
    *bound_port = ntohs(sa.sin_port);
    return fd;
}

void send_to(int fd, const Bytes &bytes, const sockaddr_in &to)
{
    sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
}

void serve(FakeGateway *gateway)
{
    auto end = std::chrono::steady_clock::now() + FAKE_LIFETIME;
    while (!gateway->stop_flag.load() && std::chrono::steady_clock::now() < end) {
        pollfd waiter{gateway->fd, POLLIN, 0};
        if (poll(&waiter, 1, POLL_SLICE_MS) <= 0) {
            continue;
        }
        uint8_t buffer[FAKE_BUFFER];
        sockaddr_in sender{};
        socklen_t size = sizeof sender;
        ssize_t length = recvfrom(gateway->fd, buffer, sizeof buffer, 0,
                                  reinterpret_cast<sockaddr *>(&sender), &size);
        if (length < 0) {
            continue;
        }
        gateway->received.emplace_back(buffer, buffer + length);
        size_t index = gateway->received.size() - 1;
        if (index >= gateway->script.size()) {
            continue;
        }
        const FakeAction &action = gateway->script[index];
        if (!action.from_other.empty()) {
            send_to(gateway->other_fd, action.from_other, sender);
        }
        if (action.reply) {
            send_to(gateway->fd, *action.reply, sender);
        }
    }
}

} // namespace

Bytes result_bytes(int32_t result)
{
    uint32_t value = static_cast<uint32_t>(result);
    return Bytes{static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                 static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
}

FakeAction answer(int32_t result)
{
    return FakeAction{{}, result_bytes(result)};
}

FakeAction silence()
{
    return FakeAction{{}, std::nullopt};
}

bool fake_gateway_start(FakeGateway *gateway, std::vector<FakeAction> script,
                        uint32_t other_address, bool other_same_port)
{
    gateway->script = std::move(script);
    gateway->fd = bound_socket(0x7F000001u, 0, &gateway->port);
    if (gateway->fd < 0) {
        return false;
    }
    uint16_t other_port = 0;
    gateway->other_fd =
        bound_socket(other_address, other_same_port ? gateway->port : 0, &other_port);
    if (gateway->other_fd < 0) {
        close(gateway->fd);
        gateway->fd = -1;
        return false;
    }
    gateway->thread = std::thread(serve, gateway);
    return true;
}

void fake_gateway_stop(FakeGateway *gateway)
{
    gateway->stop_flag.store(true);
    if (gateway->thread.joinable()) {
        gateway->thread.join();
    }
    // Whatever came after the last pass counts too: a datagram sent that
    // should not have been must not slip through.
    for (;;) {
        uint8_t buffer[FAKE_BUFFER];
        ssize_t length =
            gateway->fd >= 0 ? recv(gateway->fd, buffer, sizeof buffer, MSG_DONTWAIT) : -1;
        if (length < 0) {
            break;
        }
        gateway->received.emplace_back(buffer, buffer + length);
    }
    if (gateway->fd >= 0) {
        close(gateway->fd);
        gateway->fd = -1;
    }
    if (gateway->other_fd >= 0) {
        close(gateway->other_fd);
        gateway->other_fd = -1;
    }
}

uint16_t closed_udp_port()
{
    uint16_t port = 0;
    int fd = bound_socket(0x7F000001u, 0, &port);
    if (fd >= 0) {
        close(fd);
    }
    return port;
}
