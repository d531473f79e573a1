// ecat-bench: how long ecx_config_init takes for lines of simulated slaves.
//
//   ecat-bench                 in process: the simulated segment's core behind
//                              the NIC seam (no kernel, no second process)
//   ecat-bench IFACE N [REPS]  on a real interface with N slaves behind it
//                              (bench/ecat/run_veth.sh: the simulator over veth)
//
// Prints one line per line length: median and fastest of the repetitions,
// frames per configuration.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "diag/log.h"
#include "ecat/ec_internal.h"
#include "tools/sim/sim.h"

namespace
{

constexpr int DEFAULT_REPS = 20;
constexpr int MBXSTATUS_REPS = 2000;
constexpr int LINES[] = {1, 16, 127};

int64_t mono_ns()
{
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

// The simulated segment as the NIC: a frame sent is processed by the line
// at once and its answer waits for the next receive.
struct SimLink {
    SimSegment seg;
    uint8_t answer[EC_FRAME_MAX];
    int answer_len;
    uint64_t frames;
};

int link_open(void *, const char *, uint8_t mac[6])
{
    const uint8_t station[6] = {0x02, 0, 0, 0, 0, 0x01};
    memcpy(mac, station, 6);
    return 3;
}

int link_send(void *ctx, int, const uint8_t *frame, int len)
{
    auto *l = static_cast<SimLink *>(ctx);
    memcpy(l->answer, frame, static_cast<size_t>(len));
    l->answer_len =
        static_cast<int>(sim_segment_process_frame(&l->seg, l->answer, static_cast<size_t>(len)));
    l->frames++;
    return len;
}

int link_recv(void *ctx, int, uint8_t *buf, int cap, int)
{
    auto *l = static_cast<SimLink *>(ctx);
    int n = std::min(l->answer_len, cap);
    memcpy(buf, l->answer, static_cast<size_t>(n));
    l->answer_len = 0;
    return n;
}

void link_close(void *, int) {}

int64_t sim_clock(void *)
{
    return mono_ns();
}

const EcNic sim_nic = {link_open, link_send, link_recv, link_close};

struct Result {
    double median_ms;
    double best_ms;
    double open_median_ms; // ecx_init: socket, bind, interface look-ups
    int found;
    uint64_t frames;
};

Result measure(const char *iface, int slaves, int reps, uint64_t *frames_counter)
{
    std::vector<double> ms;
    std::vector<double> open_ms;
    Result r{0, 0, 0, 0, 0};
    for (int i = 0; i < reps; ++i) {
        int64_t opening = mono_ns();
        int opened = ecx_init(&ecx_context, iface);
        open_ms.push_back(static_cast<double>(mono_ns() - opening) / 1e6);
        if (opened <= 0) {
            std::fprintf(stderr, "ecat-bench: cannot open %s\n", iface);
            std::exit(1);
        }
        uint64_t before = frames_counter != nullptr ? *frames_counter : 0;
        int64_t t0 = mono_ns();
        r.found = ecx_config_init(&ecx_context, 0);
        int64_t t1 = mono_ns();
        if (frames_counter != nullptr) {
            r.frames = *frames_counter - before;
        } else if (EcPort *port = ec_port_of(&ecx_context)) {
            r.frames = port->stats.frames_sent;
        }
        ecx_close(&ecx_context);
        ms.push_back(static_cast<double>(t1 - t0) / 1e6);
        if (r.found != slaves) {
            std::fprintf(stderr, "ecat-bench: found %d of %d slaves\n", r.found, slaves);
            std::exit(1);
        }
    }
    std::sort(ms.begin(), ms.end());
    r.median_ms = ms[ms.size() / 2];
    r.best_ms = ms.front();
    std::sort(open_ms.begin(), open_ms.end());
    r.open_median_ms = open_ms[open_ms.size() / 2];
    return r;
}

// One ecx_mbxstatus call for the whole line, all mailboxes empty: median
// and 99th percentile of reps calls, and the frames one call takes.
void measure_mbxstatus(const char *iface, int slaves, int reps)
{
    if (ecx_init(&ecx_context, iface) <= 0 || ecx_config_init(&ecx_context, 0) != slaves) {
        std::fprintf(stderr, "ecat-bench: no line of %d slaves on %s\n", slaves, iface);
        std::exit(1);
    }
    std::vector<uint16_t> numbers;
    for (int s = 1; s <= slaves; ++s) {
        numbers.push_back(static_cast<uint16_t>(s));
    }
    std::vector<uint8_t> state(numbers.size());
    std::vector<double> us;
    int unknown = 0;
    EcPort *port = ec_port_of(&ecx_context);
    uint32_t frames_before = port->stats.frames_sent;
    for (int i = 0; i < reps; ++i) {
        int64_t t0 = mono_ns();
        ecx_mbxstatus(&ecx_context, numbers.data(), slaves, state.data());
        us.push_back(static_cast<double>(mono_ns() - t0) / 1e3);
        unknown += static_cast<int>(std::count(state.begin(), state.end(), EC_MBX_STATE_UNKNOWN));
    }
    double frames = static_cast<double>(port->stats.frames_sent - frames_before) / reps;
    ecx_close(&ecx_context);
    std::sort(us.begin(), us.end());
    std::printf("veth       %4d slaves: ecx_mbxstatus median %7.1f us, p99 %7.1f us, %.1f frames, "
                "%d unknown\n",
                slaves, us[us.size() / 2], us[us.size() * 99 / 100], frames, unknown);
}

void print(const char *where, int slaves, const Result &r)
{
    std::printf("%-10s %4d slaves: ecx_config_init median %8.3f ms, best %8.3f ms, %5llu frames; "
                "ecx_init median %7.3f ms\n",
                where, slaves, r.median_ms, r.best_ms, static_cast<unsigned long long>(r.frames),
                r.open_median_ms);
}

} // namespace

int main(int argc, char **argv)
{
    log_time_source_init();
    if (argc >= 3) {
        int slaves = std::atoi(argv[2]);
        int reps = argc > 3 ? std::atoi(argv[3]) : DEFAULT_REPS;
        print("veth", slaves, measure(argv[1], slaves, reps, nullptr));
        measure_mbxstatus(argv[1], slaves, MBXSTATUS_REPS);
        return 0;
    }
    static SimLink link;
    for (int slaves : LINES) {
        SimSegmentConfig cfg;
        sim_segment_config_default(&cfg, slaves);
        SimIo io{};
        io.clock_ns = sim_clock;
        if (sim_segment_create(&link.seg, &cfg, &io) != 0) {
            std::fprintf(stderr, "ecat-bench: no simulated segment\n");
            return 1;
        }
        EcBackend b{&sim_nic, &link};
        ec_set_backend(&b);
        print("in-process", slaves, measure("sim", slaves, DEFAULT_REPS, &link.frames));
        ec_set_backend(nullptr);
        sim_segment_destroy(&link.seg);
    }
    return 0;
}
