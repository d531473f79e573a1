"""The Debian package from build to purge, in a throwaway root.

On the host: cpack builds the package, its control data and contents are
checked and lintian reports no error on it. Then the rest runs in a root of its
own, a mount namespace with an overlay over `/` whose changes live in a tmpfs
and vanish with the namespace: dpkg installs the package there (files, the
system account, a unit that systemd accepts), the unit's ExecStart runs as the
unit's user with only the unit's capabilities in a network namespace of the
test and carries traffic to a simulated slave, SIGTERM stops it, `dpkg -r`
removes the files and the unit's enablement and keeps the account, `dpkg -P`
deletes the account. The host's package database, accounts and files are the
same before and after, also with the package installed on the host. Without a
throwaway root the test fails and removes nothing."""
import glob
import hashlib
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
    "/usr/share/doc/eoe-gateway/copyright",
    "/usr/share/doc/eoe-gateway/changelog.Debian.gz",
    "/usr/share/man/man8/eoe-gateway.8.gz",
    "/usr/share/man/man8/eoe-gatewayctl.8.gz",
    "/usr/share/man/man1/ecat-segment-sim.1.gz",
    "/usr/share/bash-completion/completions/eoe-gatewayctl",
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
E2E = os.path.join(os.environ.get("GW_SOURCE", os.path.join(os.path.dirname(__file__), "../..")),
                   "tests/e2e")

# The throwaway root: the test's copy of itself runs in there with the token
# in its environment, and finds the same token in the marker file, which
# exists only in the overlay's upper layer.
TOKEN_ENV = "GW_DEB_THROWAWAY_TOKEN"
PACKAGE_ENV = "GW_DEB_PACKAGE"
MARKER = "/.eoe-gateway-throwaway-root"
ROOT_SETUP_FAILED = 97
INSIDE_TIMEOUT_S = 200
HOST_FILES = ["/var/lib/dpkg/status", "/etc/passwd", "/etc/group", "/etc/shadow", "/etc/gshadow"]

# Runs in a new mount namespace (unshare --mount --propagation private):
# tmpfs for the overlay's layers, the overlay over /, the kernel's file
# systems and /dev bound in, a fresh /run (no systemd socket of the host's,
# a /run/netns of its own) and /tmp, then the test's copy under chroot.
ROOT_SCRIPT = r"""
top=$1 payload=$2 token=$3; shift 3
fail() { echo "throwaway root: $*" >&2; exit %d; }
mount -t tmpfs -o mode=0700 gwdeb-layers "$top" || fail "tmpfs on $top"
mkdir "$top/upper" "$top/work" "$top/root" || fail "mkdir"
mount -t overlay gwdeb-root -o "lowerdir=/,upperdir=$top/upper,workdir=$top/work" "$top/root" ||
    fail "overlay over / (lowerdir=/, upper in tmpfs)"
mount -t proc proc "$top/root/proc" || fail "proc"
mount --rbind /sys "$top/root/sys" || fail "sys"
mount --rbind /dev "$top/root/dev" || fail "dev"
mount -t tmpfs -o mode=0755 gwdeb-run "$top/root/run" || fail "tmpfs on /run"
mount -t tmpfs -o mode=1777 gwdeb-tmp "$top/root/tmp" || fail "tmpfs on /tmp"
mkdir "$top/root/tmp/gwdeb" && cp -a "$payload/." "$top/root/tmp/gwdeb/" || fail "copy"
printf '%%s
' "$token" >"$top/root%s" || fail "marker"
exec chroot "$top/root" env "%s=$token" "%s=/tmp/gwdeb/package.deb" PYTHONPATH=/tmp/gwdeb \
    GW_SOURCE=/tmp/gwdeb python3 /tmp/gwdeb/deb_package_e2e.py "$@"
""" % (ROOT_SETUP_FAILED, MARKER, TOKEN_ENV, PACKAGE_ENV)


def run(argv, timeout=60, check=True, **kw):
    out = subprocess.run(argv, capture_output=True, text=True, timeout=timeout,
                         stdin=subprocess.DEVNULL, **kw)
    if check and out.returncode != 0:
        raise AssertionError("%s: exit %d\n%s%s" % (" ".join(argv), out.returncode,
                                                   out.stdout, out.stderr))
    return out


def in_throwaway_root():
    """True only inside the root that the host side made for this run."""
    token = os.environ.get(TOKEN_ENV)
    if not token:
        return False
    try:
        with open(MARKER) as f:
            if f.read().strip() != token:
                return False
        with open("/proc/self/mountinfo") as f:
            for line in f:
                fields = line.split()
                if fields[4] == "/":
                    after = fields[fields.index("-") + 1:]
                    return after[0] == "overlay"
    except OSError:
        return False
    return False


def host_state():
    """What the package test must leave as it found it on the host."""
    state = {}
    for path in HOST_FILES:
        try:
            with open(path, "rb") as f:
                state[path] = hashlib.sha256(f.read()).hexdigest()
        except OSError as e:
            state[path] = "unreadable: %s" % e.strerror
    for path in INSTALLED + [WANTS_LINK]:
        state[path] = os.path.lexists(path)
    state["dpkg-query"] = run(["dpkg-query", "-W", "-f=${Status} ${Version}", PACKAGE],
                              check=False).stdout
    return state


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
            # By identity, not by name: in a root of its own under a mount
            # namespace of its own the link's text need not be the path.
            try:
                exe, wanted = os.stat("/proc/%d/exe" % child), os.stat(program)
                if (exe.st_dev, exe.st_ino) == (wanted.st_dev, wanted.st_ino):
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
        if not in_throwaway_root():
            # Never reached through main; removing nothing is the point.
            raise AssertionError("clean-up outside the throwaway root: nothing removed")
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
    """Runs only in the throwaway root (see main)."""

    def setUp(self):
        self.assertTrue(in_throwaway_root(), "not in the throwaway root")
        self.life = Lifecycle()

    def tearDown(self):
        self.life.cleanup()
        self.assertFalse(package_installed(), "the package is still installed after clean-up")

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

    def forget_host_installation(self):
        """The host's own installation came along into this root: purging
        this copy leaves the host's as it is."""
        if package_installed():
            print("note: %s is installed on the host; purging the throwaway root's copy" % PACKAGE)
            run(["dpkg", "--purge", PACKAGE], timeout=120)
        if account_exists():
            print("note: an account %s exists on the host; deleting the throwaway root's copy"
                  % ACCOUNT)
            run(["userdel", ACCOUNT])
        if group_exists():
            run(["groupdel", ACCOUNT])
        self.life.account_before = False

    def test_package_lifecycle(self):
        deb = os.environ[PACKAGE_ENV]
        self.forget_host_installation()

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


class PackageOnHost(unittest.TestCase):
    """Builds and checks the package on the host, then runs DebPackage in a
    throwaway root; the host's package state must not change."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="gwdeb-host-")
        self.addCleanup(shutil.rmtree, self.work, True)

    def build_package(self):
        config = os.path.join(BUILD, "CPackConfig.cmake")
        self.assertTrue(os.path.exists(config),
                        "%s missing: the top-level CMakeLists.txt must include "
                        "cmake/install.cmake" % config)
        out_dir = os.path.join(self.work, "package")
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

    def check_contents(self, deb):
        listed = {line.split()[-1].lstrip(".") for line in
                  run(["dpkg-deb", "-c", deb]).stdout.splitlines()}
        for path in INSTALLED:
            self.assertIn(path, listed)

    def check_lintian(self, deb):
        if shutil.which("lintian") is None:
            self.fail("lintian is not installed (scripts/setup --test installs it)")
        # As an unprivileged user: lintian unpacks the package it reads.
        os.chmod(self.work, 0o755)
        out = run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "lintian",
                   "--fail-on", "error", "--tag-display-limit", "0", deb], timeout=150, check=False)
        tags = out.stdout + out.stderr
        print("lintian:\n" + (tags if tags.strip() else "no tags\n"), end="")
        self.assertEqual(out.returncode, 0, "lintian reports errors:\n" + tags)
        self.assertNotRegex(tags, r"(?m)^E: ", tags)

    def run_in_throwaway_root(self, deb):
        payload = os.path.join(self.work, "payload")
        os.mkdir(payload)
        shutil.copy(deb, os.path.join(payload, "package.deb"))
        shutil.copy(os.path.abspath(__file__), payload)
        for name in ("gwservice.py", "gwnet.py"):
            shutil.copy(os.path.join(E2E, name), payload)
        top = os.path.join(self.work, "root")
        os.mkdir(top)
        token = hashlib.sha256(os.urandom(16)).hexdigest()
        proc = subprocess.Popen(["unshare", "--mount", "--propagation", "private", "--", "sh",
                                 "-c", ROOT_SCRIPT, "sh", top, payload, token],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL, text=True, start_new_session=True)
        try:
            out, _ = proc.communicate(timeout=INSIDE_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            # Everything the run started is in its session (the service, the
            # simulator): ending the session ends them and so the namespace.
            os.killpg(proc.pid, signal.SIGKILL)
            out, _ = proc.communicate()
            self.fail("the throwaway root's run did not end within %d s:\n%s"
                      % (INSIDE_TIMEOUT_S, out))
        print(out, end="")
        if proc.returncode == ROOT_SETUP_FAILED:
            self.fail("no throwaway root could be made here, so the package was not installed "
                      "and nothing was removed:\n" + out)
        self.assertEqual(proc.returncode, 0, "the package's run in the throwaway root failed")

    def test_package_in_throwaway_root(self):
        before = host_state()
        deb = self.build_package()
        self.check_control(deb)
        self.check_contents(deb)
        self.check_lintian(deb)
        self.run_in_throwaway_root(deb)
        self.assertEqual(host_state(), before, "the host's package state changed")


if __name__ == "__main__":
    if os.environ.get(TOKEN_ENV):
        if not in_throwaway_root():
            print("FAIL: not in the throwaway root this run made; nothing installed or removed")
            sys.exit(1)
        tools = ("dpkg", "setpriv", "unshare", "useradd", "userdel", "ip")
    else:
        require_privileged()
        tools = ("dpkg", "dpkg-deb", "cpack", "setpriv", "unshare", "chroot", "mount")
    missing = [t for t in tools if shutil.which(t) is None]
    if missing:
        print("FAIL: missing tools: " + " ".join(missing))
        sys.exit(1)
    unittest.main(verbosity=2,
                  defaultTest="DebPackage" if os.environ.get(TOKEN_ENV) else "PackageOnHost")
