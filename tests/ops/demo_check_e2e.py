"""scripts/demo --check end to end: a healthy segment passes with every
figure, a slave off the line fails the check, and either way the demo stops
what it started and removes its namespaces; without root it refuses."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from gwservice import require_privileged

SOURCE = os.environ.get("GW_SOURCE", os.path.join(os.path.dirname(__file__), "../.."))
BUILD = os.path.dirname(os.environ.get("GW_BIN", os.path.join(SOURCE, "build/bin")))
DEMO = os.path.join(SOURCE, "scripts/demo")
DEMO_TIMEOUT_S = 150
SLAVES = 3
PING_LINE = re.compile(r"^figure: ping slave (\d+) (\S+): (\d+)/(\d+) replies, loss ([\d.]+)%")
FETCH_LINE = re.compile(r"^figure: fetch (\S+): HTTP (\d+), (\d+) bytes")
RUNID_LINE = re.compile(r"^== Namespaces of run (\w+) ")
WORK_LINE = re.compile(r"log (/tmp/eoe-demo-\w+)/gateway\.log")


def run_demo(*extra, user=None, demo=DEMO):
    argv = [demo, "--check", "--slaves", str(SLAVES), "--build-dir", BUILD, *extra]
    if user is not None:
        argv = ["setpriv", "--reuid=%d" % user, "--regid=%d" % user, "--clear-groups", *argv]
    out = subprocess.run(argv, capture_output=True, text=True, timeout=DEMO_TIMEOUT_S,
                         stdin=subprocess.DEVNULL)
    return out.returncode, out.stdout, out.stderr


def lines_matching(rx, text):
    return [m for m in (rx.search(line) for line in text.splitlines()) if m]


class DemoCheck(unittest.TestCase):
    def leftovers(self, runid, work):
        """What the run left behind: namespaces, processes, its folder."""
        found = []
        names = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
        found += [n.split()[0] for n in names.splitlines() if n.split()[0].endswith("-" + runid)]
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    cmdline = f.read().replace(b"\0", b" ").decode(errors="replace")
            except OSError:
                continue
            if runid in cmdline or (work and work in cmdline):
                found.append("process %s: %s" % (pid, cmdline))
        return found

    def run_and_parse(self, *extra):
        rc, out, err = run_demo(*extra)
        report = "exit %d\n--- stdout\n%s\n--- stderr\n%s" % (rc, out, err)
        runids = lines_matching(RUNID_LINE, out)
        self.assertEqual(len(runids), 1, report)
        works = lines_matching(WORK_LINE, out)
        self.assertEqual(len(works), 1, report)
        return rc, out, err, runids[0].group(1), works[0].group(1), report

    def test_healthy_segment_passes_and_leaves_nothing(self):
        rc, out, _, runid, work, report = self.run_and_parse()
        self.assertEqual(rc, 0, report)
        pings = lines_matching(PING_LINE, out)
        self.assertEqual([int(m.group(1)) for m in pings], list(range(1, SLAVES + 1)), report)
        for m in pings:
            self.assertEqual((m.group(2), m.group(3), m.group(5)),
                             ("192.168.3.%d" % (9 + int(m.group(1))), "3", "0"), report)
        fetch = lines_matching(FETCH_LINE, out)
        self.assertEqual(len(fetch), 1, report)
        self.assertEqual(fetch[0].group(2), "200", report)
        self.assertGreater(int(fetch[0].group(3)), 0, report)
        self.assertIn("<h1>EtherCAT slave 1</h1>", out, report)
        self.assertIn("[word 0x000B]", out, report)
        # Stopped by SIGINT after `status`: the exit code is that status word.
        self.assertIn("figure: gateway exit code 11", out, report)
        self.assertEqual(self.leftovers(runid, work), [], report)
        self.assertFalse(os.path.exists(work), report)
        for line in out.splitlines():
            if line.startswith("figure:"):
                print(line)

    def test_slave_off_the_line_fails_the_check_and_still_cleans_up(self):
        rc, out, err, runid, work, report = self.run_and_parse("--fault", "3:off")
        try:
            self.assertNotEqual(rc, 0, report)
            self.assertIn("step failed", err, report)
            pings = {int(m.group(1)): int(m.group(3)) for m in lines_matching(PING_LINE, out)}
            self.assertEqual(pings.get(3), 0, report)
            self.assertIn("Gateway exited with code", out, report)
            self.assertEqual(self.leftovers(runid, work), [], report)
            # A failed run keeps its logs for reading.
            self.assertTrue(os.path.isfile(os.path.join(work, "gateway.log")), report)
        finally:
            subprocess.run(["rm", "-rf", work])

    def test_refusals_and_early_stops(self):
        """What the demo cannot do ends at once with a message that says why
        and what to do, and leaves no namespace behind."""
        # (extra arguments, exit code, message in stderr, bound in seconds)
        cases = [
            (["--slaves", "128"], 2, r"--slaves 128: the gateway's EoE table holds slaves 1\.\.127", 5),
            (["--slaves", "0"], 2, r"--slaves must be 1\.\.127", 5),
            (["--build-dir", "/nonexistent"], 1,
             r"--build-dir /nonexistent: no such folder \(give --build-dir the folder", 5),
            # The simulator refuses the fault at start: the demo stops at once
            # with its message instead of waiting for its ready file.
            (["--fault", "1:no-such-fault"], 1,
             r"simulator ended at start with exit code 1: .*no-such-fault|bad --fault '1:no-such-fault'",
             30),
        ]
        for extra, code, message, bound in cases:
            with self.subTest(args=extra):
                argv = [DEMO, "--check", "--build-dir", BUILD, *extra]
                if extra[0] == "--build-dir":
                    argv = [DEMO, "--check", *extra]
                started = time.monotonic()
                out = subprocess.run(argv, capture_output=True, text=True,
                                     timeout=DEMO_TIMEOUT_S, stdin=subprocess.DEVNULL)
                took = time.monotonic() - started
                report = "exit %d after %.1f s\n--- stdout\n%s\n--- stderr\n%s" % (
                    out.returncode, took, out.stdout, out.stderr)
                self.assertEqual(out.returncode, code, report)
                self.assertRegex(out.stderr, message, report)
                self.assertLess(took, bound, report)
                self.assertNotIn("run without --no-build", out.stderr, report)
                kept = [line.split()[-1] for line in out.stdout.splitlines()
                        if line.startswith("Logs kept in /tmp/eoe-demo-")]
                for runid in lines_matching(RUNID_LINE, out.stdout):
                    self.assertEqual(self.leftovers(runid.group(1), kept[0] if kept else None),
                                     [], report)
                for folder in kept:
                    subprocess.run(["rm", "-rf", folder])

    def test_refuses_without_root(self):
        before = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
        # A copy that any user can read, wherever the tree was cloned.
        folder = tempfile.mkdtemp(prefix="demo-nonroot-")
        try:
            os.chmod(folder, 0o755)
            shutil.copy(DEMO, folder)
            rc, out, err = run_demo(user=65534, demo=os.path.join(folder, "demo"))
        finally:
            shutil.rmtree(folder)
        self.assertEqual(rc, 1, out + err)
        self.assertIn("must run as root", err)
        self.assertEqual(out, "")
        after = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
        self.assertEqual(before, after)


if __name__ == "__main__":
    require_privileged()
    for binary in ("eoe-gateway", "eoe-gatewayctl", "ecat-segment-sim"):
        if not os.path.exists(os.path.join(BUILD, "bin", binary)):
            print("FAIL: %s/bin/%s is not built" % (BUILD, binary))
            sys.exit(1)
    unittest.main(verbosity=2)
