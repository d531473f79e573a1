"""eoe-gateway.exe under Wine on the simulated segment, its frames carried
by the stand-in wpcap.dll and the relay on the gateway's EtherCAT veth:
the slaves found and brought to PRE-OP, CMD_EOE_START giving them their
addresses (read in the slaves' own namespaces), a slave's ping of
192.168.3.1 resolved by the Windows build's lwIP, and the close and the
exit code. The run happens once in setUpClass; each test checks one side
of it."""
import signal
import sys
import time
import unittest

import gwnet
import winekit
from gwservice import (CMD_EOE_SET_SLAVE, CMD_EOE_START, CMD_EOE_STOP, CMD_MASTER_CLOSE,
                       CMD_MASTER_INIT, CMD_SLAVE_COUNT, CMD_STATUS, ip_number)
from winekit import WineService

NSLAVES = 3
GATEWAY_IP = "192.168.3.1"
GATEWAY_MAC = "00:00:04:03:02:01"
SLAVE_IFACE = "eoe0"
# Entries for slaves 1 and 3, with addresses other than the simulator's own
# at start, so that only the bridge's set-IP requests can have put them
# there; slave 2 has none and keeps the address it started with.
NEW_IPS = {1: "192.168.3.101", 3: "192.168.3.103"}
UNCONFIGURED = 2
START_IP = "192.168.3.%d" % (9 + UNCONFIGURED)
ADDRESS_WAIT_S = 20.0
INIT_TIMEOUT_S = 60.0
START_TIMEOUT_S = 60.0


def slave_addresses(topo, k):
    out = gwnet.run_in(topo.slave(k), ["ip", "-4", "-o", "addr", "show", "dev", SLAVE_IFACE],
                       check=False)
    return [field.split("/")[0] for field in out.stdout.split() if field.count(".") == 3 and
            "/" in field]


class SegmentUnderWine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.prefix = winekit.Prefix().__enter__()
        cls.topo = None
        cls.wine = None
        cls.svc = None
        try:
            cls.topo = gwnet.Topology(NSLAVES).__enter__()
            cls.wine = cls.prefix.session(cls.topo.gw).__enter__()
            cls.wine.start_relay(cls.topo.gw_iface)
            cls.svc = WineService(cls.wine, cls.wine.app_folder(winekit.GATEWAY_EXE))
            cls._run()
        except BaseException:
            cls._close(sys.exc_info())
            raise

    @classmethod
    def _run(cls):
        svc, topo = cls.svc, cls.topo
        name = winekit.NPF_DEVICE.encode()
        cls.init = svc.command(CMD_MASTER_INIT, name=name, timeout=INIT_TIMEOUT_S)
        cls.status_after_init = svc.command(CMD_STATUS)
        cls.count = svc.command(CMD_SLAVE_COUNT)
        cls.entries = [svc.command(CMD_EOE_SET_SLAVE, slave=k, address=ip_number(ip))
                       for k, ip in sorted(NEW_IPS.items())]
        cls.start = svc.command(CMD_EOE_START, timeout=START_TIMEOUT_S)
        cls.status_after_start = svc.command(CMD_STATUS)
        cls.addresses = {}
        cls.unconfigured_addresses = None
        deadline = time.monotonic() + ADDRESS_WAIT_S
        while time.monotonic() < deadline:
            cls.addresses = {k: slave_addresses(topo, k) for k in NEW_IPS}
            if all(NEW_IPS[k] in cls.addresses[k] for k in NEW_IPS):
                break
            time.sleep(0.2)
        cls.unconfigured_addresses = slave_addresses(topo, UNCONFIGURED)
        # Whatever the start's announcement left, the entry must come from
        # the answer to this ping's own request.
        gwnet.run_in(topo.slave(1), ["ip", "neigh", "flush", "dev", SLAVE_IFACE], check=False)
        cls.slave_ping = gwnet.run_in(topo.slave(1), ["ping", "-n", "-c", "2", "-W", "2",
                                                      GATEWAY_IP], timeout=30, check=False)
        cls.slave_neigh = gwnet.run_in(topo.slave(1), ["ip", "neigh", "show", GATEWAY_IP,
                                                       "dev", SLAVE_IFACE], check=False).stdout
        cls.stop = svc.command(CMD_EOE_STOP, timeout=START_TIMEOUT_S)
        cls.close = svc.command(CMD_MASTER_CLOSE, timeout=INIT_TIMEOUT_S)
        cls.status_after_close = svc.command(CMD_STATUS)
        cls.exit_code = svc.stop(signal.SIGINT, timeout=30)
        cls.log = svc.log_lines()
        cls.trace = svc.trace_lines()
        cls.relayed = cls.wine.relay_counts()

    @classmethod
    def _close(cls, exc_info):
        if cls.svc is not None:
            cls.svc.__exit__(*exc_info)
        if cls.wine is not None:
            cls.wine.__exit__(*exc_info)
        if cls.topo is not None:
            cls.topo.__exit__(*exc_info)
        cls.prefix.__exit__(*exc_info)

    @classmethod
    def tearDownClass(cls):
        cls._close((None, None, None))

    def test_slaves_found_and_brought_to_pre_op(self):
        self.assertEqual(self.init, 0)
        self.assertEqual(self.status_after_init, 0x0009, "ready, PRE-OP last requested")
        self.assertEqual(self.count, NSLAVES)
        # The log writes a backslash of a name as two.
        logged_name = winekit.NPF_DEVICE.replace("\\", "\\\\")
        self.assertIn(("+", "ECAT master on %s succeeded." % logged_name), self.log)
        self.assertIn(("+", "Detected %d slaves." % NSLAVES), self.log)
        for k in range(1, NSLAVES + 1):
            with self.subTest(slave=k):
                self.assertIn(("+", "Slave %d state 0x04 target state 0x02" % k), self.log)
        self.assertNotIn("Slaves don't reach", "\n".join(t for _, t in self.log))

    def test_eoe_start_gives_the_slaves_their_addresses(self):
        self.assertEqual(self.entries, [0] * len(NEW_IPS))
        self.assertEqual(self.start, 0)
        self.assertEqual(self.status_after_start, 0x000B)
        self.assertIn(("+", "There are %d slaves, and %d slaves configured with EOE" %
                       (NSLAVES, len(NEW_IPS))), self.log)
        for k, ip in NEW_IPS.items():
            with self.subTest(slave=k):
                self.assertIn(ip, self.addresses[k], self.addresses)
        self.assertEqual(self.unconfigured_addresses, [START_IP], "no request to slave 2")

    def test_slave_resolves_the_gateway_address_through_lwip(self):
        # lwIP answers ARP only; the echo itself is for the PC, and under
        # Wine there is no adapter session to carry it.
        self.assertIn("lladdr " + GATEWAY_MAC, self.slave_neigh, self.slave_ping.stdout)

    def test_stop_close_and_the_exit_code(self):
        self.assertEqual((self.stop, self.close), (0, 0))
        self.assertEqual(self.status_after_close, 0x0004)
        self.assertEqual(self.exit_code, 4, "the last result: the status word 0x0004")
        texts = [t for _, t in self.log]
        self.assertIn("Cleaning up and shutting down...", texts)
        self.assertEqual(texts[-1], "Closing EoE service")

    def test_frames_went_through_the_relay_both_ways(self):
        to_line, from_line, echoed = self.relayed
        self.assertEqual(echoed, to_line, "every frame sent was also seen as sent")
        self.assertGreater(to_line, 0)
        self.assertGreater(from_line, 0)

    def test_no_adapter_session_under_wine(self):
        called = {line.split()[0] for line in self.trace}
        self.assertNotIn("WintunStartSession", called, self.trace)
        self.assertTrue(any(t.startswith("Failed to create an adapter ") for _, t in self.log))


if __name__ == "__main__":
    winekit.require(winekit.GATEWAY_EXE, segment=True)
    sys.exit(0 if unittest.main(exit=False, verbosity=2).result.wasSuccessful() else 1)
