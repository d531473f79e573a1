// Windows backend of the NIC seam: Npcap's wpcap.dll, loaded at run time by
// name with the few entry points below declared here (no SDK), on the
// device CMD_MASTER_INIT names (\Device\NPF_{GUID}). The station's address
// is the adapter's whose name is that {GUID}, from GetAdaptersAddresses.
// winsock2.h first, in a block of its own: windows.h and iphlpapi.h see
// its types then.
#include <winsock2.h>

#include <windows.h>

#include <iphlpapi.h>

#include <cstring>
#include <mutex>

#include "diag/log.h"
#include "ecat/ec_nic.h"
#include "ecat/ecat_config.h"
#include "platform/os_time.h"

namespace
{

// The capture library's own types, as far as they are used.
struct pcap_t;
struct pcap_pkthdr {
    struct {
        long tv_sec;
        long tv_usec;
    } ts;
    uint32_t caplen;
    uint32_t len;
};

using PcapOpenLive = pcap_t *(*)(const char *device, int snaplen, int promisc, int to_ms,
                                 char *errbuf);
using PcapSendPacket = int (*)(pcap_t *, const unsigned char *, int);
using PcapNextEx = int (*)(pcap_t *, pcap_pkthdr **, const unsigned char **);
using PcapClose = void (*)(pcap_t *);
using PcapGetErr = char *(*)(pcap_t *);

constexpr char PCAP_LIBRARY[] = "wpcap.dll";
constexpr wchar_t PCAP_LIBRARY_W[] = L"wpcap.dll";
// Npcap installs its library here, under the system folder, beside the
// Packet.dll it needs.
constexpr wchar_t NPCAP_FOLDER_W[] = L"\\Npcap\\wpcap.dll";
constexpr int PCAP_NEXT_PACKET = 1;
constexpr int PCAP_NEXT_TIMEOUT = 0;
constexpr int ETHERTYPE_OFFSET = 2 * EC_ETH_ADDR;
constexpr ULONG ADAPTERS_TRIES = 3;
constexpr ULONG ADAPTERS_FIRST_SIZE = 16 * 1024;

struct Pcap {
    HMODULE module;
    PcapOpenLive open_live;
    PcapSendPacket send_packet;
    PcapNextEx next_ex;
    PcapClose close;
    PcapGetErr get_err;
};

struct SentFrame {
    int length; // 0: no frame
    uint8_t bytes[EC_FRAME_MAX];
};

struct Session {
    pcap_t *handle;
    SentFrame sent[EC_PCAP_SENT_REMEMBERED];
    int next_sent;
};

struct NicState {
    std::mutex lock; // loading and the session table
    bool loaded;
    Pcap pcap;
    Session sessions[EC_MAX_PORTS];
};

NicState nic_state;

int system_error(DWORD error)
{
    return -static_cast<int>(error);
}

HMODULE load_library()
{
    // Beside the executable or in the system folder, never the working
    // folder; then Npcap's own folder, whose Packet.dll comes with it.
    HMODULE module =
        LoadLibraryExW(PCAP_LIBRARY_W, nullptr,
                       LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module != nullptr) {
        return module;
    }
    wchar_t path[MAX_PATH];
    UINT length = GetSystemDirectoryW(path, MAX_PATH);
    size_t tail = sizeof NPCAP_FOLDER_W / sizeof NPCAP_FOLDER_W[0];
    if (length == 0 || length + tail > MAX_PATH) {
        return nullptr;
    }
    std::memcpy(path + length, NPCAP_FOLDER_W, sizeof NPCAP_FOLDER_W);
    return LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

template <typename T> bool bind_entry(HMODULE module, const char *name, T *entry)
{
    *entry = reinterpret_cast<T>(reinterpret_cast<void *>(GetProcAddress(module, name)));
    if (*entry == nullptr) {
        DWORD error = GetLastError();
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "ecat: %s lacks %s, error %lu", PCAP_LIBRARY, name,
                    static_cast<unsigned long>(error));
        return false;
    }
    return true;
}

// Loads the library once; lock held. 0, or a negative error.
int load_pcap()
{
    if (nic_state.loaded) {
        return 0;
    }
    HMODULE module = load_library();
    if (module == nullptr) {
        DWORD error = GetLastError();
        log_message(LOG_ERROR, LOG_CAT_GENERAL,
                    "ecat: %s cannot be loaded (is Npcap installed?), error %lu", PCAP_LIBRARY,
                    static_cast<unsigned long>(error));
        return system_error(error != 0 ? error : ERROR_MOD_NOT_FOUND);
    }
    Pcap p{};
    p.module = module;
    if (!bind_entry(module, "pcap_open_live", &p.open_live) ||
        !bind_entry(module, "pcap_sendpacket", &p.send_packet) ||
        !bind_entry(module, "pcap_next_ex", &p.next_ex) ||
        !bind_entry(module, "pcap_close", &p.close) ||
        !bind_entry(module, "pcap_geterr", &p.get_err)) {
        FreeLibrary(module);
        return system_error(ERROR_PROC_NOT_FOUND);
    }
    nic_state.pcap = p;
    nic_state.loaded = true;
    return 0;
}

// The {GUID} part of \Device\NPF_{GUID}, or nullptr.
const char *guid_of(const char *device)
{
    return std::strchr(device, '{');
}

// The adapter's hardware address; false when no adapter has that name.
bool adapter_mac(const char *guid, uint8_t mac[EC_ETH_ADDR])
{
    ULONG size = ADAPTERS_FIRST_SIZE;
    const ULONG flags = GAA_FLAG_SKIP_UNICAST | GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST |
                        GAA_FLAG_SKIP_DNS_SERVER;
    for (ULONG attempt = 0; attempt < ADAPTERS_TRIES; ++attempt) {
        auto *list = static_cast<IP_ADAPTER_ADDRESSES *>(HeapAlloc(GetProcessHeap(), 0, size));
        if (list == nullptr) {
            return false;
        }
        ULONG rc = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, list, &size);
        if (rc == ERROR_BUFFER_OVERFLOW) {
            HeapFree(GetProcessHeap(), 0, list);
            continue;
        }
        bool found = false;
        for (IP_ADAPTER_ADDRESSES *a = list; rc == NO_ERROR && a != nullptr && !found;
             a = a->Next) {
            if (a->AdapterName != nullptr && lstrcmpiA(a->AdapterName, guid) == 0 &&
                a->PhysicalAddressLength == EC_ETH_ADDR) {
                std::memcpy(mac, a->PhysicalAddress, EC_ETH_ADDR);
                found = true;
            }
        }
        if (rc != NO_ERROR) {
            log_message(LOG_WARNING, LOG_CAT_GENERAL, "ecat: GetAdaptersAddresses failed %lu",
                        static_cast<unsigned long>(rc));
        }
        HeapFree(GetProcessHeap(), 0, list);
        return found;
    }
    return false;
}

void station_mac(const char *device, uint8_t mac[EC_ETH_ADDR])
{
    const char *guid = guid_of(device);
    if (guid != nullptr && adapter_mac(guid, mac)) {
        return;
    }
    std::memcpy(mac, EC_STAND_IN_MAC, EC_ETH_ADDR);
    log_message(LOG_WARNING, LOG_CAT_GENERAL,
                "ecat: no adapter of the system is %s, the station address is "
                "%02x:%02x:%02x:%02x:%02x:%02x",
                device, mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
}

Session *session_of(int handle)
{
    if (handle < 0 || handle >= EC_MAX_PORTS) {
        return nullptr;
    }
    Session *s = &nic_state.sessions[handle];
    return s->handle != nullptr ? s : nullptr;
}

// The capture hands the frames this handle sent back as received ones; a
// frame identical to one sent is that copy (an answer differs: the first
// slave marks its source address, a datagram taken counts up).
bool is_own_frame(Session *s, const uint8_t *frame, int length)
{
    for (SentFrame &sent : s->sent) {
        if (sent.length == length &&
            std::memcmp(sent.bytes, frame, static_cast<size_t>(length)) == 0) {
            sent.length = 0;
            return true;
        }
    }
    return false;
}

void remember_sent(Session *s, const uint8_t *frame, int length)
{
    if (length > EC_FRAME_MAX) {
        return;
    }
    SentFrame &slot = s->sent[s->next_sent];
    std::memcpy(slot.bytes, frame, static_cast<size_t>(length));
    slot.length = length;
    s->next_sent = (s->next_sent + 1) % EC_PCAP_SENT_REMEMBERED;
}

bool is_ethercat(const unsigned char *frame, uint32_t length)
{
    if (length < static_cast<uint32_t>(EC_ETH_HEADER)) {
        return false;
    }
    uint16_t type =
        static_cast<uint16_t>((frame[ETHERTYPE_OFFSET] << 8) | frame[ETHERTYPE_OFFSET + 1]);
    return type == EC_ETHERTYPE;
}

int nic_open(void *, const char *ifname, uint8_t mac[6])
{
    std::lock_guard<std::mutex> hold(nic_state.lock);
    int rc = load_pcap();
    if (rc < 0) {
        return rc;
    }
    int slot = -1;
    for (int i = 0; i < EC_MAX_PORTS && slot < 0; ++i) {
        slot = nic_state.sessions[i].handle == nullptr ? i : -1;
    }
    if (slot < 0) {
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "ecat: no free capture handle of %d", EC_MAX_PORTS);
        return system_error(ERROR_TOO_MANY_OPEN_FILES);
    }
    char errbuf[EC_PCAP_ERRBUF] = {};
    pcap_t *handle = nic_state.pcap.open_live(ifname, EC_PCAP_SNAPLEN, EC_PCAP_PROMISCUOUS,
                                              EC_PCAP_READ_TIMEOUT_MS, errbuf);
    if (handle == nullptr) {
        errbuf[EC_PCAP_ERRBUF - 1] = '\0';
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "ecat: pcap_open_live(%s) failed: %s %d", ifname,
                    errbuf, -static_cast<int>(ERROR_OPEN_FAILED));
        return system_error(ERROR_OPEN_FAILED);
    }
    station_mac(ifname, mac);
    Session &s = nic_state.sessions[slot];
    s = Session{};
    s.handle = handle;
    return slot;
}

int nic_send(void *, int handle, const uint8_t *frame, int len)
{
    Session *s = session_of(handle);
    if (s == nullptr) {
        return system_error(ERROR_INVALID_HANDLE);
    }
    remember_sent(s, frame, len);
    if (nic_state.pcap.send_packet(s->handle, frame, len) != 0) {
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "ecat: pcap_sendpacket failed: %s %d",
                    nic_state.pcap.get_err(s->handle), -static_cast<int>(ERROR_WRITE_FAULT));
        return system_error(ERROR_WRITE_FAULT);
    }
    return len;
}

int nic_recv(void *, int handle, uint8_t *buf, int cap, int timeout_us)
{
    Session *s = session_of(handle);
    if (s == nullptr) {
        return system_error(ERROR_INVALID_HANDLE);
    }
    // A real link answers in real time, whatever clock the service runs on.
    int64_t deadline = os_system_clock.monotonic_us() + (timeout_us > 0 ? timeout_us : 0);
    for (;;) {
        pcap_pkthdr *header = nullptr;
        const unsigned char *data = nullptr;
        int rc = nic_state.pcap.next_ex(s->handle, &header, &data);
        if (rc == PCAP_NEXT_PACKET && header != nullptr && data != nullptr &&
            is_ethercat(data, header->caplen)) {
            int length = static_cast<int>(header->caplen);
            if (!is_own_frame(s, data, length)) {
                int n = length < cap ? length : cap;
                std::memcpy(buf, data, static_cast<size_t>(n));
                return n;
            }
        } else if (rc != PCAP_NEXT_PACKET && rc != PCAP_NEXT_TIMEOUT) {
            log_message(LOG_ERROR, LOG_CAT_GENERAL, "ecat: pcap_next_ex failed %d: %s", rc,
                        nic_state.pcap.get_err(s->handle));
            return system_error(ERROR_READ_FAULT);
        }
        if (os_system_clock.monotonic_us() >= deadline) {
            return 0;
        }
    }
}

void nic_close(void *, int handle)
{
    std::lock_guard<std::mutex> hold(nic_state.lock);
    Session *s = session_of(handle);
    if (s != nullptr) {
        nic_state.pcap.close(s->handle);
        s->handle = nullptr;
    }
}

} // namespace

const EcNic ec_nic_system = {nic_open, nic_send, nic_recv, nic_close};
