#!/usr/bin/env python3
"""Figures of the EoE bridge against the simulated segment, each beside what
the workers' 10 ms pauses allow. Needs root; every namespace is made for the
run and removed afterwards.

    python3 bench/bridge/run.py [ping] [tcp] [cpu] [start]   (default: all)

Environment: GW_BIN (default build/bin), GW_SOURCE (default the checkout).

Model of the pauses:
  transmit worker: one frame per pass, then 10 ms; a frame from the PC goes
      out within microseconds when the worker is idle.
  receive worker: polls each configured slave once per pass and sleeps
      10 ms after each poll, so a pass over k configured slaves takes about
      k x 10 ms and a slave yields at most one fragment per pass.
  A ping reply waits in slave 1's read mailbox until the pass reaches slave
  1: uniform in [0, P) with P = k x 10 ms, so median ~ P/2, p99 ~ 0.99 P.
  A full 1514-byte frame is 2 fragments (1472 + 42 bytes with a 1486-byte
  mailbox): slave to PC at most one such frame per 2 passes, PC to slave at
  most one frame per 10 ms.
"""
import json
import os
import statistics
import subprocess
import sys
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
os.environ.setdefault("GW_SOURCE", ROOT)
os.environ.setdefault("GW_BIN", os.path.join(ROOT, "build", "bin"))
sys.path.insert(0, os.path.join(ROOT, "tests", "bridge"))

import bridgekit  # noqa: E402
import gwnet  # noqa: E402
from bridgekit import slave_ip  # noqa: E402
from gwservice import CMD_EOE_STOP  # noqa: E402

PAUSE_MS = 10.0
MSS = 1448  # TCP payload of a 1500-byte packet with timestamps
FRAGMENTS_PER_FULL_FRAME = 2
PING_SLAVE_COUNTS = (1, 3, 16)
PINGS = 200
TCP_SIZE = 1024 * 1024
CPU_SECONDS = 10.0
START_COUNTS = (1, 16, 127)
START_REPEATS = 3
POLL_CAPTURE_S = 3.0


def log(text):
    print(text, flush=True)


def all_entries(k):
    return {i: slave_ip(i) for i in range(1, k + 1)}


def measured_pass_ms(b):
    """Median time between two polls of slave 1's read mailbox, from a short
    capture of the idle bridge."""
    path = b.capture_start()
    time.sleep(POLL_CAPTURE_S)
    b.capture_stop()
    polls = [d.time for d in bridgekit.read_datagrams(path)
             if d.slave == 1 and d.ado == bridgekit.SM1_STATUS and d.is_request]
    gaps = [(b2 - a) * 1000.0 for a, b2 in zip(polls, polls[1:])]
    return statistics.median(gaps) if gaps else float("nan")


# ------------------------------------------------------------------ ping

# One `ping -c 1` at a time with random gaps spread evenly over two whole
# receive passes, so that requests meet the pass at every phase alike; a
# fixed interval near a ratio of small numbers to the pass meets it at only
# a few phases and bends the distribution.
SAMPLED_PING = r"""
import random, re, subprocess, sys
address, count, gap = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
rng = random.Random(7)
for _ in range(count):
    out = subprocess.run(["ping", "-n", "-c", "1", "-W", "3", address], capture_output=True,
                         text=True).stdout
    m = re.search(r"time=([0-9.]+) ms", out)
    print(m.group(1) if m else "lost", flush=True)
    subprocess.run(["sleep", "%.4f" % (gap * rng.uniform(1.0, 3.0))])
"""


def sampled_ping(ns, address, count, gap):
    out = gwnet.run_in(ns, [sys.executable, "-c", SAMPLED_PING, address, str(count), str(gap)],
                       timeout=count * (gap * 3 + 4) + 60)
    lines = out.stdout.split()
    rtts = [float(x) for x in lines if x != "lost"]
    return bridgekit.PingResult(len(lines), len(rtts), rtts, out.stdout)


def bench_ping():
    rows = []
    for k in PING_SLAVE_COUNTS:
        with bridgekit.Bench(k) as b:
            rc, steps, err = b.up(all_entries(k))
            if rc != 0:
                raise RuntimeError("up failed: %s %s" % (steps, err))
            b.ping(slave_ip(1), 3, interval=0.2)  # ARP settled on both sides
            pass_ms = measured_pass_ms(b)
            r = sampled_ping(b.gw, slave_ip(1), PINGS, pass_ms / 1000.0)
        period = k * PAUSE_MS
        rows.append((k, r, pass_ms, period))
        out_dir = os.environ.get("GW_BENCH_OUT")
        if out_dir:
            # One round trip per line, for bench/run-all's plot.
            with open(os.path.join(out_dir, "ping-%d.txt" % k), "w") as f:
                f.write("".join("%.3f\n" % t for t in r.rtts_ms))
        log("ping k=%d: sent %d received %d median %.1f p99 %.1f min %.1f max %.1f ms "
            "(pass measured %.1f ms, model %.0f ms)" %
            (k, r.sent, r.received, r.median, r.percentile(99), min(r.rtts_ms),
             max(r.rtts_ms), pass_ms, period))
    log("")
    log("| configured slaves | pings | loss | median | p99 | min | max | pass measured | "
        "floor median (P/2) | floor p99 (0.99 P) |")
    log("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for k, r, pass_ms, period in rows:
        log(("| %d | %d | %d" + " | %.1f ms" * 7 + " |") %
            (k, r.sent, r.lost, r.median, r.percentile(99), min(r.rtts_ms), max(r.rtts_ms),
             pass_ms, period / 2, period * 0.99))
    log("")


# ------------------------------------------------------------------- TCP

def bench_tcp():
    with bridgekit.Bench(1) as b:
        rc, steps, err = b.up(all_entries(1))
        if rc != 0:
            raise RuntimeError("up failed: %s %s" % (steps, err))
        root = os.path.join(b.topo.tmpdir, "www")
        os.mkdir(root)
        blob = bridgekit.random_file(os.path.join(root, "mib.bin"), TCP_SIZE)
        bridgekit.http_server(b.topo, 1, root)
        url = "http://%s:%d/" % (slave_ip(1), bridgekit.HTTP_PORT)
        pass_ms = measured_pass_ms(b)
        results = []
        rc, f, _, err = bridgekit.curl(b.gw, ["-o", os.devnull, url + "mib.bin"], 600)
        if rc != 0 or f.get("size_download") != str(TCP_SIZE):
            raise RuntimeError("download failed: %s %s" % (f, err))
        secs = float(f["time_total"])
        results.append(("slave to PC (GET)", TCP_SIZE / secs, secs,
                        MSS / (FRAGMENTS_PER_FULL_FRAME * pass_ms / 1000.0),
                        MSS / (FRAGMENTS_PER_FULL_FRAME * PAUSE_MS / 1000.0)))
        path = b.capture_start()
        rc, f, body, err = bridgekit.curl(b.gw, ["-H", "Expect:", "-T", blob, url + "up"], 600)
        b.capture_stop()
        if rc != 0 or f.get("size_upload") != str(TCP_SIZE):
            raise RuntimeError("upload failed: %s %s" % (f, err))
        # The transmit worker's period per full frame: from one fragment 0 of
        # a long frame to the next.
        starts = [d.time for d in bridgekit.mailbox_writes(bridgekit.read_datagrams(path))
                  if d.slave == 1 and d.field("ecat_mailbox.eoe.fragno") == "0" and
                  d.field("ecat_mailbox.eoe.last") == "0"]
        gaps = [(y - x) * 1000.0 for x, y in zip(starts, starts[1:])]
        tx_ms = statistics.median(gaps) if gaps else float("nan")
        secs = float(f["time_total"])
        results.append(("PC to slave (PUT)", TCP_SIZE / secs, secs,
                        MSS / (tx_ms / 1000.0), MSS / (PAUSE_MS / 1000.0)))
        retrans = gwnet.run_in(b.gw, ["nstat", "-az", "TcpRetransSegs"], check=False).stdout
        slave_retrans = gwnet.run_in(b.topo.slave(1), ["nstat", "-az", "TcpRetransSegs"],
                                     check=False).stdout
    log("TCP, 1 configured slave: receive pass measured %.1f ms, transmit period per full "
        "frame measured %.1f ms" % (pass_ms, tx_ms))
    log("| direction | 1 MiB in | goodput | cap at measured pass | cap of the model |")
    log("|---|---:|---:|---:|---:|")
    for name, rate, secs, cap_measured, cap_model in results:
        log("| %s | %.1f s | %.1f KiB/s | %s | %.1f KiB/s |" % (
            name, secs, rate / 1024, "%.1f KiB/s" % (cap_measured / 1024) if cap_measured else "-",
            cap_model / 1024))
    log("retransmitted segments: PC %s, slave %s" % (
        retrans.split()[-2] if retrans.split() else "?",
        slave_retrans.split()[-2] if slave_retrans.split() else "?"))
    log("")


# ------------------------------------------------------------------- CPU

def thread_ticks(pid):
    out = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        out[int(tid)] = int(fields[11]) + int(fields[12])
    return out


def cpu_over(pid, seconds):
    hz = os.sysconf("SC_CLK_TCK")
    t0, a = time.monotonic(), thread_ticks(pid)
    time.sleep(seconds)
    t1, b = time.monotonic(), thread_ticks(pid)
    wall = t1 - t0
    per = {tid: (b[tid] - a.get(tid, 0)) * 100.0 / hz / wall for tid in b}
    return sum(per.values()), per


def bench_cpu():
    with bridgekit.Bench(1) as b:
        stopped_total, stopped_per = cpu_over(b.pid, CPU_SECONDS)
        rc, steps, err = b.up(all_entries(1))
        if rc != 0:
            raise RuntimeError("up failed: %s %s" % (steps, err))
        time.sleep(1.0)
        running_total, running_per = cpu_over(b.pid, CPU_SECONDS)
        rss = bridgekit.rss_kib(b.pid)
        if b.command(CMD_EOE_STOP) != 0:
            raise RuntimeError("stop failed")
        rss_stopped = bridgekit.rss_kib(b.pid)
    # Thread ids grow in creation order: the three new ones are the EoE
    # workers in the order the start creates them.
    workers = sorted(set(running_per) - set(stopped_per))
    names = dict(zip(workers, ("EoE receive", "stack", "EoE transmit")))
    log("CPU over %.0f s, %% of one core (utime+stime from /proc/PID/task/*/stat)" % CPU_SECONDS)
    log("| state | total | threads |")
    log("|---|---:|---|")
    for name, total, per in (("service up, master not initialised, bridge stopped",
                              stopped_total, stopped_per),
                             ("bridge running, 1 configured slave, no traffic",
                              running_total, running_per)):
        others = sorted((v for t, v in per.items() if t not in names), reverse=True)
        parts = ["%s %.1f %%" % (names[t], per[t]) for t in workers if t in per]
        parts.append("service threads %s" % " / ".join("%.1f" % v for v in others))
        log("| %s | %.1f %% | %s |" % (name, total, ", ".join(parts)))
    log("RSS: %d KiB with the bridge running, %d KiB after the stop" % (rss, rss_stopped))
    log("")


# ----------------------------------------------------------------- start

START_CLIENT = r"""
import json, socket, struct, sys, time
counts = json.loads(sys.argv[1]); repeats = int(sys.argv[2])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(600)
def command(code, slave=0, address=0):
    body = bytearray(55); struct.pack_into("<H", body, 0, code)
    if code == 3: struct.pack_into("<HII", body, 2, slave, address, 0)
    s.sendto(bytes(body), ("127.0.0.1", 8888))
    return struct.unpack("<i", s.recv(16))[0]
out = {}
for n in counts:
    times = []
    for _ in range(repeats):
        assert command(6) == 0 and command(4) == 0
        for k in range(1, n + 1):
            assert command(3, k, (192 << 24) | (168 << 16) | (3 << 8) | (9 + k)) == 0
        t0 = time.monotonic(); r = command(5); times.append(time.monotonic() - t0)
        assert r == 0, r
    out[n] = times
print(json.dumps(out))
"""


def start_times(sim_args):
    n = max(START_COUNTS)
    with bridgekit.Bench(n, sim_args=sim_args) as b:
        if b.command(0, name=b.topo.gw_iface.encode()) != 0:
            raise RuntimeError("init failed")
        out = gwnet.run_in(b.gw, [sys.executable, "-c", START_CLIENT, json.dumps(START_COUNTS),
                                  str(START_REPEATS)], timeout=1800)
        return {int(k): v for k, v in json.loads(out.stdout).items()}


def bench_start():
    linux = start_times(())
    bare = start_times(("--no-tap",))
    log("CMD_EOE_START time (request sent to reply received), %d starts each, on a segment "
        "of %d slaves" % (START_REPEATS, max(START_COUNTS)))
    log("| configured slaves | slaves with Linux IP stacks | per slave | slaves without TAP "
        "(answer at once) | per slave |")
    log("|---:|---:|---:|---:|---:|")
    for n in START_COUNTS:
        a, c = statistics.median(linux[n]), statistics.median(bare[n])
        log("| %d | %.0f ms | %.1f ms | %.1f ms | %.2f ms |" % (n, a * 1000, a * 1000 / n,
                                                               c * 1000, c * 1000 / n))
    log("")


SECTIONS = {"ping": bench_ping, "tcp": bench_tcp, "cpu": bench_cpu, "start": bench_start}


def main(argv):
    bridgekit.require_privileged()
    names = argv or list(SECTIONS)
    for name in names:
        if name not in SECTIONS:
            print("unknown section %s; choose from %s" % (name, " ".join(SECTIONS)))
            return 2
    info = subprocess.run(["uname", "-srm"], capture_output=True, text=True).stdout.strip()
    log("bridge benchmarks on %s, %d CPUs" % (info, os.cpu_count()))
    for name in names:
        SECTIONS[name]()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
