"""Shared harness for end-to-end tests in network namespaces (stdlib only).

Every namespace, veth and address lives inside namespaces made for one run
and removed afterwards, also when the test fails or is stopped.

    import gwnet
    gwnet.require_privileged()          # exit 77 (skip) without root/namespaces
    with gwnet.Topology(3, mailbox_sizes={2: 128}, faults=["3:stay-safeop"]) as topo:
        topo.gw, topo.seg, topo.slave(1)   # namespace names
        topo.gw_iface                      # veth end in gw: the master's interface
        topo.slave_ip(1)                   # "192.168.3.10", the address at start
        gwnet.run_in(topo.gw, ["ping", "-c1", topo.slave_ip(1)], timeout=5)
        p = topo.popen_in(topo.gw, ["some-server"])   # stopped on exit by PID
        topo.sim_control("2:off")          # run-time fault command, returns the reply
    with gwnet.Topology(3, devices=[2]) as topo:   # a device behind slave 2
        topo.device(2), topo.device_ip(2), topo.device_mac(2)
        topo.popen_in(topo.device(2), ["python3", "-m", "http.server", "80"])

Topology(nslaves, mailbox_sizes=None, faults=None, sim_args=(), start_sim=True,
         devices=None)
    nslaves        1..199
    mailbox_sizes  int (every slave) or {K: size}
    faults         list of "K:NAME[=VALUE]" given to the simulator at start
    sim_args       further ecat-segment-sim arguments
    start_sim      False: only the namespaces (start the simulator yourself,
                   with --bridge K for every K in devices)
    devices        slaves K (1..54) with an Ethernet device behind them, as
                   behind an EoE switch port: `scripts/topology --devices`
                   makes the bridge br0 in slave K's namespace and the device
                   namespace; the simulator (--bridge K) joins slave K's TAP
                   to br0 before it reports ready, and slave K's own address
                   lives on br0. The device has its own unicast MAC
                   02:de:00:00:00:KK and 192.168.3.(200+K)/24, default route
                   via 192.168.3.1; no EoE entry names it.
  On entry: picks a run-unique id, runs `scripts/topology up`, starts
  ecat-segment-sim (from $GW_BIN) in the seg namespace and waits until every
  slave's namespace is configured. On exit: stops the processes it started
  (by PID), runs `scripts/topology down`, removes its temporary directory.
  Attributes: runid, gw, seg, gw_iface, seg_iface, nslaves, slave(k),
  slave_ip(k) / slave_ips (192.168.3.(9+k), what the simulator configures at
  start; an EoE set-IP may change it), tmpdir, sim (Popen or None),
  sim_log (path), sim_log_text(), devices, device(k), device_ip(k),
  device_mac(k). Raises on exit when the simulator ended
  with a non-zero status (a crash, a sanitizer report).

run_in(ns, argv, timeout=30, check=True, input=None) -> CompletedProcess (text)
popen_in(ns, argv, **popen_kwargs) -> Popen      (`ip netns exec NS argv`)
require_privileged()   exit 77 with a message when not root or namespaces are
                       unavailable; exit 1 instead when GW_REQUIRE_PRIVILEGED=1.
"""

import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

SIM_PROGRAM = "ecat-segment-sim"
GW_IFACE = "ecatA"
SEG_IFACE = "ecatB"
SLAVE_NET = "192.168.3."
SLAVE_FIRST_HOST = 9  # slave K has 192.168.3.(9+K)
DEVICE_FIRST_HOST = 200  # the device behind slave K has 192.168.3.(200+K)
DEVICE_MAC_PREFIX = "02:de:00:00:00:"
MAX_DEVICE_SLAVE = 54
READY_TIMEOUT_S = 30.0
STOP_TIMEOUT_S = 5.0
CONTROL_TIMEOUT_S = 2.0


def _source_dir():
    env = os.environ.get("GW_SOURCE")
    if env:
        return env
    return os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def _bin_dir():
    return os.environ.get("GW_BIN") or os.path.join(_source_dir(), "build", "bin")


def _topology_script():
    return os.path.join(_source_dir(), "scripts", "topology")


def require_privileged():
    """Skips (exit 77) or fails (GW_REQUIRE_PRIVILEGED=1) without namespaces."""
    reason = None
    if os.geteuid() != 0:
        reason = "needs root for network namespaces"
    elif shutil.which("ip") is None:
        reason = "the ip tool (iproute2) is missing"
    else:
        probe = "gwprobe%d" % os.getpid()
        rc = subprocess.run(["ip", "netns", "add", probe], capture_output=True)
        if rc.returncode != 0:
            reason = "network namespaces unavailable: " + rc.stderr.decode().strip()
        else:
            subprocess.run(["ip", "netns", "del", probe], capture_output=True)
    if reason is None:
        return
    if os.environ.get("GW_REQUIRE_PRIVILEGED") == "1":
        print("FAIL: %s (GW_REQUIRE_PRIVILEGED=1)" % reason, file=sys.stderr)
        sys.exit(1)
    print("SKIP: %s" % reason, file=sys.stderr)
    sys.exit(77)


def run_in(ns, argv, timeout=30, check=True, input=None):
    """Runs argv inside namespace ns; returns the CompletedProcess (text)."""
    return subprocess.run(["ip", "netns", "exec", ns] + list(argv), capture_output=True,
                          text=True, timeout=timeout, check=check, input=input)


def popen_in(ns, argv, **kwargs):
    """Starts argv inside namespace ns (`ip netns exec` keeps the PID)."""
    return subprocess.Popen(["ip", "netns", "exec", ns] + list(argv), **kwargs)


def _stop(proc):
    if proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(timeout=STOP_TIMEOUT_S)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


class _Stopped(Exception):
    pass


class Topology:
    def __init__(self, nslaves, mailbox_sizes=None, faults=None, sim_args=(), start_sim=True,
                 devices=None):
        if not 1 <= nslaves <= 199:
            raise ValueError("nslaves must be 1..199")
        self.devices = sorted(set(devices or []))
        if any(not 1 <= k <= min(nslaves, MAX_DEVICE_SLAVE) for k in self.devices):
            raise ValueError("devices must be slaves 1..%d" % min(nslaves, MAX_DEVICE_SLAVE))
        self.nslaves = nslaves
        self.mailbox_sizes = mailbox_sizes
        self.faults = list(faults or [])
        self.sim_args = list(sim_args)
        self.start_sim = start_sim
        self.runid = "%x%04x" % (os.getpid(), int.from_bytes(os.urandom(2), "little"))
        self.gw = "gw-" + self.runid
        self.seg = "seg-" + self.runid
        self.gw_iface = GW_IFACE
        self.seg_iface = SEG_IFACE
        self.tmpdir = None
        self.sim = None
        self.sim_log = None
        self.control_path = None
        self._procs = []
        self._old_term = None

    def slave(self, k):
        return "slave%d-%s" % (k, self.runid)

    def slave_ip(self, k):
        return SLAVE_NET + str(SLAVE_FIRST_HOST + k)

    def device(self, k):
        """Namespace of the device behind slave k."""
        return "dev%d-%s" % (k, self.runid)

    def device_ip(self, k):
        return SLAVE_NET + str(DEVICE_FIRST_HOST + k)

    def device_mac(self, k):
        return DEVICE_MAC_PREFIX + "%02x" % k

    @property
    def slave_ips(self):
        return [self.slave_ip(k) for k in range(1, self.nslaves + 1)]

    def popen_in(self, ns, argv, **kwargs):
        """popen_in whose process is stopped (by PID) when the topology closes."""
        proc = popen_in(ns, argv, **kwargs)
        self._procs.append(proc)
        return proc

    def sim_control(self, command, timeout=CONTROL_TIMEOUT_S):
        """Sends a control command to the simulator; returns its text reply."""
        client = os.path.join(self.tmpdir, "client-%d" % len(self._procs))
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        try:
            if os.path.exists(client):
                os.unlink(client)
            sock.bind(client)
            sock.settimeout(timeout)
            sock.sendto(command.encode(), self.control_path)
            return sock.recv(65536).decode()
        finally:
            sock.close()
            if os.path.exists(client):
                os.unlink(client)

    def sim_log_text(self):
        if self.sim_log and os.path.exists(self.sim_log):
            with open(self.sim_log, errors="replace") as f:
                return f.read()
        return ""

    def _sim_argv(self):
        argv = [os.path.join(_bin_dir(), SIM_PROGRAM), "--iface", self.seg_iface,
                "--slaves", str(self.nslaves), "--slave-netns-prefix", "slave",
                "--slave-netns-suffix", "-" + self.runid, "--control", self.control_path,
                "--ready-file", os.path.join(self.tmpdir, "ready")]
        sizes = self.mailbox_sizes
        if isinstance(sizes, int):
            argv += ["--mailbox-size", str(sizes)]
        elif sizes:
            for k, size in sorted(sizes.items()):
                argv += ["--mailbox-size", "%d:%d" % (k, size)]
        for fault in self.faults:
            argv += ["--fault", fault]
        for k in self.devices:
            argv += ["--bridge", str(k)]
        return argv + self.sim_args

    def _wait_ready(self):
        ready = os.path.join(self.tmpdir, "ready")
        deadline = time.monotonic() + READY_TIMEOUT_S
        while time.monotonic() < deadline:
            if os.path.exists(ready):
                return
            if self.sim.poll() is not None:
                raise RuntimeError("%s exited with %d:\n%s" %
                                   (SIM_PROGRAM, self.sim.returncode, self.sim_log_text()))
            time.sleep(0.02)
        raise RuntimeError("%s not ready after %.0f s:\n%s" %
                           (SIM_PROGRAM, READY_TIMEOUT_S, self.sim_log_text()))

    def _on_term(self, signum, frame):
        raise _Stopped("signal %d" % signum)

    def __enter__(self):
        self._old_term = signal.signal(signal.SIGTERM, self._on_term)
        self.tmpdir = tempfile.mkdtemp(prefix="gwnet-%s-" % self.runid)
        self.control_path = os.path.join(self.tmpdir, "control")
        try:
            up = [_topology_script(), "up", self.runid, str(self.nslaves)]
            if self.devices:
                up += ["--devices", ",".join(str(k) for k in self.devices)]
            subprocess.run(up, check=True, capture_output=True, text=True, timeout=120)
            if self.start_sim:
                self.sim_log = os.path.join(self.tmpdir, "sim.log")
                log = open(self.sim_log, "w")
                try:
                    self.sim = popen_in(self.seg, self._sim_argv(), stdout=log,
                                        stderr=subprocess.STDOUT)
                finally:
                    log.close()
                self._wait_ready()
        except BaseException:
            self.__exit__(*sys.exc_info())
            raise
        return self

    def __exit__(self, exc_type, exc, tb):
        for proc in reversed(self._procs):
            _stop(proc)
        # Namespaces first: the kernel then removes all TAP devices in one
        # batch, where the simulator closing them one by one takes ~45 ms each.
        subprocess.run([_topology_script(), "down", self.runid], capture_output=True,
                       timeout=120)
        sim_failed = False
        if self.sim is not None:
            _stop(self.sim)
            # A crash or a sanitizer report at exit shows as a non-zero status.
            sim_failed = self.sim.returncode != 0
            if exc_type is not None or sim_failed:
                sys.stderr.write("--- %s log (exit %s) ---\n%s\n" %
                                 (SIM_PROGRAM, self.sim.returncode, self.sim_log_text()))
        if self.tmpdir:
            shutil.rmtree(self.tmpdir, ignore_errors=True)
        if self._old_term is not None:
            signal.signal(signal.SIGTERM, self._old_term)
            self._old_term = None
        if sim_failed and exc_type is None:
            raise RuntimeError("%s exited with status %d" % (SIM_PROGRAM, self.sim.returncode))
        return False
