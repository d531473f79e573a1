// Packets per second and latency through the real adapter, both ways:
// from the adapter into adapter_queue (a UDP socket sends into
// 192.168.3.0/24, the receive worker queues) and from adapter_queue out of
// the adapter (frames queued with tag 1, the send worker writes, a UDP
// socket receives). Runs only inside the namespace named on the command
// line; run.sh makes and removes one.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "adapter/adapter.h"
#include "diag/log.h"
#include "queue/packet_queue.h"
#include "tests/adapter/ip_packet.h"
#include "tests/adapter/netns_guard.h"

namespace
{

constexpr uint8_t GATEWAY[4] = {192, 168, 3, 1};
constexpr uint8_t SLAVE[4] = {192, 168, 3, 20};
constexpr uint16_t SLAVE_PORT = 40000;
constexpr uint16_t GATEWAY_PORT = 40001;
// Packets in flight at once: below the TUN queue's 500 and the socket
// buffer, so that the figures show the path and not drops.
constexpr int WINDOW = 128;
constexpr int LATENCY_SAMPLES = 5000;
constexpr int WARM_UP = 500;
constexpr int RECEIVE_BUFFER = 8 * 1024 * 1024;
constexpr int64_t GIVE_UP_NS = 2000000000;
constexpr size_t STAMP_BYTES = 16; // sequence and send time in every payload

int64_t now_ns()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

sockaddr_in address_of(const uint8_t ip[4], uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    std::memcpy(&address.sin_addr, ip, 4);
    return address;
}

struct Result {
    double packets_per_second;
    double median_us;
    double p99_us;
    long lost;
};

void stamp(uint8_t *payload, int64_t sequence)
{
    int64_t sent = now_ns();
    std::memcpy(payload, &sequence, 8);
    std::memcpy(payload + 8, &sent, 8);
}

int64_t sent_time_of(const uint8_t *payload)
{
    int64_t sent;
    std::memcpy(&sent, payload + 8, 8);
    return sent;
}

void percentiles(std::vector<double> &samples, Result *result)
{
    std::sort(samples.begin(), samples.end());
    result->median_us = samples[samples.size() / 2];
    result->p99_us = samples[samples.size() * 99 / 100];
}

// --- from the adapter into adapter_queue -------------------------------------

struct InboundRig {
    QueueRef *queue;
    int sender;
    sockaddr_in slave;
    std::vector<uint8_t> payload;
    uint8_t copy[65535];
};

void send_one(InboundRig *rig, int64_t sequence)
{
    stamp(rig->payload.data(), sequence);
    sendto(rig->sender, rig->payload.data(), rig->payload.size(), 0,
           reinterpret_cast<sockaddr *>(&rig->slave), sizeof rig->slave);
}

// Takes one queued UDP packet of ours: its send time, or -1 when none.
int64_t take_one(InboundRig *rig)
{
    QueuePeek peek = queue_peek(rig->queue, QUEUE_TAG_TO_SLAVES, rig->copy, sizeof rig->copy);
    if (peek.length == 0) {
        return -1;
    }
    queue_remove(rig->queue, peek.id);
    size_t at = adapter_test::IPV4_HEADER_LEN + adapter_test::UDP_HEADER_LEN;
    if (peek.length != at + rig->payload.size() ||
        rig->copy[adapter_test::IP_PROTOCOL] != adapter_test::IP_PROTOCOL_UDP) {
        return -1;
    }
    return sent_time_of(rig->copy + at);
}

Result inbound(QueueRef *queue, size_t packet_size, int count)
{
    static InboundRig rig;
    rig.queue = queue;
    rig.sender = socket(AF_INET, SOCK_DGRAM, 0);
    rig.slave = address_of(SLAVE, SLAVE_PORT);
    rig.payload.assign(packet_size - adapter_test::IPV4_HEADER_LEN - adapter_test::UDP_HEADER_LEN,
                       0x5A);
    Result result{};

    std::vector<double> samples;
    for (int i = 0; i < WARM_UP + LATENCY_SAMPLES; ++i) {
        send_one(&rig, i);
        int64_t deadline = now_ns() + GIVE_UP_NS;
        int64_t sent = -1;
        while (sent < 0 && now_ns() < deadline) {
            sent = take_one(&rig);
        }
        if (sent >= 0 && i >= WARM_UP) {
            samples.push_back(static_cast<double>(now_ns() - sent) / 1000.0);
        }
    }
    percentiles(samples, &result);

    long sent_count = 0;
    long received = 0;
    int64_t start = now_ns();
    int64_t last_progress = start;
    while (received < count && now_ns() - last_progress < GIVE_UP_NS) {
        while (sent_count < count && sent_count - received < WINDOW) {
            send_one(&rig, sent_count++);
        }
        if (take_one(&rig) >= 0) {
            received += 1;
            last_progress = now_ns();
        }
    }
    double seconds = static_cast<double>(now_ns() - start) / 1e9;
    result.packets_per_second = static_cast<double>(received) / seconds;
    result.lost = sent_count - received;
    close(rig.sender);
    return result;
}

// --- from adapter_queue out of the adapter -------------------------------------

Result outbound(QueueRef *queue, size_t packet_size, int count)
{
    int receiver = socket(AF_INET, SOCK_DGRAM, 0);
    setsockopt(receiver, SOL_SOCKET, SO_RCVBUF, &RECEIVE_BUFFER, sizeof RECEIVE_BUFFER);
    timeval timeout{2, 0};
    setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in gateway = address_of(GATEWAY, GATEWAY_PORT);
    bind(receiver, reinterpret_cast<sockaddr *>(&gateway), sizeof gateway);
    std::vector<uint8_t> payload(
        packet_size - adapter_test::IPV4_HEADER_LEN - adapter_test::UDP_HEADER_LEN, 0xA5);
    uint8_t received_payload[65535];
    auto push_one = [&](int64_t sequence) {
        stamp(payload.data(), sequence);
        std::vector<uint8_t> frame = adapter_test::ethernet_frame(adapter_test::udp_packet(
            SLAVE, GATEWAY, SLAVE_PORT, GATEWAY_PORT, payload.data(), payload.size()));
        queue_push(queue, QUEUE_TAG_FROM_SLAVES, frame.data(), static_cast<uint16_t>(frame.size()));
    };
    auto receive_one = [&](int flags) -> int64_t {
        ssize_t got = recv(receiver, received_payload, sizeof received_payload, flags);
        return got == static_cast<ssize_t>(payload.size()) ? sent_time_of(received_payload) : -1;
    };
    Result result{};

    std::vector<double> samples;
    for (int i = 0; i < WARM_UP + LATENCY_SAMPLES; ++i) {
        push_one(i);
        int64_t sent = receive_one(0);
        if (sent >= 0 && i >= WARM_UP) {
            samples.push_back(static_cast<double>(now_ns() - sent) / 1000.0);
        }
    }
    percentiles(samples, &result);

    long pushed = 0;
    long received = 0;
    int64_t start = now_ns();
    int64_t last_progress = start;
    while (received < count && now_ns() - last_progress < GIVE_UP_NS) {
        while (pushed < count && pushed - received < WINDOW) {
            push_one(pushed++);
        }
        if (receive_one(MSG_DONTWAIT) >= 0) {
            received += 1;
            last_progress = now_ns();
        }
    }
    double seconds = static_cast<double>(now_ns() - start) / 1e9;
    result.packets_per_second = static_cast<double>(received) / seconds;
    result.lost = pushed - received;
    close(receiver);
    return result;
}

// CPU time the process spends while both workers idle, in percent of one
// core: the receive worker blocks, the send worker polls.
double idle_cpu_percent()
{
    constexpr int IDLE_MS = 2000;
    timespec before{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &before);
    int64_t start = now_ns();
    timespec pause{IDLE_MS / 1000, 0};
    nanosleep(&pause, nullptr);
    timespec after{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &after);
    double cpu = static_cast<double>(after.tv_sec - before.tv_sec) * 1e9 +
                 static_cast<double>(after.tv_nsec - before.tv_nsec);
    return 100.0 * cpu / static_cast<double>(now_ns() - start);
}

void print(const char *direction, size_t size, const Result &result)
{
    std::printf("| %-26s | %5zu | %10.0f | %9.1f | %9.1f | %4ld |\n", direction, size,
                result.packets_per_second, result.median_us, result.p99_us, result.lost);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2 || !adapter_test::in_named_network_namespace(argv[1])) {
        std::fprintf(stderr, "usage: ip netns exec NS %s NS (run.sh does this)\n", argv[0]);
        return 2;
    }
    log_time_source_init();
    QueueRef *queue = queue_create(QUEUE_SLOT_ADAPTER);
    if (wintun_bind() != ADAPTER_OK || adapter_create() != ADAPTER_OK) {
        return 1;
    }
    adapter_endpoint = QueueEndpoint{queue, QUEUE_TAG_TO_SLAVES, QUEUE_TAG_FROM_SLAVES};
    if (adapter_start_workers(adapter_start_session()) != 0) {
        return 1;
    }
    std::printf("Idle CPU of the adapter workers: %.1f %% of one core\n\n", idle_cpu_percent());
    std::printf(
        "| direction                  | bytes | packets/s  | median us | p99 us    | lost |\n");
    std::printf(
        "|----------------------------|-------|------------|-----------|-----------|------|\n");
    for (size_t size : {size_t{64}, size_t{1500}}) {
        print("adapter -> adapter_queue", size, inbound(queue, size, 200000));
    }
    for (size_t size : {size_t{64}, size_t{1500}}) {
        print("adapter_queue -> adapter", size, outbound(queue, size, 200000));
    }
    std::fflush(stdout);
    _exit(0);
}
