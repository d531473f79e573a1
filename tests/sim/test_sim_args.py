#!/usr/bin/env python3
"""Command line of ecat-segment-sim: help and version exit 0, every usage
error exits 2 with the reason on standard error, and none of them creates
anything (no TAP, no control socket, no ready file), even with every option
that would. Run in the namespaces of a topology without a simulator, so that
a faulty build cannot create anything outside them."""

import os
import re
import subprocess
import sys

import gwnet

failures = []
RUN_TIMEOUT_S = 5.0  # a simulator that started for real would still be running


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what)
    if not cond:
        failures.append(what)


def links(ns):
    out = gwnet.run_in(ns, ["ip", "-o", "link", "show"]).stdout
    return sorted(re.findall(r"^\d+: ([^:@]+)", out, re.M))


def main():
    gwnet.require_privileged()
    program = os.path.join(os.environ.get("GW_BIN", "build/bin"), "ecat-segment-sim")
    with gwnet.Topology(3, start_sim=False) as topo:
        control = os.path.join(topo.tmpdir, "control")
        ready = os.path.join(topo.tmpdir, "ready")
        creating = ["--slaves", "3", "--slave-netns-prefix", "slave", "--slave-netns-suffix",
                    "-" + topo.runid, "--control", control, "--ready-file", ready]
        with_iface = ["--iface", topo.seg_iface] + creating
        usage = re.compile(r"^usage: ", re.M)
        # (what, argv, exit status, pattern on stdout, pattern on stderr)
        cases = [
            ("--help", ["--help"] + with_iface, 0, usage, None),
            ("-h", with_iface + ["-h"], 0, usage, None),
            ("--version", ["--version"] + with_iface, 0,
             re.compile(r"^ecat-segment-sim \d+\.\d+\.\d+$", re.M), None),
            ("unknown option", with_iface + ["--bogus"], 2, None, usage),
            ("unknown short option", with_iface + ["-z"], 2, None, usage),
            ("stray argument", with_iface + ["extra"], 2, None, usage),
            ("no interface", creating, 2, None, re.compile("--iface is required")),
            ("slave count out of range", ["--iface", topo.seg_iface, "--slaves", "0"], 2,
             None, re.compile("slaves must be")),
            ("unknown fault", with_iface + ["--fault", "2:bogus"], 2, None,
             re.compile(r"bad --fault '2:bogus'")),
            ("fault for a slave not on the line", with_iface + ["--fault", "4:off"], 2, None,
             re.compile(r"bad --fault '4:off'")),
            ("bad fault value", with_iface + ["--fault", "damage=101"], 2, None,
             re.compile(r"bad --fault 'damage=101'")),
            ("bridge of a slave not on the line", with_iface + ["--bridge", "4"], 2, None,
             re.compile("--bridge: no slave 4")),
            ("bad mailbox size", with_iface + ["--mailbox-size", "10"], 2, None,
             re.compile("mailbox size 10 not in")),
        ]
        before = {ns: links(ns) for ns in (topo.seg, topo.slave(1), topo.slave(3))}
        for what, argv, status, out, err in cases:
            try:
                r = gwnet.run_in(topo.seg, [program] + argv, timeout=RUN_TIMEOUT_S,
                                 check=False)
            except subprocess.TimeoutExpired:
                check(False, "%s: still running after %.0f s" % (what, RUN_TIMEOUT_S))
                continue
            check(r.returncode == status, "%s: exit %d (expected %d)" %
                  (what, r.returncode, status))
            if out is not None:
                check(out.search(r.stdout) is not None and r.stderr == "",
                      "%s: standard output %r, nothing on standard error" %
                      (what, r.stdout[:60]))
            if err is not None:
                check(err.search(r.stderr) is not None and r.stdout == "",
                      "%s: standard error %r, nothing on standard output" %
                      (what, r.stderr[:80]))
            created = [p for p in (control, ready) if os.path.exists(p)]
            check(not created, "%s: no control socket, no ready file %s" % (what, created))
            now = {ns: links(ns) for ns in before}
            check(now == before, "%s: no interface created %s" % (what, now))
    print("%d failed" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
