#!/usr/bin/env python3
"""CMD_MASTER_INIT time for 1, 16 and 127 simulated slaves, split by the
service's own log lines into discovery and configuration, mapping and the
PRE-OP request; CMD_STATUS round trip while idle and while the master is
ready. Needs root (namespaces made for the run).

    sudo GW_BIN=build/bin PYTHONPATH=tests/e2e python3 bench/service/run.py
"""
import datetime
import os
import statistics
import subprocess
import sys
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
os.environ.setdefault("GW_SOURCE", ROOT)
os.environ.setdefault("GW_BIN", os.path.join(ROOT, "build", "bin"))

import gwnet  # noqa: E402
from gwservice import CMD_MASTER_CLOSE, CMD_MASTER_INIT, Service  # noqa: E402

REPEATS = 5
STATUS_PROBES = 2000

STATUS_RTT = r"""
import socket, struct, sys, time
n = int(sys.argv[1])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(2)
req = struct.pack("<H", 7) + bytes(53)
out = []
for _ in range(n):
    t = time.perf_counter()
    s.sendto(req, ("127.0.0.1", 8888))
    s.recvfrom(16)
    out.append((time.perf_counter() - t) * 1e6)
out.sort()
print("%.1f %.1f %.1f" % (out[len(out) // 2], out[int(len(out) * 0.99)], out[-1]))
"""


def stamp(line):
    return datetime.datetime.strptime(line[:24], "%Y-%m-%d %H:%M:%S.0%f")


def phases(log_text, since):
    """Seconds of discovery/configuration, mapping, PRE-OP request, from the
    log lines of the init that began after line `since`."""
    lines = log_text.split("\n")[since:]
    opened = next(stamp(l) for l in lines if "succeeded." in l)
    detected = next(stamp(l) for l in lines if "Detected" in l)
    first_request = next((stamp(l) for l in lines if "target state 0x02" in l), None)
    return opened, detected, first_request


def status_rtt(ns):
    out = subprocess.run(["ip", "netns", "exec", ns, "python3", "-c", STATUS_RTT,
                          str(STATUS_PROBES)], capture_output=True, text=True, timeout=120)
    return [float(x) for x in out.stdout.split()]


def main():
    gwnet.require_privileged()
    print("| slaves | CMD_MASTER_INIT (from the client) | client start-up and opening the interface | discovery and configuration | mapping (SAFE-OP) | PRE-OP request |")
    print("|---:|---:|---:|---:|---:|---:|")
    rtts = {}
    for n in (1, 16, 127):
        with gwnet.Topology(n) as topo, Service(topo.gw) as svc:
            if n == 1:
                rtts["idle"] = status_rtt(topo.gw)
            totals, opens, disc, mapping, preop = [], [], [], [], []
            for _ in range(REPEATS):
                since = len(svc.log_text().split("\n")) - 1
                t0 = time.monotonic()
                start = datetime.datetime.utcnow()
                assert svc.command(CMD_MASTER_INIT, name=topo.gw_iface.encode(), timeout=60) == 0
                end = datetime.datetime.utcnow()
                total = time.monotonic() - t0
                opened, detected, first = phases(svc.log_text(), since)
                totals.append(total * 1000)
                opens.append((opened - start).total_seconds() * 1000)
                disc.append((detected - opened).total_seconds() * 1000)
                mapping.append(((first or end) - detected).total_seconds() * 1000)
                preop.append((end - (first or end)).total_seconds() * 1000)
                if n == 1 and "ready" not in rtts:
                    rtts["ready"] = status_rtt(topo.gw)
                assert svc.command(CMD_MASTER_CLOSE, timeout=60) == 0
            med = statistics.median
            print("| %d | %.1f ms | %.1f ms | %.1f ms | %.1f ms | %.1f ms |" %
                  (n, med(totals), med(opens), med(disc), med(mapping), med(preop)))
    print()
    print("Log stamps have millisecond resolution; each figure is the median of %d inits." % REPEATS)
    print()
    print("| CMD_STATUS round trip (%d requests) | median | p99 | max |" % STATUS_PROBES)
    print("|---|---:|---:|---:|")
    for key in ("idle", "ready"):
        m, p, x = rtts[key]
        print("| %s | %.0f us | %.0f us | %.0f us |" % (
            "service idle" if key == "idle" else "master ready, 1 slave", m, p, x))


if __name__ == "__main__":
    main()
