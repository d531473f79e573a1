"""Runs the gateway service inside a network namespace and talks to it.

    svc = Service(ns)            # starts build/bin/eoe-gateway in ns
    svc.command(CMD_STATUS)      # -> int result, or None without reply
    svc.wait_log(r"Starting EoE service")
    svc.stop(signal.SIGINT)      # -> exit code
    svc.in_mounts(argv)          # argv run in the service's mount namespace

Every process is started by this module and ended by its PID.

/run is shared by all network namespaces, and the service makes its
diagnostics channel in /run/eoe-gateway. So that no test ever makes or uses
the host's /run/eoe-gateway (an installed service may be using it), every
service runs in a mount namespace of its own with an empty tmpfs over /run;
readers of the channel join that mount namespace (`in_mounts`).
"""
import os
import re
import signal
import struct
import subprocess
import tempfile
import time

from gwnet import require_privileged  # noqa: F401 (re-exported for the tests)

CMD_MASTER_INIT = 0
CMD_MASTER_CLOSE = 1
CMD_SLAVE_COUNT = 2
CMD_EOE_SET_SLAVE = 3
CMD_EOE_CLEAR = 4
CMD_EOE_START = 5
CMD_EOE_STOP = 6
CMD_STATUS = 7

# The service's diagnostics channel, as the service names it.
DIAG_SOCKET = "/run/eoe-gateway/diag.sock"

# Inside the network namespace: a private mount namespace, a tmpfs over
# /run, then the service. unshare, sh and ip netns exec all exec, so the
# PID stays the service's own.
PRIVATE_RUN = 'mount -t tmpfs -o mode=0755 gwrun /run && exec "$@"'

# One log line: date, time with four-digit milliseconds, marker, text.
LOG_LINE = re.compile(r"^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.0\d{3} \[([+!-])\] (.*)$")

BIN = os.environ.get("GW_BIN", os.path.join(os.path.dirname(__file__), "../../build/bin"))


def request(code, name=b"", slave=0, address=0, value=0, raw=None):
    """A 55-byte command datagram."""
    if raw is not None:
        return raw
    body = bytearray(55)
    struct.pack_into("<H", body, 0, code)
    if code == CMD_MASTER_INIT:
        body[2:2 + len(name)] = name
    elif code == CMD_EOE_SET_SLAVE:
        struct.pack_into("<HII", body, 2, slave, address, value)
    return bytes(body)


def ip_number(text):
    a, b, c, d = (int(x) for x in text.split("."))
    return (a << 24) | (b << 16) | (c << 8) | d


CLIENT = r"""
import socket, sys, select
data = bytes.fromhex(sys.argv[1]); timeout = float(sys.argv[2]); port = int(sys.argv[3])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
if len(sys.argv) > 4: s.bind(("0.0.0.0", int(sys.argv[4])))
s.sendto(data, ("127.0.0.1", port))
r, _, _ = select.select([s], [], [], timeout)
if not r:
    print("NOREPLY"); sys.exit(0)
reply, _ = s.recvfrom(2048)
print(reply.hex())
"""


class Service:
    def __init__(self, ns, env=None, wait_ready=True, args=(), private_run=True):
        self.ns = ns
        self.log_file = tempfile.NamedTemporaryFile(prefix="gwlog-", suffix=".txt", delete=False)
        self.out_file = tempfile.NamedTemporaryFile(prefix="gwout-", suffix=".txt", delete=False)
        full_env = dict(os.environ)
        if env:
            full_env.update(env)
        argv = [os.path.join(BIN, "eoe-gateway"), *args]
        if private_run:
            argv = ["unshare", "--mount", "--propagation", "private", "sh", "-c", PRIVATE_RUN,
                    "sh", *argv]
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", ns, *argv],
            stdout=self.out_file, stderr=self.log_file, env=full_env)
        self.exit_code = None
        if wait_ready:
            self.wait_log(r"Starting EoE service", timeout=20)

    # --- talking to it -------------------------------------------------
    def send(self, data, timeout=5.0, source_port=None, port=8888):
        """Sends one datagram from inside the namespace; the reply bytes or None."""
        argv = ["ip", "netns", "exec", self.ns, "python3", "-c", CLIENT, data.hex(),
                str(timeout), str(port)]
        if source_port is not None:
            argv.append(str(source_port))
        out = subprocess.run(argv, capture_output=True, text=True, timeout=timeout + 30)
        text = out.stdout.strip()
        if out.returncode != 0:
            raise RuntimeError("client failed: " + out.stderr)
        return None if text == "NOREPLY" else bytes.fromhex(text)

    def command(self, code, timeout=30.0, **fields):
        reply = self.send(request(code, **fields), timeout=timeout)
        if reply is None:
            return None
        assert len(reply) == 4, reply
        return struct.unpack("<i", reply)[0]

    def in_mounts(self, argv):
        """argv in the service's network and mount namespaces (its /run)."""
        return ["nsenter", "--target", str(self.proc.pid), "--mount", "--net", *argv]

    def diag_document(self, timeout=10.0):
        """The diagnostics channel's document, parsed."""
        import json
        reader = ("import socket,sys\n"
                  "s=socket.socket(socket.AF_UNIX,socket.SOCK_STREAM); s.settimeout(%r)\n"
                  "s.connect(%r); d=b''\n"
                  "while True:\n"
                  "    c=s.recv(65536)\n"
                  "    if not c: break\n"
                  "    d+=c\n"
                  "sys.stdout.write(d.decode())\n" % (timeout, DIAG_SOCKET))
        out = subprocess.run(self.in_mounts(["python3", "-c", reader]), capture_output=True,
                             text=True, timeout=timeout + 10)
        if out.returncode != 0:
            raise RuntimeError("diagnostics reader failed: " + out.stderr)
        return json.loads(out.stdout)

    # --- its log ---------------------------------------------------------
    def log_text(self):
        with open(self.log_file.name, "r", errors="replace") as f:
            return f.read()

    def stdout_text(self):
        with open(self.out_file.name, "r", errors="replace") as f:
            return f.read()

    def log_lines(self):
        """(marker, text) for every well-formed line; raises on a malformed one."""
        lines = []
        for line in self.log_text().split("\n"):
            if line == "":
                continue
            m = LOG_LINE.match(line)
            if m is None:
                raise AssertionError("malformed log line: %r" % line)
            lines.append((m.group(1), m.group(2)))
        return lines

    def wait_log(self, pattern, timeout=10.0, count=1):
        deadline = time.monotonic() + timeout
        rx = re.compile(pattern)
        while time.monotonic() < deadline:
            found = [t for _, t in self.log_lines() if rx.search(t)]
            if len(found) >= count:
                return found
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        raise AssertionError("log line %r not seen within %.1fs; log:\n%s" %
                             (pattern, timeout, self.log_text()))

    def has_log(self, marker, text):
        return (marker, text) in self.log_lines()

    # --- ending it -------------------------------------------------------
    def stop(self, sig=signal.SIGINT, timeout=15.0):
        if self.proc.poll() is None:
            self._signal_child(sig)
        try:
            self.exit_code = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.exit_code = self.proc.wait()
            raise AssertionError("service did not end within %.0fs of signal %d" % (timeout, sig))
        return self.exit_code

    def _signal_child(self, sig):
        # `ip netns exec` execs the program, so the PID is the service's own.
        os.kill(self.proc.pid, sig)

    def close(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        for f in (self.log_file, self.out_file):
            f.close()
            try:
                os.unlink(f.name)
            except OSError:
                pass

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, tb):
        if exc_type is not None:
            import sys
            text = self.log_text()
            sys.stderr.write("--- eoe-gateway log (last 60 lines) ---\n%s\n" %
                             "\n".join(text.split("\n")[-60:]))
        self.close()
        return False


class Namespace:
    """One network namespace of this run with its loopback up; deleted on exit."""

    def __init__(self, tag):
        self.name = "%s-%d-%d" % (tag, os.getpid(), int(time.monotonic() * 1000) % 100000)
        subprocess.run(["ip", "netns", "add", self.name], check=True)
        subprocess.run(["ip", "-n", self.name, "link", "set", "lo", "up"], check=True)

    def run(self, argv, **kw):
        return subprocess.run(["ip", "netns", "exec", self.name, *argv], **kw)

    def delete(self):
        subprocess.run(["ip", "netns", "del", self.name], capture_output=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.delete()
        return False
