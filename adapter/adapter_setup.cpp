// Binding the driver library and creating the adapter with its address.
#include <dlfcn.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>

#include "adapter/adapter.h"
#include "adapter/adapter_state.h"
#include "diag/log.h"
#include "platform/net_address.h"
#include "platform/privileges.h"
#include "platform/win_errors.h"

QueueEndpoint adapter_endpoint;

namespace
{

int linux_create_event()
{
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return fd >= 0 ? fd : -errno;
}

uint32_t linux_add_address(uint64_t luid, const uint8_t address[4], uint8_t prefix_length)
{
    // The library's LUID is the interface index.
    return net_add_ipv4_address(static_cast<uint32_t>(luid), address, prefix_length);
}

struct AdapterInterface {
    // Written on the main thread at start-up, before the command loop.
    uint32_t index;
};
AdapterInterface adapter_interface{0};

constexpr AdapterHost LINUX_HOST{process_has_network_admin_rights, linux_create_event,
                                 linux_add_address};

// Where each entry point lands in WintunEntryPoints, in binding order.
constexpr size_t ENTRY_POINT_OFFSETS[ADAPTER_ENTRY_POINT_COUNT] = {
    offsetof(WintunEntryPoints, WintunCreateAdapter),
    offsetof(WintunEntryPoints, WintunCloseAdapter),
    offsetof(WintunEntryPoints, WintunOpenAdapter),
    offsetof(WintunEntryPoints, WintunGetAdapterLUID),
    offsetof(WintunEntryPoints, WintunGetRunningDriverVersion),
    offsetof(WintunEntryPoints, WintunDeleteDriver),
    offsetof(WintunEntryPoints, WintunSetLogger),
    offsetof(WintunEntryPoints, WintunStartSession),
    offsetof(WintunEntryPoints, WintunEndSession),
    offsetof(WintunEntryPoints, WintunGetReadWaitEvent),
    offsetof(WintunEntryPoints, WintunReceivePacket),
    offsetof(WintunEntryPoints, WintunReleaseReceivePacket),
    offsetof(WintunEntryPoints, WintunAllocateSendPacket),
    offsetof(WintunEntryPoints, WintunSendPacket),
};
constexpr char LAST_ERROR_ENTRY_POINT[] = "VelkoraTunGetLastError";

// dlopen with a slash in the name opens that file and searches nothing.
void *open_by_path(const char *path)
{
    if (path[0] != '/' || access(path, R_OK) != 0) {
        return nullptr;
    }
    return dlopen(path, RTLD_NOW | RTLD_LOCAL);
}

// <directory of the executable>/../lib/<file>: the build tree and any
// install prefix. false when the path cannot be made.
bool library_beside_executable(char path[PATH_MAX])
{
    ssize_t length = readlink("/proc/self/exe", path, PATH_MAX - 1);
    if (length <= 0) {
        return false;
    }
    path[length] = '\0';
    char *slash = std::strrchr(path, '/');
    if (slash == nullptr) {
        return false;
    }
    size_t directory = static_cast<size_t>(slash - path);
    size_t tail = sizeof ADAPTER_LIBRARY_DIR_FROM_EXE - 1 + sizeof ADAPTER_LIBRARY_FILE;
    if (directory + tail > PATH_MAX) {
        return false;
    }
    std::memcpy(path + directory, ADAPTER_LIBRARY_DIR_FROM_EXE,
                sizeof ADAPTER_LIBRARY_DIR_FROM_EXE - 1);
    std::memcpy(path + directory + sizeof ADAPTER_LIBRARY_DIR_FROM_EXE - 1, ADAPTER_LIBRARY_FILE,
                sizeof ADAPTER_LIBRARY_FILE);
    return true;
}

// Only absolute paths: a bare name would follow LD_LIBRARY_PATH and the
// linker's search list, which whoever starts the service can point at a
// library of their own, run with the service's rights.
void *load_library()
{
    if (adapter_state.library_override[0] != '\0') {
        return open_by_path(adapter_state.library_override);
    }
    char path[PATH_MAX];
    if (library_beside_executable(path)) {
        void *library = open_by_path(path);
        if (library != nullptr) {
            return library;
        }
    }
    return open_by_path(ADAPTER_LIBRARY_INSTALLED);
}

void set_entry_point(size_t offset, void *symbol)
{
    std::memcpy(reinterpret_cast<char *>(&adapter_state.wintun) + offset, &symbol, sizeof symbol);
}

// Resolves the entry points in order and stops at the first missing one.
bool bind_entry_points(void *library)
{
    for (int i = 0; i < ADAPTER_ENTRY_POINT_COUNT; ++i) {
        void *symbol = dlsym(library, adapter_entry_point_names[i]);
        if (symbol == nullptr) {
            return false;
        }
        set_entry_point(ENTRY_POINT_OFFSETS[i], symbol);
    }
    void *last_error = dlsym(library, LAST_ERROR_ENTRY_POINT);
    if (last_error == nullptr) {
        return false;
    }
    set_entry_point(offsetof(WintunEntryPoints, VelkoraTunGetLastError), last_error);
    return true;
}

void clear_state()
{
    adapter_endpoint = QueueEndpoint{};
    adapter_state.adapter = nullptr;
    adapter_state.receive_worker.started = false;
    adapter_state.send_worker.started = false;
    adapter_state.close_adapter_flag.store(false);
    adapter_state.close_adapter_event = -1;
    adapter_interface.index = 0;
}

void failure_path()
{
    adapter_join_workers();
    adapter_unload_library();
}

uint32_t last_error()
{
    return adapter_state.wintun.VelkoraTunGetLastError();
}

} // namespace

AdapterState adapter_state{nullptr, {}, nullptr, nullptr, {}, {}, {false}, -1, LINUX_HOST, {}, {}};

const char *const adapter_entry_point_names[ADAPTER_ENTRY_POINT_COUNT] = {
    "WintunCreateAdapter",
    "WintunCloseAdapter",
    "WintunOpenAdapter",
    "WintunGetAdapterLUID",
    "WintunGetRunningDriverVersion",
    "WintunDeleteDriver",
    "WintunSetLogger",
    "WintunStartSession",
    "WintunEndSession",
    "WintunGetReadWaitEvent",
    "WintunReceivePacket",
    "WintunReleaseReceivePacket",
    "WintunAllocateSendPacket",
    "WintunSendPacket",
};

void adapter_set_host(const AdapterHost *host)
{
    adapter_state.host = host != nullptr ? *host : LINUX_HOST;
}

void adapter_set_library_path(const char *path)
{
    adapter_state.library_override[0] = '\0';
    if (path != nullptr) {
        std::strncpy(adapter_state.library_override, path,
                     sizeof adapter_state.library_override - 1);
        adapter_state.library_override[sizeof adapter_state.library_override - 1] = '\0';
    }
}

void adapter_unload_library()
{
    if (adapter_state.library != nullptr) {
        dlclose(adapter_state.library);
    }
    adapter_state.library = nullptr;
    adapter_state.wintun = WintunEntryPoints{};
}

void wintun_log_bridge(WINTUN_LOGGER_LEVEL level, uint64_t timestamp, const char *message)
{
    // The driver's level and time are not used: every driver line is [+].
    (void)level;
    (void)timestamp;
    log_message(LOG_INFO, LOG_CAT_GENERAL, "%s", message != nullptr ? message : "");
}

int wintun_bind()
{
    int status = ADAPTER_OK;
    if (!adapter_state.host.has_admin_rights()) {
        log_message(LOG_ERROR, LOG_CAT_GENERAL,
                    "Application isn't running with administration permissions.");
        status = ADAPTER_ERR_NOT_ADMIN;
    }
    clear_state();

    void *library = load_library();
    if (library != nullptr && bind_entry_points(library)) {
        adapter_state.library = library;
        adapter_state.wintun.WintunSetLogger(wintun_log_bridge);
        return status;
    }
    adapter_state.library = library;
    adapter_unload_library();
    log_message(LOG_ERROR, LOG_CAT_GENERAL, "Error initializing Loopback adapter %d.", status);
    return ADAPTER_ERR_SETUP;
}

int adapter_create()
{
    if (adapter_state.library == nullptr) {
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "Adapter library is not loaded %d",
                    ADAPTER_ERR_SETUP);
        return ADAPTER_ERR_SETUP;
    }
    int event = adapter_state.host.create_event();
    if (event < 0) {
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "Failed to create event %d", -event);
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "Error %d is %s", -event, log_errno_name(-event));
        failure_path();
        return ADAPTER_ERR_SETUP;
    }
    adapter_state.close_adapter_event = event;
    log_message(LOG_INFO, LOG_CAT_GENERAL, "Close adapter event created");

    WintunEntryPoints &wintun = adapter_state.wintun;
    adapter_state.adapter = wintun.WintunCreateAdapter(ADAPTER_NAME, ADAPTER_TUNNEL_TYPE, nullptr);
    if (adapter_state.adapter == nullptr) {
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "Failed to create an adapter %d",
                    static_cast<int>(last_error()));
        failure_path();
        return ADAPTER_ERR_SETUP;
    }
    log_message(LOG_INFO, LOG_CAT_GENERAL, "Ethernet adapter created");

    uint32_t version = wintun.WintunGetRunningDriverVersion();
    log_message(LOG_INFO, LOG_CAT_GENERAL, "Wintun v%u.%u loaded",
                (version >> ADAPTER_VERSION_MAJOR_SHIFT) & ADAPTER_VERSION_BYTE_MASK,
                version & ADAPTER_VERSION_BYTE_MASK);

    NET_LUID luid{};
    wintun.WintunGetAdapterLUID(adapter_state.adapter, &luid);
    // The library's LUID is the interface index.
    adapter_interface.index = static_cast<uint32_t>(luid.Value);
    uint32_t result =
        adapter_state.host.add_address(luid.Value, ADAPTER_IPV4_ADDRESS, ADAPTER_PREFIX_LENGTH);
    if (result == ERROR_SUCCESS || result == ERROR_OBJECT_ALREADY_EXISTS) {
        return ADAPTER_OK;
    }
    log_message(LOG_ERROR, LOG_CAT_GENERAL, "Failed to create an adapter %d",
                static_cast<int>(result));
    failure_path();
    return ADAPTER_ERR_ADDRESS;
}

uint32_t adapter_interface_index()
{
    return adapter_interface.index;
}

WINTUN_SESSION_HANDLE adapter_start_session()
{
    if (adapter_state.library == nullptr || adapter_state.adapter == nullptr) {
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "No adapter to open a session on %d",
                    ADAPTER_ERR_SETUP);
        return nullptr;
    }
    adapter_state.session =
        adapter_state.wintun.WintunStartSession(adapter_state.adapter, ADAPTER_RING_CAPACITY);
    if (adapter_state.session == nullptr) {
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "Failed to start a session %d",
                    static_cast<int>(last_error()));
    }
    return adapter_state.session;
}
