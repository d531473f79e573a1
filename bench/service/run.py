#!/usr/bin/env python3
"""The command service's own time: CMD_MASTER_INIT for 1, 16 and 127
simulated slaves and the CMD_STATUS round trip, from one client socket that
lives for the whole run (a client started per request would count its own
start-up and exit), and the service's CPU while nothing is open and while
the master is ready. Needs root (namespaces made for the run).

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
from gwservice import CMD_MASTER_CLOSE, CMD_MASTER_INIT, CMD_STATUS, Service, request  # noqa: E402

REPEATS = 5
STATUS_PROBES = 2000
CPU_SECONDS = 10

# One request per input line (hex, then the number of times to send it);
# one output line per line: the last reply (hex) and every round trip in us.
CLIENT = r"""
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(60)
for line in sys.stdin:
    req, times = line.split()
    req = bytes.fromhex(req)
    took = []
    for _ in range(int(times)):
        t = time.perf_counter()
        s.sendto(req, ("127.0.0.1", 8888))
        reply, _ = s.recvfrom(16)
        took.append((time.perf_counter() - t) * 1e6)
    print(reply.hex(), " ".join("%.1f" % x for x in took), flush=True)
"""


class Client:
    """A client process in the namespace, started once."""

    def __init__(self, ns):
        self.proc = subprocess.Popen(["ip", "netns", "exec", ns, "python3", "-c", CLIENT],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def ask(self, data, times=1):
        self.proc.stdin.write("%s %d\n" % (data.hex(), times))
        self.proc.stdin.flush()
        fields = self.proc.stdout.readline().split()
        reply = int.from_bytes(bytes.fromhex(fields[0]), "little", signed=True)
        return reply, [float(x) for x in fields[1:]]

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)


def stamp(line):
    return datetime.datetime.strptime(line[:24], "%Y-%m-%d %H:%M:%S.0%f")


def discovery_ms(log_text, since):
    """Interface opened to slaves detected, from the log of the init after line `since`."""
    lines = log_text.split("\n")[since:]
    opened = next(stamp(l) for l in lines if "succeeded." in l)
    detected = next(stamp(l) for l in lines if "Detected" in l)
    return (detected - opened).total_seconds() * 1000


def cpu_percent(pid, seconds):
    """The process's CPU (user + system, all threads) over the next seconds."""
    def ticks():
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])
    hz = os.sysconf("SC_CLK_TCK")
    before, t0 = ticks(), time.monotonic()
    time.sleep(seconds)
    return 100.0 * (ticks() - before) / hz / (time.monotonic() - t0)


def main():
    gwnet.require_privileged()
    print("| slaves | CMD_MASTER_INIT, the gateway's own time | of it: discovery and configuration | the rest: mapping, PRE-OP request and check |")
    print("|---:|---:|---:|---:|")
    rtts, cpu = {}, {}
    for n in (1, 16, 127):
        with gwnet.Topology(n) as topo, Service(topo.gw) as svc:
            client = Client(topo.gw)
            try:
                if n == 1:
                    cpu["idle"] = cpu_percent(svc.proc.pid, CPU_SECONDS)
                    rtts["idle"] = client.ask(request(CMD_STATUS), STATUS_PROBES)[1]
                totals, disc = [], []
                for _ in range(REPEATS):
                    since = len(svc.log_text().split("\n")) - 1
                    result, took = client.ask(request(CMD_MASTER_INIT, name=topo.gw_iface.encode()))
                    assert result == 0, result
                    totals.append(took[0] / 1000)
                    disc.append(discovery_ms(svc.log_text(), since))
                    if n == 1 and "ready" not in rtts:
                        rtts["ready"] = client.ask(request(CMD_STATUS), STATUS_PROBES)[1]
                        cpu["ready"] = cpu_percent(svc.proc.pid, CPU_SECONDS)
                    assert client.ask(request(CMD_MASTER_CLOSE))[0] == 0
            finally:
                client.close()
            med = statistics.median
            print("| %d | %.1f ms | %.1f ms | %.1f ms |" %
                  (n, med(totals), med(disc), med(totals) - med(disc)))
    print()
    print("Round trips from one long-lived client socket; median of %d inits. "
          "Discovery comes from the service's log stamps (millisecond resolution)." % REPEATS)
    print()
    print("| CMD_STATUS round trip (%d requests) | median | p99 | max |" % STATUS_PROBES)
    print("|---|---:|---:|---:|")
    for key in ("idle", "ready"):
        r = sorted(rtts[key])
        print("| %s | %.0f us | %.0f us | %.0f us |" % (
            "service idle" if key == "idle" else "master ready, 1 slave",
            r[len(r) // 2], r[int(len(r) * 0.99)], r[-1]))
    print()
    print("| service CPU over %d s | %% of a core |" % CPU_SECONDS)
    print("|---|---:|")
    print("| nothing open (service started, no master) | %.2f |" % cpu["idle"])
    print("| master ready, 1 slave, bridge stopped | %.2f |" % cpu["ready"])


if __name__ == "__main__":
    main()
