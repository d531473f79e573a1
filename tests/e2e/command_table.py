"""The command-protocol cases every build of the service answers alike, as
a mixin for a unittest.TestCase whose class holds `svc`, a running service
with no master, and `ns`, its namespace. A build names where it differs:
the error number of a datagram longer than the receive buffer, and what
its failed init logs."""
import struct

from gwservice import CMD_MASTER_CLOSE, CMD_MASTER_INIT, CMD_SLAVE_COUNT, CMD_STATUS


class CommandTable:
    # The error number "Error receiving message" gives for a datagram
    # longer than the service's buffer.
    OVERSIZE_ERROR = None
    # What the init on "nosuchif0" fails on, as the case is named.
    INIT_FAILURE = "init on a name that is no interface"

    def check_init_failure_logged(self):
        self.assertTrue(self.svc.has_log("!", "ECAT master cannot be initialized on nosuchif0"))

    def test_wrong_lengths_get_no_reply_and_are_logged(self):
        for length in (54, 56, 0, 1024):
            with self.subTest(length=length):
                self.assertIsNone(self.svc.send(bytes(length), timeout=1.0))
                self.svc.wait_log(r"^Unexpected message length\. Message length: %d 56$" % length)
        # The format ends in a newline: each such line is followed by an empty one.
        self.assertIn("Message length: 54 56\n\n", self.svc.log_text())

    def test_datagram_longer_than_the_buffer_is_a_receive_error(self):
        self.assertIsNone(self.svc.send(bytes(1500), timeout=1.0))
        self.svc.wait_log(r"^Error receiving message\. Error code : %d$" % self.OVERSIZE_ERROR)

    def test_unknown_codes(self):
        for raw in (b"\x08\x00", b"\x00\x01", b"\xff\xff"):
            with self.subTest(code=raw.hex()):
                self.assertEqual(self.svc.send(raw + bytes(53)), bytes.fromhex("c4ffffff"))

    def test_fresh_replies(self):
        cases = [
            ("status after start-up", CMD_STATUS, {}, 0),
            ("count after start-up", CMD_SLAVE_COUNT, {}, 0),
            ("close while not ready", CMD_MASTER_CLOSE, {}, 0),
            (self.INIT_FAILURE, CMD_MASTER_INIT, {"name": b"nosuchif0"}, -2),
            ("status after a failed init", CMD_STATUS, {}, 0),
            ("close after a failed init", CMD_MASTER_CLOSE, {}, 0),
        ]
        for what, code, fields, expected in cases:
            with self.subTest(what):
                self.assertEqual(self.svc.command(code, **fields), expected)
        self.check_init_failure_logged()

    def test_interface_name_without_terminator_is_refused(self):
        raw = struct.pack("<H", CMD_MASTER_INIT) + b"a" * 53
        self.assertEqual(self.svc.send(raw), struct.pack("<i", -2))
        self.assertEqual(self.svc.command(CMD_STATUS), 0)

    def test_two_clients_get_their_own_replies(self):
        script = r"""
import socket, struct
a = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); a.bind(("127.0.0.1", 0))
b = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); b.bind(("127.0.0.1", 0))
a.settimeout(5); b.settimeout(5)
a.sendto(struct.pack("<H", 7) + bytes(53), ("127.0.0.1", 8888))
b.sendto(struct.pack("<H", 9) + bytes(53), ("127.0.0.1", 8888))
print(a.recvfrom(64)[0].hex(), b.recvfrom(64)[0].hex())
"""
        out = self.ns.run(["python3", "-c", script], capture_output=True, text=True, timeout=30)
        self.assertEqual(out.stdout.split(), ["00000000", "c4ffffff"], out.stderr)
