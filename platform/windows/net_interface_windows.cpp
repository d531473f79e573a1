// Windows backend of the interface queries. The EtherCAT interface is named
// as the capture driver names it, \Device\NPF_{GUID}: its index comes from
// the GUID through IP Helper (looked up by name, like the address calls).
// The host's own addresses come from the IPv4 address table.
// Winsock before windows.h, each header after what it builds on.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>
// clang-format on

#include <cstring>

#include "platform/net_interface.h"

namespace
{

constexpr wchar_t IP_HELPER_LIBRARY[] = L"iphlpapi.dll";
constexpr char GUID_TO_LUID[] = "ConvertInterfaceGuidToLuid";
constexpr char LUID_TO_INDEX[] = "ConvertInterfaceLuidToIndex";
constexpr char ADDRESS_TABLE[] = "GetIpAddrTable";
// Room for the address table: hosts carry a handful of addresses; a table
// that does not fit is read as "not the host's own".
constexpr size_t ADDRESS_TABLE_BYTES = 16384;
constexpr char CAPTURE_PREFIX[] = "\\Device\\NPF_";
// The capture driver's name for the host's loopback traffic.
constexpr char CAPTURE_LOOPBACK[] = "\\Device\\NPF_Loopback";
constexpr char BEST_INTERFACE[] = "GetBestInterface";
constexpr uint32_t LOOPBACK_ADDRESS = 0x7F000001;
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"
constexpr size_t GUID_TEXT_LENGTH = 38;
constexpr int HEX_BASE = 16;
constexpr int HEX_DIGIT_BITS = 4;

using GuidToLuid = DWORD(WINAPI *)(const GUID *guid, NET_LUID *luid);
using LuidToIndex = DWORD(WINAPI *)(const NET_LUID *luid, NET_IFINDEX *index);
using BestInterface = DWORD(WINAPI *)(IPAddr destination, DWORD *index);
using AddressTable = DWORD(WINAPI *)(MIB_IPADDRTABLE *table, ULONG *size, BOOL order);

// The table's buffer; read on the command loop's thread only.
struct AddressTableBuffer {
    alignas(MIB_IPADDRTABLE) uint8_t bytes[ADDRESS_TABLE_BYTES];
};
AddressTableBuffer address_table;

template <typename Function> Function ip_helper_function(const char *name)
{
    HMODULE library = LoadLibraryExW(IP_HELPER_LIBRARY, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    FARPROC symbol = library != nullptr ? GetProcAddress(library, name) : nullptr;
    Function function = nullptr;
    if (symbol != nullptr) {
        std::memcpy(&function, &symbol, sizeof function);
    }
    return function;
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// digits hex digits of text into *value; false on any other character.
bool read_hex(const char *text, int digits, uint64_t *value)
{
    *value = 0;
    for (int i = 0; i < digits; ++i) {
        int v = hex_value(text[i]);
        if (v < 0) {
            return false;
        }
        *value = (*value << HEX_DIGIT_BITS) | static_cast<uint64_t>(v);
    }
    return true;
}

bool parse_guid(const char *text, GUID *guid)
{
    if (std::strlen(text) != GUID_TEXT_LENGTH || text[0] != '{' || text[9] != '-' ||
        text[14] != '-' || text[19] != '-' || text[24] != '-' || text[37] != '}') {
        return false;
    }
    uint64_t part[5] = {};
    bool ok = read_hex(text + 1, 8, &part[0]) && read_hex(text + 10, 4, &part[1]) &&
              read_hex(text + 15, 4, &part[2]) && read_hex(text + 20, 4, &part[3]) &&
              read_hex(text + 25, 12, &part[4]);
    if (!ok) {
        return false;
    }
    guid->Data1 = static_cast<unsigned long>(part[0]);
    guid->Data2 = static_cast<unsigned short>(part[1]);
    guid->Data3 = static_cast<unsigned short>(part[2]);
    guid->Data4[0] = static_cast<unsigned char>(part[3] >> 8);
    guid->Data4[1] = static_cast<unsigned char>(part[3]);
    for (int i = 0; i < 6; ++i) {
        guid->Data4[2 + i] = static_cast<unsigned char>(part[4] >> (8 * (5 - i)));
    }
    return true;
}

// The loopback interface's index: the one the system routes 127.0.0.1
// through. 0 when it cannot say.
uint32_t loopback_index()
{
    auto best = ip_helper_function<BestInterface>(BEST_INTERFACE);
    DWORD index = 0;
    if (best == nullptr || best(htonl(LOOPBACK_ADDRESS), &index) != NO_ERROR) {
        return 0;
    }
    return static_cast<uint32_t>(index);
}

} // namespace

NetInterfaceInfo net_interface_info(const char *name)
{
    NetInterfaceInfo info{0, false};
    if (name != nullptr && std::strcmp(name, CAPTURE_LOOPBACK) == 0) {
        info.index = loopback_index();
        info.loopback = true;
        return info;
    }
    size_t prefix = sizeof CAPTURE_PREFIX - 1;
    GUID guid{};
    if (name == nullptr || std::strncmp(name, CAPTURE_PREFIX, prefix) != 0 ||
        !parse_guid(name + prefix, &guid)) {
        return info; // not a capture name: the master's own open says so
    }
    auto to_luid = ip_helper_function<GuidToLuid>(GUID_TO_LUID);
    auto to_index = ip_helper_function<LuidToIndex>(LUID_TO_INDEX);
    NET_LUID luid{};
    NET_IFINDEX index = 0;
    if (to_luid == nullptr || to_index == nullptr || to_luid(&guid, &luid) != NO_ERROR ||
        to_index(&luid, &index) != NO_ERROR) {
        return info;
    }
    info.index = static_cast<uint32_t>(index);
    info.loopback = luid.Info.IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    return info;
}

bool net_ipv4_is_local(uint32_t address)
{
    auto read_table = ip_helper_function<AddressTable>(ADDRESS_TABLE);
    if (read_table == nullptr) {
        return false;
    }
    auto *table = reinterpret_cast<MIB_IPADDRTABLE *>(address_table.bytes);
    ULONG size = sizeof address_table.bytes;
    if (read_table(table, &size, FALSE) != NO_ERROR) {
        return false;
    }
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        if (ntohl(table->table[i].dwAddr) == address) {
            return true;
        }
    }
    return false;
}
