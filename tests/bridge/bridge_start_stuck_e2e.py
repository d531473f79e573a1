"""Bridge starts with slave 2's write mailbox stuck: the first start writes
the set-IP request that is never read (no answer in 2 s), the second finds
the mailbox still full and cannot place it. Both leave slave 2 without its
address, so both answer -4, with the set-IP error line and one line beside
it that names slave 2; slave 1 is configured and reachable either way."""
import os
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bridgekit  # noqa: E402
from bridgekit import STATUS_EOE_RUNNING, slave_ip  # noqa: E402
from gwservice import (CMD_EOE_SET_SLAVE, CMD_EOE_START,  # noqa: E402
                       CMD_EOE_STOP, CMD_MASTER_INIT, ip_number, request)

ENTRIES = {1: slave_ip(1), 2: slave_ip(2), 3: slave_ip(3)}

# One start after another, the fault staying on; lib: the master's code.
STARTS = [
    {"name": "request written, never read", "lib": -5},
    {"name": "mailbox still full, request not placed", "lib": 0},
]


class StartWithStuckMailbox(unittest.TestCase):
    def test_starts(self):
        with bridgekit.Bench(3) as b:
            self.assertEqual(b.command(CMD_MASTER_INIT, name=b.topo.gw_iface.encode()), 0)
            for k, ip in ENTRIES.items():
                self.assertEqual(b.command(CMD_EOE_SET_SLAVE, slave=k, address=ip_number(ip)), 0)
            self.assertIn("ok", b.topo.sim_control("2:mbx-stuck"))
            for start in STARTS:
                with self.subTest(start["name"]):
                    self.assertEqual(b.command(CMD_EOE_STOP), 0)
                    before = len(b.svc.log_lines())
                    reply = b.svc.send(request(CMD_EOE_START), timeout=30)
                    self.assertEqual(struct.unpack("<i", reply)[0], -4)
                    # the bridge's own lines; the master layer's come beside them
                    errors = [text for marker, text in b.svc.log_lines()[before:]
                              if marker == "!" and not text.startswith("ecat: ")]
                    lib = start["lib"]
                    self.assertEqual(errors, [
                        "Error -4 setting EOE configuration, lib error %d." % lib,
                        "Slave 2 did not take its EOE configuration, lib error %d" % lib,
                    ], b.svc.log_text())
                    self.assertTrue(b.status() & STATUS_EOE_RUNNING)
                    near = b.ping(slave_ip(1), 3)
                    self.assertEqual(near.received, near.sent, near.text)


if __name__ == "__main__":
    bridgekit.require_privileged()
    unittest.main(verbosity=2)
