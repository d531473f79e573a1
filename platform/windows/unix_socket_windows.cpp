// Windows backend of the local stream sockets: the diagnostics channel is
// a Linux facility, so every call says the facility is unavailable and the
// service and the tool go on without it.
#include "platform/unix_socket.h"

int unix_listen(const char *, uint32_t)
{
    return UNIX_SOCKET_UNAVAILABLE;
}

int unix_accept(int, int)
{
    return UNIX_SOCKET_UNAVAILABLE;
}

int unix_send_all(int, const uint8_t *, size_t, int)
{
    return UNIX_SOCKET_UNAVAILABLE;
}

void unix_close(int) {}

int unix_connect(const char *)
{
    return UNIX_SOCKET_UNAVAILABLE;
}

int unix_receive_all(int, std::string *, size_t, int)
{
    return UNIX_SOCKET_UNAVAILABLE;
}
