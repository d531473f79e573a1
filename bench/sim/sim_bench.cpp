// Answer time of the simulated segment for one frame through a line of N
// slaves. Prints median and p99; no thresholds.
//
//   sim_bench core N [ROUNDS]          the core in-process (frame processing only)
//   sim_bench wire IFACE N [ROUNDS]    round trip over a packet socket to a
//                                      running ecat-segment-sim (run inside the
//                                      gw namespace; see run_bench.py)
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tools/sim/sim.h"
#include "tools/sim/sim_linux.h"
#include "tools/sim/wire.h"

namespace
{

constexpr int DEFAULT_ROUNDS = 20000;
constexpr int WARMUP_ROUNDS = 200;
constexpr int WIRE_TIMEOUT_MS = 100;
constexpr uint8_t BENCH_MAC[ETH_ADDR_LEN] = {0x04, 0x00, 0x00, 0x00, 0x00, 0x02};
constexpr uint16_t BULK_LEN = 1400;

struct Frame {
    std::vector<uint8_t> bytes;
};

void add_datagram(std::vector<uint8_t> *f, uint8_t cmd, uint8_t idx, uint16_t adp, uint16_t ado,
                  uint16_t len, bool more)
{
    const size_t at = f->size();
    f->resize(at + DG_HEADER_LEN + len + DG_WKC_LEN, 0);
    uint8_t *p = f->data() + at;
    p[0] = cmd;
    p[1] = idx;
    put_le16(p + DG_ADP_OFFSET, adp);
    put_le16(p + DG_ADO_OFFSET, ado);
    put_le16(p + DG_LEN_OFFSET, static_cast<uint16_t>(len | (more ? DG_MORE_FOLLOWS : 0)));
}

// kind 0: a status poll (BRD of the AL status, FPRD of the last slave's SM1
// status); kind 1: a bulk read of 1400 bytes of the last slave's RAM.
Frame make_frame(int kind, int slaves)
{
    Frame fr;
    std::vector<uint8_t> &f = fr.bytes;
    f.resize(ETH_HEADER_LEN + ECAT_HEADER_LEN, 0);
    std::memset(f.data(), 0xFF, ETH_ADDR_LEN);
    std::memcpy(f.data() + ETH_SRC_OFFSET, BENCH_MAC, ETH_ADDR_LEN);
    put_be16(f.data() + ETH_TYPE_OFFSET, ETHERTYPE_ECAT);
    if (kind == 0) {
        add_datagram(&f, CMD_BRD, 1, 0, REG_AL_STATUS, 2, true);
        add_datagram(&f, CMD_APRD, 2, static_cast<uint16_t>(-(slaves - 1)),
                     REG_SM_BASE + SM_REG_SIZE + SM_STATUS, 1, false);
    } else {
        add_datagram(&f, CMD_APRD, 1, static_cast<uint16_t>(-(slaves - 1)), 0x2000, BULK_LEN,
                     false);
    }
    const size_t ecat_len = f.size() - ETH_HEADER_LEN - ECAT_HEADER_LEN;
    put_le16(f.data() + ETH_HEADER_LEN,
             static_cast<uint16_t>(ecat_len | (ECAT_TYPE_DATAGRAMS << ECAT_HEADER_TYPE_SHIFT)));
    if (f.size() < 60) {
        f.resize(60, 0);
    }
    return fr;
}

void report(const char *mode, int slaves, const char *frame, std::vector<int64_t> *ns)
{
    std::sort(ns->begin(), ns->end());
    const size_t n = ns->size();
    const double median = static_cast<double>((*ns)[n / 2]) / 1000.0;
    const double p99 = static_cast<double>((*ns)[std::min(n - 1, n * 99 / 100)]) / 1000.0;
    std::printf("%-5s %3d slaves  %-12s median %8.2f us  p99 %8.2f us  (%zu frames)\n", mode,
                slaves, frame, median, p99, n);
}

const char *frame_name(int kind)
{
    return kind == 0 ? "status poll" : "1400-byte rd";
}

int bench_core(int slaves, int rounds)
{
    SimSegmentConfig config;
    sim_segment_config_default(&config, slaves);
    SimIo io{};
    SimSegment seg{};
    if (sim_segment_create(&seg, &config, &io) < 0) {
        return 1;
    }
    for (int kind = 0; kind < 2; ++kind) {
        const Frame proto = make_frame(kind, slaves);
        std::vector<uint8_t> f;
        std::vector<int64_t> ns;
        ns.reserve(static_cast<size_t>(rounds));
        for (int i = 0; i < rounds + WARMUP_ROUNDS; ++i) {
            f = proto.bytes;
            const int64_t t0 = sim_monotonic_ns();
            const size_t out = sim_segment_process_frame(&seg, f.data(), f.size());
            const int64_t t1 = sim_monotonic_ns();
            if (out == 0) {
                std::fprintf(stderr, "sim_bench: frame not answered\n");
                sim_segment_destroy(&seg);
                return 1;
            }
            if (i >= WARMUP_ROUNDS) {
                ns.push_back(t1 - t0);
            }
        }
        report("core", slaves, frame_name(kind), &ns);
    }
    sim_segment_destroy(&seg);
    return 0;
}

int bench_wire(const char *iface, int slaves, int rounds)
{
    const int fd = sim_link_open(iface);
    if (fd < 0) {
        return 1;
    }
    uint8_t buf[SIM_FRAME_BUFFER];
    for (int kind = 0; kind < 2; ++kind) {
        Frame f = make_frame(kind, slaves);
        std::vector<int64_t> ns;
        ns.reserve(static_cast<size_t>(rounds));
        int lost = 0;
        for (int i = 0; i < rounds + WARMUP_ROUNDS; ++i) {
            const uint8_t idx = static_cast<uint8_t>(i);
            f.bytes[ETH_HEADER_LEN + ECAT_HEADER_LEN + 1] = idx;
            const int64_t t0 = sim_monotonic_ns();
            if (sim_link_send(fd, f.bytes.data(), f.bytes.size()) < 0) {
                sim_link_close(fd);
                return 1;
            }
            bool answered = false;
            while (!answered) {
                const int n = sim_link_receive(fd, buf, sizeof(buf), WIRE_TIMEOUT_MS);
                if (n == -EAGAIN) {
                    break;
                }
                answered = n > 0 && buf[ETH_HEADER_LEN + ECAT_HEADER_LEN + 1] == idx &&
                           (buf[ETH_SRC_OFFSET] & ESC_SOURCE_MAC_MARK) != 0;
            }
            const int64_t t1 = sim_monotonic_ns();
            if (!answered) {
                ++lost;
                continue;
            }
            if (i >= WARMUP_ROUNDS) {
                ns.push_back(t1 - t0);
            }
        }
        if (ns.empty()) {
            std::fprintf(stderr, "sim_bench: no answers on %s\n", iface);
            sim_link_close(fd);
            return 1;
        }
        report("wire", slaves, frame_name(kind), &ns);
        if (lost > 0) {
            std::printf("      %d frames lost\n", lost);
        }
    }
    sim_link_close(fd);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 3 && std::strcmp(argv[1], "core") == 0) {
        const int slaves = std::atoi(argv[2]);
        const int rounds = argc >= 4 ? std::atoi(argv[3]) : DEFAULT_ROUNDS;
        if (slaves >= SIM_MIN_SLAVES && slaves <= SIM_MAX_SLAVES && rounds > 0) {
            return bench_core(slaves, rounds);
        }
    }
    if (argc >= 4 && std::strcmp(argv[1], "wire") == 0) {
        const int slaves = std::atoi(argv[3]);
        const int rounds = argc >= 5 ? std::atoi(argv[4]) : DEFAULT_ROUNDS;
        if (slaves >= SIM_MIN_SLAVES && slaves <= SIM_MAX_SLAVES && rounds > 0) {
            return bench_wire(argv[2], slaves, rounds);
        }
    }
    std::fprintf(stderr, "usage: %s core N [ROUNDS] | wire IFACE N [ROUNDS]\n", argv[0]);
    return 2;
}
