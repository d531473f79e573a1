"""Attacks on the gateway from the hosts around it, end to end in namespaces:
a slave commanding the gateway through the bridge, log lines forged and
flooded through the command port, the master put on loopback or on the
gateway's own adapter, a driver library planted on LD_LIBRARY_PATH, a log
reader that goes away. Each row checks that the attack fails and that the
good slaves keep working."""
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "bridge"))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import bridgekit  # noqa: E402
import gwnet  # noqa: E402
import gwservice  # noqa: E402
from bridgekit import slave_ip  # noqa: E402
from gwservice import (CMD_EOE_STOP, CMD_MASTER_CLOSE, CMD_MASTER_INIT, CMD_STATUS,  # noqa: E402
                       request)

NSLAVES = 3
ENTRIES = {k: slave_ip(k) for k in range(1, NSLAVES + 1)}
RUNNING = 0x000B  # master ready, PRE-OP requested, bridge running
GATEWAY_IP = "192.168.3.1"
PORT = 8888
NO_REPLY_WAIT_S = 2.0
FLOOD_DATAGRAMS = 20000
FLOOD_BATCH = 250
PING_COUNT = 4
ADAPTER_IFACE = "velkora-adapter"
UNKNOWN_CODE = 9  # answered -60, exit code 196
LOG_WAIT_S = 10.0

# Sends datagrams from inside a namespace to one address and prints every
# reply it got within the wait as hex, one per line.
CLIENT = r"""
import select, socket, sys, time
address, port, wait = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
for hexdata in sys.argv[4:]:
    s.sendto(bytes.fromhex(hexdata), (address, port))
end = time.monotonic() + wait
while True:
    left = end - time.monotonic()
    if left <= 0:
        break
    r, _, _ = select.select([s], [], [], left)
    if not r:
        break
    print(s.recv(2048).hex(), flush=True)
"""

# count datagrams of one payload, in batches with a short pause between
# them, so that the kernel's receive buffer is not what limits the test.
FLOODER = r"""
import socket, sys, time
address, port, count, batch = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
payload = bytes.fromhex(sys.argv[5])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sent = 0
while sent < count:
    for _ in range(min(batch, count - sent)):
        s.sendto(payload, (address, port))
        sent += 1
    time.sleep(0.005)
"""


def send_from(ns, address, datagrams, wait=NO_REPLY_WAIT_S):
    """The replies (bytes) that datagrams sent from ns to address:8888 got."""
    out = gwnet.run_in(ns, [sys.executable, "-c", CLIENT, address, str(PORT), str(wait)] +
                       [d.hex() for d in datagrams], timeout=wait + 30)
    return [bytes.fromhex(line) for line in out.stdout.split()]


def result_of(replies):
    return [struct.unpack("<i", r)[0] for r in replies]


def udp_receive_errors(ns):
    """RcvbufErrors of the namespace's UDP counters (datagrams the kernel dropped)."""
    text = gwnet.run_in(ns, ["cat", "/proc/net/snmp"]).stdout
    rows = [line.split() for line in text.splitlines() if line.startswith("Udp:")]
    return int(dict(zip(rows[0][1:], rows[1][1:]))["RcvbufErrors"])


def repeat_total(lines, text):
    """Lines with exactly this text, plus the counts folded into them."""
    total = 0
    previous = None
    for _, t in lines:
        if t == text:
            total += 1
        m = re.fullmatch(r"Last message repeated (\d+) times", t)
        if m and previous == text:
            total += int(m.group(1))
        if not m:
            previous = t
    return total



def private_run(argv):
    """argv with a /run of its own, as gwservice runs every service: the
    host's /run/eoe-gateway is never made or used. unshare and sh exec."""
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c",
            gwservice.PRIVATE_RUN, "sh"] + argv

class Attacks(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.bench = bridgekit.Bench(NSLAVES).__enter__()
        try:
            rc, steps, err = cls.bench.up(ENTRIES)
            assert rc == 0, (steps, err)
        except BaseException:
            cls.bench.__exit__(*sys.exc_info())
            raise

    @classmethod
    def tearDownClass(cls):
        cls.bench.__exit__(None, None, None)

    @property
    def svc(self):
        return self.bench.svc

    def good_slaves_work(self):
        """Status unchanged and every slave answers its pings."""
        problems = []
        status = self.bench.status()
        if status != RUNNING:
            problems.append("status %r, not 0x%04X" % (status, RUNNING))
        for k, ip in ENTRIES.items():
            result = self.bench.ping(ip, PING_COUNT, interval=0.1)
            # a sanitizer build may lose one ping to the master's time-out
            if result.received < PING_COUNT - 1:
                problems.append("slave %d: %d of %d pings" % (k, result.received, PING_COUNT))
        return problems

    # --- the rows ----------------------------------------------------------
    def slave_commands_the_gateway(self):
        """From slave 1's namespace, through the bridge, to 192.168.3.1:8888."""
        before = len(self.svc.log_lines())
        datagrams = [request(CMD_MASTER_CLOSE), request(CMD_EOE_STOP), request(CMD_STATUS)]
        datagrams += [b"junk"] * 30
        replies = send_from(self.bench.topo.slave(1), GATEWAY_IP, datagrams)
        self.assertEqual(replies, [], "a slave got replies")
        self.svc.wait_log(r"refused: it came in through the virtual adapter", timeout=LOG_WAIT_S)
        new = self.svc.log_lines()[before:]
        warnings = [t for m, t in new if "through the virtual adapter" in t]
        # one line a second at most, and it names the sender
        self.assertLessEqual(len(warnings), 1 + int(NO_REPLY_WAIT_S) + 1, warnings)
        self.assertTrue(all(m == "-" for m, t in new if "virtual adapter" in t))
        self.assertIn("from %s:" % slave_ip(1), warnings[0])
        self.assertFalse(any("Unexpected message length" in t for _, t in new), new)

    def host_commands_served(self):
        """The host itself may command the gateway at 127.0.0.1 and at 192.168.3.1."""
        for address in ("127.0.0.1", GATEWAY_IP):
            replies = send_from(self.bench.gw, address, [request(CMD_STATUS)], wait=5.0)
            self.assertEqual(result_of(replies), [RUNNING], address)

    def forged_log_line(self):
        """An interface name with a newline and escape sequences in it."""
        # 52 bytes and the terminating zero: the whole name field
        forged = b"n\n2024-01-15 12:00:05.0042 [+] Detected 9 slaves.\x1b[J"
        self.assertEqual(self.svc.command(CMD_MASTER_INIT, name=forged), -2)
        self.svc.wait_log(r"cannot be initialized on n\\n2024", timeout=LOG_WAIT_S)
        text = self.svc.log_text()
        self.assertNotIn("\x1b", text)
        lines = self.svc.log_lines()  # raises on a line not of the log's format
        self.assertIn(("!", "ECAT master cannot be initialized on "
                             "n\\n2024-01-15 12:00:05.0042 [+] Detected 9 slaves.\\x1b[J"), lines)
        self.assertFalse(any(t.startswith("Detected 9") for _, t in lines), lines)

    def log_flood(self):
        """20,000 identical junk datagrams from the host."""
        before = len(self.svc.log_lines())
        dropped_before = udp_receive_errors(self.bench.gw)
        junk = b"\x00" * 10
        gwnet.run_in(self.bench.gw, [sys.executable, "-c", FLOODER, "127.0.0.1", str(PORT),
                                     str(FLOOD_DATAGRAMS), str(FLOOD_BATCH), junk.hex()],
                     timeout=120)
        received = FLOOD_DATAGRAMS - (udp_receive_errors(self.bench.gw) - dropped_before)
        text = "Unexpected message length. Message length: 10 56"
        deadline = time.monotonic() + LOG_WAIT_S
        while time.monotonic() < deadline:
            new = self.svc.log_lines()[before:]
            if repeat_total(new, text) >= received:
                break
            time.sleep(0.2)
        new = self.svc.log_lines()[before:]
        # every datagram is accounted for, in a handful of lines
        self.assertEqual(repeat_total(new, text), received)
        self.assertLess(len(new), 60, new)
        self.assertIn(("+", text), new)

    def master_on_nonsense_interfaces(self):
        """CMD_MASTER_INIT on lo and on the gateway's own adapter."""
        self.assertEqual(self.svc.command(CMD_MASTER_CLOSE), 0)
        try:
            for name, why in (("lo", "loopback interface"), (ADAPTER_IFACE, "virtual adapter")):
                self.assertEqual(self.svc.command(CMD_MASTER_INIT, name=name.encode()), -2, name)
                self.svc.wait_log(r"^Interface %s refused, .*%s, error -2$" % (name, why),
                                  timeout=LOG_WAIT_S)
                self.assertEqual(self.svc.command(CMD_STATUS) & 1, 0, name)
        finally:
            # the good line comes back up
            self.bench.command(gwservice.CMD_EOE_STOP)
            rc, steps, err = self.bench.up(ENTRIES)
            self.assertEqual(rc, 0, (steps, err))

    def planted_driver_library(self):
        """A copy of the service with no library beside it, and one on LD_LIBRARY_PATH."""
        planted = os.environ.get("GW_PLANTED_LIBRARY_DIR")
        self.assertTrue(planted and os.path.exists(os.path.join(planted, "libvelkora-tun.so")),
                        "the planted library is not built")
        tmp = tempfile.mkdtemp(prefix="gw-planted-")
        try:
            os.mkdir(os.path.join(tmp, "bin"))
            exe = os.path.join(tmp, "bin", "eoe-gateway")
            shutil.copy(os.path.join(gwservice.BIN, "eoe-gateway"), exe)
            mark = os.path.join(tmp, "mark")
            with gwservice.Namespace("gwplant") as ns:
                env = dict(os.environ, LD_LIBRARY_PATH=planted, PLANTED_MARK=mark)
                log = os.path.join(tmp, "log")
                with open(log, "w") as f:
                    proc = gwnet.popen_in(ns.name, private_run([exe]),
                                          stdout=subprocess.DEVNULL, stderr=f, env=env)
                try:
                    deadline = time.monotonic() + 20
                    while time.monotonic() < deadline and proc.poll() is None:
                        with open(log) as f:
                            if "Starting EoE service" in f.read():
                                break
                        time.sleep(0.05)
                    os.kill(proc.pid, signal.SIGINT)
                    proc.wait(timeout=15)
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait()
                with open(log) as f:
                    text = f.read()
                self.assertIn("Starting EoE service", text)
                self.assertFalse(os.path.exists(mark), "the planted library ran")
        finally:
            shutil.rmtree(tmp, ignore_errors=True)

    def log_reader_goes_away(self):
        """Standard error on a pipe whose reader closed it, then commands and Ctrl+C."""
        with gwservice.Namespace("gwpipe") as ns:
            proc = gwnet.popen_in(ns.name, private_run([os.path.join(gwservice.BIN, "eoe-gateway")]),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            try:
                # the first line proves the service runs; then the reader leaves
                first = proc.stderr.readline()
                self.assertIn(b"[", first)
                proc.stderr.close()
                time.sleep(0.3)
                # each of these writes a log line into the dead pipe
                send_from(ns.name, "127.0.0.1", [b"junk%d" % i for i in range(20)], wait=0.5)
                results = result_of(send_from(ns.name, "127.0.0.1", [request(CMD_STATUS)],
                                              wait=10.0))
                self.assertEqual(len(results), 1, "no reply after the reader went away")
                self.assertIsNone(proc.poll(), "the service ended")
                # the service idles, it does not spin on the failed writes
                ticks = bridgekit.cpu_ticks(proc.pid)
                time.sleep(1.0)
                self.assertLess(bridgekit.cpu_ticks(proc.pid) - ticks, 50)
                unknown = result_of(send_from(ns.name, "127.0.0.1",
                                              [request(UNKNOWN_CODE)], wait=10.0))
                self.assertEqual(unknown, [-60])
                os.kill(proc.pid, signal.SIGINT)
                self.assertEqual(proc.wait(timeout=20), 196)
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()

    def test_attacks(self):
        rows = [
            ("a slave sends commands through the bridge", self.slave_commands_the_gateway),
            ("the host commands at 127.0.0.1 and 192.168.3.1", self.host_commands_served),
            ("a log line forged in an interface name", self.forged_log_line),
            ("20,000 junk datagrams", self.log_flood),
            ("master on lo and on the adapter", self.master_on_nonsense_interfaces),
            ("a driver library on LD_LIBRARY_PATH", self.planted_driver_library),
            ("standard error's reader goes away", self.log_reader_goes_away),
        ]
        for name, row in rows:
            with self.subTest(name):
                row()
                self.assertEqual(self.good_slaves_work(), [], "after: " + name)


if __name__ == "__main__":
    gwnet.require_privileged()
    unittest.main()
