// The stand-in DLLs' own probe, run under Wine by wine_standin_e2e.py: it
// loads wintun.dll and wpcap.dll from its own folder by name, as the
// gateway does, and prints one "key value" line per finding. The frame part
// sends one EtherCAT broadcast read through the relay to the simulated
// segment, whose working counter tells the number of slaves that saw it.
#include <windows.h>
// NET_LUID
#include <ifdef.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace
{

// Must keep the field order and widths of the struct the DLL fills, because pcap_next_ex hands
// back a pointer into the DLL's memory instead of filling a copy here. On Windows long is 32 bits,
// so caplen lies at offset 8 in 32-bit and 64-bit builds alike.
struct pcap_pkthdr {
    struct {
        long tv_sec;
        long tv_usec;
    } ts;
    uint32_t caplen;
    uint32_t len;
};
// The pcap calls use the compiler's default calling convention, the Wintun calls below WINAPI. On
// 32-bit x86 the two differ, and a mix-up would corrupt the stack.
typedef void *(*OpenLive)(const char *, int, int, int, char *);
typedef int (*SendPacket)(void *, const unsigned char *, int);
typedef int (*NextEx)(void *, pcap_pkthdr **, const unsigned char **);
typedef void (*Close)(void *);

typedef void *(WINAPI *CreateAdapter)(LPCWSTR, LPCWSTR, const GUID *);
typedef void *(WINAPI *OpenAdapter)(LPCWSTR);
typedef void(WINAPI *GetLuid)(void *, NET_LUID *);
typedef DWORD(WINAPI *GetVersion)(void);
typedef void *(WINAPI *StartSession)(void *, DWORD);
typedef HANDLE(WINAPI *GetReadWaitEvent)(void *);
typedef BYTE *(WINAPI *ReceivePacket)(void *, DWORD *);
typedef void(WINAPI *ReleasePacket)(void *, const BYTE *);
typedef BYTE *(WINAPI *AllocateSendPacket)(void *, DWORD);
typedef void(WINAPI *SendPacketToPc)(void *, const BYTE *);
typedef BOOL(WINAPI *Inject)(void *, const BYTE *, DWORD);

// Holds 14 names, a number that probe_wintun repeats as a literal, so both change together.
// StandInWintunInject is left out because it is no part of the Wintun API.
constexpr const char *WINTUN_ENTRY_POINTS[] = {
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
// A power of two, as WintunStartSession demands; adding 1 gives the probe a value that must be
// refused.
constexpr DWORD RING_CAPACITY = 0x400000;
constexpr DWORD READ_WAIT_MS = 1000;
// Also bounds the wait for the answer: FRAME_WAIT_TRIES silent reads take about 10 x 200 ms = 2 s.
constexpr int READ_TIMEOUT_MS = 200;
constexpr int FRAME_WAIT_TRIES = 10;
constexpr int ETHERCAT_MIN_FRAME = 60;
constexpr uint16_t ETHERTYPE_ETHERCAT = 0x88A4;
constexpr uint8_t ECAT_CMD_BRD = 7;
// Slaves send the datagram index back unchanged, so this value picks the probe's answer out of
// other EtherCAT traffic.
constexpr uint8_t PROBE_INDEX = 0x5A;
// Ethernet header 14, EtherCAT header 2, datagram header 10, then 2 bytes
// of data and the working counter.
constexpr int WKC_OFFSET = 14 + 2 + 10 + 2;

// Gives null when the library lacks the name. The detour through void * avoids GCC's warning about
// casts between unlike function types.
template <typename T> T bind(HMODULE library, const char *name)
{
    return reinterpret_cast<T>(reinterpret_cast<void *>(GetProcAddress(library, name)));
}

HMODULE load(const wchar_t *name)
{
    // The probe's own folder first, as LoadLibraryExW's default order.
    return LoadLibraryExW(name, nullptr, 0);
}

// Returns 1 only when the DLL or a listed entry point is missing. The later findings are just
// printed, so whoever reads the output has to judge them.
int probe_wintun()
{
    HMODULE library = load(L"wintun.dll");
    if (library == nullptr) {
        std::printf("wintun missing %lu\n", GetLastError());
        return 1;
    }
    int missing = 0;
    // Goes on after a missing name, so that one run reports all of them.
    for (const char *name : WINTUN_ENTRY_POINTS) {
        if (GetProcAddress(library, name) == nullptr) {
            std::printf("wintun lacks %s\n", name);
            ++missing;
        }
    }
    std::printf("wintun entry points %d\n", 14 - missing);
    // Stops before a null function pointer could be called. With one name missing, the line above
    // has printed 13.
    if (missing != 0) {
        return 1;
    }
    auto create = bind<CreateAdapter>(library, "WintunCreateAdapter");
    auto open = bind<OpenAdapter>(library, "WintunOpenAdapter");
    auto luid_of = bind<GetLuid>(library, "WintunGetAdapterLUID");
    auto version = bind<GetVersion>(library, "WintunGetRunningDriverVersion");
    auto start = bind<StartSession>(library, "WintunStartSession");
    auto read_event = bind<GetReadWaitEvent>(library, "WintunGetReadWaitEvent");
    auto receive = bind<ReceivePacket>(library, "WintunReceivePacket");
    auto release = bind<ReleasePacket>(library, "WintunReleaseReceivePacket");
    auto allocate = bind<AllocateSendPacket>(library, "WintunAllocateSendPacket");
    auto send = bind<SendPacketToPc>(library, "WintunSendPacket");
    auto inject = bind<Inject>(library, "StandInWintunInject");

    void *adapter = create(L"Probe Adapter", L"Probe", nullptr);
    std::printf("adapter created %d\n", adapter != nullptr);
    std::printf("adapter opened by name %d\n",
                adapter != nullptr && open(L"Probe Adapter") == adapter);
    // The first adapter is still open, so the same name must be refused.
    std::printf("adapter second create refused %d\n",
                create(L"Probe Adapter", L"Probe", nullptr) == nullptr);
    NET_LUID luid{};
    luid_of(adapter, &luid);
    std::printf("luid 0x%016llx\n", static_cast<unsigned long long>(luid.Value));
    std::printf("version 0x%08lx\n", version());
    // 0x400001 has two bits set and is no power of two. This has to come before the valid start:
    // an adapter that already has a session refuses any further one, and a null would then prove
    // nothing about the capacity.
    std::printf("odd capacity refused %d\n", start(adapter, RING_CAPACITY + 1) == nullptr);
    void *session = start(adapter, RING_CAPACITY);
    std::printf("session %d\n", session != nullptr);
    DWORD size = 0;
    // The error code tells an empty ring from a refused argument, which gives null as well. &&
    // makes sure it is read after the call.
    std::printf("empty ring %d\n",
                receive(session, &size) == nullptr && GetLastError() == ERROR_NO_MORE_ITEMS);
    HANDLE event = read_event(session);
    // A time-out of 0 only looks. An unset event prints 258 (WAIT_TIMEOUT); after the injection
    // below, 0 (WAIT_OBJECT_0) is expected.
    std::printf("read event idle %lu\n", WaitForSingleObject(event, 0));
    // 0x45 opens an IPv4 header: version 4, length 5 words, 5 x 4 = 20 bytes. The other 19 bytes
    // are zero.
    const BYTE packet[20] = {0x45};
    inject(session, packet, sizeof packet);
    std::printf("read event after a packet %lu\n", WaitForSingleObject(event, READ_WAIT_MS));
    // Kept apart from the printf, whose arguments have no fixed order of evaluation: size must be
    // read after the call has written it.
    BYTE *got = receive(session, &size);
    std::printf("received %lu first byte 0x%02x\n", size, got != nullptr ? got[0] : 0);
    release(session, got);
    BYTE *out = allocate(session, sizeof packet);
    std::printf("send allocated %d\n", out != nullptr);
    if (out != nullptr) {
        std::memcpy(out, packet, sizeof packet);
        send(session, out);
    }
    // ERROR_INVALID_PARAMETER shows that the size itself was refused; a full ring would give
    // ERROR_BUFFER_OVERFLOW.
    std::printf("oversize send refused %d\n",
                allocate(session, 0x10000) == nullptr && GetLastError() == ERROR_INVALID_PARAMETER);
    return 0;
}

void brd_frame(unsigned char frame[ETHERCAT_MIN_FRAME])
{
    // Zeroing also sets the padding, the data and the working counter, which has to start at 0 for
    // the slaves to count up from.
    std::memset(frame, 0, ETHERCAT_MIN_FRAME);
    std::memset(frame, 0xFF, 6);
    const unsigned char source[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
    std::memcpy(frame + 6, source, 6);
    // The EtherType goes high byte first, 0x88 then 0xA4, while the EtherCAT fields after it are
    // little-endian.
    frame[12] = ETHERTYPE_ETHERCAT >> 8;
    frame[13] = ETHERTYPE_ETHERCAT & 0xFF;
    // Header, data and working counter: 14 = 0x0E. The length fills the low 11 bits and the type
    // the top 4, so the two bytes become 0x0E 0x10.
    const int datagram_length = 10 + 2 + 2;
    frame[14] = datagram_length & 0xFF;
    frame[15] = static_cast<unsigned char>(0x10 | (datagram_length >> 8)); // type 1: datagrams
    frame[16] = ECAT_CMD_BRD;
    frame[17] = PROBE_INDEX;
    // ADP 0, ADO 0x0000 (the ESC type register), 2 bytes, last datagram.
    frame[22] = 2;
}

int probe_wpcap()
{
    HMODULE library = load(L"wpcap.dll");
    if (library == nullptr) {
        std::printf("wpcap missing %lu\n", GetLastError());
        return 1;
    }
    auto open_live = bind<OpenLive>(library, "pcap_open_live");
    auto send = bind<SendPacket>(library, "pcap_sendpacket");
    auto next = bind<NextEx>(library, "pcap_next_ex");
    auto close = bind<Close>(library, "pcap_close");
    char errbuf[256] = "";
    void *handle = open_live("\\Device\\NPF_{00000000-0000-0000-0000-000000000000}", 65536, 1,
                             READ_TIMEOUT_MS, errbuf);
    std::printf("pcap open %d %s\n", handle != nullptr, errbuf);
    if (handle == nullptr) {
        return 1;
    }
    // After a read both point into the handle's own buffers, so they hold only until the next read
    // or the close.
    pcap_pkthdr *header = nullptr;
    const unsigned char *data = nullptr;
    DWORD before = GetTickCount();
    // Done before anything is sent, so that it measures the time-out: 0 after about
    // READ_TIMEOUT_MS is expected.
    int idle = next(handle, &header, &data);
    std::printf("idle read %d after %lu ms\n", idle, GetTickCount() - before);
    unsigned char frame[ETHERCAT_MIN_FRAME];
    brd_frame(frame);
    std::printf("send %d\n", send(handle, frame, sizeof frame));
    int own = 0;
    for (int i = 0; i < FRAME_WAIT_TRIES; ++i) {
        int got = next(handle, &header, &data);
        // A time-out (0) and an error (-1) each use up one try.
        if (got != 1) {
            continue;
        }
        // The capture sees the frame as it left, as well as the answer.
        if (header->caplen == sizeof frame && std::memcmp(data, frame, sizeof frame) == 0) {
            ++own;
            continue;
        }
        // The length test comes first because it guards the indexing: caplen must exceed 29, so
        // that data[28] and data[29], the working counter, exist.
        bool ours = header->caplen > WKC_OFFSET + 1 && data[12] == (ETHERTYPE_ETHERCAT >> 8) &&
                    data[13] == (ETHERTYPE_ETHERCAT & 0xFF) && data[17] == PROBE_INDEX;
        if (ours) {
            // The counter is little-endian: bytes 0x03 0x00 mean that three slaves answered the
            // read.
            std::printf("answer length %u wkc %u\n", header->len,
                        data[WKC_OFFSET] | (data[WKC_OFFSET + 1] << 8));
            break;
        }
    }
    std::printf("own frame seen %d\n", own);
    close(handle);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    bool frames = argc > 1 && std::strcmp(argv[1], "frames") == 0;
    // Without the argument "frames" only the Wintun part runs, so that part needs no relay.
    int rc = frames ? probe_wpcap() : probe_wintun();
    std::fflush(stdout);
    return rc;
}
