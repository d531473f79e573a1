#!/usr/bin/env python3
"""The slaves' Ethernet side as real stations, and a device behind a slave.

Three slaves get the addresses a gateway assigns (slave S: 0x010203040000 + S,
least significant byte first, so slaves 1 and 3 have group addresses); a
device sits behind slave 2 on the bridge in its namespace. A scripted master
sends frames through the slaves' mailboxes and the Linux kernels decide:
TCP is answered only when the frame is addressed to the station itself,
ICMP also in a broadcast, and the bridge drops a frame from a group source
as a switch does. Every answer must show the station's own address on the
wire.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import gwnet  # noqa: E402
from ecat_script import (MASTER_MAC, STATE_PREOP, Master, arp_request, icmp_echo,  # noqa: E402
                         ip_bytes, mac_bytes, packet_socket, tcp_syn)

GATEWAY_IP = "192.168.3.1"
BROADCAST = b"\xff" * 6
GROUP_SOURCE = mac_bytes("01:01:01:01:01:01")
OTHER_STATION = mac_bytes("02:00:00:00:00:77")
CLOSED_PORT = 9  # nothing listens: the kernel answers a SYN it takes with a reset
SOURCE_PORT = 40000
DEVICE_SLAVE = 2
ANSWER_S = 2.0  # an answer the kernel gives comes in milliseconds
SILENCE_S = 1.0  # how long a frame the kernel must drop is given

failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what)
    if not cond:
        failures.append(what)


def eoe_mac(slave):
    return (0x010203040000 + slave).to_bytes(6, "little")


def is_tcp_reset(src_ip, sport):
    def accept(f):
        return (len(f) >= 54 and f[12:14] == b"\x08\x00" and f[23] == 6 and
                f[26:30] == ip_bytes(src_ip) and f[34:36] == sport.to_bytes(2, "big") and
                f[47] & 0x04 != 0)
    return accept


def is_echo_reply_from(src_ip):
    def accept(f):
        return (len(f) >= 42 and f[12:14] == b"\x08\x00" and f[23] == 1 and
                f[26:30] == ip_bytes(src_ip) and f[34] == 0)
    return accept


def is_arp_reply_from(ip):
    def accept(f):
        return (len(f) >= 42 and f[12:14] == b"\x08\x06" and f[20:22] == b"\x00\x02" and
                f[28:32] == ip_bytes(ip))
    return accept


def main():
    gwnet.require_privileged()
    with gwnet.Topology(3, devices=[DEVICE_SLAVE]) as topo:
        master = Master(packet_socket(topo.gw, topo.gw_iface))
        check(master.count() == 3, "3 slaves")
        stations = master.set_addresses(3)
        boxes, ips = {}, {}
        for k, st in enumerate(stations, start=1):
            boxes[k] = master.mailbox_from_sii(st)
            master.setup_mailbox(st, boxes[k])
            check(master.request_state(st, STATE_PREOP)[0] == STATE_PREOP, "slave %d PRE-OP" % k)
            ips[k] = topo.slave_ip(k)
            mac = ":".join("%02x" % b for b in eoe_mac(k))
            check(master.set_ip(st, boxes[k], mac=mac, ip=ips[k], mask="255.255.255.0",
                                gw=GATEWAY_IP) == 0, "slave %d set-IP with %s" % (k, mac))

        dev_ip = topo.device_ip(DEVICE_SLAVE)
        dev_mac = mac_bytes(topo.device_mac(DEVICE_SLAVE))
        bridge = gwnet.run_in(topo.slave(DEVICE_SLAVE), ["ip", "-o", "-4", "addr", "show",
                                                         "dev", "br0"]).stdout
        check(ips[DEVICE_SLAVE] + "/24" in bridge, "slave 2's own address is on the bridge")
        link = gwnet.run_in(topo.slave(DEVICE_SLAVE), ["ip", "-o", "link", "show",
                                                       "dev", "br0"]).stdout
        check("02:00:04:03:02:01" in link, "the bridge took slave 2's assigned MAC")

        def send(k, frame):
            master.eoe_send(stations[k - 1], boxes[k], frame, 1472)

        def answer(k, accept, timeout):
            return master.eoe_receive(stations[k - 1], boxes[k], timeout=timeout,
                                      accept=accept)[0]

        # Each station learns the master's address for 192.168.3.1 from its
        # ARP request, as it would from the gateway's.
        for k, ip, want in ((1, ips[1], eoe_mac(1)), (2, ips[2], eoe_mac(2)),
                            (3, ips[3], eoe_mac(3)), (DEVICE_SLAVE, dev_ip, dev_mac)):
            send(k, arp_request(MASTER_MAC, GATEWAY_IP, ip))
            reply = answer(k, is_arp_reply_from(ip), ANSWER_S)
            check(reply is not None and reply[6:12] == want and reply[22:28] == want,
                  "ARP reply from %s shows %s" % (ip, want.hex(":")))

        # (what, slave, frame, accept, answered, expected source on the wire)
        cases = []
        for k, ip, own in ((1, ips[1], eoe_mac(1)), (2, ips[2], eoe_mac(2)),
                           (DEVICE_SLAVE, dev_ip, dev_mac)):
            def syn(dst, ip=ip, src=MASTER_MAC):
                return tcp_syn(dst, src, GATEWAY_IP, ip, SOURCE_PORT, CLOSED_PORT)
            rst = is_tcp_reset(ip, CLOSED_PORT)
            cases += [
                ("TCP to %s at its own address" % ip, k, syn(own), rst, True, own),
                ("TCP to %s in a broadcast is dropped" % ip, k, syn(BROADCAST), rst, False,
                 None),
                ("TCP to %s at another station's address is dropped" % ip, k,
                 syn(OTHER_STATION), rst, False, None),
                ("ICMP to %s in a broadcast is answered" % ip, k,
                 icmp_echo(BROADCAST, MASTER_MAC, GATEWAY_IP, ip, b"strict"),
                 is_echo_reply_from(ip), True, own),
            ]
        cases += [
            ("TCP to slave 1 at slave 3's group address is dropped", 1,
             tcp_syn(eoe_mac(3), MASTER_MAC, GATEWAY_IP, ips[1], SOURCE_PORT, CLOSED_PORT),
             is_tcp_reset(ips[1], CLOSED_PORT), False, None),
            ("the bridge drops a frame from a group source", DEVICE_SLAVE,
             icmp_echo(dev_mac, GROUP_SOURCE, GATEWAY_IP, dev_ip, b"group source"),
             is_echo_reply_from(dev_ip), False, None),
        ]
        for what, k, frame, accept, answered, source in cases:
            send(k, frame)
            reply = answer(k, accept, ANSWER_S if answered else SILENCE_S)
            if not answered:
                check(reply is None, what)
                continue
            check(reply is not None and reply[6:12] == source and reply[0:6] == MASTER_MAC,
                  "%s, from %s" % (what, source.hex(":")))
        if failures:
            sys.stderr.write(topo.sim_log_text())
    print("%d failed" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
