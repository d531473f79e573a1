"""--help, --version and bad arguments of the three programs, as one table.

Each row runs in a network namespace of its own (unshare --net) under strace:
the program must end at once with the row's exit code, print on the row's
stream only, and create nothing on the way: no socket, no thread or child, no
open of /dev/net/tun. Afterwards the namespace must still hold nothing but its
loopback link, and no UDP socket. A service that took `--help` for a start
would create its adapter and bind its command port here, never in the root
namespace."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from gwservice import require_privileged

SOURCE = os.environ.get("GW_SOURCE", os.path.join(os.path.dirname(__file__), "../.."))
BIN = os.environ.get("GW_BIN", os.path.join(SOURCE, "build/bin"))
RUN_TIMEOUT_S = 20  # generous: a sanitizer build under strace on a busy machine

GATEWAY = "eoe-gateway"
CTL = "eoe-gatewayctl"
SIM = "ecat-segment-sim"

OK = 0
USAGE = 2
USAGE_TEXT = r"(?i)usage"
HINT_TEXT = r"(?i)usage|--help"

# (program, arguments, exit code, stream that carries the text, pattern in it)
# The other stream stays empty. VERSION stands for the project's version.
CASES = [
    (GATEWAY, ["--help"], OK, "stdout", r"(?m)^usage: eoe-gateway "),
    (GATEWAY, ["-h"], OK, "stdout", r"(?m)^usage: eoe-gateway "),
    (GATEWAY, ["--version"], OK, "stdout", r"(?m)\Aeoe-gateway VERSION\nEoE pause \d+ ms\nBusy polling \d+ us\n\Z"),
    (GATEWAY, ["--frobnicate"], USAGE, "stderr", r"'--frobnicate'[^\n]*\nusage: eoe-gateway "),
    (GATEWAY, ["init"], USAGE, "stderr", r"'init'[^\n]*\nusage: eoe-gateway "),
    (GATEWAY, ["--help", "extra"], USAGE, "stderr", r"'extra'[^\n]*\nusage: eoe-gateway "),
    (GATEWAY, ["--version", "--help"], USAGE, "stderr", USAGE_TEXT),
    (GATEWAY, [""], USAGE, "stderr", USAGE_TEXT),
    (CTL, ["--help"], OK, "stdout", USAGE_TEXT),
    (CTL, ["--version"], OK, "stdout", r"(?m)^eoe-gatewayctl VERSION$"),
    (CTL, ["--frobnicate"], USAGE, "stderr", r"--frobnicate"),
    (CTL, [], USAGE, "stderr", HINT_TEXT),
    (CTL, ["status", "--port", "notaport"], USAGE, "stderr", r"notaport|port"),
    (CTL, ["no-such-command"], USAGE, "stderr", r"no-such-command"),
    (SIM, ["--help"], OK, "stdout", USAGE_TEXT),
    (SIM, ["--version"], OK, "stdout", r"(?m)^ecat-segment-sim VERSION$"),
    (SIM, ["--frobnicate"], USAGE, "stderr", USAGE_TEXT),
    (SIM, [], USAGE, "stderr", r"--iface"),
    (SIM, ["--iface", "ecatB", "--slaves", "0"], USAGE, "stderr", r"slaves"),
    (SIM, ["--iface", "ecatB", "stray"], USAGE, "stderr", r"stray"),
]

# Run inside the fresh namespace: the program under strace, then what the
# namespace holds once it has ended.
INNER = r"""
trace=$1 state=$2; shift 2
strace -f -qq -o "$trace" -e trace=socket,clone,clone3,fork,vfork,open,openat "$@"
rc=$?
{ ip -o link show; echo "--- udp"; tail -n +2 /proc/net/udp; tail -n +2 /proc/net/udp6; } >"$state" 2>&1
exit $rc
"""
CREATES = re.compile(r"^\d+\s+(socket|clone3?|v?fork)\(|/dev/net/tun", re.M)
LINK_NAME = re.compile(r"^\d+: ([^:@]+)[:@]", re.M)


def project_version():
    cache = os.path.join(os.path.dirname(BIN), "CMakeCache.txt")
    with open(cache) as f:
        found = re.search(r"^CMAKE_PROJECT_VERSION:STATIC=(\S+)$", f.read(), re.M)
    if not found:
        raise AssertionError("no CMAKE_PROJECT_VERSION in " + cache)
    return found.group(1)


class ProgramArguments(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="gwargs-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.version = project_version()

    def run_row(self, index, program, args):
        trace = os.path.join(self.work, "trace%d" % index)
        state = os.path.join(self.work, "state%d" % index)
        env = dict(os.environ)
        # LeakSanitizer cannot run under ptrace; leaks are the sanitizer suites' job.
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
        argv = ["unshare", "--net", "--", "sh", "-c", INNER, "sh", trace, state,
                os.path.join(BIN, program), *args]
        # unshare and sh run the program as their child: a program that does
        # not end is stopped with the whole session when the bound passes.
        proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                stdin=subprocess.DEVNULL, text=True, env=env,
                                start_new_session=True)
        try:
            out, err = proc.communicate(timeout=RUN_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, 9)
            out, err = proc.communicate()
            self.fail("did not end within %d s (it started the program?)\n%s%s"
                      % (RUN_TIMEOUT_S, out, err))
        with open(trace) as f:
            calls = f.read()
        with open(state) as f:
            left = f.read()
        return proc.returncode, out, err, calls, left

    def test_table(self):
        for index, (program, args, code, stream, pattern) in enumerate(CASES):
            with self.subTest(program=program, args=args):
                rc, out, err, calls, left = self.run_row(index, program, args)
                report = "exit %d\n--- stdout\n%s--- stderr\n%s--- trace\n%s--- namespace\n%s" % (
                    rc, out, err, calls, left)
                self.assertEqual(rc, code, report)
                text, other = (out, err) if stream == "stdout" else (err, out)
                self.assertRegex(text, pattern.replace("VERSION", re.escape(self.version)),
                                 report)
                self.assertEqual(other, "", report)
                self.assertIsNone(CREATES.search(calls), report)
                links, _, udp = left.partition("--- udp")
                self.assertEqual(LINK_NAME.findall(links), ["lo"], report)
                self.assertEqual(udp.strip(), "", report)

    def test_completion_knows_every_command_and_option(self):
        """The bash completion offers every command and option the control
        tool's help lists: a command added to the tool is not left out."""
        with open(os.path.join(SOURCE, "packaging/eoe-gatewayctl.bash-completion")) as f:
            text = f.read()
        offered = set(re.search(r'local commands="([^"]*)"', text).group(1).split())
        offered |= set(re.search(r'local options="([^"]*)"', text).group(1).split())
        help_text = subprocess.run([os.path.join(BIN, CTL), "--help"], capture_output=True,
                                   text=True, timeout=RUN_TIMEOUT_S).stdout
        commands = re.findall(r"(?m)^  ([a-z][a-z-]*)\b", help_text)
        options = re.findall(r"(?m)^  (?:-\w, )?(--[a-z-]+)", help_text)
        self.assertIn("status", commands, help_text)
        self.assertIn("--json", options, help_text)
        self.assertEqual(sorted(set(commands + options) - offered), [], help_text)


if __name__ == "__main__":
    require_privileged()
    missing = [t for t in ("unshare", "strace", "ip") if shutil.which(t) is None]
    if missing:
        print("FAIL: missing tools: " + " ".join(missing))
        sys.exit(1)
    unittest.main(verbosity=2)
