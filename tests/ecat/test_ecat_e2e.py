#!/usr/bin/env python3
"""The master layer against the simulated segment, in namespaces of its own.

For lines of 1, 3 and 16 slaves (the last with 128-byte mailboxes, so that
frames travel in many fragments) ecat-e2e runs in the gateway namespace:
configuration, states, EoE set-IP, ARP and a 1514-byte ping with each
slave's own IP stack, and close. A fourth run meets the simulator's fault
switches: a refused and an unanswered set-IP, a stuck mailbox, a slave
that stays in SAFE-OP; a fifth uses 64-byte mailboxes. tshark captures the master's interface;
the capture must decode as EtherCAT throughout, with nothing malformed.

Exit code 77 (skipped) without root or network namespaces, unless
GW_REQUIRE_PRIVILEGED=1, which turns that into a failure.
"""
import os
import signal
import subprocess
import sys
import time

import gwnet

BIN = os.environ.get("GW_BIN", "build/bin")
TSHARK = "/usr/bin/tshark"
CASES = [(1, 1486), (3, 1486), (16, 128)]
# The smallest mailbox the simulator offers: too small for the full set-IP
# layout, so the compact one goes out (which Wireshark reports as invalid).
SMALL_MAILBOX = (2, 64)
# Fault switches of the simulator for the "faults" run of ecat-e2e.
FAULTS = ["2:eoe-refuse=0x0201", "3:eoe-silent", "4:mbx-stuck", "5:stay-safeop"]
FAULT_SLAVES = 5
START_TIMEOUT_S = 10
RUN_TIMEOUT_S = 120
CAPTURE_SETTLE_S = 0.5


def check_environment():
    gwnet.require_privileged()
    if not os.access(os.path.join(BIN, "ecat-e2e"), os.X_OK):
        print(f"FAIL: ecat-e2e not built in {BIN}")
        sys.exit(1)
    if not os.access(TSHARK, os.X_OK):
        print("SKIP: tshark not installed")
        sys.exit(77)


def wait_for(pred, what):
    end = time.monotonic() + START_TIMEOUT_S
    while time.monotonic() < end:
        if pred():
            return
        time.sleep(0.05)
    raise RuntimeError(f"{what} did not come up in {START_TIMEOUT_S} s")


def stop_capture(proc):
    """Ends the capture this test started, by its PID, letting it write out."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGINT)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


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


def run_case(slaves, mbx, faults=False, check_wire=True):
    with gwnet.Topology(slaves, mailbox_sizes=mbx, faults=FAULTS if faults else None) as topo:
        pcap = os.path.join(topo.tmpdir, "capture.pcap")
        cap_log_path = os.path.join(topo.tmpdir, "tshark.log")
        with open(cap_log_path, "w") as cap_log:
            capture = topo.popen_in(topo.gw, [TSHARK, "-i", topo.gw_iface, "-w", pcap],
                                    stdout=cap_log, stderr=subprocess.STDOUT)
        wait_for(lambda: "Capturing on" in open(cap_log_path).read(), "tshark")
        # The capture is under way once the file has its header; tshark says
        # so a little before it is.
        wait_for(lambda: os.path.exists(pcap) and os.path.getsize(pcap) > 0, "the capture file")
        time.sleep(CAPTURE_SETTLE_S)
        started = time.monotonic()
        args = ["faults"] if faults else [str(slaves), str(mbx)]
        run = gwnet.run_in(topo.gw, [os.path.join(BIN, "ecat-e2e"), topo.gw_iface] + args,
                           timeout=RUN_TIMEOUT_S, check=False)
        took = time.monotonic() - started
        time.sleep(CAPTURE_SETTLE_S)  # let the capture take the last frames
        stop_capture(capture)
        steps = [line for line in run.stdout.splitlines() if line.startswith(("ok", "FAIL"))]
        failed = [line for line in steps if line.startswith("FAIL")]
        kind = "with faults" if faults else f"{mbx}-byte mailboxes"
        print(f"{slaves} slaves, {kind}: {len(steps)} steps in {took:.2f} s")
        if run.returncode != 0 or failed or not steps:
            print(run.stdout + run.stderr)
            print(topo.sim_log_text()[-3000:])
            return False
        if not check_wire:
            return True
        frames, problems = check_capture(pcap, slaves, faults)
        print(f"  capture: {frames} frames")
        for p in problems:
            print(f"  capture: {p}")
        return not problems


def main():
    check_environment()
    ok = True
    for slaves, mbx in CASES:
        ok = run_case(slaves, mbx) and ok
    ok = run_case(FAULT_SLAVES, 1486, faults=True) and ok
    ok = run_case(*SMALL_MAILBOX, check_wire=False) and ok
    print("PASS" if ok else "FAILED")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
