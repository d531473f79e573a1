#!/usr/bin/env python3
"""The real ecat-segment-sim in namespaces, driven by a scripted master.

Three slaves (slave 2 with a 128-byte mailbox): count, station addresses,
SII identity and mailbox words, SM0/SM1, PRE-OP, EoE set-IP (full layout,
a group MAC, the short layout), then an ARP request in fragments answered
by the Linux kernel in the slave's namespace, and a large ping over the
small mailbox in many fragments both ways. The exchange is captured with
tshark in the gw namespace and checked with Wireshark's dissectors.
"""

import os
import select
import shutil
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import gwnet  # noqa: E402
from ecat_script import (MASTER_MAC, STATE_PREOP, Master, arp_request,  # noqa: E402
                         icmp_echo, ip_bytes, mac_bytes, packet_socket)

GATEWAY_IP = "192.168.3.1"
VENDOR_ID = 0x5EC0DE00
PRODUCT_CODE = 0x0000E0E5
SERIAL_BASE = 0x1000
GROUP_MAC = "01:00:04:03:02:01"
NEW_IPS = {1: "192.168.3.50", 2: "192.168.3.51", 3: "192.168.3.52"}
MACS = {1: "02:00:00:00:ab:01", 2: GROUP_MAC}
PING_PAYLOAD = bytes(range(256)) * 5  # 1280 bytes: many 96-byte fragments
TSHARK_START_S = 10.0
PI_ERROR = 0x00800000  # expert severity
GROUP_SOURCE_WARNING = "Source MAC must not be a group address"
CAPTURE_SETTLE_S = 0.5

failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what)
    if not cond:
        failures.append(what)


def start_capture(topo, pcap):
    # -f keeps the kernels' own chatter out; the master's frames and the
    # returned ones are both captured on ecatA.
    proc = topo.popen_in(topo.gw, ["tshark", "-i", topo.gw_iface, "-f", "ether proto 0x88a4",
                                   "-w", pcap], stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE)
    deadline = time.monotonic() + TSHARK_START_S
    seen = b""
    while time.monotonic() < deadline:
        ready, _, _ = select.select([proc.stderr], [], [], 0.2)
        if ready:
            chunk = os.read(proc.stderr.fileno(), 4096)
            if not chunk:
                break
            seen += chunk
            if b"Capture started" in seen:
                time.sleep(CAPTURE_SETTLE_S)
                return proc
    raise RuntimeError("tshark did not start: %s" % seen.decode(errors="replace"))


def stop_capture(proc):
    # dumpcap hands its packets over in batches; give it time to write them
    # before the stop.
    time.sleep(CAPTURE_SETTLE_S)
    proc.terminate()
    _, err = proc.communicate(timeout=10)
    return err.decode(errors="replace")


def is_arp_reply_from(ip):
    def accept(frame):
        return len(frame) >= 42 and frame[12:14] == b"\x08\x06" and \
            frame[20:22] == b"\x00\x02" and frame[28:32] == ip_bytes(ip)
    return accept


def is_echo_reply(frame):
    return len(frame) >= 42 and frame[12:14] == b"\x08\x00" and frame[23] == 1 and \
        frame[34] == 0


def tshark_fields(pcap, fields, extra=()):
    # Tab between fields, '|' between occurrences (expert messages hold commas).
    argv = ["tshark", "-r", pcap, "-T", "fields", "-E", "separator=/t", "-E", "occurrence=a",
            "-E", "aggregator=|"] + list(extra)
    for f in fields:
        argv += ["-e", f]
    out = subprocess.run(argv, capture_output=True, text=True, timeout=60, check=True).stdout
    return [line.split("\t") for line in out.splitlines()]


def check_capture(pcap, fragments_sent):
    # 1. Every frame is EtherCAT and nothing is malformed or an expert
    #    error. Inner frames are partial in all fragments but the last one,
    #    so the payload protocols are switched off for this pass: what is
    #    checked is EtherCAT, the mailbox and EoE. Wireshark decodes a
    #    set-IP request only in its full layout: the short-layout request
    #    sent to slave 3 (to see that the simulator takes it) is the one
    #    expected exception.
    off = []
    for proto in ("arp", "ip", "icmp", "ipv6"):
        off += ["--disable-protocol", proto]
    rows = tshark_fields(pcap, ["frame.number", "frame.protocols", "_ws.malformed",
                                "_ws.expert.severity", "_ws.expert.message"], off)
    check(len(rows) > 50, "capture holds the exchange (%d frames)" % len(rows))
    not_ecat = [r[0] for r in rows if ":ecat" not in r[1]]
    check(not not_ecat, "every frame decodes as EtherCAT %s" % not_ecat[:5])
    short = {r[0] for r in tshark_fields(
        pcap, ["frame.number"], ["-Y", "ecat_mailbox.eoe.type == 2 && ecat_mailbox.length < 62"])}
    # Slave 2 was given a group address as its MAC (as the gateway may do):
    # Wireshark warns about it as a source address in the inner frames.
    def unexpected(r):
        if r[0] in short:
            return False
        if r[2] or any(int(sev) >= PI_ERROR for sev in r[3].split("|") if sev):
            return True
        warnings = [msg for msg in r[4].split("|") if msg]
        return any(not msg.startswith(GROUP_SOURCE_WARNING) for msg in warnings)
    bad = [r for r in rows if unexpected(r)]
    check(not bad, "no malformed frame, no expert error or warning %s" % bad[:3])
    check(len(short) == 2 and all("Malformed EoE data" in r[4] for r in rows if r[0] in short),
          "only the short set-IP request (sent and returned) shows as malformed EoE")

    # 2. The EoE fields read as intended, on the frames that came back
    #    (source MAC marked by the slaves' ESC port): FPWR carries the
    #    master's fragments, FPRD the slaves'.
    returned = "eth.src == %s" % ":".join("%02x" % (b | 0x02 if i == 0 else b)
                                          for i, b in enumerate(MASTER_MAC))
    rows = tshark_fields(pcap, ["ecat.cmd", "ecat_mailbox.eoe.type", "ecat_mailbox.eoe.fragno",
                                "ecat_mailbox.eoe.offset", "ecat_mailbox.eoe.frame",
                                "ecat_mailbox.eoe.last", "ecat_mailbox.eoe.init.macaddr",
                                "ecat_mailbox.eoe.init.ipaddr",
                                "ecat_mailbox.eoe.init.subnetmask",
                                "ecat_mailbox.eoe.init.defaultgateway"],
                         ["-Y", "ecat_mailbox.eoe && " + returned])
    inits = [r for r in rows if r[6]]
    init_ips = {r[7] for r in inits}
    check({NEW_IPS[1], NEW_IPS[2]} <= init_ips, "set-IP IP addresses decode: %s" % init_ips)
    check(any(r[6] == MACS[1] and r[8] == "255.255.255.0" and r[9] == GATEWAY_IP
              for r in inits), "set-IP MAC, netmask and gateway decode")
    check(any(r[6] == GROUP_MAC for r in inits), "group MAC decodes")

    for cmd, direction in ((5, "master to slave"), (4, "slave to master")):
        trains, train = [], []
        for r in rows:
            if int(r[0], 0) != cmd or r[1] != "0" or not r[2]:
                continue
            frag = (int(r[2]), int(r[3]), int(r[4]), r[5] in ("1", "True"))
            if frag[0] == 0:
                train = []
            train.append(frag)
            if frag[3]:
                trains.append(train)
                train = []
        long_trains = [t for t in trains if len(t) >= 10]
        check(len(long_trains) == 1, "%s: one long fragment train (%d)" %
              (direction, len(long_trains)))
        for t in long_trains:
            numbers = [f[0] for f in t] == list(range(len(t)))
            one_frame = len({f[2] for f in t}) == 1
            last = [f[3] for f in t] == [False] * (len(t) - 1) + [True]
            offsets = all(t[i][1] == 96 * i for i in range(1, len(t)))
            size = t[0][1] >= 96 * (len(t) - 1)
            check(numbers and one_frame and last and offsets and size,
                  "%s: fragment numbers, offsets, frame number, last flag of %d fragments" %
                  (direction, len(t)))
    check(fragments_sent >= 10, "master sent %d fragments for the ping" % fragments_sent)


def main():
    gwnet.require_privileged()
    with gwnet.Topology(3, mailbox_sizes={2: 128}) as topo:
        pcap = os.path.join(topo.tmpdir, "exchange.pcap")
        capture = start_capture(topo, pcap)
        master = Master(packet_socket(topo.gw, topo.gw_iface))

        check(master.count() == 3, "BRD counts 3 slaves")
        stations = master.set_addresses(3)
        boxes = {}
        for k, st in enumerate(stations, start=1):
            ident = master.sii_read(st, 0x08) + master.sii_read(st, 0x0C)
            vendor, product, _, serial = struct.unpack_from("<IIII", ident)
            check((vendor, product, serial) == (VENDOR_ID, PRODUCT_CODE, SERIAL_BASE + k),
                  "slave %d identity from the SII" % k)
            m = master.mailbox_from_sii(st)
            size = 128 if k == 2 else 1486
            check((m.out_start, m.out_len, m.in_start, m.in_len) ==
                  (0x1000, size, 0x1000 + size, size), "slave %d mailbox words" % k)
            check(master.sii_word(st, 0x1C) & 0x02 == 0x02, "slave %d announces EoE" % k)
            check(master.setup_mailbox(st, m) == 1, "slave %d SM0/SM1 written" % k)
            status, code = master.request_state(st, STATE_PREOP)
            check(status == STATE_PREOP and code == 0, "slave %d in PRE-OP" % k)
            boxes[k] = m

        # Set-IP: full layout, full layout with a group MAC, short layout.
        check(master.set_ip(stations[0], boxes[1], mac=MACS[1], ip=NEW_IPS[1],
                            mask="255.255.255.0", gw=GATEWAY_IP) == 0, "slave 1 set-IP")
        check(master.set_ip(stations[1], boxes[2], mac=MACS[2], ip=NEW_IPS[2],
                            mask="255.255.255.0", gw=GATEWAY_IP) == 0, "slave 2 set-IP")
        check(master.set_ip(stations[2], boxes[3], ip=NEW_IPS[3], mask="255.255.255.0",
                            full=False) == 0, "slave 3 set-IP, short layout")
        for k in (1, 2, 3):
            out = gwnet.run_in(topo.slave(k), ["ip", "-4", "addr", "show", "dev", "eoe0"]).stdout
            check(NEW_IPS[k] + "/24" in out, "slave %d namespace has %s" % (k, NEW_IPS[k]))
        link = gwnet.run_in(topo.slave(1), ["ip", "link", "show", "dev", "eoe0"]).stdout
        check(MACS[1] in link, "slave 1 TAP took its MAC")
        route = gwnet.run_in(topo.slave(1), ["ip", "route", "show", "default"]).stdout
        check(GATEWAY_IP in route, "slave 1 default route via %s" % GATEWAY_IP)

        # ARP in fragments (32 + 28 bytes); the kernel's reply comes back.
        for k in (1, 2, 3):
            st, m = stations[k - 1], boxes[k]
            master.eoe_send(st, m, arp_request(MASTER_MAC, GATEWAY_IP, NEW_IPS[k]), 32)
            reply, frags = master.eoe_receive(st, m, accept=is_arp_reply_from(NEW_IPS[k]))
            check(reply is not None, "slave %d: ARP reply from its kernel" % k)
            if reply is None:
                continue
            sender = reply[22:28]
            expected = mac_bytes(MACS[k]) if k in MACS else sender
            check(sender == expected and reply[6:12] == expected,
                  "slave %d: ARP reply shows the given MAC" % k)
            check(reply[32:38] == MASTER_MAC and reply[0:6] == MASTER_MAC,
                  "slave %d: ARP reply goes to the master's MAC" % k)

        # A 1280-byte ping over the 128-byte mailbox of slave 2.
        st, m = stations[1], boxes[2]
        echo = icmp_echo(mac_bytes(GROUP_MAC), MASTER_MAC, GATEWAY_IP, NEW_IPS[2], PING_PAYLOAD)
        sent = master.eoe_send(st, m, echo, 96)
        reply, frags = master.eoe_receive(st, m, accept=is_echo_reply)
        check(reply is not None and reply.endswith(PING_PAYLOAD),
              "slave 2: echo reply with the payload")
        check(len(frags) >= 10 and all(f[2] % 32 == 0 for f in frags[:-1]),
              "slave 2: reply in %d fragments of whole 32-byte units" % len(frags))

        status = topo.sim_control("status")
        check(status.count("state=0x02") == 3 and status.endswith("ok\n"),
              "control socket reports 3 slaves in PRE-OP")
        stop_capture(capture)
        keep = os.environ.get("GW_KEEP_PCAP")
        if keep:
            shutil.copy(pcap, keep)
        check_capture(pcap, sent)
        if failures:
            sys.stderr.write(topo.sim_log_text())
    print("%d failed" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
