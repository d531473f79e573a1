// A stand-in for Npcap's wpcap.dll, for the tests under Wine only. It
// exports the five calls the gateway's Windows NIC backend makes and
// carries every frame as one UDP datagram over loopback: a frame sent goes
// to 127.0.0.1:$GW_PCAP_RELAY_PORT from a socket bound on 127.0.0.1, and
// every datagram coming back from that address is one frame received,
// bytes unchanged. The relay on the other end (pcap_relay.py) puts the
// frames on the EtherCAT veth in the gateway's namespace. Any device name
// is taken: there is one line, wherever it is plugged.
// winsock2.h before windows.h, which would bring the old winsock otherwise.
#include <winsock2.h>

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "standin_config.h"

extern "C" {

struct pcap_pkthdr {
    struct {
        long tv_sec;
        long tv_usec;
    } ts;
    uint32_t caplen;
    uint32_t len;
};

struct pcap {
    SOCKET sock;
    sockaddr_in relay;
    int snaplen;
    int to_ms;
    pcap_pkthdr header;
    char error[STANDIN_PCAP_ERRBUF_SIZE];
    unsigned char frame[STANDIN_FRAME_MAX];
};
typedef pcap pcap_t;

pcap_t *pcap_open_live(const char *device, int snaplen, int promisc, int to_ms, char *errbuf);
int pcap_sendpacket(pcap_t *handle, const unsigned char *frame, int size);
int pcap_next_ex(pcap_t *handle, pcap_pkthdr **header, const unsigned char **data);
void pcap_close(pcap_t *handle);
char *pcap_geterr(pcap_t *handle);

} // extern "C"

namespace
{

constexpr int64_t FILETIME_TICKS_PER_US = 10;
constexpr int64_t US_PER_S = 1000000;
// 100-ns ticks from 1601-01-01 to 1970-01-01.
constexpr int64_t FILETIME_UNIX_EPOCH = 116444736000000000LL;
constexpr int MS_PER_S = 1000;
constexpr int US_PER_MS = 1000;

void set_error(char *buffer, const char *what, int code)
{
    std::snprintf(buffer, STANDIN_PCAP_ERRBUF_SIZE, "stand-in wpcap: %s failed: %d", what, code);
}

uint16_t relay_port()
{
    char text[16];
    DWORD length = GetEnvironmentVariableA(STANDIN_RELAY_PORT_VARIABLE, text, sizeof text);
    if (length == 0 || length >= sizeof text) {
        return STANDIN_RELAY_PORT_DEFAULT;
    }
    char *end = nullptr;
    long port = std::strtol(text, &end, 10);
    if (*end != '\0' || port < 1 || port > 65535) {
        return STANDIN_RELAY_PORT_DEFAULT;
    }
    return static_cast<uint16_t>(port);
}

sockaddr_in loopback(uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    std::memcpy(&address.sin_addr, STANDIN_LOOPBACK, sizeof STANDIN_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

void stamp(pcap_pkthdr *header)
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    int64_t ticks = (static_cast<int64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    int64_t us = (ticks - FILETIME_UNIX_EPOCH) / FILETIME_TICKS_PER_US;
    header->ts.tv_sec = static_cast<long>(us / US_PER_S);
    header->ts.tv_usec = static_cast<long>(us % US_PER_S);
}

// Waits up to the open's time-out for a datagram: > 0 ready, 0 none, < 0
// error. A time-out of 0 waits without end, as pcap's; below 0 only looks.
int wait_readable(pcap_t *handle, DWORD started)
{
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(handle->sock, &readable);
    if (handle->to_ms == 0) {
        return select(0, &readable, nullptr, nullptr, nullptr);
    }
    int left = handle->to_ms > 0 ? handle->to_ms - static_cast<int>(GetTickCount() - started) : 0;
    if (left < 0) {
        left = 0;
    }
    timeval wait{left / MS_PER_S, (left % MS_PER_S) * US_PER_MS};
    return select(0, &readable, nullptr, nullptr, &wait);
}

bool from_relay(const sockaddr_in &source, const sockaddr_in &relay)
{
    return source.sin_port == relay.sin_port && source.sin_addr.s_addr == relay.sin_addr.s_addr;
}

} // namespace

extern "C" {

pcap_t *pcap_open_live(const char *device, int snaplen, int promisc, int to_ms, char *errbuf)
{
    (void)promisc;
    if (device == nullptr || snaplen <= 0) {
        if (errbuf != nullptr) {
            set_error(errbuf, "open (no device or snaplen)", WSAEINVAL);
        }
        return nullptr;
    }
    WSADATA data;
    int rc = WSAStartup(MAKEWORD(STANDIN_WINSOCK_MAJOR, STANDIN_WINSOCK_MINOR), &data);
    if (rc != 0) {
        if (errbuf != nullptr) {
            set_error(errbuf, "WSAStartup", rc);
        }
        return nullptr;
    }
    auto *handle = static_cast<pcap_t *>(std::calloc(1, sizeof(pcap_t)));
    SOCKET sock = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in local = loopback(0);
    if (handle == nullptr || sock == INVALID_SOCKET ||
        bind(sock, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
        int error = handle == nullptr ? WSAENOBUFS : WSAGetLastError();
        if (errbuf != nullptr) {
            set_error(errbuf, "socket on 127.0.0.1", error);
        }
        if (sock != INVALID_SOCKET) {
            closesocket(sock);
        }
        std::free(handle);
        WSACleanup();
        return nullptr;
    }
    handle->sock = sock;
    handle->relay = loopback(relay_port());
    handle->snaplen = snaplen < STANDIN_FRAME_MAX ? snaplen : STANDIN_FRAME_MAX;
    handle->to_ms = to_ms;
    return handle;
}

int pcap_sendpacket(pcap_t *handle, const unsigned char *frame, int size)
{
    if (handle == nullptr || frame == nullptr || size <= 0 || size > STANDIN_FRAME_MAX) {
        if (handle != nullptr) {
            set_error(handle->error, "send (no frame)", WSAEINVAL);
        }
        return -1;
    }
    int sent = sendto(handle->sock, reinterpret_cast<const char *>(frame), size, 0,
                      reinterpret_cast<const sockaddr *>(&handle->relay), sizeof handle->relay);
    if (sent != size) {
        set_error(handle->error, "sendto", WSAGetLastError());
        return -1;
    }
    return 0;
}

int pcap_next_ex(pcap_t *handle, pcap_pkthdr **header, const unsigned char **data)
{
    if (handle == nullptr || header == nullptr || data == nullptr) {
        return -1;
    }
    DWORD started = GetTickCount();
    for (;;) {
        int ready = wait_readable(handle, started);
        if (ready == 0) {
            return 0;
        }
        if (ready < 0) {
            set_error(handle->error, "select", WSAGetLastError());
            return -1;
        }
        sockaddr_in source{};
        int source_size = sizeof source;
        int size =
            recvfrom(handle->sock, reinterpret_cast<char *>(handle->frame), STANDIN_FRAME_MAX, 0,
                     reinterpret_cast<sockaddr *>(&source), &source_size);
        if (size < 0) {
            set_error(handle->error, "recvfrom", WSAGetLastError());
            return -1;
        }
        // Only the relay speaks to this socket; anything else is not a frame.
        if (size == 0 || !from_relay(source, handle->relay)) {
            continue;
        }
        stamp(&handle->header);
        handle->header.len = static_cast<uint32_t>(size);
        handle->header.caplen =
            static_cast<uint32_t>(size < handle->snaplen ? size : handle->snaplen);
        *header = &handle->header;
        *data = handle->frame;
        return 1;
    }
}

void pcap_close(pcap_t *handle)
{
    if (handle == nullptr) {
        return;
    }
    closesocket(handle->sock);
    std::free(handle);
    WSACleanup();
}

char *pcap_geterr(pcap_t *handle)
{
    return handle != nullptr ? handle->error : nullptr;
}

} // extern "C"
