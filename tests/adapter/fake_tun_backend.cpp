// In-memory backend of the TUN seam for libvelkora-tun-fake.so. The wait
// descriptor is an eventfd that is readable while packets from the PC wait.
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/tun_device.h"
#include "platform/tun_library.h"
#include "tests/adapter/fake_tun.h"

namespace
{

struct FakeTun {
    std::mutex lock;
    std::deque<std::vector<uint8_t>> from_pc;
    std::deque<std::vector<uint8_t>> to_pc;
    int wait_fd = -1;
    int receive_error = 0;
    int open_error = 0;
    int64_t version = 1;
    std::string opened_name;
};

FakeTun fake;

void signal_wait_fd()
{
    uint64_t one = 1;
    if (fake.wait_fd >= 0) {
        ssize_t written = write(fake.wait_fd, &one, sizeof one);
        (void)written;
    }
}

void clear_wait_fd()
{
    uint64_t count;
    if (fake.wait_fd >= 0) {
        ssize_t got = read(fake.wait_fd, &count, sizeof count);
        (void)got;
    }
}

} // namespace

int tun_device_open(const char *ifname, uint32_t mtu, bool must_exist, TunDevice *device)
{
    (void)mtu;
    std::lock_guard<std::mutex> hold(fake.lock);
    if (fake.open_error != 0) {
        int error = fake.open_error;
        fake.open_error = 0;
        return -error;
    }
    if (must_exist) {
        return -ENODEV;
    }
    int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) {
        return -errno;
    }
    fake.wait_fd = fd;
    fake.opened_name = ifname;
    device->fd = fd;
    device->ifindex = FAKE_TUN_IFINDEX;
    std::memset(device->name, 0, sizeof device->name);
    std::memcpy(device->name, ifname, strnlen(ifname, TUN_IFNAME_MAX));
    if (!fake.from_pc.empty()) {
        signal_wait_fd();
    }
    return 0;
}

int tun_device_send(TunDevice *device, const uint8_t *packet, uint32_t length)
{
    (void)device;
    std::lock_guard<std::mutex> hold(fake.lock);
    fake.to_pc.emplace_back(packet, packet + length);
    return static_cast<int>(length);
}

int tun_device_receive(TunDevice *device, uint8_t *buffer, uint32_t capacity, int timeout_ms)
{
    (void)device;
    (void)timeout_ms;
    std::lock_guard<std::mutex> hold(fake.lock);
    if (fake.receive_error != 0) {
        return -fake.receive_error;
    }
    if (fake.from_pc.empty()) {
        return -EAGAIN;
    }
    std::vector<uint8_t> packet = std::move(fake.from_pc.front());
    fake.from_pc.pop_front();
    if (fake.from_pc.empty()) {
        clear_wait_fd();
    }
    uint32_t length = packet.size() < capacity ? static_cast<uint32_t>(packet.size()) : capacity;
    if (length > 0) {
        std::memcpy(buffer, packet.data(), length);
    }
    return static_cast<int>(length);
}

int tun_device_wait_fd(const TunDevice *device)
{
    return device->fd;
}

void tun_device_close(TunDevice *device)
{
    std::lock_guard<std::mutex> hold(fake.lock);
    if (device->fd >= 0) {
        close(device->fd);
    }
    if (fake.wait_fd == device->fd) {
        fake.wait_fd = -1;
    }
    device->fd = -1;
}

int64_t tun_driver_version()
{
    std::lock_guard<std::mutex> hold(fake.lock);
    return fake.version;
}

extern "C" {

void fake_tun_reset(void)
{
    std::lock_guard<std::mutex> hold(fake.lock);
    fake.from_pc.clear();
    fake.to_pc.clear();
    fake.receive_error = 0;
    fake.open_error = 0;
    fake.version = 1;
    fake.opened_name.clear();
    clear_wait_fd();
    tun_library_stats.send_refused.store(0);
}

void fake_tun_from_pc(const uint8_t *packet, uint32_t length)
{
    std::lock_guard<std::mutex> hold(fake.lock);
    fake.from_pc.emplace_back(packet, packet + length);
    signal_wait_fd();
}

int fake_tun_to_pc(uint8_t *buffer, uint32_t capacity)
{
    std::lock_guard<std::mutex> hold(fake.lock);
    if (fake.to_pc.empty()) {
        return -1;
    }
    std::vector<uint8_t> packet = std::move(fake.to_pc.front());
    fake.to_pc.pop_front();
    uint32_t length = packet.size() < capacity ? static_cast<uint32_t>(packet.size()) : capacity;
    if (length > 0) {
        std::memcpy(buffer, packet.data(), length);
    }
    return static_cast<int>(packet.size());
}

uint32_t fake_tun_to_pc_count(void)
{
    std::lock_guard<std::mutex> hold(fake.lock);
    return static_cast<uint32_t>(fake.to_pc.size());
}

void fake_tun_fail_receive(int error)
{
    std::lock_guard<std::mutex> hold(fake.lock);
    fake.receive_error = error;
    signal_wait_fd();
}

void fake_tun_fail_open(int error)
{
    std::lock_guard<std::mutex> hold(fake.lock);
    fake.open_error = error;
}

void fake_tun_set_version(int64_t version)
{
    std::lock_guard<std::mutex> hold(fake.lock);
    fake.version = version;
}

const char *fake_tun_opened_name(void)
{
    std::lock_guard<std::mutex> hold(fake.lock);
    return fake.opened_name.c_str();
}

void fake_tun_log(const char *message)
{
    tun_log(WINTUN_LOG_ERR, "%s", message);
}

uint64_t fake_tun_send_refused(void)
{
    return tun_library_stats.send_refused.load();
}

} // extern "C"
