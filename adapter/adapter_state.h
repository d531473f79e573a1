// The adapter's process-wide state and the pieces the tests reach: the
// worker entries, the log bridge, the seam to the host system.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "adapter/adapter_config.h"
#include "platform/os_thread.h"
#include "platform/os_wait.h"
#include "platform/wintun.h"

struct WintunEntryPoints {
    WINTUN_CREATE_ADAPTER_FUNC *WintunCreateAdapter;
    WINTUN_CLOSE_ADAPTER_FUNC *WintunCloseAdapter;
    WINTUN_OPEN_ADAPTER_FUNC *WintunOpenAdapter;
    WINTUN_GET_ADAPTER_LUID_FUNC *WintunGetAdapterLUID;
    WINTUN_GET_RUNNING_DRIVER_VERSION_FUNC *WintunGetRunningDriverVersion;
    WINTUN_DELETE_DRIVER_FUNC *WintunDeleteDriver;
    WINTUN_SET_LOGGER_FUNC *WintunSetLogger;
    WINTUN_START_SESSION_FUNC *WintunStartSession;
    WINTUN_END_SESSION_FUNC *WintunEndSession;
    WINTUN_GET_READ_WAIT_EVENT_FUNC *WintunGetReadWaitEvent;
    WINTUN_RECEIVE_PACKET_FUNC *WintunReceivePacket;
    WINTUN_RELEASE_RECEIVE_PACKET_FUNC *WintunReleaseReceivePacket;
    WINTUN_ALLOCATE_SEND_PACKET_FUNC *WintunAllocateSendPacket;
    WINTUN_SEND_PACKET_FUNC *WintunSendPacket;
    // Bound after the 14 on Linux; GetLastError through the platform seam
    // on Windows, where it stands beside them.
    VELKORA_TUN_GET_LAST_ERROR_FUNC *VelkoraTunGetLastError;
};

struct AdapterWorker {
    OsThread thread;
    bool started;
    std::atomic<bool> running;
    std::atomic<int> exit_code;
};

// Host calls of adapter setup: the rights check, the event, the address.
struct AdapterHost {
    bool (*has_admin_rights)();
    // A manual-reset event the receive worker waits on: 0, or a negative
    // error code.
    int (*create_event)(OsWaitHandle *event);
    // 0, ERROR_OBJECT_ALREADY_EXISTS, or the failure code.
    uint32_t (*add_address)(uint64_t luid, const uint8_t address[4], uint8_t prefix_length);
};
struct AdapterState {
    void *library;
    WintunEntryPoints wintun;
    WINTUN_ADAPTER_HANDLE adapter;
    WINTUN_SESSION_HANDLE session;
    AdapterWorker receive_worker;
    AdapterWorker send_worker;
    // Set only by the failure path of adapter_create; ends both workers.
    std::atomic<bool> close_adapter_flag;
    // The manual-reset event (an eventfd on Linux: never read, so once
    // written it stays signalled). OS_WAIT_NONE while none exists.
    OsWaitHandle close_adapter_event;
    // The host calls in use (the Linux ones unless a test replaced them).
    AdapterHost host;
    // Set by adapter_set_library_path (tests); empty for the default.
    char library_override[ADAPTER_PATH_MAX];
    // The send worker's copy buffer for queue_peek.
    uint8_t send_copy[ADAPTER_SEND_BUFFER];
};

extern AdapterState adapter_state;

// Replaces the host calls (tests); nullptr restores the Linux ones.
void adapter_set_host(const AdapterHost *host);
// Loads the library from this path instead of the default (tests); nullptr
// restores the default.
void adapter_set_library_path(const char *path);

// The library's entry point names in binding order.
extern const char *const adapter_entry_point_names[ADAPTER_ENTRY_POINT_COUNT];

// WINTUN_LOGGER_CALLBACK installed by wintun_bind.
void wintun_log_bridge(WINTUN_LOGGER_LEVEL level, uint64_t timestamp, const WintunChar *message);

// UTF-8 of a zero-terminated UTF-16 string (the Windows driver's messages;
// each wchar_t holds one code unit), cut at a whole character to fit size
// bytes with the terminating zero; a lone surrogate becomes U+FFFD. Bytes
// written, zero not counted.
size_t adapter_utf8_of_utf16(const wchar_t *in, char *out, size_t size);

// Thread entries; exit code 0 or the receive failure's last-error number.
int adapter_receive_worker(WINTUN_SESSION_HANDLE session);
int adapter_send_worker(WINTUN_SESSION_HANDLE session);

// Sets close_adapter_flag and waits for the started workers to end.
void adapter_join_workers();
// Unloads the library and forgets its entry points.
void adapter_unload_library();
