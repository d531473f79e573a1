// eoe-gatewayctl: drives the gateway over its UDP command protocol.
#include <cstdio>

#include "diag/log.h"
#include "tools/ctl/ctl_link.h"
#include "tools/ctl/ctl_run.h"

int main(int argc, char **argv)
{
    log_time_source_init();
    CtlUdpState udp{};
    CtlLink link = ctl_udp_link(&udp);
    return ctl_main(argc, argv, &link, stdout);
}
