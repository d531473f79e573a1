// Windows backend of the adapter's address: IP Helper's
// InitializeUnicastIpAddressEntry and CreateUnicastIpAddressEntry, looked
// up by name in iphlpapi.dll at run time, so that a system without them
// (Wine 8.0 has neither) gives an address failure instead of a process
// that cannot start.
// Winsock before windows.h, each header after what it builds on.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>
// clang-format on

#include <cstring>

#include "diag/log.h"
#include "platform/net_address.h"

namespace
{

constexpr wchar_t IP_HELPER_LIBRARY[] = L"iphlpapi.dll";
constexpr char INITIALIZE_ENTRY[] = "InitializeUnicastIpAddressEntry";
constexpr char CREATE_ENTRY[] = "CreateUnicastIpAddressEntry";
constexpr char LUID_TO_INDEX[] = "ConvertInterfaceLuidToIndex";

using InitializeEntry = VOID(WINAPI *)(MIB_UNICASTIPADDRESS_ROW *row);
using CreateEntry = DWORD(WINAPI *)(const MIB_UNICASTIPADDRESS_ROW *row);
using LuidToIndex = DWORD(WINAPI *)(const NET_LUID *luid, NET_IFINDEX *index);

// System32 only: IP Helper is a system library.
HMODULE ip_helper()
{
    return LoadLibraryExW(IP_HELPER_LIBRARY, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
}

// The named function, or nullptr with the reason logged; *error holds the
// system's number then (never 0).
template <typename Function> Function ip_helper_function(const char *name, uint32_t *error)
{
    HMODULE library = ip_helper();
    FARPROC symbol = library != nullptr ? GetProcAddress(library, name) : nullptr;
    if (symbol == nullptr) {
        DWORD code = GetLastError();
        *error = code != 0 ? static_cast<uint32_t>(code) : ERROR_PROC_NOT_FOUND;
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "IP Helper has no %s: error %u", name,
                    static_cast<unsigned>(*error));
        return nullptr;
    }
    Function function = nullptr;
    static_assert(sizeof function == sizeof symbol, "one code address for another");
    std::memcpy(&function, &symbol, sizeof function);
    return function;
}

} // namespace

uint32_t net_add_adapter_ipv4_address(uint64_t luid, const uint8_t address[4],
                                      uint8_t prefix_length)
{
    uint32_t error = 0;
    auto initialize = ip_helper_function<InitializeEntry>(INITIALIZE_ENTRY, &error);
    auto create =
        initialize != nullptr ? ip_helper_function<CreateEntry>(CREATE_ENTRY, &error) : nullptr;
    if (create == nullptr) {
        return error;
    }
    MIB_UNICASTIPADDRESS_ROW row;
    initialize(&row);
    row.InterfaceLuid.Value = luid;
    row.Address.Ipv4.sin_family = AF_INET;
    std::memcpy(&row.Address.Ipv4.sin_addr, address, 4);
    row.OnLinkPrefixLength = prefix_length;
    row.DadState = IpDadStatePreferred;
    DWORD result = create(&row);
    if (result != NO_ERROR && result != ERROR_OBJECT_ALREADY_EXISTS) {
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "CreateUnicastIpAddressEntry failed: %u",
                    static_cast<unsigned>(result));
    }
    return static_cast<uint32_t>(result);
}

uint32_t net_adapter_index(uint64_t luid)
{
    uint32_t error = 0;
    auto to_index = ip_helper_function<LuidToIndex>(LUID_TO_INDEX, &error);
    if (to_index == nullptr) {
        return 0;
    }
    NET_LUID value{};
    value.Value = luid;
    NET_IFINDEX index = 0;
    DWORD result = to_index(&value, &index);
    if (result != NO_ERROR) {
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "No interface index for the adapter: %u",
                    static_cast<unsigned>(result));
        return 0;
    }
    return static_cast<uint32_t>(index);
}
