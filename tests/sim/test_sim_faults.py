#!/usr/bin/env python3
"""Fault switches of the real ecat-segment-sim: one set on the command line,
the others through the control socket while the segment runs, each checked
the way a master sees it."""

import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import gwnet  # noqa: E402
from ecat_script import (AL_ERROR, MBX_EOE, STATE_INIT, STATE_OP, STATE_PREOP,  # noqa: E402
                         STATE_SAFEOP, Master, packet_socket)

failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what)
    if not cond:
        failures.append(what)


def main():
    gwnet.require_privileged()
    with gwnet.Topology(3, faults=["3:stay-init"]) as topo:
        master = Master(packet_socket(topo.gw, topo.gw_iface))
        check(master.count() == 3, "3 slaves")
        st = master.set_addresses(3)
        boxes = {}
        for k in (1, 2, 3):
            boxes[k] = master.mailbox_from_sii(st[k - 1])
            master.setup_mailbox(st[k - 1], boxes[k])

        def preop(k):
            return master.request_state(st[k - 1], STATE_PREOP)

        def to_op(k):
            preop(k)
            master.request_state(st[k - 1], STATE_SAFEOP)
            return master.request_state(st[k - 1], STATE_OP)

        def set_ip(k):
            return master.set_ip(st[k - 1], boxes[k], ip="192.168.3.%d" % (60 + k),
                                 mask="255.255.255.0", timeout=1.0)

        def stuck(k):
            # The first write fills the mailbox; the second finds it still full.
            payload = struct.pack("<HH", 0, 0) + bytes(8)
            first = master.mbx_write(st[k - 1], boxes[k], MBX_EOE, payload, timeout=0.2)
            second = master.mbx_write(st[k - 1], boxes[k], MBX_EOE, payload, timeout=0.3)
            return first, second

        def al(k):
            data, _ = master.fprd(st[k - 1], 0x0130, 6)
            return data[0], struct.unpack_from("<H", data, 4)[0]

        # (what, control command or None for the command-line fault, probe, expected)
        cases = [
            ("stay-init from the command line", None, lambda: preop(3),
             (STATE_INIT | AL_ERROR, 0x0001)),
            ("normal slave reaches OP", None, lambda: to_op(1), (STATE_OP, 0)),
            ("stay-safeop", "2:stay-safeop", lambda: to_op(2), (STATE_SAFEOP | AL_ERROR, 1)),
            ("stay-safeop stays when asked down", None,
             lambda: master.request_state(st[1], STATE_INIT | AL_ERROR),
             (STATE_SAFEOP, 0)),
            ("error flag", "1:error=0x001B", lambda: al(1), (STATE_OP | AL_ERROR, 0x001B)),
            ("error acknowledged", None,
             lambda: master.request_state(st[0], STATE_PREOP | AL_ERROR), (STATE_PREOP, 0)),
            ("EoE parameters refused", "1:eoe-refuse=0x0201", lambda: set_ip(1), 0x0201),
            ("EoE parameters never answered", "1:no-eoe-refuse 1:eoe-silent",
             lambda: set_ip(1), None),
            ("EoE parameters taken again", "1:no-eoe-silent", lambda: set_ip(1), 0),
            ("write mailbox never frees", "1:mbx-stuck", lambda: stuck(1), (True, False)),
            ("slave 2 off the line", "2:off", master.count, 2),
            ("slave 2 back", "2:on", master.count, 3),
            ("line cut before slave 2", "2:cut", master.count, 1),
            ("line whole again", "2:on", master.count, 3),
            ("mailbox size", "3:mbx=128", lambda: master.sii_word(st[2], 0x19), 128),
        ]
        for what, command, probe, expected in cases:
            if command is not None:
                reply = topo.sim_control(command)
                check(reply.endswith("ok\n"), "%s: control reply %r" % (what, reply))
            got = probe()
            check(got == expected, "%s: %r (expected %r)" % (what, got, expected))

        reply = topo.sim_control("2:no-such-fault")
        check(reply.startswith("error"), "unknown fault refused: %r" % reply)
        if failures:
            sys.stderr.write(topo.sim_log_text())
    print("%d failed" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
