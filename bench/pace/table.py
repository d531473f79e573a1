#!/usr/bin/env python3
"""The bridge's round trip, throughput, idle CPU and init time against the
number of configured slaves, for one build (paced or unpaced), each figure
beside the model of the pause and beside the wire's floor. Builds nothing:
give it a build directory. Needs root; every namespace is made for the run
and removed afterwards.

    sudo python3 bench/pace/table.py BUILD_DIR [--model batched|per-slave]
                                     [--out DIR] [--smoke] [--counts 1,3,16]

    BUILD_DIR   build/ (paced) or build-unpaced/ (cmake --preset unpaced)
    --model     how the receive worker paces its pass: `batched` (one status
                read of the whole line, then only the full mailboxes, the
                pause after each mailbox read: P = pause) or `per-slave`
                (every configured slave polled in turn with the pause after
                each poll: P = k x pause)
    --out       writes table-PACE.json there (bench/pace/plot reads it)
    --smoke     a few pings and small transfers, k = 1 and 3 only

Per point k (all k slaves configured, Linux IP stacks behind every TAP):
  floor     one EtherCAT frame round trip over the veth, back to back
            (ecat-bench's ecx_mbxstatus: one frame of k status reads); the
            minimal EoE ping is about 4 such exchanges (request written,
            status, reply read, status)
  init      CMD_MASTER_INIT from one long-lived client socket (median of 3)
  idle CPU  utime + stime of the service over 10 s with the bridge running
            and no traffic; once per run also with nothing open
  ping      one `ping -c 1` at a time to slave 1, random gaps of up to twice
            the running median, so that requests meet the pass at every
            phase; as many as fit in PING_BUDGET_S (60 .. 1000)
  TCP       curl GET from and PUT to slave 1 (k = 1 and 3)

Model with pause P_ms per mailbox operation (0: unpaced):
  ping: the reply waits for the next read of slave 1's mailbox, uniform
      over one pass: median pass/2 + fixed cost, p99 0.99 pass + fixed cost.
      Unpaced: the floor.
  TCP: a full 1514-byte frame is 2 fragments with the simulator's 1486-byte
      mailbox. Slave to PC: one fragment per pause, 1448 bytes of TCP per
      2 pauses. PC to slave: one frame per transmit pass and pause, 1448
      bytes per pause (1 per 2 pauses if the pause follows every fragment).
"""
import argparse
import datetime
import importlib.util
import json
import os
import re
import statistics
import subprocess
import sys
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))

COUNTS = (1, 3, 16, 64, 127)
TCP_COUNTS = (1, 3)
PING_BUDGET_S = 45.0
PING_MIN, PING_MAX = 60, 1000
PING_WARMUP = 5
CPU_SECONDS = 10.0
INIT_REPEATS = 3
FLOOR_EXCHANGES = 4
FLOOR_REPS = "1"  # ecx_config_init runs of ecat-bench before its 2000 status reads
MSS = 1448
FRAGMENTS_PER_FULL_FRAME = 2
TCP_SIZE_PACED = 512 * 1024
TCP_SIZE_UNPACED = 8 * 1024 * 1024
TCP_TIMEOUT_S = 300
WORKER_NAMES = ("EoE receive", "stack", "EoE transmit")
LOAD_HIGH = 0.8  # 1-minute load average per CPU above which a point is repeated


def log(text=""):
    print(text, flush=True)


def load1():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def uptime():
    return subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()


def load_module(name, path):
    found = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def build_pause_ms(bin_dir):
    """The pace the build was made with, from its --version (else the cache)."""
    out = subprocess.run([os.path.join(bin_dir, "eoe-gateway"), "--version"],
                         capture_output=True, text=True, timeout=10)
    text = out.stdout + out.stderr
    m = re.search(r"(\d+)\s*ms", text)
    if "unpaced" in text.lower():
        return 0, text.strip()
    if m:
        return int(m.group(1)), text.strip()
    cache = os.path.join(os.path.dirname(bin_dir), "CMakeCache.txt")
    with open(cache) as f:
        for line in f:
            if line.startswith("GW_EOE_PAUSE_MS:"):
                return int(line.split("=", 1)[1]), text.strip()
    raise RuntimeError("cannot tell the pace of %s" % bin_dir)


# ------------------------------------------------------------------ ping

# Random gaps of up to twice the running median (about one pass) between
# single pings; the fork of ping adds a few ms that the round trip itself,
# stamped by the kernel, does not see.
PINGER = r"""
import random, re, subprocess, sys, time
address, count = sys.argv[1], int(sys.argv[2])
rng = random.Random(7)
rtts = []
for _ in range(count):
    out = subprocess.run(["ping", "-n", "-c", "1", "-W", "3", address], capture_output=True,
                         text=True).stdout
    m = re.search(r"time=([0-9.]+) ms", out)
    if m:
        rtts.append(float(m.group(1)))
    print(m.group(1) if m else "lost", flush=True)
    median = sorted(rtts)[len(rtts) // 2] if rtts else 1.0
    time.sleep(rng.uniform(0.0, 2.0 * median / 1000.0) + 0.0005)
"""


def pings(gwnet, ns, address, count):
    out = gwnet.run_in(ns, [sys.executable, "-c", PINGER, address, str(count)],
                       timeout=count * 10 + 60)
    lines = out.stdout.split()
    return [float(x) for x in lines if x != "lost"], len(lines)


def percentile(values, p):
    ordered = sorted(values)
    if not ordered:
        return float("nan")
    index = min(len(ordered) - 1, max(0, int(round(p / 100.0 * len(ordered) + 0.5)) - 1))
    return ordered[index]


# ----------------------------------------------------------------- floor

FLOOR_LINE = re.compile(r"ecx_mbxstatus median\s+([0-9.]+) us, p99\s+([0-9.]+) us, ([0-9.]+) frames")


def frame_round_trip_us(gwnet, topo, bin_dir, k):
    """Median of one frame's round trip over the veth, back to back: a
    status read of the whole line divided by the frames it takes."""
    out = gwnet.run_in(topo.gw, [os.path.join(bin_dir, "ecat-bench"), topo.gw_iface, str(k),
                                 FLOOR_REPS], timeout=300, check=False)
    m = FLOOR_LINE.search(out.stdout)
    if not m:
        raise RuntimeError("ecat-bench: %s %s" % (out.stdout, out.stderr))
    return float(m.group(1)) / float(m.group(3))


# ---------------------------------------------------------------- a point

def measure_point(mods, bin_dir, k, pause_ms, args, nothing_open):
    bridgekit, gwnet, bridgerun, servicebench = mods
    slave_ip = bridgekit.slave_ip
    point = {"k": k, "load_before": load1(), "uptime": uptime()}
    with bridgekit.Bench(k) as b:
        point["floor_frame_us"] = frame_round_trip_us(gwnet, b.topo, bin_dir, k)
        if nothing_open:
            point["cpu_nothing_open"] = bridgerun.cpu_over(b.pid, CPU_SECONDS)[0]
        client = servicebench.Client(b.gw)
        try:
            inits = []
            for _ in range(INIT_REPEATS):
                rc, took = client.ask(servicebench.request(
                    servicebench.CMD_MASTER_INIT, name=b.topo.gw_iface.encode()))
                if rc != 0:
                    raise RuntimeError("CMD_MASTER_INIT answered %d" % rc)
                inits.append(took[0] / 1000.0)
                if client.ask(servicebench.request(servicebench.CMD_MASTER_CLOSE))[0] != 0:
                    raise RuntimeError("CMD_MASTER_CLOSE failed")
        finally:
            client.close()
        point["init_ms"] = statistics.median(inits)
        service_threads = set(bridgerun.thread_ticks(b.pid))
        rc, steps, err = b.up(bridgerun.all_entries(k))
        if rc != 0:
            raise RuntimeError("up failed: %s %s" % (steps, err))
        time.sleep(1.0)
        total, per = bridgerun.cpu_over(b.pid, CPU_SECONDS)
        point["cpu_running"] = total
        point["cpu_threads"] = sorted((round(v, 2) for v in per.values()), reverse=True)
        # Thread ids grow in creation order: the new ones are the bridge's
        # workers in the order the start creates them.
        workers = sorted(set(per) - service_threads)
        point["cpu_workers"] = {name: round(per[t], 2) for name, t in
                                zip(WORKER_NAMES, workers)}
        point["cpu_service_threads"] = round(sum(v for t, v in per.items()
                                                 if t in service_threads), 2)
        warm, _ = pings(gwnet, b.gw, slave_ip(1), PING_WARMUP)
        median = statistics.median(warm) if warm else 1000.0
        cycle_s = 2.0 * median / 1000.0 + 0.005
        count = 10 if args.smoke else int(min(PING_MAX, max(PING_MIN, PING_BUDGET_S / cycle_s)))
        rtts, sent = pings(gwnet, b.gw, slave_ip(1), count)
        point.update(pings=sent, lost=sent - len(rtts), median_ms=statistics.median(rtts),
                     p99_ms=percentile(rtts, 99), min_ms=min(rtts), max_ms=max(rtts))
        if k in TCP_COUNTS:
            point.update(tcp(bridgekit, b, pause_ms, args))
    point["load_after"] = load1()
    return point


def tcp(bridgekit, b, pause_ms, args):
    size = TCP_SIZE_UNPACED if pause_ms == 0 else TCP_SIZE_PACED
    if args.smoke:
        size //= 8
    root = os.path.join(b.topo.tmpdir, "www")
    os.makedirs(root, exist_ok=True)
    blob = bridgekit.random_file(os.path.join(root, "blob.bin"), size)
    bridgekit.http_server(b.topo, 1, root)
    url = "http://%s:%d/" % (bridgekit.slave_ip(1), bridgekit.HTTP_PORT)
    rc, f, _, err = bridgekit.curl(b.gw, ["-o", os.devnull, url + "blob.bin"], TCP_TIMEOUT_S)
    if rc != 0 or f.get("size_download") != str(size):
        raise RuntimeError("download failed: %s %s" % (f, err))
    down = size / float(f["time_total"])
    rc, f, _, err = bridgekit.curl(b.gw, ["-H", "Expect:", "-T", blob, url + "up"],
                                   TCP_TIMEOUT_S)
    if rc != 0 or f.get("size_upload") != str(size):
        raise RuntimeError("upload failed: %s %s" % (f, err))
    up = size / float(f["time_total"])
    return {"tcp_size": size, "down_Bps": down, "up_Bps": up}


# ----------------------------------------------------------------- model

def pass_ms(model, k, pause_ms):
    return pause_ms * (k if model == "per-slave" else 1)


def report(points, pause_ms, model, header):
    log(header)
    log()
    log("| k | pings | lost | median | p99 | model median / p99 | floor (4 frames) | "
        "median / floor | init | idle CPU, bridge running | load (1 min) |")
    log("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for p in points:
        floor_ms = FLOOR_EXCHANGES * p["floor_frame_us"] / 1000.0
        period = pass_ms(model, p["k"], pause_ms)
        model_median = period / 2 + floor_ms
        model_p99 = 0.99 * period + floor_ms
        log("| %d | %d | %d | %s | %s | %s / %s | %.3f ms | %.1fx | %.1f ms | %.2f %% | %.1f-%.1f%s |" % (
            p["k"], p["pings"], p["lost"], ms(p["median_ms"]), ms(p["p99_ms"]), ms(model_median),
            ms(model_p99), floor_ms, p["median_ms"] / floor_ms, p["init_ms"], p["cpu_running"],
            p["load_before"], p["load_after"], " (repeated)" if p.get("repeated") else ""))
    log()
    cap_down = MSS / (FRAGMENTS_PER_FULL_FRAME * pause_ms / 1000.0) if pause_ms else None
    cap_up = MSS / (pause_ms / 1000.0) if pause_ms else None
    log("| k | TCP size | slave to PC | cap (1 frame / 2 pauses) | of cap | PC to slave | "
        "cap (1 frame / pause) | of cap | of 1 frame / 2 pauses |")
    log("|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for p in points:
        if "down_Bps" not in p:
            continue
        d, u = p["down_Bps"], p["up_Bps"]
        if pause_ms:
            log("| %d | %d KiB | %.1f KiB/s | %.1f KiB/s | %.0f %% | %.1f KiB/s | %.1f KiB/s | "
                "%.0f %% | %.0f %% |" % (p["k"], p["tcp_size"] // 1024, d / 1024, cap_down / 1024,
                                         100 * d / cap_down, u / 1024, cap_up / 1024,
                                         100 * u / cap_up, 200 * u / cap_up))
        else:
            log("| %d | %d KiB | %.2f MiB/s | - | - | %.2f MiB/s | - | - | - |" % (
                p["k"], p["tcp_size"] // 1024, d / 2**20, u / 2**20))
    log()
    nothing = [p["cpu_nothing_open"] for p in points if "cpu_nothing_open" in p]
    if nothing:
        log("idle CPU, nothing open (service started, no master): %.2f %% of a core" % nothing[0])
    for p in points:
        workers = p.get("cpu_workers", {})
        log("k=%d while the bridge runs idle (%% of a core): %s, service threads %.2f" % (
            p["k"], ", ".join("%s %.2f" % kv for kv in workers.items()),
            p.get("cpu_service_threads", float("nan"))))
    log()


def ms(value):
    if value >= 100:
        return "%.0f ms" % value
    if value >= 1:
        return "%.1f ms" % value
    return "%.3f ms" % value


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("build_dir")
    parser.add_argument("--model", choices=("batched", "per-slave"), default="batched")
    parser.add_argument("--out")
    parser.add_argument("--smoke", action="store_true")
    parser.add_argument("--counts")
    args = parser.parse_args(argv)
    bin_dir = os.path.join(os.path.abspath(args.build_dir), "bin")
    # gwservice and bridgekit read these at import
    os.environ["GW_BIN"] = bin_dir
    os.environ.setdefault("GW_SOURCE", ROOT)
    sys.path.insert(0, os.path.join(ROOT, "tests", "bridge"))
    sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
    import bridgekit
    import gwnet
    bridgerun = load_module("bridge_run", os.path.join(ROOT, "bench", "bridge", "run.py"))
    servicebench = load_module("service_run", os.path.join(ROOT, "bench", "service", "run.py"))
    bridgekit.require_privileged()
    mods = (bridgekit, gwnet, bridgerun, servicebench)

    pause_ms, version = build_pause_ms(bin_dir)
    counts = COUNTS
    if args.counts:
        counts = tuple(int(x) for x in args.counts.split(","))
    elif args.smoke:
        counts = (1, 3)
    commit = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"],
                            capture_output=True, text=True).stdout.strip()
    started = time.monotonic()
    header = "%s, commit %s, %s, pause %d ms (%s), model %s, %d CPUs; start: %s" % (
        datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"), commit,
        bin_dir, pause_ms, version.splitlines()[0] if version else "?", args.model,
        os.cpu_count(), uptime())
    log(header)
    points = []
    high = LOAD_HIGH * os.cpu_count()
    for i, k in enumerate(counts):
        point = measure_point(mods, bin_dir, k, pause_ms, args, nothing_open=(i == 0))
        log("k=%d: %s" % (k, json.dumps(point)))
        if max(point["load_before"], point["load_after"]) > high and not args.smoke:
            log("k=%d: load above %.1f, measured again" % (k, high))
            again = measure_point(mods, bin_dir, k, pause_ms, args, nothing_open=(i == 0))
            log("k=%d: %s" % (k, json.dumps(again)))
            if max(again["load_before"], again["load_after"]) < max(point["load_before"],
                                                                    point["load_after"]):
                point = again
            point["repeated"] = True
        points.append(point)
    log()
    report(points, pause_ms, args.model,
           "%s; took %.0f s; end: %s" % (header, time.monotonic() - started, uptime()))
    if args.out:
        os.makedirs(args.out, exist_ok=True)
        name = "table-%s.json" % ("unpaced" if pause_ms == 0 else "paced")
        with open(os.path.join(args.out, name), "w") as f:
            json.dump({"header": header, "pause_ms": pause_ms, "model": args.model,
                       "points": points}, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
