// Linux backend of the NIC seam: an AF_PACKET raw socket bound to one
// interface for EtherType 0x88A4. Its time-outs run on the system's
// monotonic clock: a real link answers in real time.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "diag/clock.h"
#include "diag/diag_config.h"
#include "diag/log.h"
#include "ecat/ec_nic.h"
#include "ecat/ecat_config.h"
#include "platform/os_time.h"

namespace
{

constexpr int64_t US_PER_S = 1000000;
constexpr int64_t NS_PER_US = 1000;

// Copies a checked interface name into an ifreq; the name is read up to its
// terminator or IFNAMSIZ bytes, never further.
int ifreq_for(const char *ifname, struct ifreq *ifr)
{
    size_t len = strnlen(ifname, IFNAMSIZ);
    if (len == 0) {
        return -ENODEV;
    }
    if (len >= IFNAMSIZ) {
        return -ENAMETOOLONG;
    }
    memset(ifr, 0, sizeof(*ifr));
    memcpy(ifr->ifr_name, ifname, len);
    return 0;
}

int nic_open(void *, const char *ifname, uint8_t mac[6])
{
    struct ifreq ifr;
    int rc = ifreq_for(ifname, &ifr);
    if (rc < 0) {
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "ecat: interface name not usable %d", rc);
        return rc;
    }
    // Protocol 0: the socket receives nothing until bind() names the
    // EtherType and the interface together. A socket opened with the
    // protocol is hooked in at once, and bind() must unhook it again, which
    // waits for an RCU grace period (about 20 ms on every CMD_MASTER_INIT);
    // it would also collect frames of every interface until the bind.
    int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        rc = -errno;
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "ecat: socket(AF_PACKET) failed %d", rc);
        return rc;
    }
    if (ioctl(fd, SIOCGIFINDEX, &ifr) < 0) {
        rc = -errno;
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "ecat: no interface %s: %d", ifr.ifr_name, rc);
        close(fd);
        return rc;
    }
    int ifindex = ifr.ifr_ifindex;
    if (ioctl(fd, SIOCGIFHWADDR, &ifr) < 0) {
        rc = -errno;
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "ecat: SIOCGIFHWADDR failed %d", rc);
        close(fd);
        return rc;
    }
    memcpy(mac, ifr.ifr_hwaddr.sa_data, EC_ETH_ADDR);

    struct sockaddr_ll sll;
    memset(&sll, 0, sizeof(sll));
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(EC_ETHERTYPE);
    sll.sll_ifindex = ifindex;
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&sll), sizeof(sll)) < 0) {
        rc = -errno;
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "ecat: bind(AF_PACKET) failed %d", rc);
        close(fd);
        return rc;
    }
#ifdef PACKET_IGNORE_OUTGOING
    // Our own frames would otherwise come back as if answered; recv() also
    // filters them for kernels without this option.
    int one = 1;
    (void)setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof(one));
#endif
    return fd;
}

int nic_send(void *, int handle, const uint8_t *frame, int len)
{
    for (;;) {
        ssize_t n = send(handle, frame, static_cast<size_t>(len), 0);
        if (n >= 0) {
            return static_cast<int>(n);
        }
        if (errno != EINTR) {
            return -errno;
        }
    }
}

int64_t mono_now_us()
{
    return os_system_clock.monotonic_us();
}

// Busy polling: the answers this thread read. Traffic is answers less
// than NIC_TRAFFIC_GAP_US apart; while it lasts (and BUSY_POLL_US after
// it), a look for the next answer spins for up to NIC_BUSY_POLL_MAX_US
// before it sleeps on the socket. An idle line's status check now and
// then is no traffic, even when its reads take more than one frame.
thread_local int64_t last_answer_us = 0;
thread_local int64_t traffic_us = 0; // the last answer that was traffic
constexpr int64_t NIC_TRAFFIC_GAP_US = 1000;
constexpr int64_t NIC_BUSY_POLL_MAX_US = 200;

void note_answer()
{
    int64_t now = mono_now_us();
    if (last_answer_us != 0 && now - last_answer_us < NIC_TRAFFIC_GAP_US) {
        traffic_us = now;
    }
    last_answer_us = now;
}

// One read that does not wait; the length, 0 for nothing (or our own
// frame), -errno.
int receive_now(int handle, uint8_t *buf, int cap)
{
    struct sockaddr_ll from;
    socklen_t fromlen = sizeof(from);
    ssize_t n = recvfrom(handle, buf, static_cast<size_t>(cap), MSG_DONTWAIT,
                         reinterpret_cast<struct sockaddr *>(&from), &fromlen);
    if (n < 0) {
        return errno == EAGAIN || errno == EINTR ? 0 : -errno;
    }
    return from.sll_pkttype == PACKET_OUTGOING ? 0 : static_cast<int>(n);
}

// Busy polling, while answers came recently: spins on the socket for up
// to NIC_BUSY_POLL_MAX_US of the time-out. A frame's length, 0 for none.
int spin_receive(int handle, uint8_t *buf, int cap, int64_t deadline)
{
    if (!busy_polling(traffic_us)) {
        return 0;
    }
    BusyPoll poll = busy_poll_start();
    int64_t end = poll.last_us + NIC_BUSY_POLL_MAX_US;
    end = end < deadline ? end : deadline;
    do {
        int n = receive_now(handle, buf, cap);
        if (n != 0) {
            return n;
        }
    } while (busy_poll_next(&poll) && mono_now_us() < end);
    return 0;
}

int nic_recv(void *, int handle, uint8_t *buf, int cap, int timeout_us)
{
    int64_t deadline = mono_now_us() + (timeout_us > 0 ? timeout_us : 0);
    int n = BUSY_POLL_US > 0 ? spin_receive(handle, buf, cap, deadline) : 0;
    while (n == 0) {
        int64_t left = deadline - mono_now_us();
        if (left < 0) {
            left = 0;
        }
        struct timespec ts;
        ts.tv_sec = static_cast<time_t>(left / US_PER_S);
        ts.tv_nsec = static_cast<long>((left % US_PER_S) * NS_PER_US);
        struct pollfd pfd = {handle, POLLIN, 0};
        int rc = ppoll(&pfd, 1, &ts, nullptr);
        if (rc < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -errno;
        }
        if (rc == 0) {
            return 0;
        }
        n = receive_now(handle, buf, cap);
    }
    if (n > 0 && BUSY_POLL_US > 0) {
        note_answer();
    }
    return n;
}

void nic_close(void *, int handle)
{
    close(handle);
}

} // namespace

const EcNic ec_nic_system = {nic_open, nic_send, nic_recv, nic_close};
