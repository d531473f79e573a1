"""Attacks of a hostile slave on the EoE bridge, one row each: the attack
fails, and the good slaves keep working (every ping answered).

  - a slave with a 128-byte mailbox whose fragment claims 1481 bytes
  - fragment 0 from slave 1, fragment 1 from slave 2 (one frame spliced)
  - a last fragment that does not fit its frame
  - slave 1 sending with slave 3's source address and with 192.168.3.1,
    raw frames from its namespace on its TAP
  - 20 % of the segment's replies damaged, then none: traffic recovers
    within 1 s

Hostile mailboxes come from the simulator's K:mbx-inject=HEX fault and the
damage from its damage=P switch; a simulator without them makes those rows
skip with the reason."""
import os
import struct
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "bridge"))
import bridgekit  # noqa: E402
import gwnet  # noqa: E402
from bridgekit import GATEWAY_IP, GATEWAY_MAC, SLAVE_IFACE, slave_ip, slave_mac  # noqa: E402

NSLAVES = 3
SMALL_MAILBOX = 128  # slave 1's mailbox, both ways
UDP_PORT = 40999
LISTEN_S = 2.0
RECOVERY_S = 1.0
DAMAGE_S = 3.0

# A UDP datagram inside a raw Ethernet frame, sent on the slave's TAP.
SENDER = r"""
import socket, struct, sys
iface, dst_mac, src_ip, dst_ip, port, tag = sys.argv[1:7]
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
s.bind((iface, 0))
own_mac = s.getsockname()[4]
payload = tag.encode()
udp = struct.pack("!HHHH", port := int(port), port, 8 + len(payload), 0) + payload
def checksum(b):
    total = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF
header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 1, 0, 64, 17, 0,
                     socket.inet_aton(src_ip), socket.inet_aton(dst_ip))
header = header[:10] + struct.pack("!H", checksum(header)) + header[12:]
frame = bytes.fromhex(dst_mac.replace(":", "")) + own_mac + b"\x08\x00" + header + udp
for _ in range(3):
    s.send(frame)
"""

# Prints every UDP payload that reaches the port within the time given.
LISTENER = r"""
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("0.0.0.0", int(sys.argv[1])))
print("ready", flush=True)
end = time.monotonic() + float(sys.argv[2])
while True:
    left = end - time.monotonic()
    if left <= 0:
        break
    s.settimeout(left)
    try:
        data, peer = s.recvfrom(2048)
    except socket.timeout:
        break
    print(peer[0], data.decode(errors="replace"), flush=True)
"""


def mailbox_hex(data_length_field, fragment, offset_field, frame_number, last, data):
    """An EoE fragment mailbox as a slave's read mailbox holds it."""
    info1 = 0x0100 if last else 0
    info2 = fragment | (offset_field << 6) | (frame_number << 12)
    body = struct.pack("<HH", info1, info2) + data
    return (struct.pack("<HHBB", data_length_field + 4, 0, 0, 0x02) + body).hex()


def _checksum(b):
    total = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def udp_frame(slave, tag, length):
    """An Ethernet frame of that length as slave's own stack would send it:
    UDP from its address and station address to the gateway's port, the tag
    as payload, padded with spaces. (Another source station would be learned
    for the slave's address, and the slave's own traffic would go there.)"""
    src = slave_ip(slave)
    payload = tag.encode().ljust(length - 14 - 20 - 8, b" ")
    udp = struct.pack("!HHHH", UDP_PORT, UDP_PORT, 8 + len(payload), 0) + payload
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 1, 0, 64, 17, 0,
                         bytes(map(int, src.split("."))), bytes(map(int, GATEWAY_IP.split("."))))
    header = header[:10] + struct.pack("!H", _checksum(header)) + header[12:]
    eth = (bytes.fromhex(GATEWAY_MAC.replace(":", "")) +
           bytes.fromhex(slave_mac(slave).replace(":", "")) + b"\x08\x00")
    return eth + header + udp


class Attacks(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.bench = bridgekit.Bench(NSLAVES, mailbox_sizes={1: SMALL_MAILBOX}).__enter__()
        try:
            rc, steps, err = cls.bench.up({k: slave_ip(k) for k in range(1, NSLAVES + 1)})
            assert rc == 0, (steps, err)
        except BaseException:
            cls.bench.__exit__(*sys.exc_info())
            raise

    @classmethod
    def tearDownClass(cls):
        cls.bench.__exit__(None, None, None)

    # --- helpers ---------------------------------------------------------
    def good_slaves_work(self, slaves=range(1, NSLAVES + 1), count=5):
        for k in slaves:
            result = self.bench.ping(slave_ip(k), count, interval=0.1)
            self.assertEqual(result.received, result.sent, "slave %d: %s" % (k, result.text))

    def sim(self, command):
        reply = self.bench.topo.sim_control(command)
        if "ok" not in reply:
            self.skipTest("the simulator has no %r yet: %s" % (command.split("=")[0], reply))

    def inject(self, slave, hex_mailbox):
        self.sim("%d:mbx-inject=%s" % (slave, hex_mailbox))

    def received_on_gateway(self, send):
        """UDP payloads that reach the gateway's namespace while send() runs."""
        topo = self.bench.topo
        listener = topo.popen_in(topo.gw, ["python3", "-c", LISTENER, str(UDP_PORT),
                                           str(LISTEN_S)], stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(listener.stdout.readline().strip(), "ready")
            send()
        except BaseException:
            listener.terminate()  # the one this test started
            listener.wait(timeout=10)
            raise
        out, _ = listener.communicate(timeout=LISTEN_S + 10)
        return [line.split(" ", 1) for line in out.splitlines() if line.strip()]

    def send_raw(self, slave, source, tag):
        gwnet.run_in(self.bench.topo.slave(slave),
                     ["python3", "-c", SENDER, SLAVE_IFACE, GATEWAY_MAC, source, GATEWAY_IP,
                      str(UDP_PORT), tag], timeout=10)

    def log_count(self):
        return len(self.bench.svc.log_lines())

    # --- the table -------------------------------------------------------
    def test_forged_sources(self):
        cases = [
            # (name, source, delivered)
            ("own address", slave_ip(1), True),
            ("address of slave 3", slave_ip(3), False),
            ("the gateway's address", GATEWAY_IP, False),
        ]
        for name, source, delivered in cases:
            with self.subTest(name):
                got = self.received_on_gateway(lambda: self.send_raw(1, source, name))
                tags = [tag for _, tag in got]
                self.assertEqual(name in tags, delivered, got)
        lines = [text for marker, text in self.bench.svc.log_lines()
                 if "EOE frame from slave 1 with the source address" in text]
        self.assertTrue(1 <= len(lines) <= 2, lines)  # two attacks, a second apart at most
        self.good_slaves_work()

    def test_claim_beyond_a_128_byte_mailbox(self):
        # Slave 2's large pings fill the master's mailbox buffer first; the
        # claim would forward 1363 bytes of them as slave 1's traffic.
        self.bench.ping(slave_ip(2), 3, size=1400)
        before = self.log_count()
        data = bytes([0x45]) * (SMALL_MAILBOX - 10)
        self.inject(1, mailbox_hex(1481, 0, 47, 1, True, data))
        time.sleep(0.5)
        refused = [t for _, t in self.bench.svc.log_lines()[before:]
                   if t.startswith("EOE fragment from slave 1 claims 1481 bytes of 118 read")]
        self.assertEqual(len(refused), 1, self.bench.svc.log_text())
        self.good_slaves_work()

    def test_spliced_and_truncated_frames(self):
        whole = udp_frame(1, "whole", 200)
        spliced = udp_frame(1, "spliced", 200)
        # 96 bytes that are a complete datagram of their own, in a frame
        # that announces 320 bytes and whose last fragment passes them.
        cut = udp_frame(1, "truncated", 96)
        cases = [
            # (name, [(slave, mailbox)], tag, delivered)
            ("two fragments of one slave", [
                (1, mailbox_hex(96, 0, 7, 2, False, whole[:96])),
                (1, mailbox_hex(104, 1, 3, 2, True, whole[96:]))], "whole", True),
            ("fragment 0 of slave 1, fragment 1 of slave 2", [
                (1, mailbox_hex(96, 0, 7, 3, False, spliced[:96])),
                (2, mailbox_hex(104, 1, 3, 3, True, spliced[96:]))], "spliced", False),
            ("a last fragment that does not fit", [
                (1, mailbox_hex(96, 0, 10, 4, False, cut)),
                (1, mailbox_hex(256, 1, 3, 4, True, bytes(256)))], "truncated", False),
        ]
        for name, mailboxes, tag, delivered in cases:
            with self.subTest(name):
                def send():
                    for slave, hex_mailbox in mailboxes:
                        self.inject(slave, hex_mailbox)
                got = self.received_on_gateway(send)
                self.assertEqual(any(t.strip() == tag for _, t in got), delivered, got)
                self.good_slaves_work()

    def test_damaged_replies_then_recovery(self):
        self.sim("damage=20")
        try:
            # Traffic while the wire is damaged; what comes back is not judged.
            self.bench.ping(slave_ip(1), int(DAMAGE_S / 0.1), interval=0.1, wait_s=1,
                            deadline_s=int(DAMAGE_S) + 2)
        finally:
            self.sim("damage=0")
        time.sleep(RECOVERY_S)
        self.good_slaves_work()


if __name__ == "__main__":
    bridgekit.require_privileged()
    unittest.main(verbosity=2)
