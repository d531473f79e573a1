#!/usr/bin/env python3
"""Fault switches of the real ecat-segment-sim: one set on the command line,
the others through the control socket while the segment runs, each checked
the way a master sees it: the slaves' switches, an injected mailbox message
and a wire that damages the frames on their way back."""

import os
import re
import select
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import gwnet  # noqa: E402
from ecat_script import (AL_ERROR, BRD, MASTER_MAC, MBX_EOE, PACKET_OUTGOING,  # noqa: E402
                         SM1_STATUS, STATE_INIT, STATE_OP, STATE_PREOP, STATE_SAFEOP, Master,
                         packet_socket)

DAMAGE_PROBES = 20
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

        # A hostile slave: the injected bytes leave slave 2's read mailbox as
        # they are (a length beyond the mailbox, a fragment 1 without
        # fragment 0), padded to the window; its own traffic then goes on.
        m = boxes[2]
        hostile = struct.pack("<HHBB", 0x05D0, 0, 0, MBX_EOE | 5 << 4) + \
            struct.pack("<HH", 0x0100, 1 | 1 << 6 | 3 << 12) + bytes(range(8))
        reply = topo.sim_control("2:mbx-inject=" + hostile.hex())
        check(reply.endswith("ok\n"), "mbx-inject: control reply %r" % reply)
        got = None
        for _ in range(100):
            if master.fprd(st[1], SM1_STATUS, 1)[0][0] & 0x08:
                got = master.fprd(st[1], m.in_start, m.in_len)[0]
                break
        check(got == hostile + bytes(m.in_len - len(hostile)),
              "mbx-inject: the read mailbox holds exactly the injected bytes")
        check(set_ip(2) == 0, "mbx-inject: normal mailbox traffic resumes")

        # A damaging wire: every returned frame differs from the clean answer,
        # and the answers are clean again as soon as damage=0.
        def raw(frame):
            master.sock.send(frame)
            deadline = time.monotonic() + 0.5
            while time.monotonic() < deadline:
                ready, _, _ = select.select([master.sock], [], [], deadline - time.monotonic())
                if not ready:
                    break
                data, addr = master.sock.recvfrom(2048)
                if addr[2] != PACKET_OUTGOING:
                    return data
            return None
        probe = b"\xff" * 6 + MASTER_MAC + b"\x88\xa4" + struct.pack("<H", 22 | 0x1000) + \
            struct.pack("<BBHHHH", BRD, 0x77, 0, 0x0000, 8, 0) + bytes(8) + b"\0\0"
        probe += bytes(60 - len(probe))
        clean = raw(probe)
        check(clean is not None and len(clean) == len(probe), "damage: clean answer")
        reply = topo.sim_control("damage=100 damage-seed=5")
        check(reply.endswith("ok\n"), "damage=100: control reply %r" % reply)
        damaged = [raw(probe) for _ in range(DAMAGE_PROBES)]
        check(all(d is not None and d != clean for d in damaged),
              "damage=100: all %d answers damaged" % DAMAGE_PROBES)
        status = topo.sim_control("status")
        check(re.search(r"(?m)^segment damage=100 seed=5 damaged=%d " % DAMAGE_PROBES, status)
              is not None, "damage: status counts the damaged frames")
        topo.sim_control("damage=0")
        check(all(raw(probe) == clean for _ in range(DAMAGE_PROBES)),
              "damage=0: every answer clean again")
        if failures:
            sys.stderr.write(topo.sim_log_text())
    print("%d failed" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
