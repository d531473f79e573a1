#!/usr/bin/env python3
"""Parallel TCP through the bridge to 1, 3 and 8 slaves at once, and the
round trip to healthy slaves while one slave is faulty, each beside the
model of the pause. Builds nothing; needs root, every namespace is made for
the run and removed afterwards.

    sudo python3 bench/bridge/parallel.py [BUILD_DIR] [tcp] [faulty]
                                          [--model per-slave|batched] [--smoke]

    BUILD_DIR  default build/ (paced); build-unpaced/ for the unpaced build
    --model    per-slave: the receive pass polls every configured slave in
               turn, the pause after each poll (pass = k x pause);
               batched: one status read of the line, then only the full
               mailboxes, the pause after each read (pass = pause)

tcp: every slave runs an HTTP server in its namespace; n curl downloads
    from n slaves at once, then n uploads. Model with pause P per mailbox
    operation, a full 1514-byte frame in 2 fragments: slave to PC at most
    one fragment per P over the whole line, so 1448 bytes per 2 P in total
    (70.7 KiB/s at 10 ms), shared evenly by the n slaves; PC to slave one
    frame per transmit pass and P, 1448 bytes per P in total (141.4 KiB/s),
    shared evenly.
faulty: 3 slaves; pings to slaves 1, 3 and 2 at once (5 a second each),
    first all healthy, then with slave 2's write mailbox stuck, slave 2 off
    the line, slave 2 silent to EoE, each fault for the whole ping window.
    Model: a healthy slave's round trip is the wait for its next read,
    uniform over one pass: median pass/2, p99 0.99 pass, whatever slave 2
    does; what a faulty slave costs the others shows as the difference.
"""
import argparse
import datetime
import importlib.util
import os
import statistics
import subprocess
import sys
import threading
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))

TCP_COUNTS = (1, 3, 8)
TCP_SIZE_PACED = 256 * 1024
TCP_SIZE_UNPACED = 4 * 1024 * 1024
TCP_TIMEOUT_S = 600
MSS = 1448
FRAGMENTS_PER_FULL_FRAME = 2
FAULT_SLAVES = 3
FAULTY = 2
HEALTHY = (1, 3)
PINGS = 50
PING_INTERVAL_S = 0.2
RECOVER_S = 1.5
FAULTS = [
    ("mbx-stuck", "2:mbx-stuck", "2:no-mbx-stuck"),
    ("off the line", "2:off", "2:on"),
    ("eoe-silent", "2:eoe-silent", "2:no-eoe-silent"),
]


def log(text=""):
    print(text, flush=True)


def uptime():
    return subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()


def pause_of(bin_dir, pace):
    return pace.build_pause_ms(bin_dir)[0]


def entries(bridgekit, n):
    return {i: bridgekit.slave_ip(i) for i in range(1, n + 1)}


def rate_text(bps):
    return "%.3f MiB/s (%.1f KiB/s)" % (bps / 2**20, bps / 1024)


def parallel_curls(bridgekit, b, jobs):
    """Runs the curl argument lists at once; (per job bytes/s, total bytes/s)."""
    results = [None] * len(jobs)

    def one(i, argv, size, key):
        rc, f, _, err = bridgekit.curl(b.gw, argv, TCP_TIMEOUT_S)
        if rc != 0 or f.get(key) != str(size):
            results[i] = RuntimeError("curl %s: %s %s" % (argv[-1], f, err))
            return
        results[i] = (size, float(f["time_total"]), time.monotonic())

    t0 = time.monotonic()
    threads = [threading.Thread(target=one, args=(i,) + job) for i, job in enumerate(jobs)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for r in results:
        if isinstance(r, Exception):
            raise r
    wall = max(r[2] for r in results) - t0
    return [r[0] / r[1] for r in results], sum(r[0] for r in results) / wall


def bench_tcp(mods, pause_ms, model, smoke):
    bridgekit, gwnet = mods
    size = TCP_SIZE_UNPACED if pause_ms == 0 else TCP_SIZE_PACED
    counts = (1, 3) if smoke else TCP_COUNTS
    if smoke:
        size //= 8
    rows = []
    for n in counts:
        load = uptime()
        with bridgekit.Bench(n) as b:
            rc, steps, err = b.up(entries(bridgekit, n))
            if rc != 0:
                raise RuntimeError("up failed: %s %s" % (steps, err))
            root = os.path.join(b.topo.tmpdir, "www")
            os.mkdir(root)
            blob = bridgekit.random_file(os.path.join(root, "blob.bin"), size)
            for k in range(1, n + 1):
                bridgekit.http_server(b.topo, k, root)
            urls = ["http://%s:%d/" % (bridgekit.slave_ip(k), bridgekit.HTTP_PORT)
                    for k in range(1, n + 1)]
            down, down_total = parallel_curls(bridgekit, b, [
                (["-o", os.devnull, u + "blob.bin"], size, "size_download") for u in urls])
            up, up_total = parallel_curls(bridgekit, b, [
                (["-H", "Expect:", "-T", blob, u + "up"], size, "size_upload") for u in urls])
        rows.append((n, down, down_total, up, up_total, load))
        log("n=%d: down %s total %s; up %s total %s; %s" % (
            n, " ".join("%.1f" % (x / 1024) for x in down), rate_text(down_total),
            " ".join("%.1f" % (x / 1024) for x in up), rate_text(up_total), load))
    log()
    log("Parallel TCP, %d KiB per slave each way, all n slaves configured" % (size // 1024))
    log()
    if pause_ms:
        cap_down = MSS / (FRAGMENTS_PER_FULL_FRAME * pause_ms / 1000.0)
        cap_up = MSS / (pause_ms / 1000.0)
        log("| slaves | slave to PC, per slave (KiB/s) | total | model total (of it) | PC to "
            "slave, per slave (KiB/s) | total | model total (of it) |")
        log("|---:|---|---:|---:|---|---:|---:|")
        for n, down, down_total, up, up_total, _ in rows:
            log("| %d | %s | %.3f MiB/s | %.3f MiB/s (%.0f %%) | %s | %.3f MiB/s | %.3f MiB/s "
                "(%.0f %%) |" % (
                    n, " / ".join("%.1f" % (x / 1024) for x in down), down_total / 2**20,
                    cap_down / 2**20, 100 * down_total / cap_down,
                    " / ".join("%.1f" % (x / 1024) for x in up), up_total / 2**20,
                    cap_up / 2**20, 100 * up_total / cap_up))
    else:
        log("| slaves | slave to PC, per slave | total | PC to slave, per slave | total |")
        log("|---:|---|---:|---|---:|")
        for n, down, down_total, up, up_total, _ in rows:
            log("| %d | %s | %.2f MiB/s | %s | %.2f MiB/s |" % (
                n, " / ".join("%.2f" % (x / 2**20) for x in down), down_total / 2**20,
                " / ".join("%.2f" % (x / 2**20) for x in up), up_total / 2**20))
    log("slowest / fastest: " + ", ".join(
        "n=%d down %.2f up %.2f" % (n, max(d) / min(d), max(u) / min(u))
        for n, d, _, u, _, _ in rows))
    log()


def ping_all(bridgekit, b, count):
    results = {}

    def one(k):
        results[k] = b.ping(bridgekit.slave_ip(k), count, interval=PING_INTERVAL_S, wait_s=1)

    threads = [threading.Thread(target=one, args=(k,)) for k in HEALTHY + (FAULTY,)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results


def slave_warnings(b):
    return [text for marker, text in b.svc.log_lines()
            if ("slave %d" % FAULTY) in text and marker in "-!"]


def bench_faulty(mods, pause_ms, model, smoke):
    bridgekit, gwnet = mods
    count = 10 if smoke else PINGS
    period = pause_ms * (FAULT_SLAVES if model == "per-slave" else 1)
    rows = []
    with bridgekit.Bench(FAULT_SLAVES) as b:
        rc, steps, err = b.up(entries(bridgekit, FAULT_SLAVES))
        if rc != 0:
            raise RuntimeError("up failed: %s %s" % (steps, err))
        b.ping(bridgekit.slave_ip(1), 3)
        rows.append(("none", ping_all(bridgekit, b, count), None, 0, uptime()))
        for name, start, clear in FAULTS:
            warned = len(slave_warnings(b))
            if "ok" not in b.topo.sim_control(start):
                raise RuntimeError("fault %s refused" % start)
            during = ping_all(bridgekit, b, count)
            if "ok" not in b.topo.sim_control(clear):
                raise RuntimeError("clear %s refused" % clear)
            time.sleep(RECOVER_S)
            back = b.ping(bridgekit.slave_ip(FAULTY), 5, interval=0.3)
            rows.append((name, during, back, len(slave_warnings(b)) - warned, uptime()))
    log("Round trip to the healthy slaves 1 and 3 with slave %d faulty, %d pings each "
        "(%.1f s apart), 3 slaves configured" % (FAULTY, count, PING_INTERVAL_S))
    log()
    log("| slave 2 | slave 1 median / p99 / lost | slave 3 median / p99 / lost | model median / "
        "p99 | slave 2 answered | back after the fault | slave 2 warning lines |")
    log("|---|---:|---:|---:|---:|---:|---:|")
    for name, r, back, warnings, _ in rows:
        log("| %s | %s | %s | %s / %s | %d / %d | %s | %d |" % (
            name, cell(r[1]), cell(r[3]), fmt(period / 2), fmt(0.99 * period),
            r[FAULTY].received, r[FAULTY].sent,
            "-" if back is None else "%d / %d" % (back.received, back.sent), warnings))
    log("load: " + " | ".join("%s: %s" % (name, u.split("load average:")[-1].strip())
                              for name, _, _, _, u in rows))
    log()


def fmt(value):
    return "%.1f ms" % value if value >= 1 else "%.3f ms" % value


def cell(result):
    return "%s / %s / %d" % (fmt(result.median), fmt(result.percentile(99)), result.lost)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("build_dir", nargs="?", default=os.path.join(ROOT, "build"))
    parser.add_argument("sections", nargs="*")
    parser.add_argument("--model", choices=("per-slave", "batched"), default="batched")
    parser.add_argument("--smoke", action="store_true")
    args = parser.parse_args(argv)
    if args.build_dir in ("tcp", "faulty"):
        args.sections.insert(0, args.build_dir)
        args.build_dir = os.path.join(ROOT, "build")
    bin_dir = os.path.join(os.path.abspath(args.build_dir), "bin")
    os.environ["GW_BIN"] = bin_dir
    os.environ.setdefault("GW_SOURCE", ROOT)
    sys.path.insert(0, os.path.join(ROOT, "tests", "bridge"))
    sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
    import bridgekit
    import gwnet
    found = importlib.util.spec_from_file_location(
        "pace_table", os.path.join(ROOT, "bench", "pace", "table.py"))
    pace = importlib.util.module_from_spec(found)
    found.loader.exec_module(pace)
    bridgekit.require_privileged()
    pause_ms = pause_of(bin_dir, pace)
    sections = {"tcp": bench_tcp, "faulty": bench_faulty}
    names = args.sections or list(sections)
    commit = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"],
                            capture_output=True, text=True).stdout.strip()
    log("%s, commit %s, %s, pause %d ms, model %s, %d CPUs; %s" % (
        datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"), commit,
        bin_dir, pause_ms, args.model, os.cpu_count(), uptime()))
    for name in names:
        if name not in sections:
            log("unknown section %s; choose from %s" % (name, " ".join(sections)))
            return 2
        sections[name]((bridgekit, gwnet), pause_ms, args.model, args.smoke)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
