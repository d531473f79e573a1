"""Load: a flood from the PC into the adapter, a slave flooding the gateway,
and a flood of command datagrams of random codes and lengths. The service
stays responsive, its memory stays bounded, and every 55-byte request is
answered while nothing else is."""
import os
import random
import struct
import subprocess
import sys
import threading
import time
import unittest

import gwnet
from gwservice import (CMD_EOE_SET_SLAVE, CMD_EOE_START, CMD_MASTER_INIT, CMD_STATUS, Service,
                       ip_number)

FLOOD_SECONDS = float(os.environ.get("GW_LOAD_SECONDS", "30"))

SENDER = r"""
import socket, sys, time
rate, seconds, size, dest = int(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setblocking(False)  # a full send buffer drops, it never stalls the sender
payload = b"x" * size
sent = 0
start = time.monotonic()
while True:
    now = time.monotonic() - start
    if now >= seconds:
        break
    due = int(now * rate)
    while sent < due:
        try:
            s.sendto(payload, (dest, 9))
        except OSError:
            pass
        sent += 1
    time.sleep(0.001)
print(sent)
"""

STATUS_PROBE = r"""
import socket, struct, sys, time
seconds = float(sys.argv[1])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(1.0)
req = struct.pack("<H", 7) + bytes(53)
worst, lost, n = 0.0, 0, 0
end = time.monotonic() + seconds
while time.monotonic() < end:
    t = time.monotonic()
    s.sendto(req, ("127.0.0.1", 8888))
    try:
        s.recvfrom(16)
        worst = max(worst, time.monotonic() - t)
    except socket.timeout:
        lost += 1
    n += 1
    time.sleep(0.05)
print(n, lost, worst)
"""

COMMAND_FLOOD = r"""
import random, socket, struct, sys, time, select
rate, seconds, seed = int(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3])
rng = random.Random(seed)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
# Room for every reply even when this client is descheduled for a while.
s.setsockopt(socket.SOL_SOCKET, getattr(socket, "SO_RCVBUFFORCE", 33), 16 << 20)
s.setblocking(False)
sent55 = other = replies = 0
start = time.monotonic(); done = 0
def drain():
    global replies
    while True:
        try:
            d = s.recv(64)
        except BlockingIOError:
            return
        assert len(d) == 4
        replies += 1
while time.monotonic() - start < seconds:
    due = int((time.monotonic() - start) * rate)
    while done < due:
        if rng.random() < 0.5:
            # Never code 0 (init) or 1 (close): the flood must not change the master.
            code = rng.choice([2, 3, 4, 6, 7] + [rng.randrange(8, 65536)])
            body = struct.pack("<H", code) + bytes(rng.randrange(256) for _ in range(53))
            sent55 += 1
        else:
            n = rng.choice([0, 1, 54, 56, rng.randrange(0, 1024)])
            if n == 55:
                n = 54
            body = bytes(rng.randrange(256) for _ in range(n))
            other += 1
        s.sendto(body, ("127.0.0.1", 8888))
        done += 1
    drain()
    time.sleep(0.001)
end = time.monotonic() + 3
while time.monotonic() < end:
    select.select([s], [], [], 0.2)
    drain()
print(sent55, other, replies)
"""


def udp_rcvbuf_errors(ns):
    out = subprocess.run(["ip", "netns", "exec", ns, "cat", "/proc/net/snmp"],
                         capture_output=True, text=True).stdout.split("\n")
    udp = [l.split() for l in out if l.startswith("Udp:")]
    return dict(zip(udp[0][1:], udp[1][1:])).get("RcvbufErrors") if len(udp) == 2 else None


def vm_rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        return int([l for l in f if l.startswith("VmRSS")][0].split()[1])


class Load(unittest.TestCase):
    def test_flood_from_the_pc_keeps_memory_bounded_and_commands_answered(self):
        with gwnet.Topology(1) as topo, Service(topo.gw) as svc:
            self.assertEqual(svc.command(CMD_MASTER_INIT, name=topo.gw_iface.encode(),
                                         timeout=40), 0)
            self.assertEqual(svc.command(CMD_EOE_SET_SLAVE, slave=1,
                                         address=ip_number(topo.slave_ip(1))), 0)
            self.assertEqual(svc.command(CMD_EOE_START, timeout=30), 0)
            rss_start = vm_rss_kb(svc.proc.pid)
            flood = subprocess.Popen(["ip", "netns", "exec", topo.gw, "python3", "-c", SENDER,
                                      "10000", str(FLOOD_SECONDS), "1000", topo.slave_ip(1)],
                                     stdout=subprocess.PIPE, text=True)
            probe = subprocess.run(["ip", "netns", "exec", topo.gw, "python3", "-c",
                                    STATUS_PROBE, str(FLOOD_SECONDS)],
                                   capture_output=True, text=True, timeout=FLOOD_SECONDS + 60)
            rss_peak = vm_rss_kb(svc.proc.pid)
            sent = int(flood.communicate(timeout=60)[0])
            n, lost, worst = probe.stdout.split()
            self.assertGreater(sent, 8000 * FLOOD_SECONDS)
            self.assertEqual(int(lost), 0, "CMD_STATUS unanswered during the flood")
            self.assertLess(float(worst), 0.1, "CMD_STATUS took %ss" % worst)
            # Half a second of 1028-byte packets at 10,000/s is about 10 MB.
            # (A sanitizer keeps freed memory in quarantine: RSS says nothing there.)
            if not os.environ.get("GW_SANITIZE"):
                self.assertLess(rss_peak - rss_start, 40 * 1024)
            time.sleep(1.0)
            self.assertEqual(svc.command(CMD_STATUS), 0x000B)
            print("flood: %d packets, %s status probes, worst %.1f ms, RSS +%d kB" %
                  (sent, n, float(worst) * 1000, rss_peak - rss_start))

    def test_a_slave_flooding_the_gateway(self):
        with gwnet.Topology(2) as topo, Service(topo.gw) as svc:
            self.assertEqual(svc.command(CMD_MASTER_INIT, name=topo.gw_iface.encode(),
                                         timeout=40), 0)
            for k in (1, 2):
                self.assertEqual(svc.command(CMD_EOE_SET_SLAVE, slave=k,
                                             address=ip_number(topo.slave_ip(k))), 0)
            self.assertEqual(svc.command(CMD_EOE_START, timeout=30), 0)
            seconds = min(FLOOD_SECONDS, 10.0)
            # Large datagrams toward the PC (many fragments each) and ARP
            # requests for the gateway (the kernel's own, refreshed by a flood
            # of neighbour-unknown destinations on the subnet).
            udp = subprocess.Popen(["ip", "netns", "exec", topo.slave(1), "python3", "-c", SENDER,
                                    "2000", str(seconds), "1400", "192.168.3.1"],
                                   stdout=subprocess.PIPE, text=True)
            arp = subprocess.Popen(["ip", "netns", "exec", topo.slave(2), "python3", "-c", SENDER,
                                    "2000", str(seconds), "10", "192.168.3.200"],
                                   stdout=subprocess.PIPE, text=True)
            worst = 0.0
            end = time.monotonic() + seconds
            while time.monotonic() < end:
                t = time.monotonic()
                self.assertEqual(svc.command(CMD_STATUS, timeout=2), 0x000B)
                worst = max(worst, time.monotonic() - t)
                time.sleep(0.2)
            udp.communicate(timeout=60)
            arp.communicate(timeout=60)
            self.assertIsNone(svc.proc.poll())
            r = subprocess.run(["ip", "netns", "exec", topo.gw, "ping", "-c", "5", "-i", "0.2",
                                "-w", "15", topo.slave_ip(2)], capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, r.stdout)

    def test_command_flood_of_random_codes_and_lengths(self):
        with gwnet.Topology(1, start_sim=False) as topo, Service(topo.gw) as svc:
            seconds = min(FLOOD_SECONDS, 10.0)
            out = subprocess.run(["ip", "netns", "exec", topo.gw, "python3", "-c", COMMAND_FLOOD,
                                  "10000", str(seconds), "1"],
                                 capture_output=True, text=True, timeout=seconds + 60)
            self.assertEqual(out.returncode, 0, out.stderr)
            sent55, other, replies = (int(x) for x in out.stdout.split())
            self.assertGreater(sent55 + other, 8000 * seconds)
            self.assertEqual(replies, sent55, "every 55-byte request answered, nothing else; "
                             "UDP receive-buffer drops in the namespace: %s" %
                             udp_rcvbuf_errors(topo.gw))
            self.assertEqual(svc.command(CMD_STATUS), 0)
            print("command flood: %d requests answered, %d other datagrams ignored" %
                  (replies, other))


if __name__ == "__main__":
    gwnet.require_privileged()
    sys.exit(0 if unittest.main(exit=False, verbosity=2).result.wasSuccessful() else 1)
