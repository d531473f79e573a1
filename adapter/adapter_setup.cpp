// Binding the driver library and creating the adapter with its address.
#include <cstddef>
#include <cstring>

#include "adapter/adapter.h"
#include "adapter/adapter_state.h"
#include "diag/log.h"
#include "platform/net_address.h"
#include "platform/os_library.h"
#include "platform/os_wait.h"
#include "platform/privileges.h"
#include "platform/win_errors.h"

QueueEndpoint adapter_endpoint;

namespace
{

struct AdapterInterface {
    // Written on the main thread at start-up, before the command loop.
    uint32_t index;
};
AdapterInterface adapter_interface{0};

constexpr AdapterHost SYSTEM_HOST{process_has_network_admin_rights, os_manual_event_create,
                                  net_add_adapter_ipv4_address};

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

// <directory of the executable><ADAPTER_LIBRARY_DIR_FROM_EXE><file>: on
// Linux the build tree and any install prefix, on Windows the DLL beside
// the executable. false when the path cannot be made.
bool library_beside_executable(char path[ADAPTER_PATH_MAX])
{
    if (!os_executable_folder(path, ADAPTER_PATH_MAX)) {
        return false;
    }
    size_t directory = std::strlen(path);
    size_t tail = sizeof ADAPTER_LIBRARY_DIR_FROM_EXE - 1 + sizeof ADAPTER_LIBRARY_FILE;
    if (directory + tail > ADAPTER_PATH_MAX) {
        return false;
    }
    std::memcpy(path + directory, ADAPTER_LIBRARY_DIR_FROM_EXE,
                sizeof ADAPTER_LIBRARY_DIR_FROM_EXE - 1);
    std::memcpy(path + directory + sizeof ADAPTER_LIBRARY_DIR_FROM_EXE - 1, ADAPTER_LIBRARY_FILE,
                sizeof ADAPTER_LIBRARY_FILE);
    return true;
}

// Only absolute paths: a bare name would follow LD_LIBRARY_PATH, the
// linker's search list or the DLL search order, which whoever starts the
// service can point at a library of their own, run with the service's
// rights.
void *load_library()
{
    if (adapter_state.library_override[0] != '\0') {
        return os_library_open(adapter_state.library_override);
    }
    char path[ADAPTER_PATH_MAX];
    if (library_beside_executable(path)) {
        void *library = os_library_open(path);
        if (library != nullptr) {
            return library;
        }
    }
    if (ADAPTER_LIBRARY_INSTALLED[0] == '\0') {
        return nullptr;
    }
    return os_library_open(ADAPTER_LIBRARY_INSTALLED);
}

void set_entry_point(size_t offset, void *symbol)
{
    std::memcpy(reinterpret_cast<char *>(&adapter_state.wintun) + offset, &symbol, sizeof symbol);
}

// Resolves the entry points in order and stops at the first missing one.
bool bind_entry_points(void *library)
{
    for (int i = 0; i < ADAPTER_ENTRY_POINT_COUNT; ++i) {
        void *symbol = os_library_symbol(library, adapter_entry_point_names[i]);
        if (symbol == nullptr) {
            return false;
        }
        set_entry_point(ENTRY_POINT_OFFSETS[i], symbol);
    }
    if (!ADAPTER_LAST_ERROR_IN_LIBRARY) {
        adapter_state.wintun.VelkoraTunGetLastError = os_last_error;
        return true;
    }
    void *last_error = os_library_symbol(library, LAST_ERROR_ENTRY_POINT);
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
    adapter_state.close_adapter_event = OS_WAIT_NONE;
    adapter_interface.index = 0;
}

void failure_path()
{
    adapter_join_workers();
    adapter_unload_library();
}

// The driver's message as the log takes it: UTF-8. The Linux library's
// messages are UTF-8 already, Windows' are UTF-16.
[[maybe_unused]] const char *driver_text(const char *message, char (&)[ADAPTER_LOG_TEXT_MAX])
{
    return message != nullptr ? message : "";
}

[[maybe_unused]] const char *driver_text(const wchar_t *message, char (&text)[ADAPTER_LOG_TEXT_MAX])
{
    if (message == nullptr) {
        return "";
    }
    adapter_utf8_of_utf16(message, text, sizeof text);
    return text;
}

// UTF-16 and UTF-8, for the Windows driver's messages.
constexpr uint32_t HIGH_SURROGATE_FIRST = 0xD800;
constexpr uint32_t LOW_SURROGATE_FIRST = 0xDC00;
constexpr uint32_t SURROGATE_LAST = 0xDFFF;
constexpr uint32_t SURROGATE_PAYLOAD_MASK = 0x3FF;
constexpr int SURROGATE_PAYLOAD_BITS = 10;
constexpr uint32_t SUPPLEMENTARY_FIRST = 0x10000;
constexpr uint32_t REPLACEMENT_CHARACTER = 0xFFFD;
constexpr uint32_t UTF16_UNIT_MASK = 0xFFFF;
constexpr uint32_t UTF8_ONE_BYTE_END = 0x80;
constexpr uint32_t UTF8_TWO_BYTE_END = 0x800;
constexpr uint8_t UTF8_LEAD_TWO = 0xC0;
constexpr uint8_t UTF8_LEAD_THREE = 0xE0;
constexpr uint8_t UTF8_LEAD_FOUR = 0xF0;
constexpr uint8_t UTF8_CONTINUATION = 0x80;
constexpr uint32_t UTF8_CONTINUATION_MASK = 0x3F;
constexpr int UTF8_CONTINUATION_BITS = 6;
constexpr size_t UTF8_MAX_BYTES = 4;

// The code point at in[*i], *i moved past it: a surrogate pair joined, a
// lone surrogate replaced.
uint32_t next_code_point(const wchar_t *in, size_t *i)
{
    uint32_t unit = static_cast<uint32_t>(in[*i]) & UTF16_UNIT_MASK;
    *i += 1;
    if (unit < HIGH_SURROGATE_FIRST || unit > SURROGATE_LAST) {
        return unit;
    }
    uint32_t low = static_cast<uint32_t>(in[*i]) & UTF16_UNIT_MASK;
    if (unit >= LOW_SURROGATE_FIRST || low < LOW_SURROGATE_FIRST || low > SURROGATE_LAST) {
        return REPLACEMENT_CHARACTER;
    }
    *i += 1;
    return SUPPLEMENTARY_FIRST + (((unit & SURROGATE_PAYLOAD_MASK) << SURROGATE_PAYLOAD_BITS) |
                                  (low & SURROGATE_PAYLOAD_MASK));
}

// The UTF-8 bytes of one code point; their number.
size_t utf8_encode(uint32_t c, uint8_t bytes[UTF8_MAX_BYTES])
{
    if (c < UTF8_ONE_BYTE_END) {
        bytes[0] = static_cast<uint8_t>(c);
        return 1;
    }
    size_t n = c < UTF8_TWO_BYTE_END ? 2 : c < SUPPLEMENTARY_FIRST ? 3 : 4;
    const uint8_t lead[] = {0, 0, UTF8_LEAD_TWO, UTF8_LEAD_THREE, UTF8_LEAD_FOUR};
    for (size_t k = n - 1; k > 0; --k) {
        bytes[k] = static_cast<uint8_t>(UTF8_CONTINUATION | (c & UTF8_CONTINUATION_MASK));
        c >>= UTF8_CONTINUATION_BITS;
    }
    bytes[0] = static_cast<uint8_t>(lead[n] | c);
    return n;
}

uint32_t last_error()
{
    return adapter_state.wintun.VelkoraTunGetLastError();
}

} // namespace

size_t adapter_utf8_of_utf16(const wchar_t *in, char *out, size_t size)
{
    if (size == 0) {
        return 0;
    }
    size_t used = 0;
    for (size_t i = 0; in[i] != 0;) {
        uint8_t bytes[UTF8_MAX_BYTES];
        size_t n = utf8_encode(next_code_point(in, &i), bytes);
        if (used + n >= size) {
            break;
        }
        std::memcpy(out + used, bytes, n);
        used += n;
    }
    out[used] = '\0';
    return used;
}

AdapterState adapter_state{nullptr, {},           nullptr,     nullptr, {}, {},
                           {false}, OS_WAIT_NONE, SYSTEM_HOST, {},      {}};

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
    adapter_state.host = host != nullptr ? *host : SYSTEM_HOST;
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
    os_library_close(adapter_state.library);
    adapter_state.library = nullptr;
    adapter_state.wintun = WintunEntryPoints{};
}

void wintun_log_bridge(WINTUN_LOGGER_LEVEL level, uint64_t timestamp, const WintunChar *message)
{
    // The driver's level and time are not used: every driver line is [+].
    (void)level;
    (void)timestamp;
    char text[ADAPTER_LOG_TEXT_MAX];
    log_message(LOG_INFO, LOG_CAT_GENERAL, "%s", driver_text(message, text));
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
    OsWaitHandle event = OS_WAIT_NONE;
    int refused = adapter_state.host.create_event(&event);
    if (refused < 0) {
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "Failed to create event %d", -refused);
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "Error %d is %s", -refused,
                    log_errno_name(-refused));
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
    adapter_interface.index = net_adapter_index(luid.Value);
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
