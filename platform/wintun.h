// The virtual-adapter library's interface as the gateway binds it: the 14
// Wintun* entry points by name, loaded at run time. On Windows that is the
// Wintun driver's wintun.dll (UTF-16 strings, a HANDLE to wait on, the
// reason of a failure in GetLastError); on Linux it is libvelkora-tun.so,
// the project's library over /dev/net/tun, which adds
// VelkoraTunGetLastError. This header gives the function types for the
// binder on both, and the Linux library's declarations.
//
// Linux forms of the adapter calls:
// - strings are UTF-8 char strings;
// - the adapter name becomes the interface name: lower case, every byte
//   outside [a-z0-9_.-] becomes '-', cut to 15 bytes ("Velkora Adapter" ->
//   "velkora-adapter");
// - the LUID's Value is the interface index;
// - the read-wait event is a file descriptor that polls readable (POLLIN)
//   while received packets wait;
// - the logger's timestamp is nanoseconds since the Unix epoch (UTC);
// - a failing call leaves its reason in a per-thread last-error number,
//   read with VelkoraTunGetLastError (see platform/win_errors.h).
#pragma once

#include <cstdint>

#ifdef _WIN32

// Windows forms, as wintun.dll exports them (DWORD is 32 bits, BOOL an int,
// HANDLE a pointer; the calling convention is the one x64 has).
extern "C" {

typedef wchar_t WintunChar;
#define WINTUN_TEXT(text) L##text

struct _WINTUN_ADAPTER;
struct _TUN_SESSION;
typedef struct _WINTUN_ADAPTER *WINTUN_ADAPTER_HANDLE;
typedef struct _TUN_SESSION *WINTUN_SESSION_HANDLE;
// Declared as the system declares it, so that the two never disagree.
struct _GUID;
typedef struct _GUID GUID;

typedef union {
    uint64_t Value;
    struct {
        uint64_t Reserved : 24;
        uint64_t NetLuidIndex : 24;
        uint64_t IfType : 16;
    } Info;
} NET_LUID;

typedef enum {
    WINTUN_LOG_INFO = 0,
    WINTUN_LOG_WARN = 1,
    WINTUN_LOG_ERR = 2,
} WINTUN_LOGGER_LEVEL;

// Timestamp in 100 ns since 1601-01-01 UTC.
typedef void (*WINTUN_LOGGER_CALLBACK)(WINTUN_LOGGER_LEVEL level, uint64_t timestamp,
                                       const wchar_t *message);

typedef WINTUN_ADAPTER_HANDLE WINTUN_CREATE_ADAPTER_FUNC(const wchar_t *name,
                                                         const wchar_t *tunnel_type,
                                                         const GUID *requested_guid);
typedef void WINTUN_CLOSE_ADAPTER_FUNC(WINTUN_ADAPTER_HANDLE adapter);
typedef WINTUN_ADAPTER_HANDLE WINTUN_OPEN_ADAPTER_FUNC(const wchar_t *name);
typedef void WINTUN_GET_ADAPTER_LUID_FUNC(WINTUN_ADAPTER_HANDLE adapter, NET_LUID *luid);
typedef uint32_t WINTUN_GET_RUNNING_DRIVER_VERSION_FUNC(void);
typedef int WINTUN_DELETE_DRIVER_FUNC(void);
typedef void WINTUN_SET_LOGGER_FUNC(WINTUN_LOGGER_CALLBACK callback);
typedef WINTUN_SESSION_HANDLE WINTUN_START_SESSION_FUNC(WINTUN_ADAPTER_HANDLE adapter,
                                                        uint32_t capacity);
typedef void WINTUN_END_SESSION_FUNC(WINTUN_SESSION_HANDLE session);
// An event HANDLE, signalled while received packets wait.
typedef void *WINTUN_GET_READ_WAIT_EVENT_FUNC(WINTUN_SESSION_HANDLE session);
typedef uint8_t *WINTUN_RECEIVE_PACKET_FUNC(WINTUN_SESSION_HANDLE session, uint32_t *packet_size);
typedef void WINTUN_RELEASE_RECEIVE_PACKET_FUNC(WINTUN_SESSION_HANDLE session,
                                                const uint8_t *packet);
typedef uint8_t *WINTUN_ALLOCATE_SEND_PACKET_FUNC(WINTUN_SESSION_HANDLE session,
                                                  uint32_t packet_size);
typedef void WINTUN_SEND_PACKET_FUNC(WINTUN_SESSION_HANDLE session, const uint8_t *packet);
// GetLastError, read through the platform seam (os_last_error).
typedef uint32_t VELKORA_TUN_GET_LAST_ERROR_FUNC(void);

} // extern "C"

#else

typedef char WintunChar;
#define WINTUN_TEXT(text) text

extern "C" {

struct VelkoraTunAdapter;
struct VelkoraTunSession;
typedef VelkoraTunAdapter *WINTUN_ADAPTER_HANDLE;
typedef VelkoraTunSession *WINTUN_SESSION_HANDLE;

// Interface index in Value.
typedef struct {
    uint64_t Value;
} NET_LUID;

typedef struct {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
} GUID;

typedef enum {
    WINTUN_LOG_INFO = 0,
    WINTUN_LOG_WARN = 1,
    WINTUN_LOG_ERR = 2,
} WINTUN_LOGGER_LEVEL;

typedef void (*WINTUN_LOGGER_CALLBACK)(WINTUN_LOGGER_LEVEL level, uint64_t timestamp,
                                       const char *message);

typedef WINTUN_ADAPTER_HANDLE WINTUN_CREATE_ADAPTER_FUNC(const char *name, const char *tunnel_type,
                                                         const GUID *requested_guid);
typedef void WINTUN_CLOSE_ADAPTER_FUNC(WINTUN_ADAPTER_HANDLE adapter);
typedef WINTUN_ADAPTER_HANDLE WINTUN_OPEN_ADAPTER_FUNC(const char *name);
typedef void WINTUN_GET_ADAPTER_LUID_FUNC(WINTUN_ADAPTER_HANDLE adapter, NET_LUID *luid);
typedef uint32_t WINTUN_GET_RUNNING_DRIVER_VERSION_FUNC(void);
typedef int WINTUN_DELETE_DRIVER_FUNC(void);
typedef void WINTUN_SET_LOGGER_FUNC(WINTUN_LOGGER_CALLBACK callback);
typedef WINTUN_SESSION_HANDLE WINTUN_START_SESSION_FUNC(WINTUN_ADAPTER_HANDLE adapter,
                                                        uint32_t capacity);
typedef void WINTUN_END_SESSION_FUNC(WINTUN_SESSION_HANDLE session);
typedef int WINTUN_GET_READ_WAIT_EVENT_FUNC(WINTUN_SESSION_HANDLE session);
typedef uint8_t *WINTUN_RECEIVE_PACKET_FUNC(WINTUN_SESSION_HANDLE session, uint32_t *packet_size);
typedef void WINTUN_RELEASE_RECEIVE_PACKET_FUNC(WINTUN_SESSION_HANDLE session,
                                                const uint8_t *packet);
typedef uint8_t *WINTUN_ALLOCATE_SEND_PACKET_FUNC(WINTUN_SESSION_HANDLE session,
                                                  uint32_t packet_size);
typedef void WINTUN_SEND_PACKET_FUNC(WINTUN_SESSION_HANDLE session, const uint8_t *packet);
typedef uint32_t VELKORA_TUN_GET_LAST_ERROR_FUNC(void);

#define VELKORA_TUN_API __attribute__((visibility("default")))

// Creates the TUN interface (MTU 1500, down, no address). NULL on failure.
VELKORA_TUN_API WINTUN_CREATE_ADAPTER_FUNC WintunCreateAdapter;
// Closes the interface's descriptor; the kernel removes the interface.
VELKORA_TUN_API WINTUN_CLOSE_ADAPTER_FUNC WintunCloseAdapter;
// Attaches to an existing persistent TUN interface of that name.
VELKORA_TUN_API WINTUN_OPEN_ADAPTER_FUNC WintunOpenAdapter;
VELKORA_TUN_API WINTUN_GET_ADAPTER_LUID_FUNC WintunGetAdapterLUID;
// Bits 16..23 major, 0..7 minor; 0 (ERROR_FILE_NOT_FOUND) without /dev/net/tun.
VELKORA_TUN_API WINTUN_GET_RUNNING_DRIVER_VERSION_FUNC WintunGetRunningDriverVersion;
// Nothing is installed on Linux: always succeeds (nonzero).
VELKORA_TUN_API WINTUN_DELETE_DRIVER_FUNC WintunDeleteDriver;
// NULL stops the library's messages.
VELKORA_TUN_API WINTUN_SET_LOGGER_FUNC WintunSetLogger;
// One session per adapter; capacity bounds each of its two rings in bytes
// (VELKORA_TUN_MIN_RING_CAPACITY..VELKORA_TUN_MAX_RING_CAPACITY).
VELKORA_TUN_API WINTUN_START_SESSION_FUNC WintunStartSession;
VELKORA_TUN_API WINTUN_END_SESSION_FUNC WintunEndSession;
// A descriptor to poll for POLLIN; -1 for an invalid session.
VELKORA_TUN_API WINTUN_GET_READ_WAIT_EVENT_FUNC WintunGetReadWaitEvent;
// The next packet from the PC, or NULL: ERROR_NO_MORE_ITEMS when none waits
// (or the receive ring holds too many unreleased packets), otherwise the
// errno of the failed read.
VELKORA_TUN_API WINTUN_RECEIVE_PACKET_FUNC WintunReceivePacket;
VELKORA_TUN_API WINTUN_RELEASE_RECEIVE_PACKET_FUNC WintunReleaseReceivePacket;
// A buffer of 1..65535 bytes in the ring toward the PC, or NULL:
// ERROR_BUFFER_OVERFLOW when the ring is full, ERROR_INVALID_PARAMETER for
// a size out of range.
VELKORA_TUN_API WINTUN_ALLOCATE_SEND_PACKET_FUNC WintunAllocateSendPacket;
// Writes the filled buffer to the interface and gives its ring space back.
VELKORA_TUN_API WINTUN_SEND_PACKET_FUNC WintunSendPacket;
// The calling thread's last-error number, as GetLastError gives it.
VELKORA_TUN_API VELKORA_TUN_GET_LAST_ERROR_FUNC VelkoraTunGetLastError;

} // extern "C"

#endif
