"""A scripted EtherCAT master for the simulator's namespace tests (stdlib only).

Speaks raw EtherCAT frames on a packet socket opened inside a namespace:
datagrams, EEPROM reads, mailbox sync managers, AL states, EoE set-IP and
fragments. Written from the protocol, just enough to drive the simulator.
"""

import ctypes
import os
import select
import socket
import struct
import time

CLONE_NEWNET = 0x40000000
ETH_P_ECAT = 0x88A4
PACKET_OUTGOING = 4
MASTER_MAC = bytes([0x04, 0, 0, 0, 0, 0x01])

APRD, APWR, FPRD, FPWR, BRD, BWR = 1, 2, 4, 5, 7, 8
REG_STATION = 0x0010
REG_AL_CONTROL = 0x0120
REG_AL_STATUS = 0x0130
REG_EEP_CONTROL = 0x0502
REG_EEP_DATA = 0x0508
REG_SM = 0x0800
SM1_STATUS = REG_SM + 8 + 5
EEP_READ = 0x0100
EEP_BUSY = 0x8000
STATE_INIT, STATE_PREOP, STATE_SAFEOP, STATE_OP = 1, 2, 4, 8
AL_ERROR = 0x10
MBX_EOE = 2
EOE_FRAGMENT, EOE_SET_IP_REQ, EOE_SET_IP_RES = 0, 2, 3
EOE_LAST = 0x0100
IP_MAC, IP_ADDR, IP_MASK, IP_GW = 0x01, 0x02, 0x04, 0x08


def packet_socket(ns, iface):
    """An AF_PACKET socket for EtherType 0x88A4 on iface inside namespace ns."""
    libc = ctypes.CDLL(None, use_errno=True)
    own = os.open("/proc/self/ns/net", os.O_RDONLY)
    target = os.open("/var/run/netns/" + ns, os.O_RDONLY)
    try:
        if libc.setns(target, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns " + ns)
        try:
            sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ECAT))
            sock.bind((iface, 0))
        finally:
            if libc.setns(own, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns back")
    finally:
        os.close(own)
        os.close(target)
    return sock


def ip_le(text):
    """IPv4 address as EoE carries it: a little-endian 32-bit number."""
    a, b, c, d = (int(x) for x in text.split("."))
    return struct.pack("<I", (a << 24) | (b << 16) | (c << 8) | d)


def ip_bytes(text):
    return bytes(int(x) for x in text.split("."))


def mac_bytes(text):
    return bytes(int(x, 16) for x in text.split(":"))


def arp_request(sender_mac, sender_ip, target_ip):
    frame = b"\xff" * 6 + sender_mac + b"\x08\x06"
    frame += struct.pack(">HHBBH", 1, 0x0800, 6, 4, 1)
    frame += sender_mac + ip_bytes(sender_ip) + b"\0" * 6 + ip_bytes(target_ip)
    return frame + b"\0" * (60 - len(frame))


def _checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return (~s) & 0xFFFF


def icmp_echo(dst_mac, src_mac, src_ip, dst_ip, payload, ident=0x4242, seq=1):
    icmp = struct.pack("!BBHHH", 8, 0, 0, ident, seq) + payload
    icmp = icmp[:2] + struct.pack("!H", _checksum(icmp)) + icmp[4:]
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(icmp), 1, 0, 64, 1, 0,
                     ip_bytes(src_ip), ip_bytes(dst_ip))
    ip = ip[:10] + struct.pack("!H", _checksum(ip)) + ip[12:]
    return dst_mac + src_mac + b"\x08\x00" + ip + icmp


def tcp_syn(dst_mac, src_mac, src_ip, dst_ip, sport, dport, seq=1000):
    """A TCP SYN in an Ethernet frame, both checksums right (the kernel checks)."""
    tcp = struct.pack("!HHIIBBHHH", sport, dport, seq, 0, 5 << 4, 0x02, 64240, 0, 0)
    pseudo = ip_bytes(src_ip) + ip_bytes(dst_ip) + struct.pack("!BBH", 0, 6, len(tcp))
    tcp = tcp[:16] + struct.pack("!H", _checksum(pseudo + tcp)) + tcp[18:]
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp), 1, 0, 64, 6, 0,
                     ip_bytes(src_ip), ip_bytes(dst_ip))
    ip = ip[:10] + struct.pack("!H", _checksum(ip)) + ip[12:]
    frame = dst_mac + src_mac + b"\x08\x00" + ip + tcp
    return frame + b"\0" * (60 - len(frame))


class Mailbox:
    def __init__(self, out_start, out_len, in_start, in_len):
        self.out_start, self.out_len = out_start, out_len
        self.in_start, self.in_len = in_start, in_len
        self.counter = 0


class Master:
    def __init__(self, sock, timeout=0.5):
        self.sock = sock
        self.timeout = timeout
        self.index = 0
        self.frame_no = 0

    # ------------------------------------------------------------ frames
    def exchange(self, datagrams):
        """datagrams: [(cmd, adp, ado, data)] -> [(data, wkc)] or None."""
        self.index = (self.index + 1) & 0xFF
        body = b""
        for i, (cmd, adp, ado, data) in enumerate(datagrams):
            more = 0x8000 if i + 1 < len(datagrams) else 0
            body += struct.pack("<BBHHHH", cmd, (self.index + i) & 0xFF, adp & 0xFFFF, ado,
                                len(data) | more, 0) + bytes(data) + b"\0\0"
        frame = b"\xff" * 6 + MASTER_MAC + b"\x88\xa4" + struct.pack("<H", len(body) | 0x1000)
        frame += body
        frame += b"\0" * max(0, 60 - len(frame))
        self.sock.send(frame)
        deadline = time.monotonic() + self.timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([self.sock], [], [], left)
            if not ready:
                return None
            data, addr = self.sock.recvfrom(2048)
            if addr[2] == PACKET_OUTGOING or len(data) < 28 or data[17] != self.index:
                continue
            return self._parse(data)

    @staticmethod
    def _parse(frame):
        out = []
        pos = 16
        while True:
            length = struct.unpack_from("<H", frame, pos + 6)[0]
            n = length & 0x7FF
            data = frame[pos + 10:pos + 10 + n]
            wkc = struct.unpack_from("<H", frame, pos + 10 + n)[0]
            out.append((data, wkc))
            pos += 12 + n
            if not length & 0x8000:
                return out

    def one(self, cmd, adp, ado, data):
        r = self.exchange([(cmd, adp, ado, data)])
        if r is None:
            raise TimeoutError("no frame returned")
        return r[0]

    def fprd(self, station, ado, n):
        return self.one(FPRD, station, ado, bytes(n))

    def fpwr(self, station, ado, data):
        return self.one(FPWR, station, ado, data)

    # ---------------------------------------------------------- start-up
    def count(self):
        return self.one(BRD, 0, 0x0000, bytes(1))[1]

    def set_addresses(self, n, base=0x1000):
        for pos in range(n):
            _, wkc = self.one(APWR, -pos, REG_STATION, struct.pack("<H", base + pos + 1))
            assert wkc == 1, "no slave at position %d" % pos
        return [base + pos + 1 for pos in range(n)]

    def sii_read(self, station, word):
        self.fpwr(station, REG_EEP_CONTROL, struct.pack("<HI", EEP_READ, word))
        for _ in range(100):
            status = struct.unpack("<H", self.fprd(station, REG_EEP_CONTROL, 2)[0])[0]
            if not status & EEP_BUSY:
                break
        else:
            raise TimeoutError("EEPROM busy")
        return self.fprd(station, REG_EEP_DATA, 8)[0]

    def sii_word(self, station, word):
        return struct.unpack_from("<H", self.sii_read(station, word))[0]

    def mailbox_from_sii(self, station):
        return Mailbox(*(self.sii_word(station, w) for w in (0x18, 0x19, 0x1A, 0x1B)))

    def setup_mailbox(self, station, m):
        sm = struct.pack("<HHBBBB", m.out_start, m.out_len, 0x26, 0, 1, 0)
        sm += struct.pack("<HHBBBB", m.in_start, m.in_len, 0x22, 0, 1, 0)
        return self.fpwr(station, REG_SM, sm)[1]

    def request_state(self, station, state, timeout=2.0):
        self.fpwr(station, REG_AL_CONTROL, struct.pack("<H", state))
        deadline = time.monotonic() + timeout
        while True:
            data, _ = self.fprd(station, REG_AL_STATUS, 6)
            status, code = data[0], struct.unpack_from("<H", data, 4)[0]
            if (status & 0x0F) == (state & 0x0F) or status & AL_ERROR or \
                    time.monotonic() > deadline:
                return status, code

    # ----------------------------------------------------------- mailbox
    def mbx_write(self, station, m, mtype, payload, timeout=2.0):
        m.counter = m.counter % 7 + 1
        msg = struct.pack("<HHBB", len(payload), 0, 0, mtype | (m.counter << 4)) + payload
        msg += bytes(m.out_len - len(msg))
        deadline = time.monotonic() + timeout
        while True:
            if self.fpwr(station, m.out_start, msg)[1] == 1:
                return True
            if time.monotonic() > deadline:
                return False  # the write mailbox stays full

    def mbx_read(self, station, m, timeout=2.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            status = self.fprd(station, SM1_STATUS, 1)[0][0]
            if status & 0x08:
                data, wkc = self.fprd(station, m.in_start, m.in_len)
                if wkc == 1:
                    n = struct.unpack_from("<H", data)[0]
                    return data[:6 + n]
            time.sleep(0.001)
        return None

    # --------------------------------------------------------------- EoE
    def set_ip(self, station, m, mac=None, ip=None, mask=None, gw=None, full=True,
               timeout=3.0):
        """Sends a set-IP request; returns the result word, None without answer."""
        flags = (IP_MAC if mac else 0) | (IP_ADDR if ip else 0) | \
            (IP_MASK if mask else 0) | (IP_GW if gw else 0)
        body = struct.pack("<I", flags)
        fields = [(mac, 6, mac_bytes), (ip, 4, ip_le), (mask, 4, ip_le), (gw, 4, ip_le)]
        for value, size, conv in fields:
            if value:
                body += conv(value)
            elif full:
                body += bytes(size)
        if full:
            body += bytes(4 + 32)  # DNS server, DNS name
        req = struct.pack("<HH", EOE_SET_IP_REQ, 0) + body
        if not self.mbx_write(station, m, MBX_EOE, req):
            return None
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            msg = self.mbx_read(station, m, timeout=deadline - time.monotonic())
            if msg and msg[5] & 0x0F == MBX_EOE and msg[6] & 0x0F == EOE_SET_IP_RES:
                return struct.unpack_from("<H", msg, 8)[0]
        return None

    def eoe_send(self, station, m, frame, chunk):
        """Sends frame in fragments of chunk bytes (a multiple of 32)."""
        self.frame_no = (self.frame_no + 1) & 0x0F
        offset, number = 0, 0
        while offset < len(frame):
            n = min(chunk, len(frame) - offset)
            last = offset + n == len(frame)
            units = (len(frame) + 31) // 32 if number == 0 else offset // 32
            h1 = EOE_FRAGMENT | (EOE_LAST if last else 0)
            h2 = number | (units << 6) | (self.frame_no << 12)
            assert self.mbx_write(station, m, MBX_EOE,
                                  struct.pack("<HH", h1, h2) + frame[offset:offset + n])
            offset += n
            number += 1
        return number

    def eoe_receive(self, station, m, timeout=3.0, accept=None):
        """Reads fragments until a whole frame; returns (frame, [(h1, h2, len)]).

        accept(frame) may reject frames (the kernel's own traffic); those are
        skipped. Returns (None, []) when nothing arrives in time."""
        deadline = time.monotonic() + timeout
        data, frags = b"", []
        while time.monotonic() < deadline:
            msg = self.mbx_read(station, m, timeout=deadline - time.monotonic())
            if not msg or msg[5] & 0x0F != MBX_EOE:
                continue
            h1, h2 = struct.unpack_from("<HH", msg, 6)
            if h1 & 0x0F != EOE_FRAGMENT:
                continue
            if h2 & 0x3F == 0:
                data, frags = b"", []
            data += msg[10:]
            frags.append((h1, h2, len(msg) - 10))
            if h1 & EOE_LAST:
                if accept is None or accept(data):
                    return data, frags
                data, frags = b"", []
        return None, []
