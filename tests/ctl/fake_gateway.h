// A stand-in for the gateway's command port: a UDP socket on 127.0.0.1
// with an ephemeral port, served by a thread that follows a script, one
// action per datagram received, and records every datagram.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

using Bytes = std::vector<uint8_t>;

struct FakeAction {
    Bytes from_other;           // sent first from the other sender, when not empty
    std::optional<Bytes> reply; // then from the command port; none: stay silent
};

struct FakeGateway {
    int fd = -1;
    int other_fd = -1;
    uint16_t port = 0;
    std::vector<FakeAction> script;
    std::vector<Bytes> received; // read only after fake_gateway_stop
    std::atomic<bool> stop_flag{false};
    std::thread thread;
};

// The 4-byte reply carrying result.
Bytes result_bytes(int32_t result);
FakeAction answer(int32_t result);
FakeAction silence();

// Binds the command port and the other sender: other_address (host order)
// with an ephemeral port, or with the command port's own number.
bool fake_gateway_start(FakeGateway *gateway, std::vector<FakeAction> script,
                        uint32_t other_address = 0x7F000001u, bool other_same_port = false);
// Ends the thread and closes both sockets; received is complete afterwards.
void fake_gateway_stop(FakeGateway *gateway);

// A port on 127.0.0.1 on which nothing listens (bound, then closed).
uint16_t closed_udp_port();
