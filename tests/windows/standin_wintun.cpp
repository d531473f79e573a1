// A stand-in for wintun.dll, for the tests under Wine only: the 14 entry
// points of the Wintun API over in-memory rings, with no driver behind them.
// Adapters are created and opened by name and get a LUID; a session has a
// ring toward the PC, whose packets are counted and dropped, and a ring
// toward the gateway, filled only through StandInWintunInject, with a real
// event (CreateEventW) that is set while packets wait. Which entry points
// the library exports is chosen by the .def file it is linked with, so that
// one source also gives the variant lacking an entry point.
//
// With GW_STANDIN_TRACE naming a file, every call is appended to it as one
// line, so that a test sees what the gateway called and with which names.
#include <windows.h>
// NET_LUID
#include <ifdef.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "standin_config.h"

extern "C" {

// The API's handles are plain pointers to these structs, so a handle is only as good as the memory
// behind it.
struct StandInAdapter;
struct StandInSession;
typedef StandInAdapter *WINTUN_ADAPTER_HANDLE;
typedef StandInSession *WINTUN_SESSION_HANDLE;

typedef enum {
    WINTUN_LOG_INFO = 0,
    WINTUN_LOG_WARN = 1,
    WINTUN_LOG_ERR = 2,
} WINTUN_LOGGER_LEVEL;

typedef void(CALLBACK *WINTUN_LOGGER_CALLBACK)(WINTUN_LOGGER_LEVEL level, DWORD64 timestamp,
                                               LPCWSTR message);

WINTUN_ADAPTER_HANDLE WINAPI WintunCreateAdapter(LPCWSTR name, LPCWSTR tunnel_type,
                                                 const GUID *requested_guid);
WINTUN_ADAPTER_HANDLE WINAPI WintunOpenAdapter(LPCWSTR name);
void WINAPI WintunCloseAdapter(WINTUN_ADAPTER_HANDLE adapter);
BOOL WINAPI WintunDeleteDriver(void);
void WINAPI WintunGetAdapterLUID(WINTUN_ADAPTER_HANDLE adapter, NET_LUID *luid);
DWORD WINAPI WintunGetRunningDriverVersion(void);
void WINAPI WintunSetLogger(WINTUN_LOGGER_CALLBACK callback);
WINTUN_SESSION_HANDLE WINAPI WintunStartSession(WINTUN_ADAPTER_HANDLE adapter, DWORD capacity);
void WINAPI WintunEndSession(WINTUN_SESSION_HANDLE session);
HANDLE WINAPI WintunGetReadWaitEvent(WINTUN_SESSION_HANDLE session);
BYTE *WINAPI WintunReceivePacket(WINTUN_SESSION_HANDLE session, DWORD *packet_size);
void WINAPI WintunReleaseReceivePacket(WINTUN_SESSION_HANDLE session, const BYTE *packet);
BYTE *WINAPI WintunAllocateSendPacket(WINTUN_SESSION_HANDLE session, DWORD packet_size);
void WINAPI WintunSendPacket(WINTUN_SESSION_HANDLE session, const BYTE *packet);
// Not a Wintun entry point: the PC's side of the ring toward the gateway,
// for the stand-in's own probe. TRUE when the packet was queued.
BOOL WINAPI StandInWintunInject(WINTUN_SESSION_HANDLE session, const BYTE *packet, DWORD size);

} // extern "C"

// An entry of the static table standin_adapters. Closing clears in_use but frees no memory, so a
// closed handle can still be looked at and is then ignored.
struct StandInAdapter {
    bool in_use;
    WCHAR name[STANDIN_ADAPTER_NAME_MAX];
    // Drawn from a running counter and put into the LUID, so an adapter created again under its
    // old name gets a different LUID.
    uint32_t index;
    // The adapter's one session, or null. free_session resets it.
    StandInSession *session;
};

// One packet slot of the ring toward the gateway.
struct ReceiveSlot {
    // A heap copy owned by the slot; null once the packet has been released.
    BYTE *data;
    DWORD size;
    // Set while the caller holds the buffer, from WintunReceivePacket to
    // WintunReleaseReceivePacket. The slot still counts as occupied during that time.
    bool handed_out;
};

// Every send allocation stays listed until WintunSendPacket takes it back.
struct SendSlot {
    // Null marks the slot as free for the next allocation.
    BYTE *data;
    DWORD size;
};

// Lives on the heap from WintunStartSession until WintunEndSession or the closing of its adapter.
// The receive slots form a ring; the send slots are a plain table in which any free place will do.
struct StandInSession {
    StandInAdapter *adapter;
    // Limits the bytes of each direction separately, through receive_bytes and send_bytes.
    DWORD capacity;
    // Owned by the session and closed by free_session, so a caller that gets it must not close it.
    HANDLE read_event;
    ReceiveSlot receive[STANDIN_RECEIVE_SLOTS];
    // Index of the oldest occupied slot. With receive_count it gives the next place to fill: (head
    // + count) % STANDIN_RECEIVE_SLOTS.
    int receive_head;
    int receive_count;
    // Bytes of the packets not yet released, those handed out included.
    DWORD receive_bytes;
    SendSlot send[STANDIN_RECEIVE_SLOTS];
    DWORD send_bytes;
    uint64_t sent_packets;
};

namespace
{

// Guards the adapter table, every session's rings and the trace file. The
// DLL's callers are the gateway's threads; nothing here blocks while held.
CRITICAL_SECTION standin_lock;
StandInAdapter standin_adapters[STANDIN_MAX_ADAPTERS];
WINTUN_LOGGER_CALLBACK standin_logger = nullptr;
uint32_t standin_next_index = 1;

// Holds standin_lock for a scope, so that each early return gives it back.
struct Lock {
    Lock()
    {
        EnterCriticalSection(&standin_lock);
    }
    ~Lock()
    {
        LeaveCriticalSection(&standin_lock);
    }
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;
};

// Leaves a terminated string in all cases: empty for a null text, and empty when the conversion
// fails or does not fit in size bytes, terminator included.
void wide_to_utf8(LPCWSTR text, char *out, int size)
{
    out[0] = '\0';
    if (text != nullptr &&
        WideCharToMultiByte(CP_UTF8, 0, text, -1, out, size, nullptr, nullptr) == 0) {
        // A failed conversion may have left an unterminated part in the buffer.
        out[0] = '\0';
    }
}

// Appends one line to the trace file, when the tests asked for one.
__attribute__((format(printf, 1, 2))) void trace(const char *format, ...)
{
    char path[MAX_PATH];
    DWORD length = GetEnvironmentVariableA(STANDIN_TRACE_VARIABLE, path, sizeof path);
    // 0 means that the variable is unset or empty. A value too long for the buffer returns the
    // size needed, and path is then not usable.
    if (length == 0 || length >= sizeof path) {
        return;
    }
    char line[STANDIN_TRACE_LINE_MAX];
    va_list args;
    va_start(args, format);
    // One byte is held back for the newline. With a buffer of S bytes at most S - 2 characters are
    // written, the newline takes index S - 2, and the line still fits.
    int written = std::vsnprintf(line, sizeof line - 1, format, args);
    va_end(args);
    if (written < 0) {
        return;
    }
    // Measured afresh because vsnprintf returns the untruncated length, which may exceed the
    // buffer.
    size_t size = std::strlen(line);
    line[size++] = '\n';
    // Append access puts each line at the end of the file, and sharing lets a test read along.
    // These calls can change the thread's last error (OPEN_ALWAYS sets ERROR_ALREADY_EXISTS for an
    // existing file), so entry points must trace before they call SetLastError.
    HANDLE file = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return;
    }
    DWORD done = 0;
    WriteFile(file, line, static_cast<DWORD>(size), &done, nullptr);
    CloseHandle(file);
}

// Runs the callback on the calling thread with standin_lock held. A critical section lets its
// owner enter again, so the callback can call the API from that thread, but other threads wait
// until it returns.
void log_to_caller(WINTUN_LOGGER_LEVEL level, LPCWSTR message)
{
    if (standin_logger == nullptr) {
        return;
    }
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    // Joins the halves into 100-ns ticks since 1601. The cast must come before the shift, as
    // shifting a 32-bit value by 32 is undefined.
    DWORD64 timestamp = (static_cast<DWORD64>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    standin_logger(level, timestamp, message);
}

// Compares without regard to case, so "Probe" and "PROBE" are one adapter. The caller holds the
// lock and has checked the name with valid_name.
StandInAdapter *find_adapter(LPCWSTR name)
{
    for (StandInAdapter &adapter : standin_adapters) {
        if (adapter.in_use && lstrcmpiW(adapter.name, name) == 0) {
            return &adapter;
        }
    }
    return nullptr;
}

bool valid_name(LPCWSTR name)
{
    // The null test must precede the other two. The strict < leaves room for the terminator in
    // StandInAdapter::name.
    return name != nullptr && name[0] != L'\0' && lstrlenW(name) < STANDIN_ADAPTER_NAME_MAX;
}

bool valid_capacity(DWORD capacity)
{
    // The bit test accepts powers of two: 0x400000 & 0x3FFFFF is 0, while 0x400001 & 0x400000 is
    // not. It would also let 0 through, which is left to the lower bound.
    return capacity >= STANDIN_MIN_RING_CAPACITY && capacity <= STANDIN_MAX_RING_CAPACITY &&
           (capacity & (capacity - 1)) == 0;
}

// Frees packets the caller still holds as well, so buffers, read event and session handle are all
// dead afterwards. The caller holds the lock.
void free_session(StandInSession *session)
{
    for (ReceiveSlot &slot : session->receive) {
        std::free(slot.data);
    }
    for (SendSlot &slot : session->send) {
        std::free(slot.data);
    }
    if (session->read_event != nullptr) {
        CloseHandle(session->read_event);
    }
    // Lets the adapter start a new session and keeps WintunCloseAdapter from freeing this one
    // again.
    session->adapter->session = nullptr;
    std::free(session);
}

} // namespace

extern "C" {

WINTUN_ADAPTER_HANDLE WINAPI WintunCreateAdapter(LPCWSTR name, LPCWSTR tunnel_type,
                                                 const GUID *requested_guid)
{
    (void)requested_guid;
    // A quarter of the trace line each, so that the two texts together fill at most half of it. A
    // text too long for its buffer is traced as empty.
    char name_text[STANDIN_TRACE_LINE_MAX / 4];
    char type_text[STANDIN_TRACE_LINE_MAX / 4];
    wide_to_utf8(name, name_text, sizeof name_text);
    wide_to_utf8(tunnel_type, type_text, sizeof type_text);
    Lock lock;
    // Traced before the checks, so that refused calls show up too.
    trace("WintunCreateAdapter name=%s type=%s", name_text, type_text);
    if (!valid_name(name) || tunnel_type == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (find_adapter(name) != nullptr) {
        SetLastError(ERROR_ALREADY_EXISTS);
        return nullptr;
    }
    for (StandInAdapter &adapter : standin_adapters) {
        if (!adapter.in_use) {
            // Assigning a whole new value wipes what a closed adapter left in the entry, its old
            // name included.
            adapter = StandInAdapter{true, {}, standin_next_index++, nullptr};
            lstrcpynW(adapter.name, name, STANDIN_ADAPTER_NAME_MAX);
            log_to_caller(WINTUN_LOG_INFO, L"Stand-in adapter created, no driver behind it");
            return &adapter;
        }
    }
    SetLastError(ERROR_TOO_MANY_NAMES);
    return nullptr;
}

WINTUN_ADAPTER_HANDLE WINAPI WintunOpenAdapter(LPCWSTR name)
{
    char name_text[STANDIN_TRACE_LINE_MAX / 4];
    wide_to_utf8(name, name_text, sizeof name_text);
    Lock lock;
    trace("WintunOpenAdapter name=%s", name_text);
    // valid_name keeps null away from find_adapter. An invalid name and an unknown one end in the
    // same error.
    StandInAdapter *adapter = valid_name(name) ? find_adapter(name) : nullptr;
    if (adapter == nullptr) {
        SetLastError(ERROR_FILE_NOT_FOUND);
    }
    // This is the creator's own entry, and no references are counted: one WintunCloseAdapter ends
    // the adapter for all who hold the pointer.
    return adapter;
}

void WINAPI WintunCloseAdapter(WINTUN_ADAPTER_HANDLE adapter)
{
    Lock lock;
    trace("WintunCloseAdapter");
    // Makes a second close of the same handle harmless as long as the entry has not been given to
    // a new adapter.
    if (adapter == nullptr || !adapter->in_use) {
        return;
    }
    // Ends a session that is still running. Its handle must not be used after this, not even for
    // WintunEndSession.
    if (adapter->session != nullptr) {
        free_session(adapter->session);
    }
    adapter->in_use = false;
}

BOOL WINAPI WintunDeleteDriver(void)
{
    Lock lock;
    trace("WintunDeleteDriver");
    return TRUE;
}

void WINAPI WintunGetAdapterLUID(WINTUN_ADAPTER_HANDLE adapter, NET_LUID *luid)
{
    Lock lock;
    trace("WintunGetAdapterLUID");
    if (adapter == nullptr || luid == nullptr) {
        return;
    }
    // Follows the layout of NET_LUID, with the interface type above the index. The index is
    // widened to 64 bits first, so that the shift loses none of its bits.
    luid->Value = (STANDIN_LUID_IF_TYPE << STANDIN_LUID_IF_TYPE_SHIFT) |
                  (static_cast<uint64_t>(adapter->index) << STANDIN_LUID_INDEX_SHIFT);
}

DWORD WINAPI WintunGetRunningDriverVersion(void)
{
    Lock lock;
    trace("WintunGetRunningDriverVersion");
    return STANDIN_WINTUN_VERSION;
}

void WINAPI WintunSetLogger(WINTUN_LOGGER_CALLBACK callback)
{
    Lock lock;
    trace("WintunSetLogger %s", callback != nullptr ? "set" : "cleared");
    // Callbacks run under the same lock, so once this returns no other thread is still inside the
    // old one.
    standin_logger = callback;
}

WINTUN_SESSION_HANDLE WINAPI WintunStartSession(WINTUN_ADAPTER_HANDLE adapter, DWORD capacity)
{
    Lock lock;
    trace("WintunStartSession capacity=0x%lx", static_cast<unsigned long>(capacity));
    // in_use is tested because a closed adapter's handle still points at a readable table entry.
    if (adapter == nullptr || !adapter->in_use || !valid_capacity(capacity)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (adapter->session != nullptr) {
        SetLastError(ERROR_ALREADY_EXISTS);
        return nullptr;
    }
    // Zeroed memory is already a valid empty session: counts and byte sums are 0, and the data
    // pointers of all slots are null.
    auto *session = static_cast<StandInSession *>(std::calloc(1, sizeof(StandInSession)));
    if (session == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    session->adapter = adapter;
    session->capacity = capacity;
    // Auto-reset: one wake-up per wait; the reader drains the ring before
    // it waits again, as with the driver.
    session->read_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (session->read_event == nullptr) {
        // Saved because the calls up to the return could overwrite the last error.
        DWORD error = GetLastError();
        std::free(session);
        SetLastError(error);
        return nullptr;
    }
    // Linked only after everything has succeeded, so a failed start leaves the adapter as it was.
    adapter->session = session;
    return session;
}

void WINAPI WintunEndSession(WINTUN_SESSION_HANDLE session)
{
    Lock lock;
    trace("WintunEndSession");
    if (session != nullptr) {
        free_session(session);
    }
}

HANDLE WINAPI WintunGetReadWaitEvent(WINTUN_SESSION_HANDLE session)
{
    Lock lock;
    trace("WintunGetReadWaitEvent");
    return session != nullptr ? session->read_event : nullptr;
}

// Hands out the slot's own buffer without a copy; it stays valid until it is released or the
// session ends. An empty ring is not traced, so polling does not fill the trace file.
BYTE *WINAPI WintunReceivePacket(WINTUN_SESSION_HANDLE session, DWORD *packet_size)
{
    Lock lock;
    if (session == nullptr || packet_size == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    for (int i = 0; i < session->receive_count; ++i) {
        ReceiveSlot &slot = session->receive[(session->receive_head + i) % STANDIN_RECEIVE_SLOTS];
        if (!slot.handed_out) {
            slot.handed_out = true;
            *packet_size = slot.size;
            trace("WintunReceivePacket size=%lu", static_cast<unsigned long>(slot.size));
            return slot.data;
        }
    }
    SetLastError(ERROR_NO_MORE_ITEMS);
    return nullptr;
}

void WINAPI WintunReleaseReceivePacket(WINTUN_SESSION_HANDLE session, const BYTE *packet)
{
    Lock lock;
    trace("WintunReleaseReceivePacket");
    if (session == nullptr || packet == nullptr) {
        return;
    }
    for (int i = 0; i < session->receive_count; ++i) {
        ReceiveSlot &slot = session->receive[(session->receive_head + i) % STANDIN_RECEIVE_SLOTS];
        // A pointer that is not a buffer now handed out changes nothing.
        if (slot.data == packet && slot.handed_out) {
            std::free(slot.data);
            // The bytes come back at once, whatever the slot's place in the ring. The size must be
            // read before the next line clears it.
            session->receive_bytes -= slot.size;
            slot = ReceiveSlot{nullptr, 0, false};
            break;
        }
    }
    // The ring's space comes back in order: released slots at the head.
    while (session->receive_count > 0 && session->receive[session->receive_head].data == nullptr) {
        // Head goes up as count goes down, so the place where StandInWintunInject adds the next
        // packet does not move.
        session->receive_head = (session->receive_head + 1) % STANDIN_RECEIVE_SLOTS;
        --session->receive_count;
    }
}

// Each buffer obtained here is meant to go to WintunSendPacket; apart from that, only the end of
// the session frees it.
BYTE *WINAPI WintunAllocateSendPacket(WINTUN_SESSION_HANDLE session, DWORD packet_size)
{
    Lock lock;
    if (session == nullptr || packet_size == 0 || packet_size > STANDIN_MAX_IP_PACKET_SIZE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // With a capacity of 0x400000 and 0x3FFFF0 bytes outstanding, 16 more still fit and 17 do not.
    // Running out of slots, below, gives the same error.
    if (session->send_bytes + packet_size > session->capacity) {
        SetLastError(ERROR_BUFFER_OVERFLOW);
        return nullptr;
    }
    for (SendSlot &slot : session->send) {
        if (slot.data == nullptr) {
            slot.data = static_cast<BYTE *>(std::malloc(packet_size));
            if (slot.data == nullptr) {
                SetLastError(ERROR_NOT_ENOUGH_MEMORY);
                return nullptr;
            }
            slot.size = packet_size;
            session->send_bytes += packet_size;
            return slot.data;
        }
    }
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return nullptr;
}

void WINAPI WintunSendPacket(WINTUN_SESSION_HANDLE session, const BYTE *packet)
{
    Lock lock;
    if (session == nullptr || packet == nullptr) {
        return;
    }
    // Finds the packet by its address, so buffers may be sent in another order than they were
    // allocated. An unknown pointer is neither counted nor traced.
    for (SendSlot &slot : session->send) {
        if (slot.data == packet) {
            // Toward the PC: there is no PC here, the packet is counted.
            ++session->sent_packets;
            // Has to come before the slot is cleared, since it reports the slot's size.
            trace("WintunSendPacket size=%lu count=%llu", static_cast<unsigned long>(slot.size),
                  static_cast<unsigned long long>(session->sent_packets));
            std::free(slot.data);
            session->send_bytes -= slot.size;
            slot = SendSlot{nullptr, 0};
            return;
        }
    }
}

// Takes a copy, so the caller keeps its own buffer. A full ring, too many bytes or a bad size
// gives FALSE, with no packet queued and no trace line.
BOOL WINAPI StandInWintunInject(WINTUN_SESSION_HANDLE session, const BYTE *packet, DWORD size)
{
    Lock lock;
    if (session == nullptr || packet == nullptr || size == 0 || size > STANDIN_MAX_IP_PACKET_SIZE ||
        session->receive_count == STANDIN_RECEIVE_SLOTS ||
        session->receive_bytes + size > session->capacity) {
        return FALSE;
    }
    auto *copy = static_cast<BYTE *>(std::malloc(size));
    if (copy == nullptr) {
        return FALSE;
    }
    std::memcpy(copy, packet, size);
    // The first place after the occupied slots, wrapping at the end. If there were 8 slots, head 6
    // and count 3 would give 9 % 8 = 1.
    int tail = (session->receive_head + session->receive_count) % STANDIN_RECEIVE_SLOTS;
    session->receive[tail] = ReceiveSlot{copy, size, false};
    ++session->receive_count;
    session->receive_bytes += size;
    // Set only once the packet is in place. Several packets queued before a wait leave the event
    // set just once, so a woken reader must go on receiving until it gets null.
    SetEvent(session->read_event);
    return TRUE;
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    (void)instance;
    (void)reserved;
    // The lock must exist before the first exported call, and process attach runs before
    // LoadLibrary returns. Thread notifications need no work.
    if (reason == DLL_PROCESS_ATTACH) {
        InitializeCriticalSection(&standin_lock);
    } else if (reason == DLL_PROCESS_DETACH) {
        DeleteCriticalSection(&standin_lock);
    }
    return TRUE;
}

} // extern "C"
