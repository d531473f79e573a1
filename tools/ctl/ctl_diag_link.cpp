// The diagnostics channel's reader over the platform's local sockets.
#include <cerrno>

#include "platform/unix_socket.h"
#include "tools/ctl/ctl_config.h"
#include "tools/ctl/ctl_diag.h"

namespace
{

int socket_fetch(void *, const char *path, int64_t timeout_ms, std::string *document)
{
    int fd = unix_connect(path);
    if (fd < 0) {
        return fd;
    }
    int got = unix_receive_all(fd, document, CTL_DIAG_DOCUMENT_MAX, static_cast<int>(timeout_ms));
    unix_close(fd);
    return got < 0 ? got : 0;
}

} // namespace

CtlDiagSource ctl_diag_socket_source()
{
    return CtlDiagSource{nullptr, socket_fetch};
}
