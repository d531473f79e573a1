#!/usr/bin/env python3
"""The master layer against the simulated segment, in namespaces of its own.

For lines of 1, 3 and 16 slaves (the last with 128-byte mailboxes, so that
frames travel in many fragments) ecat-e2e runs in the gateway namespace:
configuration, states, EoE set-IP, ARP and a 1514-byte ping with each
slave's own IP stack, and close. A fifth run meets the simulator's fault
switches: a refused and an unanswered set-IP, a stuck mailbox, a slave
that stays in SAFE-OP. tshark captures the master's interface;
the capture must decode as EtherCAT throughout, with nothing malformed.

Exit code 77 (skipped) without root or network namespaces, unless
GW_REQUIRE_PRIVILEGED=1, which turns that into a failure.
"""
import os
import signal
import subprocess
import sys
import tempfile
import time

BIN = os.environ.get("GW_BIN", "build/bin")
SOURCE = os.environ.get("GW_SOURCE", ".")
TOPOLOGY = os.path.join(SOURCE, "scripts", "topology")
TSHARK = "/usr/bin/tshark"
GW_IFACE = "ecatA"
SEG_IFACE = "ecatB"
CASES = [(1, 1486), (3, 1486), (16, 128)]
# Fault switches of the simulator for the "faults" run of ecat-e2e.
FAULTS = ["2:eoe-refuse=0x0201", "3:eoe-silent", "4:mbx-stuck", "5:stay-safeop"]
FAULT_SLAVES = 5
START_TIMEOUT_S = 10
RUN_TIMEOUT_S = 120
CAPTURE_SETTLE_S = 0.5


def skip(reason):
    if os.environ.get("GW_REQUIRE_PRIVILEGED") == "1":
        print(f"FAIL (privileged run required): {reason}")
        sys.exit(1)
    print(f"SKIP: {reason}")
    sys.exit(77)


def check_environment():
    if os.geteuid() != 0:
        skip("needs root for network namespaces and raw sockets")
    probe = subprocess.run(["ip", "netns", "list"], capture_output=True)
    if probe.returncode != 0:
        skip("ip netns not usable here")
    for prog in ("ecat-e2e", "ecat-segment-sim"):
        if not os.access(os.path.join(BIN, prog), os.X_OK):
            print(f"FAIL: {prog} not built in {BIN}")
            sys.exit(1)
    if not os.access(TSHARK, os.X_OK):
        skip("tshark not installed")


def stop(proc, sig=signal.SIGTERM):
    """Ends a process this test started, by its PID."""
    if proc is None or proc.poll() is not None:
        return
    proc.send_signal(sig)
    try:
        proc.wait(timeout=5)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(timeout=5)


def wait_for(pred, what):
    end = time.monotonic() + START_TIMEOUT_S
    while time.monotonic() < end:
        if pred():
            return
        time.sleep(0.05)
    raise RuntimeError(f"{what} did not come up in {START_TIMEOUT_S} s")


def tshark_fields(pcap, display_filter, *fields):
    args = [TSHARK, "-r", pcap, "-Y", display_filter, "-T", "fields"]
    for f in fields:
        args += ["-e", f]
    out = subprocess.run(args, capture_output=True, text=True, timeout=RUN_TIMEOUT_S)
    return [line.split("\t") for line in out.stdout.splitlines() if line]


def check_capture(pcap, slaves, faults):
    problems = []
    total = tshark_fields(pcap, "frame", "frame.number")
    if not total:
        problems.append("empty capture")
    other = tshark_fields(pcap, "not ecat", "frame.number", "frame.protocols")
    if other:
        problems.append(f"{len(other)} frames not EtherCAT, first {other[0]}")
    malformed = tshark_fields(pcap, "_ws.malformed", "frame.number")
    if malformed:
        problems.append(f"{len(malformed)} malformed frames, first {malformed[0]}")
    # Wireshark dissects fragment 0 of an EoE frame alone as an Ethernet
    # frame, without reassembly: an IPv4 packet longer than that fragment
    # then shows the IP layer's length note (and checksum notes of the cut
    # packet). Those frames, and only those, may carry expert notes.
    expert = tshark_fields(pcap, "_ws.expert", "frame.number", "ecat_mailbox.eoe.fragno",
                           "ecat_mailbox.eoe.last", "_ws.expert.message")
    for row in expert:
        row += [""] * (4 - len(row))
        partial_ip = row[1] == "0" and row[2] == "0" and \
            "IPv4 total length exceeds packet length" in row[3]
        if not partial_ip:
            problems.append(f"expert note in frame {row[0]}: {row[3]}")
            break
    if faults:
        return len(total), problems
    # The set-IP requests show the intended fields.
    seen = set()
    for row in tshark_fields(pcap, "ecat_mailbox.eoe.init && ecat.cnt == 0",
                             "ecat_mailbox.eoe.init.macaddr", "ecat_mailbox.eoe.init.ipaddr",
                             "ecat_mailbox.eoe.init.subnetmask",
                             "ecat_mailbox.eoe.init.defaultgateway"):
        seen.add(tuple(row))
    for k in range(1, slaves + 1):
        want = (f"02:00:04:03:02:{k:02x}", f"192.168.3.{9 + k}", "255.255.255.0", "192.168.3.1")
        if want not in seen:
            problems.append(f"set-IP request for slave {k} not decoded as {want}")
            break
    fragments = tshark_fields(pcap, "ecat_mailbox.eoe.fragno > 0", "frame.number")
    if not fragments:
        problems.append("no multi-fragment EoE frames seen")
    return len(total), problems


def run_case(index, slaves, mbx, workdir, faults=False):
    runid = f"ecat{os.getpid() % 100000}x{index}"
    ready = os.path.join(workdir, f"ready-{runid}")
    pcap = os.path.join(workdir, f"{runid}.pcap")
    sim = capture = None
    subprocess.run([TOPOLOGY, "up", runid, str(slaves)], check=True, timeout=RUN_TIMEOUT_S)
    try:
        sim_log = open(os.path.join(workdir, f"sim-{runid}.log"), "w")
        sim = subprocess.Popen(
            ["ip", "netns", "exec", f"seg-{runid}", os.path.join(BIN, "ecat-segment-sim"),
             "--iface", SEG_IFACE, "--slaves", str(slaves), "--mailbox-size", str(mbx),
             "--slave-netns-suffix", f"-{runid}", "--ready-file", ready]
            + [a for f in (FAULTS if faults else []) for a in ("--fault", f)],
            stdout=sim_log, stderr=subprocess.STDOUT)
        cap_log_path = os.path.join(workdir, f"tshark-{runid}.log")
        cap_log = open(cap_log_path, "w")
        capture = subprocess.Popen(
            ["ip", "netns", "exec", f"gw-{runid}", TSHARK, "-i", GW_IFACE, "-w", pcap],
            stdout=cap_log, stderr=subprocess.STDOUT)
        wait_for(lambda: os.path.exists(ready), "ecat-segment-sim")
        wait_for(lambda: "Capturing on" in open(cap_log_path).read(), "tshark")
        # The capture is under way once the file has its header; tshark says
        # so a little before it is.
        wait_for(lambda: os.path.exists(pcap) and os.path.getsize(pcap) > 0, "the capture file")
        time.sleep(CAPTURE_SETTLE_S)
        started = time.monotonic()
        run = subprocess.run(
            ["ip", "netns", "exec", f"gw-{runid}", os.path.join(BIN, "ecat-e2e"), GW_IFACE]
            + (["faults"] if faults else [str(slaves), str(mbx)]),
            capture_output=True, text=True, timeout=RUN_TIMEOUT_S)
        took = time.monotonic() - started
        time.sleep(0.5)  # let the capture take the last frames
        stop(capture, signal.SIGINT)
        steps = [line for line in run.stdout.splitlines() if line.startswith(("ok", "FAIL"))]
        failed = [line for line in steps if line.startswith("FAIL")]
        kind = "with faults" if faults else f"{mbx}-byte mailboxes"
        print(f"{slaves} slaves, {kind}: {len(steps)} steps in {took:.2f} s")
        ok = run.returncode == 0 and not failed and steps
        if not ok:
            print(run.stdout + run.stderr)
            print(open(os.path.join(workdir, f"sim-{runid}.log")).read()[-3000:])
            return False
        frames, problems = check_capture(pcap, slaves, faults)
        print(f"  capture: {frames} frames")
        for p in problems:
            print(f"  capture: {p}")
        return not problems
    finally:
        stop(capture, signal.SIGINT)
        stop(sim)
        subprocess.run([TOPOLOGY, "down", runid], timeout=RUN_TIMEOUT_S)


def main():
    check_environment()
    ok = True
    with tempfile.TemporaryDirectory(prefix="ecat-e2e-") as workdir:
        os.chmod(workdir, 0o755)
        for i, (slaves, mbx) in enumerate(CASES):
            ok = run_case(i, slaves, mbx, workdir) and ok
        ok = run_case(len(CASES), FAULT_SLAVES, 1486, workdir, faults=True) and ok
    print("PASS" if ok else "FAILED")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
