#!/usr/bin/env python3
"""ecx_config_init over a veth pair: the simulator in one namespace, the
master in another, for lines of 1, 16 and 127 slaves. Needs root; creates
run-unique namespaces and removes them afterwards.

Usage: sudo bench/ecat/run_veth.py [BUILD_BIN]
"""
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
BIN = sys.argv[1] if len(sys.argv) > 1 else os.path.join(SOURCE, "build", "bin")
TOPOLOGY = os.path.join(SOURCE, "scripts", "topology")
LINES = [1, 16, 127]
REPS = 20
TIMEOUT_S = 300


def main():
    if os.geteuid() != 0:
        print("run_veth.py: needs root (network namespaces)", file=sys.stderr)
        return 1
    with tempfile.TemporaryDirectory(prefix="ecat-bench-") as work:
        for n in LINES:
            runid = f"ecb{os.getpid() % 100000}x{n}"
            ready = os.path.join(work, f"ready-{n}")
            sim = None
            subprocess.run([TOPOLOGY, "up", runid, str(n)], check=True, timeout=TIMEOUT_S)
            try:
                # Slaves without TAPs: configuration does not touch them.
                sim = subprocess.Popen(
                    ["ip", "netns", "exec", f"seg-{runid}",
                     os.path.join(BIN, "ecat-segment-sim"), "--iface", "ecatB", "--slaves",
                     str(n), "--no-tap", "--ready-file", ready],
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                end = time.monotonic() + 10
                while not os.path.exists(ready) and time.monotonic() < end:
                    time.sleep(0.05)
                out = subprocess.run(
                    ["ip", "netns", "exec", f"gw-{runid}", os.path.join(BIN, "ecat-bench"),
                     "ecatA", str(n), str(REPS)],
                    capture_output=True, text=True, timeout=TIMEOUT_S)
                print(out.stdout.strip())
            finally:
                if sim is not None and sim.poll() is None:
                    sim.terminate()
                    sim.wait(timeout=5)
                subprocess.run([TOPOLOGY, "down", runid], timeout=TIMEOUT_S)
    return 0


if __name__ == "__main__":
    sys.exit(main())
