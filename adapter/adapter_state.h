// The adapter's process-wide state and the pieces the tests reach: the
// worker entries, the log bridge, the seam to the host system.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "adapter/adapter_config.h"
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
    // Bound after the 14, as GetLastError stands beside them on Windows.
    VELKORA_TUN_GET_LAST_ERROR_FUNC *VelkoraTunGetLastError;
};

struct AdapterWorker {
    pthread_t thread;
    bool started;
    std::atomic<bool> running;
    std::atomic<int> exit_code;
};

// Host calls of adapter setup: the rights check, the event, the address.
struct AdapterHost {
    bool (*has_admin_rights)();
    // A pollable manual-reset event: descriptor, or -errno.
    int (*create_event)();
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
    // eventfd standing for the manual-reset event: never read, so once
    // written it stays signalled. -1 while none exists.
    int close_adapter_event;
    // The host calls in use (the Linux ones unless a test replaced them).
    AdapterHost host;
    // Set by adapter_set_library_path (tests); empty for the default.
    char library_override[4096];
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
void wintun_log_bridge(WINTUN_LOGGER_LEVEL level, uint64_t timestamp, const char *message);

// Thread entries; exit code 0 or the receive failure's last-error number.
int adapter_receive_worker(WINTUN_SESSION_HANDLE session);
int adapter_send_worker(WINTUN_SESSION_HANDLE session);

// Sets close_adapter_flag and waits for the started workers to end.
void adapter_join_workers();
// Unloads the library and forgets its entry points.
void adapter_unload_library();
