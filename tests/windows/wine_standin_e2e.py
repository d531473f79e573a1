"""The stand-in DLLs themselves, under Wine, through their probe: wintun.dll's
adapters, LUID, version, rings and read-wait event; wpcap.dll's read
time-out and one EtherCAT frame through the relay to the simulated segment
and back, with the frame as sent handed back too, as a capture sees it.
The gateway's tests rest on these, so a fault here shows as itself and not
as a gateway fault."""
import re
import sys
import unittest

import gwnet
import winekit

NSLAVES = 3
READ_TIMEOUT_MS = 200  # the probe's pcap_open_live time-out


def run_probe(session, *args):
    folder = session.app_folder(winekit.PROBE_EXE)
    out = session.run([winekit.WINE, "%s/%s" % (folder, winekit.PROBE_EXE), *args], cwd=folder)
    findings = {}
    for line in out.stdout.splitlines():
        key, _, value = line.rpartition(" ")
        findings[key] = value
    return out, findings


class StandIns(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.prefix = winekit.Prefix().__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.prefix.__exit__(None, None, None)

    def test_wintun_adapter_session_and_rings(self):
        with gwnet.Topology(1, start_sim=False) as topo, self.prefix.session(topo.gw) as wine:
            out, found = run_probe(wine)
            self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
            expected = {
                "wintun entry points": "14",
                "adapter created": "1",
                "adapter opened by name": "1",
                "adapter second create refused": "1",
                # interface type 53 at bit 48, the first adapter's index at bit 24
                "luid": "0x0035000001000000",
                "version": "0x0000000e",
                "odd capacity refused": "1",
                "session": "1",
                "empty ring": "1",
                "read event idle": "258",  # WAIT_TIMEOUT
                "read event after a packet": "0",  # WAIT_OBJECT_0
                "received 20 first byte": "0x45",
                "send allocated": "1",
                "oversize send refused": "1",
            }
            for key, value in expected.items():
                with self.subTest(key):
                    self.assertEqual(found.get(key), value, out.stdout)
            trace = wine.trace_lines()
            self.assertEqual(trace[0], "WintunCreateAdapter name=Probe Adapter type=Probe")
            self.assertIn("WintunStartSession capacity=0x400000", trace)
            self.assertEqual(trace[-1], "WintunSendPacket size=20 count=1")

    def test_wpcap_frame_through_the_relay_and_back(self):
        with gwnet.Topology(NSLAVES) as topo, self.prefix.session(topo.gw) as wine:
            wine.start_relay(topo.gw_iface)
            out, found = run_probe(wine, "frames")
            self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
            self.assertEqual(found.get("pcap open 1"), "", out.stdout)
            idle = re.search(r"^idle read (-?\d+) after (\d+) ms$", out.stdout, re.M)
            self.assertIsNotNone(idle, out.stdout)
            self.assertEqual(idle.group(1), "0", "nothing on the line: a read time-out")
            self.assertGreaterEqual(int(idle.group(2)), READ_TIMEOUT_MS - 20,
                                    "the read waits for its time-out")
            self.assertEqual(found.get("send"), "0")
            # The broadcast read passed every slave: each added one to the counter.
            self.assertEqual(found.get("answer length 60 wkc"), str(NSLAVES), out.stdout)
            # Its own frame came back once, as a capture sees the adapter's
            # sends, and was told from the answer.
            self.assertEqual(found.get("own frame seen"), "1", out.stdout)
            # One frame each way on the line, and the one handed back as sent.
            self.assertEqual(wine.relay_counts(), (1, 1, 1))


if __name__ == "__main__":
    winekit.require(winekit.PROBE_EXE, segment=True)
    sys.exit(0 if unittest.main(exit=False, verbosity=2).result.wasSuccessful() else 1)
