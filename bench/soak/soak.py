#!/usr/bin/env python3
"""Soak: mixed traffic to three slaves for a long time, with the bridge
stopped and started now and then. Prints packets carried and lost (and why)
and the service's memory at the start and the end.

    sudo GW_BIN=build/bin PYTHONPATH=tests/e2e python3 bench/soak/soak.py [SECONDS]
"""
import os
import re
import subprocess
import sys
import threading
import time

import gwnet
from gwservice import (CMD_EOE_SET_SLAVE, CMD_EOE_START, CMD_EOE_STOP, CMD_MASTER_INIT,
                       CMD_STATUS, Service, ip_number)

DURATION = float(sys.argv[1]) if len(sys.argv) > 1 else 3600.0
RESTART_EVERY = 300.0


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        return int([l for l in f if l.startswith("VmRSS")][0].split()[1])


def pinger(ns, address, stop, totals, key):
    while not stop.is_set():
        r = subprocess.run(["ip", "netns", "exec", ns, "ping", "-c", "20", "-i", "0.05", "-W", "1",
                            address], capture_output=True, text=True)
        m = re.search(r"(\d+) packets transmitted, (\d+) received", r.stdout)
        if m:
            totals[key][0] += int(m.group(1))
            totals[key][1] += int(m.group(2))


def fetcher(ns, url, stop, totals, size):
    while not stop.is_set():
        r = subprocess.run(["ip", "netns", "exec", ns, "curl", "-s", "-o", "/dev/null",
                            "-w", "%{size_download}", "--max-time", "60", url],
                           capture_output=True, text=True)
        totals["fetch"][0] += 1
        if r.returncode == 0 and r.stdout.strip() == str(size):
            totals["fetch"][1] += 1


def main():
    gwnet.require_privileged()
    size = 256 * 1024
    with gwnet.Topology(3) as topo, Service(topo.gw) as svc:
        webroot = os.path.join(topo.tmpdir, "www")
        os.makedirs(webroot)
        with open(os.path.join(webroot, "blob"), "wb") as f:
            f.write(os.urandom(size))
        topo.popen_in(topo.slave(1), ["python3", "-m", "http.server", "8080", "--bind",
                                      topo.slave_ip(1), "--directory", webroot],
                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        assert svc.command(CMD_MASTER_INIT, name=topo.gw_iface.encode(), timeout=40) == 0
        for k in (1, 2, 3):
            assert svc.command(CMD_EOE_SET_SLAVE, slave=k, address=ip_number(topo.slave_ip(k))) == 0
        assert svc.command(CMD_EOE_START, timeout=60) == 0
        time.sleep(2)
        rss_start = rss_kb(svc.proc.pid)
        totals = {"ping2": [0, 0], "ping3": [0, 0], "fetch": [0, 0]}
        stop = threading.Event()
        threads = [
            threading.Thread(target=pinger, args=(topo.gw, topo.slave_ip(2), stop, totals, "ping2")),
            threading.Thread(target=pinger, args=(topo.gw, topo.slave_ip(3), stop, totals, "ping3")),
            threading.Thread(target=fetcher, args=(topo.gw, "http://%s:8080/blob" % topo.slave_ip(1),
                                                   stop, totals, size)),
        ]
        for t in threads:
            t.start()
        started = time.monotonic()
        restarts = 0
        next_restart = started + RESTART_EVERY
        while time.monotonic() - started < DURATION:
            time.sleep(1.0)
            assert svc.command(CMD_STATUS, timeout=5) == 0x000B
            if time.monotonic() >= next_restart:
                assert svc.command(CMD_EOE_STOP, timeout=30) == 0
                assert svc.command(CMD_EOE_START, timeout=60) == 0
                restarts += 1
                next_restart += RESTART_EVERY
        stop.set()
        for t in threads:
            t.join(timeout=120)
        rss_end = rss_kb(svc.proc.pid)
        elapsed = time.monotonic() - started
        print("soak: %.0f s, %d stop/start cycles" % (elapsed, restarts))
        for key in ("ping2", "ping3"):
            sent, got = totals[key]
            print("  %s: %d echo requests, %d replies, %d lost (%.3f %%)" %
                  (key, sent, got, sent - got, 100.0 * (sent - got) / max(sent, 1)))
        print("  fetch: %d fetches of 256 KiB, %d whole" % tuple(totals["fetch"]))
        print("  RSS: %d kB at start, %d kB at end" % (rss_start, rss_end))
        errors = [t for m, t in svc.log_lines() if m == "!"]
        print("  error lines in the log: %d" % len(errors))
        for line in sorted(set(errors))[:10]:
            print("    " + line)


if __name__ == "__main__":
    main()
