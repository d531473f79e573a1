"""Helpers of the bridge's end-to-end tests and benchmarks (stdlib only).

    with bridgekit.Bench(3) as b:            # topology, gateway service, helpers
        b.capture_start()                    # tshark on ecatA in the gw namespace
        b.ctl("up", "ecatA", "1=192.168.3.10")   # -> (exit code, [json objects])
        b.ping(b.topo.gw, "192.168.3.10", 20)    # -> PingResult
        b.capture_stop()                     # -> path of the pcapng file
        frames = read_datagrams(path)        # one record per EtherCAT datagram

Everything runs inside the topology's namespaces and is ended by PID.
"""
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))

import gwnet  # noqa: E402
import gwservice  # noqa: E402
from gwservice import Service  # noqa: E402

GATEWAY_IP = "192.168.3.1"
GATEWAY_MAC = "00:00:04:03:02:01"
BROADCAST_IP = "192.168.3.255"
NETMASK = "255.255.255.0"
SLAVE_IFACE = "eoe0"  # the simulator's name for a slave's TAP
# The master gives slave K the station address 0x1000 + K.
STATION_BASE = 0x1000
# ESC register/memory offsets that only mailbox traffic touches: SM0 and SM1
# status bytes and the process RAM where the simulator puts the mailboxes.
SM0_STATUS = 0x0805
SM1_STATUS = 0x080D
MAILBOX_RAM = 0x1000
EOE_TYPE_FRAGMENT = 0
EOE_TYPE_SET_IP_REQUEST = 2
EOE_TYPE_SET_IP_RESPONSE = 3
MBX_TYPE_EOE = 2
ECAT_FPWR = 5
ECAT_FPRD = 4
# Frames the gateway sends carry this source on the EtherCAT side: its own
# station address, the one lwIP answers ARP with.
PC_FRAME_SOURCE = GATEWAY_MAC
CAPTURE_START_TIMEOUT_S = 15.0
CAPTURE_STOP_TIMEOUT_S = 20.0
CTL_TIMEOUT_S = 120.0

STATUS_MASTER_READY = 0x0001
STATUS_EOE_RUNNING = 0x0002


def slave_mac(k):
    """EoE hardware address of slave k: 0x010203040000 + k, low byte first."""
    return "%02x:%02x:04:03:02:01" % (k & 0xFF, k >> 8)


def slave_ip(k):
    return "192.168.3.%d" % (9 + k)


def require_privileged():
    gwnet.require_privileged()
    for tool in ("tshark", "ping", "curl"):
        if subprocess.run(["which", tool], capture_output=True).returncode != 0:
            reason = "the %s tool is missing" % tool
            if os.environ.get("GW_REQUIRE_PRIVILEGED") == "1":
                print("FAIL: %s (GW_REQUIRE_PRIVILEGED=1)" % reason, file=sys.stderr)
                sys.exit(1)
            print("SKIP: %s" % reason, file=sys.stderr)
            sys.exit(77)


# --------------------------------------------------------------- ping

class PingResult:
    def __init__(self, sent, received, rtts_ms, text):
        self.sent = sent
        self.received = received
        self.rtts_ms = rtts_ms
        self.text = text

    @property
    def lost(self):
        return self.sent - self.received

    def percentile(self, p):
        if not self.rtts_ms:
            return float("nan")
        ordered = sorted(self.rtts_ms)
        index = min(len(ordered) - 1, max(0, int(round(p / 100.0 * len(ordered) + 0.5)) - 1))
        return ordered[index]

    @property
    def median(self):
        return statistics.median(self.rtts_ms) if self.rtts_ms else float("nan")


PING_STATS = re.compile(r"(\d+) packets transmitted, (\d+) received")
PING_TIME = re.compile(r"time=([0-9.]+) ms")


def ping(ns, address, count, interval=0.2, wait_s=2, size=None, deadline_s=None):
    argv = ["ping", "-n", "-c", str(count), "-i", "%.3f" % interval, "-W", str(wait_s)]
    if size is not None:
        argv += ["-s", str(size)]
    if deadline_s is not None:
        # Ends ping after that many seconds whatever came back: after a reply
        # ping lingers twice the longest round trip it saw, and a reply whose
        # timestamp was damaged on the way can claim any round trip.
        argv += ["-w", str(deadline_s)]
    out = gwnet.run_in(ns, argv + [address], timeout=count * (interval + wait_s) + 30,
                       check=False)
    m = PING_STATS.search(out.stdout)
    sent, received = (int(m.group(1)), int(m.group(2))) if m else (count, 0)
    rtts = [float(x) for x in PING_TIME.findall(out.stdout)]
    return PingResult(sent, received, rtts, out.stdout + out.stderr)


# ------------------------------------------------------- process counters

def task_and_fd_counts(pid):
    return (len(os.listdir("/proc/%d/task" % pid)), len(os.listdir("/proc/%d/fd" % pid)))


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # utime and stime are fields 14 and 15; fields[0] here is field 3.
    return int(fields[11]) + int(fields[12])


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


# ------------------------------------------------------------ captures

DATAGRAM_FIELDS = [
    "frame.number", "frame.time_relative", "ecat.cmd", "ecat.adp", "ecat.ado", "ecat.lad",
    "ecat.cnt",
    "ecat_mailbox.type", "ecat_mailbox.length", "ecat_mailbox.counter", "ecat_mailbox.eoe.type",
    "ecat_mailbox.eoe.fragno", "ecat_mailbox.eoe.last", "ecat_mailbox.eoe.frame",
    "ecat_mailbox.eoe.offset",
    "ecat_mailbox.eoe.init.contains_macaddr", "ecat_mailbox.eoe.init.contains_ipaddr",
    "ecat_mailbox.eoe.init.contains_subnetmask", "ecat_mailbox.eoe.init.contains_defaultgateway",
    "ecat_mailbox.eoe.init.contains_dnsserver", "ecat_mailbox.eoe.init.contains_dnsname",
    "ecat_mailbox.eoe.init.macaddr", "ecat_mailbox.eoe.init.ipaddr",
    "ecat_mailbox.eoe.init.subnetmask", "ecat_mailbox.eoe.init.defaultgateway",
    "ecat_mailbox.eoe.init.dnsserver", "eth.src", "eth.dst", "eth.type", "ip.src", "ip.dst",
    "arp.opcode", "arp.src.hw_mac", "arp.src.proto_ipv4", "arp.dst.proto_ipv4", "icmp.type",
    "icmp.seq",
]


def tshark_fields(path, fields, display_filter=None, aggregator=","):
    argv = ["tshark", "-r", path, "-T", "fields", "-E", "separator=\t", "-E", "occurrence=a",
            "-E", "aggregator=" + aggregator]
    if display_filter:
        argv += ["-Y", display_filter]
    for f in fields:
        argv += ["-e", f]
    out = subprocess.run(argv, capture_output=True, text=True, timeout=300)
    if out.returncode != 0:
        raise AssertionError("tshark -r %s failed: %s" % (path, out.stderr))
    rows = []
    for line in out.stdout.splitlines():
        values = line.split("\t")
        values += [""] * (len(fields) - len(values))
        rows.append(dict(zip(fields, values)))
    return rows


def _number(text):
    return int(text, 0) if text else None


class Datagram:
    """One EtherCAT datagram with the mailbox fields of its frame (frames that
    carry a mailbox hold one datagram)."""

    def __init__(self, frame, index, cmd, adp, ado, wkc, row):
        self.frame = frame
        self.index = index
        self.cmd = cmd
        self.adp = adp
        self.ado = ado
        self.wkc = wkc
        self.row = row
        self.time = float(row["frame.time_relative"] or 0)

    @property
    def slave(self):
        return self.adp - STATION_BASE

    def field(self, name):
        return self.row.get(name, "")

    def inner(self, name):
        """Value of an Ethernet field of the frame carried in the mailbox (the
        outer Ethernet header comes first)."""
        values = self.field(name).split(",")
        return values[1] if len(values) > 1 else ""

    @property
    def eoe_type(self):
        return _number(self.field("ecat_mailbox.eoe.type").split(",")[0])

    @property
    def is_request(self):
        """The master's frame on its way out (no slave has counted it yet)."""
        return self.wkc == 0


LOGICAL_COMMANDS = (10, 11, 12)  # LRD, LWR, LRW: one 32-bit logical address


def read_datagrams(path):
    """One record per datagram. A logical datagram's address is split as on
    the wire: adp the low 16 bits, ado the high ones."""
    out = []
    for row in tshark_fields(path, DATAGRAM_FIELDS, "ecat"):
        cmds = row["ecat.cmd"].split(",")
        adps = iter(row["ecat.adp"].split(","))
        ados = iter(row["ecat.ado"].split(","))
        lads = iter(row["ecat.lad"].split(","))
        cnts = row["ecat.cnt"].split(",")
        frame = int(row["frame.number"])
        for i, cmd in enumerate(cmds):
            if not cmd:
                continue
            code = int(cmd, 0)
            if code in LOGICAL_COMMANDS:
                lad = int(next(lads), 0)
                adp, ado = lad & 0xFFFF, lad >> 16
            else:
                adp, ado = int(next(adps), 0), int(next(ados), 0)
            out.append(Datagram(frame, i, code, adp, ado,
                                int(cnts[i], 0) if i < len(cnts) and cnts[i] else 0, row))
    return out


def mailbox_writes(datagrams):
    """The mailboxes the master wrote, one per mailbox: when the answer to a
    write comes too late the master writes the mailbox again with the same
    counter, and that repeat is the same mailbox."""
    out = []
    last_counter = {}
    for d in datagrams:
        if not (d.is_request and d.cmd == ECAT_FPWR and d.field("ecat_mailbox.counter")):
            continue
        counter = d.field("ecat_mailbox.counter")
        if last_counter.get(d.slave) == counter:
            continue
        last_counter[d.slave] = counter
        out.append(d)
    return out


def set_ip_requests(datagrams):
    return [d for d in mailbox_writes(datagrams) if d.eoe_type == EOE_TYPE_SET_IP_REQUEST]


def mailbox_traffic_to(datagrams, slave):
    """Datagrams that only mailbox traffic makes, addressed to one slave."""
    station = STATION_BASE + slave
    return [d for d in datagrams if d.adp == station and d.cmd in (ECAT_FPRD, ECAT_FPWR) and
            (d.ado >= MAILBOX_RAM or d.ado in (SM0_STATUS, SM1_STATUS))]


# Wireshark's expert severities and groups as tshark prints them.
EXPERT_WARNING = 0x00600000
EXPERT_ERROR = 0x00800000
EXPERT_NAMES = {EXPERT_WARNING: "warning", EXPERT_ERROR: "error"}
EXPERT_GROUP_SEQUENCE = 0x02000000


def _expert_allowed(message, severity, group, row):
    """Findings that come from how Wireshark shows EoE, not from the frames."""
    if severity < EXPERT_WARNING:
        return True
    if severity == EXPERT_WARNING and message.startswith("Source MAC must not be a group address"):
        # laid down for this gateway: the source 01:01:01:01:01:01 of IP
        # packets from the PC and the EoE address of odd slaves (01:00:...)
        return True
    if severity == EXPERT_WARNING and group == EXPERT_GROUP_SEQUENCE:
        # TCP analysis of a flow whose long frames it sees only in part (below)
        return True
    if row["ecat_mailbox.eoe.fragno"] == "0" and row["ecat_mailbox.eoe.last"] == "0":
        # Wireshark hands fragment 0 of a longer frame to the Ethernet
        # dissector as if it were whole; what it then finds inside (IPv4
        # length, TCP payload taken for HTTP) is about the cut, not the wire.
        return True
    return False


def capture_problems(path):
    """Malformed frames, malformed mailbox or EoE data, expert errors and
    warnings other than the ones explained above, as text lines."""
    problems = []
    fields = ["frame.number", "_ws.expert.message", "_ws.expert.severity", "_ws.expert.group",
              "ecat_mailbox.invalid", "ecat_mailbox.eoe.invalid", "ecat_mailbox.eoe.fragno",
              "ecat_mailbox.eoe.last", "_ws.col.Info"]
    rows = tshark_fields(path, fields,
                         "_ws.malformed || ecat_mailbox.invalid || ecat_mailbox.eoe.invalid || "
                         "_ws.expert.severity >= \"Warning\"", aggregator="|")
    for row in rows:
        where = "frame %s (%s)" % (row["frame.number"], row["_ws.col.Info"])
        if row["ecat_mailbox.invalid"] or row["ecat_mailbox.eoe.invalid"]:
            problems.append(where + ": malformed mailbox or EoE data")
        items = zip(row["_ws.expert.message"].split("|"), row["_ws.expert.severity"].split("|"),
                    row["_ws.expert.group"].split("|"))
        for message, severity, group in items:
            severity = int(severity or 0)
            if not _expert_allowed(message, severity, int(group or 0), row):
                problems.append("%s: [%s] %s" % (where, EXPERT_NAMES.get(severity, severity),
                                                 message))
    return problems


# ------------------------------------------------------------- the bench

class Bench:
    """A topology of n simulated slaves with the gateway service in gw."""

    def __init__(self, nslaves, start_service=True, **topology_args):
        self.nslaves = nslaves
        self.topology_args = topology_args
        self.start_service = start_service
        self.topo = None
        self.svc = None
        self.capture = None
        self.capture_path = None
        self._capture_count = 0

    def __enter__(self):
        self.topo = gwnet.Topology(self.nslaves, **self.topology_args).__enter__()
        try:
            if self.start_service:
                self.svc = Service(self.topo.gw)
        except BaseException:
            self.__exit__(*sys.exc_info())
            raise
        return self

    def __exit__(self, exc_type, exc, tb):
        try:
            if self.capture is not None and self.capture.poll() is None:
                self.capture_stop()
            if self.svc is not None:
                if exc_type is not None:
                    sys.stderr.write("--- gateway log ---\n%s\n" % self.svc.log_text())
                self.svc.close()
        finally:
            self.topo.__exit__(exc_type, exc, tb)
        return False

    @property
    def gw(self):
        return self.topo.gw

    @property
    def pid(self):
        return self.svc.proc.pid

    def command(self, code, **fields):
        return self.svc.command(code, **fields)

    def status(self):
        return self.svc.command(gwservice.CMD_STATUS)

    def ctl(self, *args, timeout=CTL_TIMEOUT_S):
        """Runs eoe-gatewayctl --json in gw; (exit code, [objects], stderr)."""
        tool = os.path.join(gwnet._bin_dir(), "eoe-gatewayctl")
        out = gwnet.run_in(self.gw, [tool, "--json"] + list(args), timeout=timeout, check=False)
        objects = [json.loads(line) for line in out.stdout.splitlines() if line.strip()]
        return out.returncode, objects, out.stderr

    def up(self, entries, iface=None):
        """init, count, clear, set-slave per entry {k: ip}, start through the tool."""
        args = ["up", iface or self.topo.gw_iface]
        args += ["%d=%s" % (k, ip) for k, ip in sorted(entries.items())]
        return self.ctl(*args)

    def ping(self, address, count, **kw):
        return ping(self.gw, address, count, **kw)

    # --- capture -------------------------------------------------------
    def capture_start(self, ns=None, iface=None, snaplen=None):
        self._capture_count += 1
        self.capture_path = os.path.join(self.topo.tmpdir, "ecat-%d.pcapng" % self._capture_count)
        log = os.path.join(self.topo.tmpdir, "tshark-%d.log" % self._capture_count)
        argv = ["tshark", "-n", "-i", iface or self.topo.gw_iface, "-w", self.capture_path]
        if snaplen:
            argv += ["-s", str(snaplen)]
        with open(log, "w") as f:
            self.capture = self.topo.popen_in(ns or self.gw, argv, stdout=f,
                                              stderr=subprocess.STDOUT)
        deadline = time.monotonic() + CAPTURE_START_TIMEOUT_S
        while time.monotonic() < deadline:
            with open(log) as f:
                if "Capturing on" in f.read():
                    # dumpcap is up; give its socket a moment to see frames
                    time.sleep(0.3)
                    return self.capture_path
            if self.capture.poll() is not None:
                break
            time.sleep(0.05)
        with open(log) as f:
            raise AssertionError("tshark did not start capturing: " + f.read())

    def capture_stop(self):
        proc = self.capture
        if proc.poll() is None:
            time.sleep(0.3)  # let the last frames reach the file
            os.kill(proc.pid, signal.SIGINT)
            try:
                proc.wait(timeout=CAPTURE_STOP_TIMEOUT_S)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        keep = os.environ.get("BRIDGE_KEEP_CAPTURES")
        if keep:
            # for looking at a failed run afterwards
            os.makedirs(keep, exist_ok=True)
            shutil.copy(self.capture_path, os.path.join(
                keep, "%s-%s" % (self.topo.runid, os.path.basename(self.capture_path))))
        return self.capture_path


# ------------------------------------------------------- UDP listeners

UDP_LISTENER = r"""
import socket, sys, select, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("", int(sys.argv[1])))
print("ready", flush=True)
end = time.monotonic() + float(sys.argv[2])
while True:
    left = end - time.monotonic()
    if left <= 0:
        break
    r, _, _ = select.select([s], [], [], left)
    if r:
        data, peer = s.recvfrom(2048)
        print("got %s %s" % (peer[0], data.hex()), flush=True)
"""

UDP_SENDER = r"""
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
s.sendto(bytes.fromhex(sys.argv[3]), (sys.argv[1], int(sys.argv[2])))
"""


def udp_listen(topo, ns, port, seconds):
    proc = topo.popen_in(ns, [sys.executable, "-c", UDP_LISTENER, str(port), str(seconds)],
                         stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    if line.strip() != "ready":
        raise AssertionError("UDP listener in %s did not start: %r" % (ns, line))
    return proc


def udp_send(ns, address, port, payload):
    gwnet.run_in(ns, [sys.executable, "-c", UDP_SENDER, address, str(port), payload.hex()])


# ---------------------------------------------------------- HTTP server

# GET /NAME serves a file of the directory; PUT or POST stores nothing and
# answers the SHA-256 of the body, so that uploads are checked byte for byte.
HTTP_SERVER = r"""
import hashlib, http.server, os, socketserver, sys
root = sys.argv[3]
class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass
    def do_GET(self):
        path = os.path.join(root, os.path.basename(self.path))
        if not os.path.isfile(path):
            self.send_error(404)
            return
        with open(path, "rb") as f:
            data = f.read()
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def do_PUT(self):
        left = int(self.headers.get("Content-Length", "0"))
        digest = hashlib.sha256()
        while left > 0:
            chunk = self.rfile.read(min(left, 65536))
            if not chunk:
                break
            digest.update(chunk)
            left -= len(chunk)
        body = digest.hexdigest().encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    do_POST = do_PUT
class Server(http.server.HTTPServer):
    def server_bind(self):
        # HTTPServer would look its own name up in DNS, through the bridge
        socketserver.TCPServer.server_bind(self)
server = Server((sys.argv[1], int(sys.argv[2])), Handler)
print("ready", flush=True)
server.serve_forever()
"""
HTTP_PORT = 8080


def http_server(topo, k, root, port=HTTP_PORT):
    """Starts the server in slave k's namespace, bound to the slave's address."""
    proc = topo.popen_in(topo.slave(k), [sys.executable, "-c", HTTP_SERVER, slave_ip(k),
                                         str(port), root], stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    if line.strip() != "ready":
        raise AssertionError("HTTP server in slave %d did not start: %r" % (k, line))
    return proc


def random_file(path, size):
    with open(path, "wb") as f:
        f.write(os.urandom(size))
    return path


def curl(ns, argv, timeout):
    """curl with its -w figures: (exit code, {name: value}, body, stderr)."""
    fmt = "\n%{http_code} %{size_download} %{size_upload} %{time_total}"
    out = gwnet.run_in(ns, ["curl", "-sS", "--max-time", str(timeout), "-w", fmt] + argv,
                       timeout=timeout + 30, check=False)
    body, _, tail = out.stdout.rpartition("\n")
    values = tail.split(" ")
    names = ("http_code", "size_download", "size_upload", "time_total")
    figures = dict(zip(names, values)) if len(values) == 4 else {}
    return out.returncode, figures, body, out.stderr
