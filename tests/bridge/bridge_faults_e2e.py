"""Bridge starts that meet a faulty slave: one left in SAFE-OP (-6), one that
refuses its EoE parameters or never answers them (-4 with the master's
code), one whose write mailbox never frees. In every case the slaves before
the faulty one get their parameters, those after it do not (unless the
master could not even place the request), and the bridge runs. Then a
slave that drops off the line under a running bridge and comes back."""
import os
import struct
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bridgekit  # noqa: E402
from bridgekit import STATUS_EOE_RUNNING, slave_ip  # noqa: E402
from gwservice import (CMD_EOE_SET_SLAVE, CMD_EOE_START,  # noqa: E402
                       CMD_EOE_STOP, CMD_MASTER_INIT, ip_number, request)

ENTRIES = {1: slave_ip(1), 2: slave_ip(2), 3: slave_ip(3)}
SET_IP_ERROR = "Error -4 setting EOE configuration, lib error %d."


def configure(bench):
    assert bench.command(CMD_MASTER_INIT, name=bench.topo.gw_iface.encode()) == 0
    for k, ip in ENTRIES.items():
        assert bench.command(CMD_EOE_SET_SLAVE, slave=k, address=ip_number(ip)) == 0


def timed_start(bench):
    """The raw reply of CMD_EOE_START and the seconds it took."""
    t0 = time.monotonic()
    reply = bench.svc.send(request(CMD_EOE_START), timeout=30)
    return reply, time.monotonic() - t0


def requests_per_slave(capture):
    counts = {k: 0 for k in ENTRIES}
    for d in bridgekit.set_ip_requests(bridgekit.read_datagrams(capture)):
        counts[d.slave] += 1
    return counts


class SlaveLeftInSafeOp(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.bench = bridgekit.Bench(3, faults=["2:stay-safeop"]).__enter__()
        try:
            b = cls.bench
            configure(b)  # the PRE-OP request waits its 8 s for slave 2
            b.capture_start()
            cls.reply, _ = timed_start(b)
            cls.status = b.status()
            cls.ping = b.ping(slave_ip(1), 3)
            cls.capture = b.capture_stop()
        except BaseException:
            cls.bench.__exit__(*sys.exc_info())
            raise

    @classmethod
    def tearDownClass(cls):
        cls.bench.__exit__(None, None, None)

    def test_start_answers_minus_6_with_the_bridge_running(self):
        self.assertEqual(self.reply, bytes.fromhex("faffffff"))
        self.assertEqual(self.status, 0x000B)
        self.assertTrue(self.bench.svc.has_log("!", "Slave 2 in non valid state, status 4"),
                        self.bench.svc.log_text())

    def test_slaves_before_it_are_configured_and_after_it_not(self):
        self.assertEqual(requests_per_slave(self.capture), {1: 1, 2: 0, 3: 0})
        self.assertEqual(self.ping.received, self.ping.sent, self.ping.text)

    def test_capture_decodes_cleanly(self):
        self.assertEqual(bridgekit.capture_problems(self.capture), [])


# Faults of slave 2 (of three, all with entries), set at run time, one start
# each after a stop. keep: the fault of the row before stays.
PARAMETER_CASES = [
    {"name": "refused, code 1", "fault": "2:eoe-refuse", "reply": -4, "lib": -1,
     "requests": {1: 1, 2: 1, 3: 0}, "seconds": (0.0, 1.5)},
    {"name": "refused, code 0x20", "fault": "2:eoe-refuse=32", "reply": -4, "lib": -32,
     "requests": {1: 1, 2: 1, 3: 0}, "seconds": (0.0, 1.5)},
    {"name": "never answered", "fault": "2:eoe-silent", "reply": -4, "lib": -5,
     "requests": {1: 1, 2: 1, 3: 0}, "seconds": (1.9, 3.5)},
    # The request is written but never read: no answer within 2 s.
    {"name": "write mailbox stuck", "fault": "2:mbx-stuck", "reply": -4, "lib": -5,
     "requests": {1: 1, 2: 1, 3: 0}, "seconds": (1.9, 3.5)},
    # Now the mailbox stays full: after 200 ms the master gives up placing
    # the request (0); slave 2 has no address, so the start fails with -4.
    {"name": "write mailbox still full", "fault": "keep", "reply": -4, "lib": 0,
     "requests": {1: 1, 2: 0, 3: 0}, "seconds": (0.19, 1.5)},
]


class ParametersNotTaken(unittest.TestCase):
    def test_cases(self):
        with bridgekit.Bench(3) as b:
            configure(b)
            for case in PARAMETER_CASES:
                with self.subTest(case["name"]):
                    self._case(b, case)

    def _case(self, b, case):
        self.assertEqual(b.command(CMD_EOE_STOP), 0)
        if case["fault"] != "keep":
            self.assertIn("ok", b.topo.sim_control("2:clear"))
            self.assertIn("ok", b.topo.sim_control(case["fault"]))
        errors_before = self._error_lines(b)
        b.capture_start()
        reply, seconds = timed_start(b)
        status = b.status()
        capture = b.capture_stop()

        self.assertEqual(struct.unpack("<i", reply)[0], case["reply"])
        low, high = case["seconds"]
        self.assertTrue(low <= seconds <= high, "start took %.2f s" % seconds)
        self.assertTrue(status & STATUS_EOE_RUNNING, "status 0x%04x" % status)
        new_errors = self._error_lines(b)[len(errors_before):]
        expected = [SET_IP_ERROR % case["lib"]] if case["lib"] is not None else []
        self.assertEqual(new_errors, expected)
        self.assertEqual(requests_per_slave(capture), case["requests"])
        self.assertEqual(bridgekit.capture_problems(capture), [])

    @staticmethod
    def _error_lines(b):
        return [text for marker, text in b.svc.log_lines()
                if marker == "!" and text.startswith("Error -4 setting EOE")]


class SlaveDropsOffTheLine(unittest.TestCase):
    def test_off_and_back(self):
        with bridgekit.Bench(2) as b:
            rc, steps, err = b.up({1: slave_ip(1), 2: slave_ip(2)})
            self.assertEqual(rc, 0, (steps, err))
            self.assertIn("ok", b.topo.sim_control("2:off"))
            # The other slave goes on without loss; frames for the lost one
            # fail to send and are logged, for half a second each.
            near = b.ping(slave_ip(1), 10, interval=0.1)
            self.assertEqual(near.received, 10, near.text)
            gone = b.ping(slave_ip(2), 2, wait_s=1)
            self.assertEqual(gone.received, 0, gone.text)
            b.svc.wait_log(r"^Error sending EOE: -?\d+$")
            self.assertIn("ok", b.topo.sim_control("2:on"))
            time.sleep(0.5)
            back = b.ping(slave_ip(2), 5)
            self.assertEqual(back.received, 5, back.text)
            self.assertEqual(b.status(), 0x000B)


if __name__ == "__main__":
    bridgekit.require_privileged()
    unittest.main(verbosity=2)
