"""One bad slave never takes down the others, on the strict segment: with
slave 2's write mailbox stuck, slave 2 off the line for 4 s, or slave 2
silent to EoE requests, the healthy slaves lose no ping and their median
round trip grows by at most 10 ms; slave 2's warnings are bounded and it
works again once the fault clears. The stack's ARP is not starved by a UDP
flood from the PC, and the frames toward the slaves come from the gateway's
station address and go to unicast destinations."""
import os
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bridgekit  # noqa: E402
from bridgekit import GATEWAY_IP, GATEWAY_MAC, slave_ip, slave_mac  # noqa: E402
import gwnet  # noqa: E402
import subprocess  # noqa: E402

ENTRIES = {1: slave_ip(1), 2: slave_ip(2), 3: slave_ip(3)}
HEALTHY = (1, 3)
PINGS = 20
PING_INTERVAL_S = 0.2
MEDIAN_GROWTH_MS = 10.0
# At most one episode line pair per fault, and a recovery line.
WARNINGS_PER_FAULT = 4
HOLD_MAX_S = 1.0  # longest hold of a failing slave
FLOOD_RATE = 200  # UDP packets per second from the PC to slave 1
FLOOD_PORT = 9999
RESOLVE_WITHIN_S = 1.0

FAULTS = [
    # name, command that sets it, command that clears it, seconds it lasts
    ("mbx-stuck", "2:mbx-stuck", "2:no-mbx-stuck", None),
    ("off the line for 4 s", "2:off", "2:on", 4.0),
    ("eoe-silent", "2:eoe-silent", "2:no-eoe-silent", None),
]


def slave2_warnings(bench):
    return [text for marker, text in bench.svc.log_lines()
            if "slave 2" in text and marker in "-!"]


def healthy_pings(bench):
    """Pings to the healthy slaves beside the same flow of pings to slave 2
    (so that a fault changes nothing but slave 2's health): the round trips
    to the healthy slaves. The three flows are started a third of the
    interval apart: pings that arrive together wait for each other's sends
    (one pause each), and which of them goes first would otherwise change
    a median by a pause or two from one call to the next."""
    results = {}

    def one(k, delay):
        time.sleep(delay)
        results[k] = bench.ping(slave_ip(k), PINGS, interval=PING_INTERVAL_S, wait_s=1)

    flows = HEALTHY + (2,)
    threads = [threading.Thread(target=one, args=(k, i * PING_INTERVAL_S / len(flows)))
               for i, k in enumerate(flows)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results


class OneFaultySlave(unittest.TestCase):
    def test_each_fault_on_slave_2(self):
        with bridgekit.Bench(3) as b:
            rc, steps, err = b.up(ENTRIES)
            self.assertEqual(rc, 0, (steps, err))
            base = healthy_pings(b)
            for k in HEALTHY + (2,):
                self.assertEqual(base[k].lost, 0, base[k].text)
            for name, start, clear, lasts in FAULTS:
                with self.subTest(name):
                    self._fault(b, base, start, clear, lasts)

    def _fault(self, b, base, start, clear, lasts):
        warned = len(slave2_warnings(b))
        self.assertIn("ok", b.topo.sim_control(start))
        t0 = time.monotonic()
        during = healthy_pings(b)
        if lasts is not None:
            time.sleep(max(0.0, lasts - (time.monotonic() - t0)))
        self.assertIn("ok", b.topo.sim_control(clear))
        for k in HEALTHY:
            self.assertEqual(during[k].lost, 0, during[k].text)
            self.assertLessEqual(during[k].median, base[k].median + MEDIAN_GROWTH_MS,
                                 (base[k].median, during[k].text))
        # Back once its hold has run out (at most HOLD_MAX_S after the
        # last failed send), then without loss.
        time.sleep(HOLD_MAX_S + 0.2)
        back = b.ping(slave_ip(2), 5, interval=0.3)
        self.assertEqual(back.lost, 0, back.text)
        new = slave2_warnings(b)[warned:]
        self.assertLessEqual(len(new), WARNINGS_PER_FAULT, new)


FLOODER = r"""
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
rate, seconds = float(sys.argv[3]), float(sys.argv[4])
end = time.monotonic() + seconds
n = 0
while time.monotonic() < end:
    s.sendto(b"x" * 64, (sys.argv[1], int(sys.argv[2])))
    n += 1
    time.sleep(max(0.0, n / rate - (seconds - (end - time.monotonic()))))
print(n, flush=True)
"""

RESOLVER = r"""
import socket, subprocess, sys, time
# Any datagram toward the gateway makes the kernel resolve 192.168.3.1.
t0 = time.monotonic()
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.sendto(b"?", (sys.argv[1], 9))
while time.monotonic() - t0 < float(sys.argv[2]):
    out = subprocess.run(["ip", "neigh", "show", sys.argv[1]], capture_output=True,
                         text=True).stdout
    if "lladdr" in out and ("REACHABLE" in out or "STALE" in out or "DELAY" in out):
        print("%.3f %s" % (time.monotonic() - t0, out.strip()), flush=True)
        sys.exit(0)
    time.sleep(0.01)
print("unresolved " + out.strip(), flush=True)
"""


class ArpUnderFlood(unittest.TestCase):
    def test_slave_resolves_the_gateway_during_a_udp_flood(self):
        with bridgekit.Bench(3) as b:
            rc, steps, err = b.up(ENTRIES)
            self.assertEqual(rc, 0, (steps, err))
            flood = b.topo.popen_in(b.gw, [sys.executable, "-c", FLOODER, slave_ip(1),
                                           str(FLOOD_PORT), str(FLOOD_RATE), "6"],
                                    stdout=subprocess.PIPE, text=True)
            time.sleep(1.0)
            slave = b.topo.slave(1)
            gwnet.run_in(slave, ["ip", "neigh", "flush", "dev", bridgekit.SLAVE_IFACE])
            out = gwnet.run_in(slave, [sys.executable, "-c", RESOLVER, GATEWAY_IP,
                                       str(RESOLVE_WITHIN_S)], timeout=30, check=False)
            sent, _ = flood.communicate(timeout=30)
            self.assertFalse(out.stdout.startswith("unresolved"), out.stdout + out.stderr)
            self.assertIn("lladdr " + GATEWAY_MAC, out.stdout)
            # The flood ran at its rate meanwhile.
            self.assertGreaterEqual(int(sent.strip() or 0), FLOOD_RATE * 5, sent)


class FramesTowardTheSlaves(unittest.TestCase):
    def test_source_is_the_gateway_and_destinations_unicast(self):
        with bridgekit.Bench(3) as b:
            rc, steps, err = b.up(ENTRIES)
            self.assertEqual(rc, 0, (steps, err))
            b.capture_start()
            for k in ENTRIES:
                result = b.ping(slave_ip(k), 3)
                self.assertEqual(result.lost, 0, result.text)
            capture = b.capture_stop()
            frames = [d for d in bridgekit.mailbox_writes(bridgekit.read_datagrams(capture))
                      if d.eoe_type == bridgekit.EOE_TYPE_FRAGMENT and
                      d.field("ecat_mailbox.eoe.fragno") == "0"]
            self.assertTrue(frames)
            self.assertEqual({d.inner("eth.src") for d in frames}, {GATEWAY_MAC})
            for k in ENTRIES:
                with self.subTest(slave=k):
                    echo = [d for d in frames if d.slave == k and d.field("icmp.type") == "8"]
                    self.assertEqual(len(echo), 3)
                    self.assertEqual({d.inner("eth.dst") for d in echo}, {slave_mac(k)})
                    # ARP replies go to the asking slave alone.
                    replies = [d for d in frames if d.field("arp.opcode") == "2"]
                    for d in replies:
                        self.assertEqual(d.inner("eth.dst"), slave_mac(d.slave))
            self.assertEqual(bridgekit.capture_problems(capture), [])


if __name__ == "__main__":
    bridgekit.require_privileged()
    unittest.main(verbosity=2)
