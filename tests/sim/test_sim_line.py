#!/usr/bin/env python3
"""A long line: 127 slaves of the real ecat-segment-sim, each with its TAP in
its own namespace. The master counts them, addresses them all in one frame,
and reaches the last slave's Linux kernel over EoE."""

import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import gwnet  # noqa: E402
from ecat_script import (APWR, BRD, FPRD, MASTER_MAC, STATE_PREOP, Master,  # noqa: E402
                         arp_request, ip_bytes, packet_socket)

SLAVES = 127
failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what)
    if not cond:
        failures.append(what)


def main():
    gwnet.require_privileged()
    with gwnet.Topology(SLAVES) as topo:
        master = Master(packet_socket(topo.gw, topo.gw_iface))
        check(master.count() == SLAVES, "BRD counts %d slaves" % SLAVES)
        # Position-addressed writes, many datagrams to a frame (a frame
        # holds up to 100 of these), then a broadcast read in the last one.
        dgs = [(APWR, -pos, 0x0010, struct.pack("<H", 0x1000 + pos + 1))
               for pos in range(SLAVES)]
        first = master.exchange(dgs[:100])
        rest = master.exchange(dgs[100:] + [(BRD, 0, 0x0130, bytes(2))])
        r = (first or []) + (rest or [])
        check(len(r) == SLAVES + 1 and all(wkc == 1 for _, wkc in r[:-1]),
              "every slave took its station address")
        check(len(r) == SLAVES + 1 and r[-1][1] == SLAVES,
              "broadcast at the end counts them all")
        r = master.exchange([(FPRD, 0x1000 + k, 0x0010, bytes(2)) for k in (1, 64, SLAVES)])
        check(r is not None and [struct.unpack("<H", d)[0] for d, _ in r] ==
              [0x1001, 0x1040, 0x1000 + SLAVES], "configured addresses read back")

        last = 0x1000 + SLAVES
        m = master.mailbox_from_sii(last)
        master.setup_mailbox(last, m)
        status, code = master.request_state(last, STATE_PREOP)
        check(status == STATE_PREOP, "slave %d in PRE-OP" % SLAVES)
        ip = topo.slave_ip(SLAVES)
        master.eoe_send(last, m, arp_request(MASTER_MAC, "192.168.3.1", ip), 32)

        def from_ip(frame):
            return frame[12:14] == b"\x08\x06" and frame[28:32] == ip_bytes(ip)
        reply, _ = master.eoe_receive(last, m, accept=from_ip)
        check(reply is not None, "ARP reply from the kernel of slave %d (%s)" % (SLAVES, ip))
        if failures:
            sys.stderr.write(topo.sim_log_text())
    print("%d failed" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
