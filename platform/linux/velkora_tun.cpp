// libvelkora-tun: the virtual adapter on a Linux TUN interface, offered
// through the Wintun* entry points the gateway binds by name.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "platform/platform_config.h"
#include "platform/tun_device.h"
#include "platform/tun_library.h"
#include "platform/tun_ring.h"
#include "platform/win_errors.h"
#include "platform/wintun.h"

struct VelkoraTunSession {
    VelkoraTunAdapter *adapter;
    // Toward the PC: taken by WintunAllocateSendPacket, given back by
    // WintunSendPacket once written.
    std::mutex send_lock;
    TunRing send_ring;
    // From the PC: each read packet waits here until it is released.
    std::mutex receive_lock;
    TunRing receive_ring;
    uint8_t receive_scratch[TUN_MAX_PACKET];
    // A run of failed writes is reported once, at its start.
    bool write_failing;
};

struct VelkoraTunAdapter {
    bool in_use;
    TunDevice device;
    VelkoraTunSession *session;
};

TunLibraryStats tun_library_stats;

namespace
{

struct TunLibrary {
    std::mutex lock; // guards the adapter table
    VelkoraTunAdapter adapters[TUN_MAX_ADAPTERS];
    std::atomic<WINTUN_LOGGER_CALLBACK> logger;
};

TunLibrary tun_library;

// GetLastError's per-thread number.
thread_local uint32_t tun_last_error = ERROR_SUCCESS;

void set_last_error(uint32_t code)
{
    tun_last_error = code;
}

uint32_t code_of(int negative_errno)
{
    return static_cast<uint32_t>(-negative_errno);
}

uint64_t now_nanoseconds()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<uint64_t>(now.tv_sec) * TUN_NANOSECONDS_PER_SECOND +
           static_cast<uint64_t>(now.tv_nsec);
}

bool name_byte_allowed(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
}

VelkoraTunAdapter *free_slot()
{
    for (VelkoraTunAdapter &adapter : tun_library.adapters) {
        if (!adapter.in_use) {
            return &adapter;
        }
    }
    return nullptr;
}

WINTUN_ADAPTER_HANDLE adapter_open(const char *name, bool must_exist)
{
    char ifname[TUN_IFNAME_MAX + 1];
    if (!tun_interface_name(name, ifname)) {
        tun_log(WINTUN_LOG_ERR, "Adapter name cannot name an interface");
        set_last_error(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::lock_guard<std::mutex> hold(tun_library.lock);
    VelkoraTunAdapter *adapter = free_slot();
    if (adapter == nullptr) {
        tun_log(WINTUN_LOG_ERR, "No free adapter slot for %s", ifname);
        set_last_error(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    int result = tun_device_open(ifname, TUN_MTU, must_exist, &adapter->device);
    if (result < 0) {
        tun_log(WINTUN_LOG_ERR, "Cannot open interface %s: %d", ifname, code_of(result));
        set_last_error(code_of(result));
        return nullptr;
    }
    adapter->in_use = true;
    adapter->session = nullptr;
    tun_log(WINTUN_LOG_INFO, "Interface %s (index %u) opened", adapter->device.name,
            adapter->device.ifindex);
    set_last_error(ERROR_SUCCESS);
    return adapter;
}

bool session_valid(WINTUN_SESSION_HANDLE session)
{
    if (session == nullptr) {
        set_last_error(ERROR_INVALID_PARAMETER);
        return false;
    }
    return true;
}

void session_free(VelkoraTunSession *session)
{
    tun_ring_free(&session->send_ring);
    tun_ring_free(&session->receive_ring);
    delete session;
}

} // namespace

void tun_log(WINTUN_LOGGER_LEVEL level, const char *format, ...)
{
    WINTUN_LOGGER_CALLBACK logger = tun_library.logger.load();
    if (logger == nullptr) {
        return;
    }
    char text[TUN_LOG_BUFFER];
    va_list args;
    va_start(args, format);
    int written = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (written < 0) {
        text[0] = '\0';
    }
    logger(level, now_nanoseconds(), text);
}

bool tun_interface_name(const char *adapter_name, char out[TUN_IFNAME_MAX + 1])
{
    if (adapter_name == nullptr) {
        return false;
    }
    int length = 0;
    for (const char *c = adapter_name; *c != '\0' && length < TUN_IFNAME_MAX; ++c) {
        char lower = (*c >= 'A' && *c <= 'Z') ? static_cast<char>(*c - 'A' + 'a') : *c;
        out[length++] = name_byte_allowed(lower) ? lower : '-';
    }
    out[length] = '\0';
    return length > 0;
}

extern "C" {

WINTUN_ADAPTER_HANDLE WintunCreateAdapter(const char *name, const char *tunnel_type,
                                          const GUID *requested_guid)
{
    // The tunnel type and GUID have no Linux counterpart.
    (void)tunnel_type;
    (void)requested_guid;
    return adapter_open(name, false);
}

WINTUN_ADAPTER_HANDLE WintunOpenAdapter(const char *name)
{
    return adapter_open(name, true);
}

void WintunCloseAdapter(WINTUN_ADAPTER_HANDLE adapter)
{
    if (adapter == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> hold(tun_library.lock);
    if (!adapter->in_use) {
        return;
    }
    if (adapter->session != nullptr) {
        session_free(adapter->session);
        adapter->session = nullptr;
    }
    tun_device_close(&adapter->device);
    adapter->in_use = false;
}

void WintunGetAdapterLUID(WINTUN_ADAPTER_HANDLE adapter, NET_LUID *luid)
{
    if (luid == nullptr) {
        return;
    }
    luid->Value = adapter != nullptr ? adapter->device.ifindex : 0;
}

uint32_t WintunGetRunningDriverVersion(void)
{
    int64_t version = tun_driver_version();
    if (version < 0) {
        set_last_error(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    return static_cast<uint32_t>(version);
}

int WintunDeleteDriver(void)
{
    return 1;
}

void WintunSetLogger(WINTUN_LOGGER_CALLBACK callback)
{
    tun_library.logger.store(callback);
}

WINTUN_SESSION_HANDLE WintunStartSession(WINTUN_ADAPTER_HANDLE adapter, uint32_t capacity)
{
    if (adapter == nullptr || capacity < VELKORA_TUN_MIN_RING_CAPACITY ||
        capacity > VELKORA_TUN_MAX_RING_CAPACITY) {
        tun_log(WINTUN_LOG_ERR, "Session refused: ring capacity %u", capacity);
        set_last_error(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::lock_guard<std::mutex> hold(tun_library.lock);
    if (adapter->session != nullptr) {
        set_last_error(ERROR_ALREADY_EXISTS);
        return nullptr;
    }
    auto *session = new (std::nothrow) VelkoraTunSession;
    if (session == nullptr) {
        set_last_error(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    session->send_ring.memory = nullptr;
    session->receive_ring.memory = nullptr;
    if (tun_ring_init(&session->send_ring, capacity) < 0 ||
        tun_ring_init(&session->receive_ring, capacity) < 0) {
        tun_log(WINTUN_LOG_ERR, "Cannot allocate rings of %u bytes", capacity);
        session_free(session);
        set_last_error(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    session->adapter = adapter;
    session->write_failing = false;
    adapter->session = session;
    set_last_error(ERROR_SUCCESS);
    return session;
}

void WintunEndSession(WINTUN_SESSION_HANDLE session)
{
    if (session == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> hold(tun_library.lock);
    session->adapter->session = nullptr;
    session_free(session);
}

int WintunGetReadWaitEvent(WINTUN_SESSION_HANDLE session)
{
    if (!session_valid(session)) {
        return -1;
    }
    return tun_device_wait_fd(&session->adapter->device);
}

uint8_t *WintunReceivePacket(WINTUN_SESSION_HANDLE session, uint32_t *packet_size)
{
    if (!session_valid(session) || packet_size == nullptr) {
        set_last_error(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::lock_guard<std::mutex> hold(session->receive_lock);
    // Read only what can be kept: the packet waits in the ring until released.
    if (!tun_ring_fits(&session->receive_ring, TUN_MAX_PACKET)) {
        set_last_error(ERROR_NO_MORE_ITEMS);
        return nullptr;
    }
    int length = tun_device_receive(&session->adapter->device, session->receive_scratch,
                                    sizeof session->receive_scratch, 0);
    if (length == -EAGAIN || length == -EWOULDBLOCK) {
        set_last_error(ERROR_NO_MORE_ITEMS);
        return nullptr;
    }
    if (length < 0) {
        set_last_error(code_of(length));
        return nullptr;
    }
    uint8_t *packet = tun_ring_take(&session->receive_ring, static_cast<uint32_t>(length));
    std::memcpy(packet, session->receive_scratch, static_cast<size_t>(length));
    *packet_size = static_cast<uint32_t>(length);
    return packet;
}

void WintunReleaseReceivePacket(WINTUN_SESSION_HANDLE session, const uint8_t *packet)
{
    if (session == nullptr || packet == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> hold(session->receive_lock);
    tun_ring_give(&session->receive_ring, packet);
}

uint8_t *WintunAllocateSendPacket(WINTUN_SESSION_HANDLE session, uint32_t packet_size)
{
    if (!session_valid(session)) {
        return nullptr;
    }
    if (packet_size == 0 || packet_size > TUN_MAX_PACKET) {
        set_last_error(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::lock_guard<std::mutex> hold(session->send_lock);
    uint8_t *packet = tun_ring_take(&session->send_ring, packet_size);
    if (packet == nullptr) {
        tun_library_stats.send_refused.fetch_add(1);
        set_last_error(ERROR_BUFFER_OVERFLOW);
        return nullptr;
    }
    return packet;
}

void WintunSendPacket(WINTUN_SESSION_HANDLE session, const uint8_t *packet)
{
    if (session == nullptr || packet == nullptr) {
        return;
    }
    uint32_t size = tun_ring_size_of(packet);
    // A TUN write hands the packet to the kernel at once; it never blocks.
    int result = tun_device_send(&session->adapter->device, packet, size);
    std::lock_guard<std::mutex> hold(session->send_lock);
    if (result < 0) {
        tun_library_stats.write_failed.fetch_add(1);
        if (!session->write_failing) {
            tun_log(WINTUN_LOG_ERR, "Cannot write a packet of %u bytes to %s: %d", size,
                    session->adapter->device.name, code_of(result));
        }
        session->write_failing = true;
    } else {
        tun_library_stats.sent.fetch_add(1);
        session->write_failing = false;
    }
    tun_ring_give(&session->send_ring, packet);
}

uint32_t VelkoraTunGetLastError(void)
{
    return tun_last_error;
}

} // extern "C"
