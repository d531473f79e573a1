"""The service's diagnostics channel and the control tool's slaves and stats,
against the running service on the simulated segment: the slave list as the
segment is built, the EoE entries, and the counters checked against the
traffic this test sends and the packets it makes the gateway drop.

The service runs with a private /run (tests/e2e/gwservice.py); this test
checks that the host's /run/eoe-gateway is left as it was."""
import json
import os
import signal
import socket
import subprocess
import sys
import time
import unittest

import gwnet
from gwservice import Service, DIAG_SOCKET

CTL = os.path.abspath(os.path.join(os.environ.get("GW_BIN", "build/bin"), "eoe-gatewayctl"))
SOURCE = os.environ.get("GW_SOURCE", os.path.join(os.path.dirname(__file__), "../.."))
HOST_RUN_DIR = "/run/eoe-gateway"
SLAVES = 3
SMALL_MAILBOX = 256  # slave 2's
PINGS = 5
UDP_TO_SLAVE = 4    # to slave 1's address while the bridge is stopped
UDP_TO_NOBODY = 3   # to an address no entry holds
NOBODY = "192.168.3.77"
ICMP_ECHO_BYTES = 84  # IPv4 header and a 56-byte echo


def bridge_counts(source_file):
    """Whether the bridge's worker in source_file counts its traffic: the
    counters are added by the workers' own sources, and where they do, the
    channel must show the traffic; where they do not yet, it must show 0."""
    with open(os.path.join(SOURCE, "eoe", source_file)) as f:
        return "eoe_count(" in f.read()


class DiagnosticsChannel(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host_run_existed = os.path.exists(HOST_RUN_DIR)
        cls.topo = gwnet.Topology(SLAVES, mailbox_sizes={2: SMALL_MAILBOX}).__enter__()
        try:
            cls.svc = Service(cls.topo.gw)
        except BaseException:
            cls.topo.__exit__(None, None, None)
            raise

    @classmethod
    def tearDownClass(cls):
        cls.svc.close()
        cls.topo.__exit__(None, None, None)

    def ctl(self, *args, timeout=60):
        r = subprocess.run(self.svc.in_mounts([CTL, *args]), capture_output=True, text=True,
                           timeout=timeout)
        return r.returncode, r.stdout, r.stderr

    def row(self, document, slave):
        rows = [r for r in document["eoe"] if r["slave"] == slave]
        self.assertEqual(len(rows), 1, document["eoe"])
        return rows[0]

    def send_udp(self, address, count):
        sender = ("import socket,sys\n"
                  "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                  "for i in range(%d): s.sendto(b'diag%%d' %% i, (%r, 9))\n" % (count, address))
        gwnet.run_in(self.topo.gw, ["python3", "-c", sender])

    def test_01_channel_is_a_private_socket_of_the_service(self):
        r = subprocess.run(self.svc.in_mounts(["stat", "-c", "%a %u %g %F", DIAG_SOCKET]),
                           capture_output=True, text=True, timeout=10)
        self.assertEqual(r.stdout.split(" ", 3)[:3], ["660", str(os.geteuid()), str(os.getegid())],
                         r.stderr)
        self.assertIn("socket", r.stdout)
        self.assertEqual(os.path.exists(HOST_RUN_DIR), self.host_run_existed,
                         "the host's /run/eoe-gateway was left alone")

    def test_02_before_init(self):
        document = self.svc.diag_document()
        self.assertEqual(document["master"], {"ready": False, "eoe_running": False, "status": 0,
                                              "slave_count": 0})
        self.assertEqual(document["slaves"], [])
        self.assertEqual([r["slave"] for r in document["eoe"]], [0])
        code, out, err = self.ctl("slaves")
        self.assertEqual((code, out), (0, "master not ready: no slaves\n"), err)

    def test_03_slave_list_as_the_segment_is_built(self):
        code, out, err = self.ctl("up", self.topo.gw_iface,
                                  *["%d=%s" % (k, self.topo.slave_ip(k)) for k in (1, 2, 3)])
        self.assertEqual(code, 0, out + err)
        document = self.svc.diag_document()
        self.assertEqual(document["master"]["slave_count"], SLAVES)
        self.assertTrue(document["master"]["eoe_running"])
        slaves = document["slaves"]
        self.assertEqual([s["position"] for s in slaves], [1, 2, 3])
        for s in slaves:
            k = s["position"]
            with self.subTest(slave=k):
                # The simulated slaves' SII identity (tools/README.md).
                self.assertEqual((s["vendor_id"], s["product_code"], s["revision"], s["serial"]),
                                 (0x5EC0DE00, 0x0000E0E5, 0x00010000, 0x1000 + k))
                self.assertEqual((s["al_state"], s["al_state_name"], s["al_error"],
                                  s["al_status_code"]), (2, "PRE-OP", False, 0))
                size = SMALL_MAILBOX if k == 2 else 1486
                self.assertEqual((s["mailbox_write"], s["mailbox_read"]), (size, size))
        stations = [s["station_address"] for s in slaves]
        self.assertEqual(len(set(stations)), SLAVES, "one station address each")
        code, out, err = self.ctl("slaves")
        self.assertEqual(code, 0, err)
        lines = out.splitlines()
        self.assertEqual(len(lines), 1 + SLAVES, out)
        self.assertIn("PRE-OP", lines[2])
        self.assertIn("0x5EC0DE00", lines[2])
        self.assertIn("%d/%d" % (SMALL_MAILBOX, SMALL_MAILBOX), lines[2])
        entries = {r["slave"]: r for r in document["eoe"]}
        self.assertEqual(sorted(entries), [0, 1, 2, 3])
        for k in (1, 2, 3):
            self.assertEqual(entries[k]["ip"], self.topo.slave_ip(k))
            self.assertTrue(entries[k]["configured"])

    def test_04_counters_against_the_traffic_sent(self):
        before = self.svc.diag_document()
        r = subprocess.run(["ip", "netns", "exec", self.topo.gw, "ping", "-c", str(PINGS), "-i",
                            "0.2", "-W", "3", self.topo.slave_ip(1)],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout)
        after = self.svc.diag_document()
        one_before, one = self.row(before, 1), self.row(after, 1)
        sent = one["frames_to_slave"] - one_before["frames_to_slave"]
        heard = one["frames_from_slave"] - one_before["frames_from_slave"]
        if bridge_counts("eoe_transmit.cpp"):
            # The echo requests, and perhaps an ARP answer or two.
            self.assertGreaterEqual(sent, PINGS)
            self.assertGreaterEqual(one["bytes_to_slave"] - one_before["bytes_to_slave"],
                                    PINGS * ICMP_ECHO_BYTES)
        else:
            self.assertEqual(sent, 0, "nothing counts these yet")
        if bridge_counts("eoe_receive.cpp"):
            self.assertGreaterEqual(heard, PINGS)
            self.assertIsNotNone(one["last_heard_ms_ago"])
        else:
            self.assertEqual(heard, 0, "nothing counts these yet")
        # Slave 3 was not talked to.
        three_before, three = self.row(before, 3), self.row(after, 3)
        self.assertLessEqual(three["frames_to_slave"] - three_before["frames_to_slave"], 2,
                             "at most a broadcast ARP reaches slave 3")

    def test_05_packets_aged_out_while_the_bridge_is_stopped(self):
        code, out, err = self.ctl("stop")
        self.assertEqual(code, 0, out + err)
        before = self.svc.diag_document()
        self.send_udp(self.topo.slave_ip(1), UDP_TO_SLAVE)
        self.send_udp(NOBODY, UDP_TO_NOBODY)
        # Nobody takes them from adapter_queue: they age out after half a second.
        expected = UDP_TO_SLAVE + UDP_TO_NOBODY
        deadline = time.monotonic() + 20
        while True:
            document = self.svc.diag_document()
            aged = sum(self.row(document, k)["dropped"]["aged_out"] -
                       self.row(before, k)["dropped"]["aged_out"] for k in (0, 1))
            queued = document["queues"]["adapter_queue"]["to_slaves"]
            # Never more in the queue and aged out together than were sent
            # (the gateway namespace sends nothing else to these addresses).
            self.assertLessEqual(aged + queued, expected + 2, document["queues"])
            if aged >= expected and queued == 0 or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        self.assertEqual(self.row(document, 1)["dropped"]["aged_out"] -
                         self.row(before, 1)["dropped"]["aged_out"], UDP_TO_SLAVE)
        self.assertGreaterEqual(self.row(document, 0)["dropped"]["aged_out"] -
                                self.row(before, 0)["dropped"]["aged_out"], UDP_TO_NOBODY)
        for k in (2, 3):
            self.assertEqual(self.row(document, k)["dropped"]["aged_out"],
                             self.row(before, k)["dropped"]["aged_out"])
        self.assertEqual(queued, 0)
        # The tool shows the same row.
        code, out, err = self.ctl("stats")
        self.assertEqual(code, 0, err)
        line = [l for l in out.splitlines() if l.split()[:2] == ["1", self.topo.slave_ip(1)]]
        self.assertEqual(len(line), 1, out)
        self.assertEqual(int(line[0].split()[7]), self.row(document, 1)["dropped"]["aged_out"])
        self.assertIn("queues: adapter_queue 0 to slaves", out)
        code, out, err = self.ctl("--json", "stats")
        self.assertEqual(code, 0, err)
        self.assertEqual(self.row(json.loads(out), 1)["dropped"]["aged_out"],
                         self.row(document, 1)["dropped"]["aged_out"])
        self.assertEqual(self.ctl("start")[0], 0)

    def test_06_watch_repeats_until_interrupted(self):
        proc = subprocess.Popen(self.svc.in_mounts([CTL, "--json", "stats", "--watch=0.2"]),
                                stdout=subprocess.PIPE, text=True)
        try:
            documents = [json.loads(proc.stdout.readline()) for _ in range(3)]
        finally:
            os.kill(proc.pid, signal.SIGINT)
            proc.wait(timeout=10)
            proc.stdout.close()
        self.assertEqual([d["format"] for d in documents], [1, 1, 1])

    def test_07_no_channel(self):
        # Another path: nothing there.
        code, out, _ = self.ctl("--socket", "/run/eoe-gateway/none.sock", "slaves")
        self.assertEqual(code, 4)
        self.assertIn("no diagnostics channel", out)
        code, out, _ = self.ctl("--json", "--socket", "/run/eoe-gateway/none.sock", "stats")
        self.assertEqual((code, json.loads(out)["error"]), (4, "refused"))
        # And the UDP command port is what it was.
        self.assertEqual(self.ctl("status")[1],
                         "status: master ready, EoE running, state requested: PRE-OP (0x02) "
                         "[word 0x000B]\n")


if __name__ == "__main__":
    gwnet.require_privileged()
    sys.exit(0 if unittest.main(exit=False, verbosity=2).result.wasSuccessful() else 1)
