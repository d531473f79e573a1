"""Runs the Windows executables under Wine inside the tests' namespaces (stdlib only).

    winekit.require(winekit.GATEWAY_EXE)       # skip (77) or fail (CI) without them
    with winekit.Prefix() as prefix:           # WINEPREFIX in a temporary folder
        with prefix.session(ns) as wine:       # a wineserver of its own in namespace ns
            app = wine.app_folder(winekit.GATEWAY_EXE, wintun=True, wpcap=True)
            relay = wine.start_relay(topo.gw_iface)     # pcap_relay.py in ns
            with WineService(wine, app) as svc:          # gwservice.Service's methods
                svc.command(CMD_STATUS)
            wine.trace_lines()                 # what the gateway called in wintun.dll

Every process is started here and ended by its PID; the wineserver of a
session is stopped with `wineserver -k` for its WINEPREFIX (which also ends
the Wine processes it served) before its PID is waited for, so nothing of
one session outlives it, and the next session's server starts in its own
namespace: under Wine the sockets are made by the wineserver, so the
server's namespace is the one the Windows program's sockets live in.

Environment: GW_WIN_BIN (the Windows build's executables), GW_STANDIN_DIR
(the stand-in DLLs and their probe), GW_BIN (the Linux build, for the
simulator), GW_SOURCE.
"""
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time

import gwnet
import gwservice

WINE = "/usr/lib/wine/wine64"
WINESERVER = "/usr/lib/wine/wineserver64"
GATEWAY_EXE = "eoe-gateway.exe"
PROBE_EXE = "standin_probe.exe"
WINTUN_DLL = "wintun.dll"
WPCAP_DLL = "wpcap.dll"
LACKING_DIR = "lacking"  # the wintun.dll without WintunEndSession
SIMULATOR = "ecat-segment-sim"
RELAY_PORT = 34980
# Any name: the stand-in wpcap.dll takes every device.
NPF_DEVICE = "\\Device\\NPF_{00000000-0000-0000-0000-000000000000}"
PREFIX_TIMEOUT_S = 120.0
SERVER_START_TIMEOUT_S = 20.0
SERVER_STOP_TIMEOUT_S = 20.0
RELAY_START_TIMEOUT_S = 10.0
RELAY_MAX_S = 280.0
# The service's start-up under Wine includes the prefix's own services.
SERVICE_READY_TIMEOUT_S = 60.0
# The stand-ins and the gateway's own two libraries: native, never Wine's
# builtin wpcap (which would open real interfaces through libpcap); no
# Mono or Gecko installers.
DLL_OVERRIDES = "mscoree,mshtml=;wintun,wpcap=n"

HERE = os.path.dirname(os.path.abspath(__file__))
RELAY_SCRIPT = os.path.join(HERE, "pcap_relay.py")


def _source_dir():
    return os.environ.get("GW_SOURCE") or os.path.abspath(os.path.join(HERE, "..", ".."))


def win_bin():
    return os.environ.get("GW_WIN_BIN") or os.path.join(_source_dir(), "build-windows", "bin")


def standin_dir():
    return os.environ.get("GW_STANDIN_DIR") or os.path.join(_source_dir(), "build-windows",
                                                            "standin")


def linux_bin():
    return os.environ.get("GW_BIN") or os.path.join(_source_dir(), "build", "bin")


def _skip_or_fail(reason):
    if os.environ.get("GW_REQUIRE_PRIVILEGED") == "1":
        print("FAIL: %s (GW_REQUIRE_PRIVILEGED=1)" % reason, file=sys.stderr)
        sys.exit(1)
    print("SKIP: %s" % reason, file=sys.stderr)
    sys.exit(77)


def require(executable, segment=False):
    """Namespaces, Wine, the Windows build's executable and the stand-ins;
    with segment, also the Linux build's simulator."""
    gwnet.require_privileged()
    needed = [(WINE, "Wine (wine64)"), (WINESERVER, "Wine's wineserver")]
    folder = standin_dir() if executable == PROBE_EXE else win_bin()
    needed.append((os.path.join(folder, executable), "the Windows build's " + executable))
    for name in (WINTUN_DLL, WPCAP_DLL, os.path.join(LACKING_DIR, WINTUN_DLL)):
        needed.append((os.path.join(standin_dir(), name), "the stand-in " + name))
    if segment:
        needed.append((os.path.join(linux_bin(), SIMULATOR),
                       "the Linux build's %s (cmake --preset default)" % SIMULATOR))
    for path, what in needed:
        if not os.path.exists(path):
            _skip_or_fail("%s is missing: %s" % (what, path))


def windows_path(path):
    """A Unix path as the Windows program sees it: drive Z: is /."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class Prefix:
    """A fresh WINEPREFIX in a temporary folder, booted once in a namespace
    of its own, its server stopped again; sessions reuse it."""

    def __init__(self):
        self.dir = None
        self.env = None

    def __enter__(self):
        self.dir = tempfile.mkdtemp(prefix="gwwine-")
        env = dict(os.environ)
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        env.update({"WINEPREFIX": os.path.join(self.dir, "prefix"), "WINEDEBUG": "-all",
                    "WINEDLLOVERRIDES": DLL_OVERRIDES})
        self.env = env
        try:
            with gwservice.Namespace("gwwineboot") as ns, self.session(ns.name) as wine:
                boot = wine.run([WINE, "wineboot", "--init"], timeout=PREFIX_TIMEOUT_S)
                if boot.returncode != 0:
                    raise RuntimeError("wineboot --init ended with %d:\n%s" %
                                       (boot.returncode, boot.stdout + boot.stderr))
        except BaseException:
            self.__exit__(*sys.exc_info())
            raise
        return self

    def session(self, ns):
        return Session(self, ns)

    def __exit__(self, exc_type, exc, tb):
        if self.dir:
            shutil.rmtree(self.dir, ignore_errors=True)
        return False


class Session:
    """The prefix's wineserver in namespace ns, and what runs with it."""

    def __init__(self, prefix, ns):
        self.prefix = prefix
        self.ns = ns
        self.env = dict(prefix.env)
        self.server = None
        self.relay = None
        self.relay_log = None
        self.tmpdir = None
        self.trace_path = None
        self._procs = []

    # --- the server ------------------------------------------------------
    def __enter__(self):
        self.tmpdir = tempfile.mkdtemp(prefix="gwwinerun-")
        self.trace_path = os.path.join(self.tmpdir, "wintun-trace.txt")
        self.env["GW_STANDIN_TRACE"] = windows_path(self.trace_path)
        self.env["GW_PCAP_RELAY_PORT"] = str(RELAY_PORT)
        try:
            os.makedirs(self.env["WINEPREFIX"], exist_ok=True)
            # -f: in the foreground, so that this PID is the server's; -p: it
            # stays until -k, not only while clients are connected.
            self.server = gwnet.popen_in(self.ns, [WINESERVER, "-f", "-p"], env=self.env,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self._wait_server()
        except BaseException:
            self.__exit__(*sys.exc_info())
            raise
        return self

    def _socket_path(self):
        """The server's socket, in the folder it holds open (Debian's Wine
        names that folder itself), or None while it has none."""
        fd_dir = "/proc/%d/fd" % self.server.pid
        try:
            for fd in os.listdir(fd_dir):
                target = os.readlink(os.path.join(fd_dir, fd))
                if os.path.basename(target).startswith("server-"):
                    return os.path.join(target, "socket")
        except OSError:
            pass
        return None

    def _wait_server(self):
        deadline = time.monotonic() + SERVER_START_TIMEOUT_S
        while time.monotonic() < deadline:
            path = self._socket_path()
            if path is not None and os.path.exists(path):
                return
            if self.server.poll() is not None:
                raise RuntimeError("wineserver ended with %d" % self.server.returncode)
            time.sleep(0.05)
        raise RuntimeError("wineserver not up after %.0f s" % SERVER_START_TIMEOUT_S)

    def __exit__(self, exc_type, exc, tb):
        for proc in reversed(self._procs):
            gwnet._stop(proc)
            if proc.stdout is not None:
                proc.stdout.close()
        if self.server is not None:
            # Ends every Wine process of this prefix, then the server itself.
            try:
                subprocess.run([WINESERVER, "-k"], env=self.env, capture_output=True,
                               timeout=SERVER_STOP_TIMEOUT_S)
            except subprocess.TimeoutExpired:
                pass
            try:
                self.server.wait(timeout=SERVER_STOP_TIMEOUT_S)
            except subprocess.TimeoutExpired:
                self.server.kill()
                self.server.wait()
        if exc_type is not None and self.relay_log and os.path.exists(self.relay_log):
            with open(self.relay_log, errors="replace") as f:
                sys.stderr.write("--- pcap_relay.py ---\n%s\n" % f.read())
        if self.tmpdir:
            shutil.rmtree(self.tmpdir, ignore_errors=True)
        return False

    # --- running things --------------------------------------------------
    def run(self, argv, timeout=60.0, cwd=None):
        """argv under this session's environment in its namespace; the
        CompletedProcess (text), not checked. Its output goes through files:
        the Wine processes it starts (services, the device host) keep pipes
        open until the server ends them."""
        with tempfile.TemporaryFile(dir=self.tmpdir) as out, \
                tempfile.TemporaryFile(dir=self.tmpdir) as err:
            proc = subprocess.run(["ip", "netns", "exec", self.ns, *argv], env=self.env, cwd=cwd,
                                  stdout=out, stderr=err, timeout=timeout)
            out.seek(0)
            err.seek(0)
            # A Windows program's text output ends its lines in CR LF.
            proc.stdout = out.read().decode(errors="replace").replace("\r\n", "\n")
            proc.stderr = err.read().decode(errors="replace").replace("\r\n", "\n")
        return proc

    def popen(self, argv, **kwargs):
        proc = gwnet.popen_in(self.ns, argv, env=self.env, **kwargs)
        self._procs.append(proc)
        return proc

    def app_folder(self, executable, wintun=True, wpcap=True, lacking=False):
        """A folder of its own with the executable and the chosen stand-ins
        beside it, as a user would put wintun.dll; its path."""
        folder = tempfile.mkdtemp(prefix="app-", dir=self.tmpdir)
        source = standin_dir() if executable == PROBE_EXE else win_bin()
        shutil.copy(os.path.join(source, executable), folder)
        if wintun:
            tun = os.path.join(LACKING_DIR, WINTUN_DLL) if lacking else WINTUN_DLL
            shutil.copy(os.path.join(standin_dir(), tun), os.path.join(folder, WINTUN_DLL))
        if wpcap:
            shutil.copy(os.path.join(standin_dir(), WPCAP_DLL), folder)
        return folder

    def start_relay(self, iface):
        """pcap_relay.py on iface in this namespace, once it is ready."""
        self.relay_log = os.path.join(self.tmpdir, "relay.log")
        with open(self.relay_log, "w") as log:
            self.relay = self.popen(["python3", RELAY_SCRIPT, "--iface", iface, "--port",
                                     str(RELAY_PORT), "--max-seconds", str(RELAY_MAX_S)],
                                    stdout=subprocess.PIPE, stderr=log, text=True)
        line = _readline(self.relay.stdout, RELAY_START_TIMEOUT_S)
        if line.strip() != "ready":
            raise RuntimeError("relay not ready: %r" % line)
        return self.relay

    def relay_counts(self):
        """(to the veth, from the veth, handed back as sent) of the ended relay."""
        gwnet._stop(self.relay)
        with open(self.relay_log) as f:
            for line in f:
                if line.startswith("relayed "):
                    return tuple(int(x) for x in line.split()[1:4])
        return None

    def trace_lines(self):
        """The stand-in wintun.dll's calls so far, one line each."""
        return _trace_lines(self.trace_path)


def _trace_lines(path):
    if not os.path.exists(path):
        return []
    with open(path, errors="replace") as f:
        return [line.rstrip("\n") for line in f]


def _readline(stream, timeout):
    ready, _, _ = select.select([stream], [], [], timeout)
    return stream.readline() if ready else ""


class WineService(gwservice.Service):
    """eoe-gateway.exe under Wine in the session's namespace, with the
    methods of the Linux tests' Service (command, wait_log, stop, ...)."""

    def __init__(self, session, folder, wait_ready=True):
        self.ns = session.ns
        self.log_file = tempfile.NamedTemporaryFile(prefix="gwlog-", suffix=".txt", delete=False)
        self.out_file = tempfile.NamedTemporaryFile(prefix="gwout-", suffix=".txt", delete=False)
        # Each service's calls into the stand-in wintun.dll in a file of its own.
        self.trace_path = os.path.join(folder, "wintun-trace.txt")
        env = dict(session.env, GW_STANDIN_TRACE=windows_path(self.trace_path))
        # `ip netns exec` and the Wine loader exec: the PID is the Windows
        # program's own, and SIGINT to it is the console's Ctrl+C.
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", self.ns, WINE, os.path.join(folder, GATEWAY_EXE)],
            stdout=self.out_file, stderr=self.log_file, env=env, cwd=folder)
        self.exit_code = None
        if wait_ready:
            self._wait_ready()

    def _wait_ready(self):
        try:
            self.wait_log(r"Starting EoE service", timeout=SERVICE_READY_TIMEOUT_S)
        except AssertionError as missing:
            # Tell a service that is up but whose log has not reached the
            # file (held in the C runtime's buffer) from one that is not up.
            if self.proc.poll() is None and self.log_text() == "":
                status = self.command(gwservice.CMD_STATUS, timeout=2.0)
                if status is not None:
                    raise AssertionError("the service answers CMD_STATUS (%d) but has written "
                                         "no log line: its standard error is buffered" %
                                         status) from missing
            raise

    def trace_lines(self):
        """This service's calls into the stand-in wintun.dll, one line each."""
        return _trace_lines(self.trace_path)

    # A Windows program's standard streams are text mode: lines end in CR LF.
    def log_text(self):
        return super().log_text().replace("\r\n", "\n")

    def stdout_text(self):
        return super().stdout_text().replace("\r\n", "\n")
