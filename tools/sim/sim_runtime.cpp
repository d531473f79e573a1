// The program around the core: command line, start-up (TAP devices moved
// into the slaves' namespaces and configured there with `ip -n`), and one
// poll loop over the packet socket, the TAPs, the control socket and a
// signalfd. Single-threaded: the core is only ever touched from this loop.
#include "tools/sim/sim_runtime.h"

#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>

#include "diag/log.h"
#include "tools/sim/sim.h"
#include "tools/sim/sim_linux.h"

namespace
{

enum class JobStage { none, addr, route };

struct SlaveIo {
    int tap_fd;
    char tap_name[SIM_IFNAME_MAX * 2]; // prefix is at most 12 characters: fits IFNAMSIZ
    char netns[SIM_NETNS_FULL_MAX];
    // Where the slave's own address and route live: eoe0, or the bridge
    // that joins eoe0 with the devices behind the slave.
    const char *station_if;
    bool bridged;
    JobStage stage;
    pid_t pid;
    int64_t started_ns;
    uint32_t generation;
    uint32_t gateway; // route to set after the address, 0 = none
};

struct Runtime {
    const SimRunOptions *opts;
    SimSegment seg;
    SlaveIo io[SIM_MAX_SLAVES];
    int link_fd;
    int control_fd;
    int signal_fd;
    uint8_t frame[SIM_FRAME_BUFFER];
    char batch[SIM_BATCH_MAX];             // `ip -batch` commands at start
    char control_reply[SIM_CONTROL_REPLY]; // answer to a control command
};

void format_ip(char *out, size_t cap, uint32_t ip)
{
    snprintf(out, cap, "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF);
}

int prefix_length(uint32_t mask)
{
    int n = 0;
    while (n < 32 && (mask & (0x80000000u >> n)) != 0) {
        ++n;
    }
    return n;
}

// ------------------------------------------------------------ callbacks

int cb_tap_send(void *ctx, int index, const uint8_t *frame, size_t len)
{
    Runtime *rt = static_cast<Runtime *>(ctx);
    if (rt->io[index].tap_fd < 0) {
        return -ENODEV;
    }
    return sim_tap_send(rt->io[index].tap_fd, frame, len);
}

int cb_set_mac(void *ctx, int index, const uint8_t *mac)
{
    Runtime *rt = static_cast<Runtime *>(ctx);
    if (rt->io[index].tap_fd < 0) {
        return -ENODEV;
    }
    return sim_tap_set_mac(rt->io[index].tap_fd, mac);
}

int64_t cb_clock(void *)
{
    return sim_monotonic_ns();
}

void finish_job(Runtime *rt, int index, int result)
{
    SlaveIo *io = &rt->io[index];
    io->stage = JobStage::none;
    io->pid = 0;
    sim_slave_ip_applied(&rt->seg, index, io->generation, result);
}

int start_route_job(Runtime *rt, int index)
{
    SlaveIo *io = &rt->io[index];
    char gw[16];
    format_ip(gw, sizeof(gw), io->gateway);
    char cmd[128];
    snprintf(cmd, sizeof(cmd), "route replace default via %s dev %s\n", gw, io->station_if);
    const int rc = sim_ip_batch_start(io->netns, cmd, &io->pid);
    if (rc < 0) {
        return rc;
    }
    io->stage = JobStage::route;
    io->started_ns = sim_monotonic_ns();
    return 0;
}

int cb_apply_ip(void *ctx, int index, const SimIpParams *p)
{
    Runtime *rt = static_cast<Runtime *>(ctx);
    SlaveIo *io = &rt->io[index];
    if (io->stage != JobStage::none) {
        // A change from before the slave's last INIT: superseded.
        sim_child_kill(io->pid);
        io->stage = JobStage::none;
    }
    io->generation = rt->seg.slaves[index].ip_generation;
    const bool addr = (p->flags & (EOE_IP_ADDRESS | EOE_IP_NETMASK)) != 0;
    io->gateway = (addr || (p->flags & EOE_IP_GATEWAY) != 0) ? p->gateway : 0;
    char cmd[384];
    size_t n = 0;
    if ((p->flags & EOE_IP_MAC) != 0 && io->bridged) {
        // The bridge answers for the slave: it takes the TAP's address, so
        // that the translation at the TAP covers the bridge's frames too.
        const uint8_t *m = rt->seg.slaves[index].tap_mac;
        n += static_cast<size_t>(snprintf(cmd + n, sizeof(cmd) - n,
                                          "link set dev %s address %02x:%02x:%02x:%02x:%02x:%02x\n",
                                          io->station_if, m[0], m[1], m[2], m[3], m[4], m[5]));
    }
    if (addr) {
        n += static_cast<size_t>(
            snprintf(cmd + n, sizeof(cmd) - n, "addr flush dev %s\n", io->station_if));
        if (p->ip != 0) {
            char ip[16];
            format_ip(ip, sizeof(ip), p->ip);
            n += static_cast<size_t>(snprintf(cmd + n, sizeof(cmd) - n, "addr add %s/%d dev %s\n",
                                              ip, prefix_length(p->netmask), io->station_if));
        }
    }
    if (n == 0) {
        if (io->gateway == 0) {
            return 0; // nothing that Linux needs to know
        }
        const int rc = start_route_job(rt, index);
        return rc < 0 ? rc : SIM_APPLY_PENDING;
    }
    const int rc = sim_ip_batch_start(io->netns, cmd, &io->pid);
    if (rc < 0) {
        return rc;
    }
    io->stage = JobStage::addr;
    io->started_ns = sim_monotonic_ns();
    return SIM_APPLY_PENDING;
}

void reap_jobs(Runtime *rt)
{
    const int64_t now = sim_monotonic_ns();
    for (int i = 0; i < rt->seg.count; ++i) {
        SlaveIo *io = &rt->io[i];
        if (io->stage == JobStage::none) {
            continue;
        }
        int status = 0;
        const int rc = sim_child_poll(io->pid, &status);
        if (rc == 0) {
            if (now - io->started_ns > static_cast<int64_t>(SIM_CHILD_TIMEOUT_MS) * 1000000) {
                log_message(LOG_ERROR, LOG_CAT_GENERAL, "sim slave %d: %s timed out: %d", i + 1,
                            SIM_IP_TOOL, -ETIMEDOUT);
                sim_child_kill(io->pid);
                finish_job(rt, i, -ETIMEDOUT);
            }
            continue;
        }
        if (rc < 0 || status != 0) {
            const int err = rc < 0 ? rc : -EIO;
            log_message(LOG_ERROR, LOG_CAT_GENERAL, "sim slave %d: %s exited with %d: %d", i + 1,
                        SIM_IP_TOOL, status, err);
            if (io->stage == JobStage::addr) {
                finish_job(rt, i, err);
                continue;
            }
        }
        if (io->stage == JobStage::addr && io->gateway != 0) {
            const int route = start_route_job(rt, i);
            if (route == 0) {
                continue;
            }
        }
        finish_job(rt, i, 0); // a refused route is logged, not a failed set-IP
    }
}

bool jobs_running(const Runtime *rt)
{
    for (int i = 0; i < rt->seg.count; ++i) {
        if (rt->io[i].stage != JobStage::none) {
            return true;
        }
    }
    return false;
}

// -------------------------------------------------------------- start-up

int run_batch_here(const char *netns, const char *commands)
{
    pid_t pid = 0;
    const int rc = sim_ip_batch_start(netns, commands, &pid);
    if (rc < 0) {
        return rc;
    }
    const int status = sim_child_wait(pid, SIM_STARTUP_TIMEOUT_MS);
    if (status != 0) {
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "sim: %s in '%s' failed with %d: %d", SIM_IP_TOOL,
                    netns != nullptr ? netns : "", status, -EIO);
        return status < 0 ? status : -EIO;
    }
    return 0;
}

int setup_taps(Runtime *rt)
{
    const SimRunOptions *o = rt->opts;
    char *batch = rt->batch;
    const size_t cap = sizeof(rt->batch);
    size_t len = 0;
    for (int i = 0; i < rt->seg.count; ++i) {
        SlaveIo *io = &rt->io[i];
        io->bridged = o->bridged[i];
        io->station_if = io->bridged ? SIM_SLAVE_BRIDGE : SIM_SLAVE_IFNAME;
        int tap_len = snprintf(io->tap_name, sizeof(io->tap_name), "%s%d", o->tap_prefix, i + 1);
        int ns_len = snprintf(io->netns, sizeof(io->netns), "%s%d%s", o->netns_prefix, i + 1,
                              o->netns_suffix);
        if (tap_len < 0 || static_cast<size_t>(tap_len) >= sizeof(io->tap_name) || ns_len < 0 ||
            static_cast<size_t>(ns_len) >= sizeof(io->netns)) {
            log_message(LOG_ERROR, LOG_CAT_GENERAL, "sim: name of slave %d too long: %d", i + 1,
                        -ENAMETOOLONG);
            return -ENAMETOOLONG;
        }
        io->tap_fd = sim_tap_open(io->tap_name);
        if (io->tap_fd < 0) {
            return io->tap_fd;
        }
        const int mac = sim_tap_set_mac(io->tap_fd, rt->seg.slaves[i].tap_mac);
        if (mac < 0) {
            log_message(LOG_ERROR, LOG_CAT_GENERAL, "sim: MAC of %s: %d", io->tap_name, mac);
            return mac;
        }
        len += static_cast<size_t>(snprintf(batch + len, cap - len, "link set dev %s netns %s\n",
                                            io->tap_name, io->netns));
        if (len >= cap - 2 * SIM_NETNS_FULL_MAX) {
            int rc = run_batch_here(nullptr, batch);
            if (rc < 0) {
                return rc;
            }
            len = 0;
        }
    }
    if (len > 0) {
        const int rc = run_batch_here(nullptr, batch);
        if (rc < 0) {
            return rc;
        }
    }
    // Configure every slave namespace; the children run side by side.
    for (int i = 0; i < rt->seg.count; ++i) {
        SlaveIo *io = &rt->io[i];
        char ip[16];
        char gw[16];
        format_ip(ip, sizeof(ip), rt->seg.slaves[i].ip.ip);
        format_ip(gw, sizeof(gw), rt->seg.slaves[i].ip.gateway);
        char cmd[768];
        int n = snprintf(cmd, sizeof(cmd),
                         "link set dev %s name %s\n"
                         "link set dev %s addrgenmode none\n"
                         "link set dev lo up\n",
                         io->tap_name, SIM_SLAVE_IFNAME, SIM_SLAVE_IFNAME);
        if (io->bridged) {
            const uint8_t *m = rt->seg.slaves[i].tap_mac;
            n += snprintf(cmd + n, sizeof(cmd) - static_cast<size_t>(n),
                          "link set dev %s address %02x:%02x:%02x:%02x:%02x:%02x\n"
                          "link set dev %s master %s\n"
                          "link set dev %s up\n",
                          io->station_if, m[0], m[1], m[2], m[3], m[4], m[5], SIM_SLAVE_IFNAME,
                          io->station_if, SIM_SLAVE_IFNAME);
        }
        snprintf(cmd + n, sizeof(cmd) - static_cast<size_t>(n),
                 "addr add %s/%d dev %s\n"
                 "link set dev %s up\n"
                 "route add default via %s dev %s\n",
                 ip, SIM_IP_PREFIX, io->station_if, io->station_if, gw, io->station_if);
        const int rc = sim_ip_batch_start(io->netns, cmd, &io->pid);
        if (rc < 0) {
            return rc;
        }
    }
    int result = 0;
    for (int i = 0; i < rt->seg.count; ++i) {
        SlaveIo *io = &rt->io[i];
        const int status = sim_child_wait(io->pid, SIM_STARTUP_TIMEOUT_MS);
        io->pid = 0;
        if (status != 0) {
            log_message(LOG_ERROR, LOG_CAT_GENERAL, "sim: configuring %s in %s failed with %d: %d",
                        io->tap_name, io->netns, status, -EIO);
            result = -EIO;
        }
    }
    return result;
}

int open_signals()
{
    // A child that exits before reading its commands must not end the
    // simulator: the write then fails with EPIPE instead.
    signal(SIGPIPE, SIG_IGN);
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        sigaddset(&set, sig);
    }
    if (sigprocmask(SIG_BLOCK, &set, nullptr) < 0) {
        const int err = -errno;
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "sim: sigprocmask failed: %d", err);
        return err;
    }
    const int fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd < 0) {
        const int err = -errno;
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "sim: signalfd failed: %d", err);
        return err;
    }
    return fd;
}

int write_ready_file(const char *path)
{
    FILE *f = std::fopen(path, "w");
    if (f == nullptr) {
        const int err = -errno;
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "sim: ready file %s: %d", path, err);
        return err;
    }
    std::fprintf(f, "%d\n", static_cast<int>(getpid()));
    std::fclose(f);
    return 0;
}

// ------------------------------------------------------------------ loop

void handle_link(Runtime *rt)
{
    for (int i = 0; i < SIM_RX_BATCH; ++i) {
        const int n = sim_link_receive(rt->link_fd, rt->frame, sizeof(rt->frame), 0);
        if (n == -EAGAIN || n == -EWOULDBLOCK) {
            return;
        }
        if (n < 0) {
            log_message(LOG_ERROR, LOG_CAT_GENERAL, "sim: packet receive failed: %d", n);
            return;
        }
        if (n == 0) {
            continue;
        }
        const size_t out = sim_segment_process_frame(&rt->seg, rt->frame, static_cast<size_t>(n));
        if (out == 0) {
            continue;
        }
        const int sent = sim_link_send(rt->link_fd, rt->frame, out);
        if (sent < 0) {
            log_message(LOG_ERROR, LOG_CAT_GENERAL, "sim: packet send failed: %d", sent);
        }
    }
}

void handle_tap(Runtime *rt, int index)
{
    uint8_t buf[SIM_FRAME_BUFFER];
    for (int i = 0; i < SIM_RX_BATCH && sim_slave_tap_room(&rt->seg, index); ++i) {
        SlaveIo *io = &rt->io[index];
        const int n = sim_tap_receive(io->tap_fd, buf, sizeof(buf), 0);
        if (n == -EAGAIN || n == -EWOULDBLOCK) {
            return;
        }
        if (n <= 0) {
            // The device is gone (its namespace was deleted): the slave
            // keeps answering on the EtherCAT side without an Ethernet side.
            log_message(LOG_ERROR, LOG_CAT_GENERAL, "sim slave %d: TAP read failed: %d", index + 1,
                        n < 0 ? n : -ENODEV);
            sim_tap_close(io->tap_fd);
            io->tap_fd = -1;
            return;
        }
        // Refused frames (slave below PRE-OP, queue full) are dropped as a
        // slave without a free buffer would.
        sim_slave_frame_from_tap(&rt->seg, index, buf, static_cast<size_t>(n));
    }
}

void handle_control(Runtime *rt)
{
    char cmd[SIM_CONTROL_BUFFER];
    char *reply = rt->control_reply;
    for (;;) {
        sockaddr_un from{};
        socklen_t from_len = sizeof(from);
        const ssize_t n = recvfrom(rt->control_fd, cmd, sizeof(cmd) - 1, 0,
                                   reinterpret_cast<sockaddr *>(&from), &from_len);
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                log_message(LOG_ERROR, LOG_CAT_GENERAL, "sim: control receive failed: %d", -errno);
            }
            return;
        }
        cmd[n] = 0;
        sim_segment_command(&rt->seg, cmd, reply, sizeof(rt->control_reply));
        log_message(LOG_INFO, LOG_CAT_GENERAL, "sim: control '%s'", cmd);
        if (from_len > sizeof(sa_family_t)) {
            if (sendto(rt->control_fd, reply, std::strlen(reply), 0,
                       reinterpret_cast<sockaddr *>(&from), from_len) < 0) {
                log_message(LOG_WARNING, LOG_CAT_GENERAL, "sim: control reply failed: %d", -errno);
            }
        }
    }
}

int loop(Runtime *rt)
{
    pollfd fds[3 + SIM_MAX_SLAVES];
    for (;;) {
        int n = 0;
        fds[n++] = pollfd{rt->signal_fd, POLLIN, 0};
        fds[n++] = pollfd{rt->link_fd, POLLIN, 0};
        fds[n++] = pollfd{rt->control_fd, static_cast<short>(rt->control_fd >= 0 ? POLLIN : 0), 0};
        const int first_tap = n;
        if (!rt->opts->no_tap) {
            for (int i = 0; i < rt->seg.count; ++i) {
                const bool room = sim_slave_tap_room(&rt->seg, i);
                fds[n++] = pollfd{rt->io[i].tap_fd, static_cast<short>(room ? POLLIN : 0), 0};
            }
        }
        const int timeout = jobs_running(rt) ? SIM_POLL_BUSY_MS : SIM_POLL_IDLE_MS;
        const int rc = poll(fds, static_cast<nfds_t>(n), timeout);
        if (rc < 0 && errno != EINTR) {
            const int err = -errno;
            log_message(LOG_ERROR, LOG_CAT_GENERAL, "sim: poll failed: %d", err);
            return err;
        }
        if (rc > 0 && (fds[0].revents & POLLIN) != 0) {
            signalfd_siginfo info{};
            if (read(rt->signal_fd, &info, sizeof(info)) > 0) {
                log_message(LOG_INFO, LOG_CAT_GENERAL, "sim: signal %u, stopping", info.ssi_signo);
            }
            return 0;
        }
        if (rc > 0 && (fds[1].revents & POLLIN) != 0) {
            handle_link(rt);
        }
        if (rc > 0 && (fds[2].revents & POLLIN) != 0) {
            handle_control(rt);
        }
        for (int i = first_tap; rc > 0 && i < n; ++i) {
            if ((fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
                handle_tap(rt, i - first_tap);
            }
        }
        reap_jobs(rt);
        sim_segment_poll(&rt->seg);
    }
}

void cleanup(Runtime *rt)
{
    for (int i = 0; i < rt->seg.count; ++i) {
        if (rt->io[i].stage != JobStage::none) {
            sim_child_kill(rt->io[i].pid);
        }
        sim_tap_close(rt->io[i].tap_fd);
    }
    sim_link_close(rt->link_fd);
    if (rt->control_fd >= 0) {
        sim_control_close(rt->control_fd, rt->opts->control_path);
    }
    if (rt->signal_fd >= 0) {
        close(rt->signal_fd);
    }
    if (rt->opts->ready_file[0] != 0) {
        unlink(rt->opts->ready_file);
    }
    sim_segment_destroy(&rt->seg);
}

int start(Runtime *rt)
{
    const SimRunOptions *o = rt->opts;
    SimSegmentConfig config;
    sim_segment_config_default(&config, o->slaves);
    std::memcpy(config.mbx_size, o->mbx_size, sizeof(config.mbx_size));
    config.eeprom_read8 = !o->eeprom_read4;
    config.mark_source_mac = !o->keep_source_mac;
    SimIo io{};
    io.ctx = rt;
    io.clock_ns = cb_clock;
    if (!o->no_tap) {
        io.tap_send = cb_tap_send;
        io.set_mac = cb_set_mac;
        io.apply_ip = cb_apply_ip;
    }
    int rc = sim_segment_create(&rt->seg, &config, &io);
    if (rc < 0) {
        return rc;
    }
    for (int i = 0; i < o->fault_count; ++i) {
        char reply[256];
        rc = sim_segment_command(&rt->seg, o->faults[i], reply, sizeof(reply));
        if (rc < 0) {
            std::fprintf(stderr, "ecat-segment-sim: bad --fault '%s'\n", o->faults[i]);
            return rc;
        }
    }
    rc = open_signals();
    if (rc < 0) {
        return rc;
    }
    rt->signal_fd = rc;
    if (!o->no_tap) {
        rc = setup_taps(rt);
        if (rc < 0) {
            return rc;
        }
    }
    rc = sim_link_open(o->iface);
    if (rc < 0) {
        return rc;
    }
    rt->link_fd = rc;
    if (o->control_path[0] != 0) {
        rc = sim_control_open(o->control_path);
        if (rc < 0) {
            return rc;
        }
        rt->control_fd = rc;
    }
    if (o->ready_file[0] != 0) {
        rc = write_ready_file(o->ready_file);
        if (rc < 0) {
            return rc;
        }
    }
    log_message(LOG_INFO, LOG_CAT_GENERAL, "sim: %d slaves on %s, ready", o->slaves, o->iface);
    return 0;
}

bool copy_arg(char *dst, size_t cap, const char *src, const char *what)
{
    if (std::strlen(src) >= cap) {
        std::fprintf(stderr, "ecat-segment-sim: %s too long: %s\n", what, src);
        return false;
    }
    std::strncpy(dst, src, cap - 1);
    dst[cap - 1] = 0;
    return true;
}

bool parse_int(const char *text, long min, long max, long *out)
{
    char *end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 0);
    if (errno != 0 || end == text || *end != 0 || v < min || v > max) {
        return false;
    }
    *out = v;
    return true;
}

// --mailbox-size SIZE (every slave) or K:SIZE; applied after --slaves is known.
bool parse_mailbox_arg(const char *arg, SimRunOptions *o, int slaves)
{
    char text[64];
    if (!copy_arg(text, sizeof(text), arg, "mailbox size")) {
        return false;
    }
    char *colon = std::strchr(text, ':');
    long size = 0;
    if (!parse_int(colon != nullptr ? colon + 1 : text, static_cast<long>(SIM_MBX_MIN_SIZE),
                   static_cast<long>(SIM_MBX_MAX_SIZE), &size)) {
        std::fprintf(stderr, "ecat-segment-sim: mailbox size %s not in %zu..%zu\n", arg,
                     SIM_MBX_MIN_SIZE, SIM_MBX_MAX_SIZE);
        return false;
    }
    if (colon == nullptr) {
        for (int i = 0; i < SIM_MAX_SLAVES; ++i) {
            o->mbx_size[i] = static_cast<size_t>(size);
        }
        return true;
    }
    *colon = 0;
    long k = 0;
    if (!parse_int(text, 1, slaves, &k)) {
        std::fprintf(stderr, "ecat-segment-sim: no slave %s\n", text);
        return false;
    }
    o->mbx_size[k - 1] = static_cast<size_t>(size);
    return true;
}

// Every --fault command on a scratch segment without surroundings: a bad
// one stops the program before it creates anything.
int check_faults(const SimRunOptions *o)
{
    if (o->fault_count == 0) {
        return 0;
    }
    SimSegmentConfig config;
    sim_segment_config_default(&config, o->slaves);
    SimIo none{};
    SimSegment *scratch = new (std::nothrow) SimSegment();
    if (scratch == nullptr || sim_segment_create(scratch, &config, &none) < 0) {
        delete scratch;
        std::fprintf(stderr, "ecat-segment-sim: out of memory\n");
        return -ENOMEM;
    }
    int rc = 0;
    for (int i = 0; i < o->fault_count && rc == 0; ++i) {
        char reply[256];
        if (sim_segment_command(scratch, o->faults[i], reply, sizeof(reply)) < 0) {
            std::fprintf(stderr, "ecat-segment-sim: bad --fault '%.80s' (%d slaves): %s",
                         o->faults[i], o->slaves, reply);
            rc = -EINVAL;
        }
    }
    sim_segment_destroy(scratch);
    delete scratch;
    return rc;
}

} // namespace

void sim_print_usage(FILE *out, const char *program)
{
    std::fprintf(
        out,
        "usage: %s --iface IF [options]\n"
        "  -i, --iface IF                 interface of the segment (AF_PACKET, EtherType 0x88A4)\n"
        "  -n, --slaves N                 slaves on the line, %d..%d (default 1)\n"
        "      --mailbox-size [K:]SIZE    mailbox size of every slave or of slave K (%zu..%zu,\n"
        "                                 default %zu); may repeat\n"
        "      --fault K:NAME[=VALUE]     fault switch at start; may repeat (see tools/README.md)\n"
        "      --slave-netns-prefix P     slave K's namespace is P K S (default 'slave')\n"
        "      --slave-netns-suffix S\n"
        "      --tap-prefix P             TAP names before the move (default '%s')\n"
        "      --no-tap                   slaves without an Ethernet side (no namespaces)\n"
        "      --bridge K                 slave K's TAP joins the bridge %s in its namespace\n"
        "                                 (scripts/topology --devices K), which then carries\n"
        "                                 the slave's own address; may repeat\n"
        "      --control PATH             Unix datagram socket for run-time commands\n"
        "      --ready-file PATH          written (with the pid) once the segment answers\n"
        "      --keep-source-mac          do not mark returned frames' source MAC\n"
        "      --eeprom-read-bytes 4|8    EEPROM data per read command (default 8)\n"
        "  -h, --help                     this text\n"
        "      --version                  the version\n",
        program, SIM_MIN_SLAVES, SIM_MAX_SLAVES, SIM_MBX_MIN_SIZE, SIM_MBX_MAX_SIZE,
        SIM_MBX_DEFAULT_SIZE, SIM_TAP_PREFIX_DEFAULT, SIM_SLAVE_BRIDGE);
}

int sim_parse_args(int argc, char **argv, SimRunOptions *o)
{
    std::memset(o, 0, sizeof(*o));
    o->slaves = 1;
    std::strncpy(o->netns_prefix, "slave", sizeof(o->netns_prefix) - 1);
    std::strncpy(o->tap_prefix, SIM_TAP_PREFIX_DEFAULT, sizeof(o->tap_prefix) - 1);
    enum {
        OPT_MBX = 256,
        OPT_FAULT,
        OPT_PREFIX,
        OPT_SUFFIX,
        OPT_TAP,
        OPT_NOTAP,
        OPT_CONTROL,
        OPT_READY,
        OPT_KEEPMAC,
        OPT_EEPROM,
        OPT_BRIDGE,
        OPT_VERSION
    };
    static const option longopts[] = {
        {"iface", required_argument, nullptr, 'i'},
        {"slaves", required_argument, nullptr, 'n'},
        {"mailbox-size", required_argument, nullptr, OPT_MBX},
        {"fault", required_argument, nullptr, OPT_FAULT},
        {"slave-netns-prefix", required_argument, nullptr, OPT_PREFIX},
        {"slave-netns-suffix", required_argument, nullptr, OPT_SUFFIX},
        {"tap-prefix", required_argument, nullptr, OPT_TAP},
        {"no-tap", no_argument, nullptr, OPT_NOTAP},
        {"control", required_argument, nullptr, OPT_CONTROL},
        {"ready-file", required_argument, nullptr, OPT_READY},
        {"keep-source-mac", no_argument, nullptr, OPT_KEEPMAC},
        {"eeprom-read-bytes", required_argument, nullptr, OPT_EEPROM},
        {"bridge", required_argument, nullptr, OPT_BRIDGE},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, OPT_VERSION},
        {nullptr, 0, nullptr, 0},
    };
    const char *mailbox_args[SIM_MAX_FAULT_ARGS];
    int mailbox_count = 0;
    const char *bridge_args[SIM_MAX_FAULT_ARGS];
    int bridge_count = 0;
    optind = 1;
    int c = 0;
    long v = 0;
    while ((c = getopt_long(argc, argv, "i:n:h", longopts, nullptr)) != -1) {
        switch (c) {
        case 'i':
            if (!copy_arg(o->iface, sizeof(o->iface), optarg, "interface name")) {
                return -EINVAL;
            }
            break;
        case 'n':
            if (!parse_int(optarg, SIM_MIN_SLAVES, SIM_MAX_SLAVES, &v)) {
                std::fprintf(stderr, "ecat-segment-sim: slaves must be %d..%d\n", SIM_MIN_SLAVES,
                             SIM_MAX_SLAVES);
                return -EINVAL;
            }
            o->slaves = static_cast<int>(v);
            break;
        case OPT_MBX:
            if (mailbox_count >= SIM_MAX_FAULT_ARGS) {
                return -EINVAL;
            }
            mailbox_args[mailbox_count++] = optarg;
            break;
        case OPT_FAULT:
            if (o->fault_count >= SIM_MAX_FAULT_ARGS ||
                !copy_arg(o->faults[o->fault_count], sizeof(o->faults[0]), optarg, "fault")) {
                return -EINVAL;
            }
            ++o->fault_count;
            break;
        case OPT_PREFIX:
            if (!copy_arg(o->netns_prefix, sizeof(o->netns_prefix), optarg, "netns prefix")) {
                return -EINVAL;
            }
            break;
        case OPT_SUFFIX:
            if (!copy_arg(o->netns_suffix, sizeof(o->netns_suffix), optarg, "netns suffix")) {
                return -EINVAL;
            }
            break;
        case OPT_TAP:
            if (!copy_arg(o->tap_prefix, SIM_IFNAME_MAX + 1 - 3, optarg, "TAP prefix")) {
                return -EINVAL;
            }
            break;
        case OPT_NOTAP:
            o->no_tap = true;
            break;
        case OPT_CONTROL:
            if (!copy_arg(o->control_path, sizeof(o->control_path), optarg, "control path")) {
                return -EINVAL;
            }
            break;
        case OPT_READY:
            if (!copy_arg(o->ready_file, sizeof(o->ready_file), optarg, "ready file")) {
                return -EINVAL;
            }
            break;
        case OPT_KEEPMAC:
            o->keep_source_mac = true;
            break;
        case OPT_EEPROM:
            if (!parse_int(optarg, 4, 8, &v) || (v != 4 && v != 8)) {
                std::fprintf(stderr, "ecat-segment-sim: EEPROM read bytes must be 4 or 8\n");
                return -EINVAL;
            }
            o->eeprom_read4 = v == 4;
            break;
        case OPT_BRIDGE:
            if (bridge_count >= SIM_MAX_FAULT_ARGS) {
                return -EINVAL;
            }
            bridge_args[bridge_count++] = optarg;
            break;
        case 'h':
            sim_print_usage(stdout, argv[0]);
            return 1;
        case OPT_VERSION:
            std::printf("ecat-segment-sim %s\n", SIM_VERSION);
            return 1;
        default: // getopt_long has named the argument
            sim_print_usage(stderr, argv[0]);
            return -EINVAL;
        }
    }
    if (optind < argc) {
        std::fprintf(stderr, "ecat-segment-sim: unexpected argument %s\n", argv[optind]);
        sim_print_usage(stderr, argv[0]);
        return -EINVAL;
    }
    if (o->iface[0] == 0) {
        std::fprintf(stderr, "ecat-segment-sim: --iface is required\n");
        sim_print_usage(stderr, argv[0]);
        return -EINVAL;
    }
    for (int i = 0; i < mailbox_count; ++i) {
        if (!parse_mailbox_arg(mailbox_args[i], o, o->slaves)) {
            return -EINVAL;
        }
    }
    for (int i = 0; i < bridge_count; ++i) {
        if (!parse_int(bridge_args[i], 1, o->slaves, &v)) {
            std::fprintf(stderr, "ecat-segment-sim: --bridge: no slave %s\n", bridge_args[i]);
            return -EINVAL;
        }
        o->bridged[v - 1] = true;
    }
    return check_faults(o);
}

int sim_run(const SimRunOptions *opts)
{
    Runtime *rt = new (std::nothrow) Runtime();
    if (rt == nullptr) {
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "sim: no memory for the runtime: %d", -ENOMEM);
        return -ENOMEM;
    }
    rt->opts = opts;
    rt->link_fd = -1;
    rt->control_fd = -1;
    rt->signal_fd = -1;
    for (SlaveIo &io : rt->io) {
        io.tap_fd = -1;
    }
    int rc = start(rt);
    if (rc == 0) {
        rc = loop(rt);
    }
    cleanup(rt);
    delete rt;
    return rc;
}
