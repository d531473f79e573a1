#!/usr/bin/env python3
"""Runs sim_bench for lines of 16 and 127 slaves: in-process, then over the
veth against ecat-segment-sim in its namespace (root needed for the latter).

    GW_BIN=build/bin PYTHONPATH=tests/e2e python3 bench/sim/run_bench.py [ROUNDS]
"""

import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "tests", "e2e"))

import gwnet  # noqa: E402

LINES = (16, 127)


def main():
    rounds = sys.argv[1] if len(sys.argv) > 1 else "20000"
    bench = os.path.join(os.environ.get("GW_BIN", "build/bin"), "sim_bench")
    for n in LINES:
        subprocess.run([bench, "core", str(n), rounds], check=True)
    if os.geteuid() != 0:
        print("wire: skipped (needs root for the namespaces)")
        return 0
    for n in LINES:
        with gwnet.Topology(n) as topo:
            out = gwnet.run_in(topo.gw, [bench, "wire", topo.gw_iface, str(n), rounds],
                               timeout=600)
            sys.stdout.write(out.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main())
