"""The Debian package from build to purge: cpack builds it, dpkg installs it
(files, the system account, a unit that systemd accepts), the unit's
ExecStart runs as the unit's user with only the unit's capabilities in a
namespace of the test and carries traffic to a simulated slave, SIGTERM stops
it, `dpkg -r` removes the files and the unit's enablement and keeps the
account, `dpkg -P` deletes the account. The package is purged whatever fails."""
import glob
import os
import pwd
import grp
import shlex
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

from gwservice import require_privileged

PACKAGE = "eoe-gateway"
ACCOUNT = "eoe-gateway"
UNIT_PATH = "/lib/systemd/system/eoe-gateway.service"
WANTS_LINK = "/etc/systemd/system/multi-user.target.wants/eoe-gateway.service"
INSTALLED = [
    "/usr/bin/eoe-gateway",
    "/usr/bin/eoe-gatewayctl",
    "/usr/bin/ecat-segment-sim",
    "/usr/lib/libvelkora-tun.so",
    "/usr/share/eoe-gateway/topology",
    "/usr/share/doc/eoe-gateway/README.md",
    UNIT_PATH,
]
EXECUTABLES = INSTALLED[:3] + ["/usr/share/eoe-gateway/topology"]
TOPOLOGY = "/usr/share/eoe-gateway/topology"
CTL = "/usr/bin/eoe-gatewayctl"
CAP_NET_ADMIN = 12
CAP_NET_RAW = 13
SLAVE_IP = "192.168.3.10"

BUILD = os.path.dirname(os.environ.get("GW_BIN", os.path.join(
    os.path.dirname(__file__), "../../build/bin")))


def run(argv, timeout=60, check=True, **kw):
    out = subprocess.run(argv, capture_output=True, text=True, timeout=timeout,
                         stdin=subprocess.DEVNULL, **kw)
    if check and out.returncode != 0:
        raise AssertionError("%s: exit %d\n%s%s" % (" ".join(argv), out.returncode,
                                                   out.stdout, out.stderr))
    return out


def package_installed():
    out = run(["dpkg-query", "-W", "-f=${Status}", PACKAGE], check=False)
    return out.returncode == 0 and "installed" in out.stdout and "not-installed" not in out.stdout


def account_exists():
    try:
        pwd.getpwnam(ACCOUNT)
        return True
    except KeyError:
        return False


def group_exists():
    try:
        grp.getgrnam(ACCOUNT)
        return True
    except KeyError:
        return False


def unit_settings(path):
    """Key -> list of values of the [Service] section."""
    settings = {}
    section = None
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            if line.startswith("["):
                section = line
                continue
            key, _, value = line.partition("=")
            settings.setdefault((section, key), []).append(value)
    return settings


def service_descendant(root, program):
    """PID of the first descendant of `root` whose executable is `program`."""
    todo = [root]
    while todo:
        pid = todo.pop(0)
        try:
            with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
                children = [int(x) for x in f.read().split()]
        except OSError:
            continue
        for child in children:
            try:
                if os.path.realpath("/proc/%d/exe" % child) == os.path.realpath(program):
                    return child
            except OSError:
                pass
            todo.append(child)
    return None


def capability_sets(pid):
    sets = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("Uid", "Gid", "CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb",
                       "NoNewPrivs"):
                sets[key] = value.split()
    return sets


def syscall_set(item, seen=None):
    """The system calls of a name or @group, groups expanded."""
    if not item.startswith("@"):
        return {item}
    seen = seen if seen is not None else set()
    if item in seen:
        return set()
    seen.add(item)
    text = run(["systemd-analyze", "syscall-filter", item]).stdout
    names = set()
    for line in text.splitlines()[1:]:
        line = line.strip()
        if line and not line.startswith("#"):
            names |= syscall_set(line, seen)
    return names


class Lifecycle:
    """Everything the test made, for the clean-up."""

    def __init__(self):
        self.work = tempfile.mkdtemp(prefix="gwdeb-")
        self.runid = "deb%d" % os.getpid()
        self.topology_up = False
        self.processes = []
        self.pids = []  # services started under strace: not our children
        self.account_before = account_exists()

    def cleanup(self):
        for pid in self.pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        for proc in self.processes:
            if proc.poll() is None:
                proc.send_signal(signal.SIGKILL)
                proc.wait(timeout=10)
        if self.topology_up:
            script = TOPOLOGY if os.path.exists(TOPOLOGY) else os.path.join(
                os.environ.get("GW_SOURCE", "."), "scripts/topology")
            subprocess.run([script, "down", self.runid], capture_output=True, timeout=60)
        if run(["dpkg-query", "-W", PACKAGE], check=False).returncode == 0: # in any state
            subprocess.run(["dpkg", "--purge", PACKAGE], capture_output=True, timeout=120)
        if os.path.islink(WANTS_LINK):
            os.unlink(WANTS_LINK)
        if not self.account_before and account_exists():
            subprocess.run(["userdel", ACCOUNT], capture_output=True)
        if not self.account_before and group_exists():
            subprocess.run(["groupdel", ACCOUNT], capture_output=True)
        shutil.rmtree(self.work, ignore_errors=True)


class DebPackage(unittest.TestCase):
    def setUp(self):
        self.life = Lifecycle()

    def tearDown(self):
        self.life.cleanup()
        self.assertFalse(package_installed(), "the package is still installed after clean-up")

    def build_package(self):
        config = os.path.join(BUILD, "CPackConfig.cmake")
        self.assertTrue(os.path.exists(config),
                        "%s missing: the top-level CMakeLists.txt must include "
                        "cmake/install.cmake" % config)
        out_dir = os.path.join(self.life.work, "package")
        run(["cpack", "--config", config, "-G", "DEB", "-B", out_dir], timeout=150)
        debs = glob.glob(os.path.join(out_dir, "*.deb"))
        self.assertEqual(len(debs), 1, debs)
        return debs[0]

    def check_control(self, deb):
        fields = run(["dpkg-deb", "-f", deb, "Package", "Depends", "Section"]).stdout
        self.assertIn("Package: eoe-gateway", fields)
        for dependency in ("libc6", "libstdc++6", "passwd"):
            self.assertIn(dependency, fields)
        scripts = run(["dpkg-deb", "-I", deb]).stdout
        for script in ("postinst", "prerm", "postrm"):
            self.assertIn(script, scripts)

    def check_installed_files(self):
        for path in INSTALLED:
            self.assertTrue(os.path.isfile(path), path)
        for path in EXECUTABLES:
            self.assertTrue(os.stat(path).st_mode & stat.S_IXOTH, path)
        listed = run(["dpkg", "-L", PACKAGE]).stdout.split()
        for path in INSTALLED:
            self.assertIn(path, listed)

    def check_account(self):
        entry = pwd.getpwnam(ACCOUNT)
        self.assertLess(entry.pw_uid, 1000, "not a system account")
        self.assertEqual(entry.pw_dir, "/nonexistent")
        self.assertTrue(entry.pw_shell.endswith("nologin"), entry.pw_shell)
        self.assertEqual(grp.getgrgid(entry.pw_gid).gr_name, ACCOUNT)
        return entry

    def check_unit(self):
        settings = unit_settings(UNIT_PATH)
        service = lambda key: settings.get(("[Service]", key), [])
        self.assertEqual(service("User"), [ACCOUNT])
        caps = service("AmbientCapabilities")
        self.assertEqual(caps, ["CAP_NET_ADMIN CAP_NET_RAW"])
        self.assertEqual(service("CapabilityBoundingSet"), caps)
        self.assertEqual(service("KillSignal"), ["SIGTERM"])
        self.assertEqual(service("Restart"), ["on-failure"])
        exec_start = service("ExecStart")
        self.assertEqual(len(exec_start), 1)
        if shutil.which("systemd-analyze"):
            # Offline check: every setting parses (systemd only warns on the
            # ones it does not understand, so the text counts, not the exit).
            out = run(["systemd-analyze", "verify", UNIT_PATH], check=False)
            self.assertNotIn("Failed to parse", out.stderr, out.stderr)
            self.assertNotIn("Unknown key", out.stderr, out.stderr)
            self.assertNotIn("Unknown lvalue", out.stderr, out.stderr)
        return shlex.split(exec_start[0])

    def start_as_unit(self, argv, account, trace=None):
        """The unit's command in netns gw-RUNID as the unit's user, with the
        unit's ambient and bounding sets and no_new_privs, as systemd runs it;
        with `trace`, under `strace -f -c` (a count per system call) as that
        user. Returns the Popen and the service's own PID."""
        if trace is not None:
            argv = ["strace", "-f", "-c", "-U", "name", "-o", trace, "--", *argv]
        setpriv = ["setpriv", "--reuid=%d" % account.pw_uid, "--regid=%d" % account.pw_gid,
                   "--init-groups", "--inh-caps=-all,+net_admin,+net_raw",
                   "--ambient-caps=+net_admin,+net_raw",
                   "--bounding-set=-all,+net_admin,+net_raw", "--no-new-privs", "--"]
        inner = ["ip", "netns", "exec", "gw-" + self.life.runid, *setpriv, *argv]
        tun_mode = os.stat("/dev/net/tun").st_mode
        if tun_mode & 0o006 != 0o006:
            # Debian's udev makes /dev/net/tun 0666; hosts without udev (CI
            # containers) leave it 0600. Give the service the usual mode in a
            # mount namespace of its own, never on the host's node.
            print("note: /dev/net/tun is %o here; the service gets a 0666 node in a "
                  "private mount namespace" % stat.S_IMODE(tun_mode))
            node_dir = os.path.join(self.life.work, "dev")
            os.mkdir(node_dir)
            script = ('mount -t tmpfs -o mode=0755 none "$1" && mknod -m 0666 "$1/tun" c 10 200 && '
                      'mount --bind "$1/tun" /dev/net/tun && shift && exec "$@"')
            inner = ["unshare", "--mount", "--propagation", "private", "sh", "-c", script,
                     "sh", node_dir, *inner]
        log = os.path.join(self.life.work, "gateway.log")
        with open(log, "w") as out:
            # unshare, sh, ip netns exec and setpriv all exec: the PID is the service's.
            proc = subprocess.Popen(inner, stdout=out, stderr=out, stdin=subprocess.DEVNULL)
        self.life.processes.append(proc)
        pid = proc.pid
        if trace is not None:
            # The service is a descendant of strace: the one running its binary.
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                found = service_descendant(proc.pid, argv[-1])
                if found is not None:
                    pid = found
                    self.life.pids.append(pid)
                    break
                time.sleep(0.05)
            if pid == proc.pid:
                with open(log) as f:
                    self.fail("strace started no service:\n" + f.read())
        return proc, pid, log

    def check_system_calls(self, trace):
        """Every system call the service made is one that the unit's
        SystemCallFilter lines let through."""
        with open(trace) as f:
            used = {line.split()[0] for line in f if line.strip() and line.split()[0].isidentifier()}
        used -= {"syscall", "total"}  # the table's heading and sum
        self.assertIn("socket", used, "no system calls traced")
        allowed = set()
        denied = set()
        for value in unit_settings(UNIT_PATH).get(("[Service]", "SystemCallFilter"), []):
            into = denied if value.startswith("~") else allowed
            for item in value.lstrip("~").split():
                into |= syscall_set(item)
        self.assertTrue(allowed, "the unit sets no SystemCallFilter")
        self.assertEqual(sorted(used - (allowed - denied)), [],
                         "system calls the unit's filter refuses")
        print("system calls traced: %d, all within the unit's filter" % len(used))

    def wait_log(self, path, text, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with open(path) as f:
                if text in f.read():
                    return
            time.sleep(0.1)
        with open(path) as f:
            self.fail("%r not logged within %ds:\n%s" % (text, timeout, f.read()))

    def in_gw(self, *argv, timeout=60, check=True):
        return run(["ip", "netns", "exec", "gw-" + self.life.runid, *argv], timeout=timeout,
                   check=check)

    def run_installed_service(self, argv, account):
        life = self.life
        run([TOPOLOGY, "up", life.runid, "1"])
        life.topology_up = True
        ready = os.path.join(life.work, "sim.ready")
        with open(os.path.join(life.work, "sim.log"), "w") as out:
            sim = subprocess.Popen(["ip", "netns", "exec", "seg-" + life.runid,
                                    "/usr/bin/ecat-segment-sim", "--iface", "ecatB", "--slaves",
                                    "1", "--slave-netns-suffix", "-" + life.runid,
                                    "--ready-file", ready],
                                   stdout=out, stderr=out, stdin=subprocess.DEVNULL)
        life.processes.append(sim)
        deadline = time.monotonic() + 15
        while not os.path.exists(ready) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertTrue(os.path.exists(ready), "simulator not ready")

        trace = None
        if shutil.which("strace") and shutil.which("systemd-analyze"):
            # strace runs as the unit's user and writes its counts there.
            trace_dir = os.path.join(life.work, "trace")
            os.chmod(life.work, 0o711)
            os.mkdir(trace_dir)
            os.chown(trace_dir, account.pw_uid, account.pw_gid)
            trace = os.path.join(trace_dir, "syscalls.txt")
        else:
            print("note: no strace or systemd-analyze here; the system call filter is not checked")
        proc, pid, log = self.start_as_unit(argv, account, trace)
        self.wait_log(log, "Starting EoE service", 20)
        try:
            sets = capability_sets(pid)
        except OSError:
            with open(log) as f:
                self.fail("service %d gone after start-up (exit %s):\n%s" %
                          (pid, proc.poll(), f.read()))
        wanted = "%016x" % ((1 << CAP_NET_ADMIN) | (1 << CAP_NET_RAW))
        self.assertEqual(sets["Uid"], [str(account.pw_uid)] * 4, sets)
        for key in ("CapEff", "CapPrm", "CapAmb", "CapBnd"):
            self.assertEqual(sets[key], [wanted], (key, sets))
        self.assertEqual(sets["NoNewPrivs"], ["1"], sets)

        # Without root: the adapter with its address, then the raw EtherCAT
        # socket (init) and traffic to the slave.
        addr = self.in_gw("ip", "-4", "-o", "addr", "show", "dev", "velkora-adapter").stdout
        self.assertIn("192.168.3.1/24", addr)
        status = self.in_gw(CTL, "status").stdout
        self.assertIn("[word 0x0000]", status)
        self.assertIn("master not ready", status)
        self.in_gw(CTL, "up", "ecatA", "1=" + SLAVE_IP, timeout=120)
        self.in_gw("ping", "-n", "-c", "3", "-W", "3", SLAVE_IP, timeout=30)
        self.assertIn("[word 0x000B]", self.in_gw(CTL, "status").stdout)

        os.kill(pid, signal.SIGTERM)
        code = proc.wait(timeout=30)
        # strace ends with the status of the program it ran.
        self.assertEqual(code, 0x0B, "exit code: the last result, the status word")
        self.wait_log(log, "Closing EoE service", 1)
        if trace is not None:
            self.check_system_calls(trace)
        sim.send_signal(signal.SIGTERM)
        sim.wait(timeout=10)
        run([TOPOLOGY, "down", life.runid])
        life.topology_up = False

    def test_package_lifecycle(self):
        if package_installed():
            self.fail("the package %s is installed on this machine and the test would remove "
                      "it; if a killed run left it, `dpkg -P %s` removes it" % (PACKAGE, PACKAGE))
        if self.life.account_before:
            self.fail("an account %s exists already and the test checks that the package "
                      "makes it; if a killed run left it, `userdel %s` removes it"
                      % (ACCOUNT, ACCOUNT))
        deb = self.build_package()
        self.check_control(deb)

        run(["dpkg", "-i", deb], timeout=120)
        self.assertTrue(package_installed())
        self.check_installed_files()
        account = self.check_account()
        # Installing again (dpkg's upgrade path) keeps the account as it is.
        run(["dpkg", "-i", deb], timeout=120)
        self.assertEqual(self.check_account(), account)
        argv = self.check_unit()
        self.assertEqual(argv, ["/usr/bin/eoe-gateway"])
        self.run_installed_service(argv, account)

        # Enabled as an administrator would; removal must not leave the link.
        if shutil.which("systemctl"):
            run(["systemctl", "enable", "eoe-gateway.service"])
            self.assertTrue(os.path.islink(WANTS_LINK))

        run(["dpkg", "-r", PACKAGE], timeout=120)
        for path in INSTALLED:
            self.assertFalse(os.path.exists(path), path)
        self.assertFalse(os.path.lexists(WANTS_LINK), "enablement link left by removal")
        self.assertTrue(account_exists(), "removal keeps the account (purge deletes it)")

        run(["dpkg", "-P", PACKAGE], timeout=120)
        self.assertNotEqual(run(["dpkg-query", "-W", PACKAGE], check=False).returncode, 0,
                            "dpkg still knows the package after purge")
        self.assertFalse(account_exists(), "purge deletes the account")
        self.assertFalse(group_exists(), "purge deletes the group")


if __name__ == "__main__":
    require_privileged()
    missing = [t for t in ("dpkg", "dpkg-deb", "cpack", "setpriv", "unshare", "useradd")
               if shutil.which(t) is None]
    if missing:
        print("FAIL: missing tools: " + " ".join(missing))
        sys.exit(1)
    unittest.main(verbosity=2)
