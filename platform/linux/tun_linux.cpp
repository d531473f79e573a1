// Linux backend of the TUN seam: /dev/net/tun with IFF_TUN | IFF_NO_PI, so
// that reads and writes carry bare IP packets.
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/tun_device.h"

namespace
{

// Copies at most limit bytes of an interface name and terminates it.
void copy_name(char *out, const char *name, size_t limit)
{
    size_t length = strnlen(name, limit);
    std::memcpy(out, name, length);
    out[length] = '\0';
}

int set_mtu(const char *ifname, uint32_t mtu)
{
    int control = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (control < 0) {
        return -errno;
    }
    ifreq request{};
    copy_name(request.ifr_name, ifname, IFNAMSIZ - 1);
    request.ifr_mtu = static_cast<int>(mtu);
    int result = ioctl(control, SIOCSIFMTU, &request) < 0 ? -errno : 0;
    close(control);
    return result;
}

// The adapter carries IPv4 only: the bridge frames everything it takes
// from the adapter as IPv4, so the kernel's own IPv6 traffic (router
// solicitations, neighbour discovery) must not enter it. Where IPv6 is not
// built in, or /proc/sys is read-only, there is nothing to turn off or the
// setting stays; the adapter works either way.
void disable_ipv6(const char *ifname)
{
    char path[128];
    int length = snprintf(path, sizeof path, "/proc/sys/net/ipv6/conf/%s/disable_ipv6", ifname);
    if (length < 0 || static_cast<size_t>(length) >= sizeof path) {
        return;
    }
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    ssize_t written = write(fd, "1", 1);
    (void)written;
    close(fd);
}

} // namespace

int tun_device_open(const char *ifname, uint32_t mtu, bool must_exist, TunDevice *device)
{
    if (must_exist && if_nametoindex(ifname) == 0) {
        return -ENODEV;
    }
    int fd = open(TUN_CLONE_DEVICE, O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return -errno;
    }
    ifreq request{};
    copy_name(request.ifr_name, ifname, IFNAMSIZ - 1);
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    if (ioctl(fd, TUNSETIFF, &request) < 0) {
        int error = errno;
        close(fd);
        return -error;
    }
    int result = set_mtu(request.ifr_name, mtu);
    if (result == 0) {
        disable_ipv6(request.ifr_name);
    }
    unsigned index = if_nametoindex(request.ifr_name);
    if (result == 0 && index == 0) {
        result = -errno;
    }
    if (result < 0) {
        close(fd);
        return result;
    }
    device->fd = fd;
    device->ifindex = index;
    copy_name(device->name, request.ifr_name, TUN_IFNAME_MAX);
    return 0;
}

int tun_device_send(TunDevice *device, const uint8_t *packet, uint32_t length)
{
    for (;;) {
        ssize_t written = write(device->fd, packet, length);
        if (written >= 0) {
            return static_cast<int>(written);
        }
        if (errno != EINTR) {
            return -errno;
        }
    }
}

int tun_device_receive(TunDevice *device, uint8_t *buffer, uint32_t capacity, int timeout_ms)
{
    if (timeout_ms > 0) {
        pollfd wait{device->fd, POLLIN, 0};
        int ready = poll(&wait, 1, timeout_ms);
        if (ready < 0) {
            return -errno;
        }
        if (ready == 0) {
            return -EAGAIN;
        }
    }
    for (;;) {
        ssize_t length = read(device->fd, buffer, capacity);
        if (length >= 0) {
            return static_cast<int>(length);
        }
        if (errno != EINTR) {
            return -errno;
        }
    }
}

int tun_device_wait_fd(const TunDevice *device)
{
    return device->fd;
}

void tun_device_close(TunDevice *device)
{
    if (device->fd >= 0) {
        close(device->fd);
    }
    device->fd = -1;
}

int64_t tun_driver_version()
{
    if (access(TUN_CLONE_DEVICE, F_OK) < 0) {
        return -errno;
    }
    return static_cast<int64_t>((TUN_VERSION_MAJOR << TUN_VERSION_MAJOR_SHIFT) | TUN_VERSION_MINOR);
}
