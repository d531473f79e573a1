// The master context and its opening and closing.
#include <cstring>

#include "diag/log.h"
#include "ecat/ec_internal.h"

ecx_contextt ecx_context;

int ecx_init(ecx_contextt *context, const char *ifname)
{
    if (context == nullptr || ifname == nullptr) {
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "ecat: ecx_init without context or name %d",
                    EC_ERR_CLOSED);
        return 0;
    }
    EcPort *port = ec_port_claim(context);
    if (port == nullptr) {
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "ecat: no free port for another master %d",
                    EC_MAX_PORTS);
        return 0;
    }
    EcBackend backend = ec_current_backend();
    std::lock_guard<std::mutex> guard(port->lock);
    if (port->open) {
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "ecat: ecx_init on an open master %d",
                    port->generation);
        return 0;
    }
    uint8_t mac[EC_ETH_ADDR] = {};
    int handle = backend.nic->open(backend.nic_ctx, ifname, mac);
    if (handle < 0) {
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "ecat: cannot open the interface, errno %d",
                    -handle);
        return 0;
    }
    port->backend = backend;
    port->handle = handle;
    memcpy(port->mac, mac, EC_ETH_ADDR);
    port->generation++;
    port->open = true;
    port->stats = EcStats{};
    {
        std::lock_guard<std::mutex> log_guard(port->log_lock);
        for (int i = 0; i < EC_LOG_REMEMBERED; ++i) {
            port->logged_what[i] = nullptr;
            port->logged_code[i] = 0;
        }
        port->logged_next = 0;
    }
    // Written once and never cleared: workers may still hold the context.
    context->port = port;
    return 1;
}

void ecx_close(ecx_contextt *context)
{
    EcPort *port = context != nullptr ? ec_port_of(context) : nullptr;
    if (port == nullptr) {
        return;
    }
    // Taking the lock waits for the frame exchange in progress.
    std::lock_guard<std::mutex> guard(port->lock);
    if (!port->open) {
        return;
    }
    port->backend.nic->close(port->backend.nic_ctx, port->handle);
    port->handle = -1;
    port->open = false;
}
