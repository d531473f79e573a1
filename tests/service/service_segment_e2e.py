"""The master lifecycle through the command service, against the simulated
segment: discovery, the status word, state requests, close and re-init,
a slave that stays in SAFE-OP, the exit code of a ready master."""
import signal
import sys
import time
import unittest

import gwnet
from gwservice import (CMD_MASTER_CLOSE, CMD_MASTER_INIT, CMD_SLAVE_COUNT, CMD_STATUS,
                       Service)


def init(svc, iface):
    return svc.command(CMD_MASTER_INIT, name=iface.encode(), timeout=40)


class Lifecycle(unittest.TestCase):
    def test_init_close_and_reinit_table(self):
        with gwnet.Topology(3) as topo, Service(topo.gw) as svc:
            iface = topo.gw_iface
            steps = [
                # (what, action, expected reply, status afterwards, count afterwards)
                ("three slaves reach PRE-OP", lambda: init(svc, iface), 0, 0x0009, 3),
                ("second init refused", lambda: init(svc, iface), -2, 0x0009, 3),
                ("close takes them to INIT", lambda: svc.command(CMD_MASTER_CLOSE), 0, 0x0004, 0),
                ("second close does nothing", lambda: svc.command(CMD_MASTER_CLOSE), 0, 0x0004, 0),
            ]
            for what, action, reply, status, count in steps:
                with self.subTest(what):
                    self.assertEqual(action(), reply)
                    self.assertEqual(svc.command(CMD_STATUS), status)
                    self.assertEqual(svc.command(CMD_SLAVE_COUNT), count)
            lines = svc.log_lines()
            self.assertIn(("+", "ECAT master on ecatA succeeded."), lines)
            self.assertIn(("+", "Detected 3 slaves."), lines)
            self.assertIn(("!", "ECAT master cannot be initialized on ecatA"), lines)
            for k in (1, 2, 3):
                # After the mapping step every slave is in SAFE-OP and is asked back.
                self.assertIn(("+", "Slave %d state 0x04 target state 0x02" % k), lines)
                self.assertIn(("+", "Slave %d state 0x02 target state 0x01" % k), lines)
            self.assertNotIn("Slaves don't reach", svc.log_text())

            # The slaves drop off the line: an init finds none.
            for k in (1, 2, 3):
                topo.sim_control("%d:off" % k)
            self.assertEqual(init(svc, iface), 0)
            self.assertEqual(svc.command(CMD_STATUS), 0x0005, "ready, INIT still the last request")
            self.assertEqual(svc.command(CMD_SLAVE_COUNT), 0)
            self.assertIn(("!", "No slaves found"), svc.log_lines())
            self.assertEqual(svc.command(CMD_MASTER_CLOSE), 0)
            self.assertEqual(svc.command(CMD_STATUS), 0x0004)

            # Back on the line: a closed master can be initialised again.
            for k in (1, 2, 3):
                topo.sim_control("%d:on" % k)
            self.assertEqual(init(svc, iface), 0)
            self.assertEqual(svc.command(CMD_STATUS), 0x0009)
            # The exit code is the last result sent: 9 from CMD_STATUS.
            self.assertEqual(svc.stop(signal.SIGINT), 9)
            texts = [t for _, t in svc.log_lines()]
            self.assertEqual(texts[-1], "Closing EoE service")
            for k in (1, 2, 3):
                self.assertEqual(texts.count("Slave %d state 0x02 target state 0x01" % k), 2,
                                 "the handler's close took the slaves to INIT")

    def test_empty_segment_after_a_fresh_start(self):
        with gwnet.Topology(1, start_sim=False) as topo, Service(topo.gw) as svc:
            self.assertEqual(init(svc, topo.gw_iface), 0)
            self.assertEqual(svc.command(CMD_STATUS), 0x0001)
            self.assertEqual(svc.command(CMD_SLAVE_COUNT), 0)
            self.assertIn(("!", "No slaves found"), svc.log_lines())
            self.assertNotIn("target state", svc.log_text())

    def test_slave_showing_the_error_flag_gets_the_acknowledge(self):
        # Slave 2 refuses the SAFE-OP request of the mapping step and reads
        # 0x12 (PRE-OP with the error flag) when PRE-OP is requested.
        with gwnet.Topology(3, faults=["2:refuse-safeop"]) as topo, Service(topo.gw) as svc:
            self.assertEqual(init(svc, topo.gw_iface), 0)
            self.assertEqual(svc.command(CMD_STATUS), 0x0009)
            lines = svc.log_lines()
            self.assertIn(("+", "Slave 2 state 0x12 target state 0x02"), lines)
            self.assertIn(("+", "Slave 1 state 0x04 target state 0x02"), lines)
            self.assertNotIn("Slaves don't reach", svc.log_text(), "the acknowledge cleared it")
            status = topo.sim_control("status")
            self.assertRegex(status, r"(?m)^2 state=0x02 ", "slave 2 back in PRE-OP, no error flag")

    def test_slave_stuck_in_safe_op(self):
        with gwnet.Topology(3, faults=["2:stay-safeop"]) as topo, Service(topo.gw) as svc:
            started = time.monotonic()
            self.assertEqual(init(svc, topo.gw_iface), 0)
            elapsed = time.monotonic() - started
            self.assertGreaterEqual(elapsed, 7.5, "the PRE-OP request waits 8 s")
            self.assertEqual(svc.command(CMD_STATUS), 0x0009)
            lines = svc.log_lines()
            missed = lines.index(("!", "Slaves don't reach 0x02 state"))
            self.assertEqual(lines[missed + 1:missed + 4],
                             [("!", "Slave 1 state 0x02"), ("!", "Slave 2 state 0x04"),
                              ("!", "Slave 3 state 0x02")])

    def test_sigint_during_a_long_init_still_answers_or_ends_cleanly(self):
        with gwnet.Topology(2, faults=["1:stay-safeop"]) as topo, Service(topo.gw) as svc:
            import threading
            replies = []
            client = threading.Thread(target=lambda: replies.append(init(svc, topo.gw_iface)))
            client.start()
            svc.wait_log(r"target state 0x02", timeout=10)
            svc._signal_child(signal.SIGINT)
            client.join(timeout=40)
            code = svc.proc.wait(timeout=30)
            self.assertEqual(replies, [0], "the init in progress is answered")
            self.assertEqual(code, 0, "exit code is the last result, 0 from the init")
            texts = [t for _, t in svc.log_lines()]
            self.assertLess(texts.index("Cleaning up and shutting down..."),
                            texts.index("Slaves don't reach 0x02 state"),
                            "the signal is logged at once, the close waits for the command")
            self.assertEqual(texts[-1], "Closing EoE service")


if __name__ == "__main__":
    gwnet.require_privileged()
    sys.exit(0 if unittest.main(exit=False, verbosity=2).result.wasSuccessful() else 1)
