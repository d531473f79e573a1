"""The command service without slaves: request lengths, unknown codes, the
replies of a fresh service, signals and exit codes, a port already taken."""
import signal
import struct
import subprocess
import sys
import time
import unittest

from gwservice import (CMD_MASTER_CLOSE, CMD_MASTER_INIT, CMD_SLAVE_COUNT, CMD_STATUS,
                       Namespace, Service, request, require_privileged)


class FreshService(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ns = Namespace("gwsvc")
        cls.svc = Service(cls.ns.name)

    @classmethod
    def tearDownClass(cls):
        cls.svc.close()
        cls.ns.delete()

    def test_wrong_lengths_get_no_reply_and_are_logged(self):
        for length in (54, 56, 0, 1024):
            with self.subTest(length=length):
                self.assertIsNone(self.svc.send(bytes(length), timeout=1.0))
                self.svc.wait_log(r"^Unexpected message length\. Message length: %d 56$" % length)
        # The format ends in a newline: each such line is followed by an empty one.
        self.assertIn("Message length: 54 56\n\n", self.svc.log_text())

    def test_datagram_longer_than_the_buffer_is_a_receive_error(self):
        self.assertIsNone(self.svc.send(bytes(1500), timeout=1.0))
        self.svc.wait_log(r"^Error receiving message\. Error code : 90$")

    def test_unknown_codes(self):
        for raw in (b"\x08\x00", b"\x00\x01", b"\xff\xff"):
            with self.subTest(code=raw.hex()):
                reply = self.svc.send(raw + bytes(53))
                self.assertEqual(reply, bytes.fromhex("c4ffffff"))

    def test_fresh_replies(self):
        cases = [
            ("status after start-up", CMD_STATUS, {}, 0),
            ("count after start-up", CMD_SLAVE_COUNT, {}, 0),
            ("close while not ready", CMD_MASTER_CLOSE, {}, 0),
            ("init on a name that is no interface", CMD_MASTER_INIT, {"name": b"nosuchif0"}, -2),
            ("status after a failed init", CMD_STATUS, {}, 0),
            ("close after a failed init", CMD_MASTER_CLOSE, {}, 0),
        ]
        for what, code, fields, expected in cases:
            with self.subTest(what):
                self.assertEqual(self.svc.command(code, **fields), expected)
        self.assertTrue(self.svc.has_log("!", "ECAT master cannot be initialized on nosuchif0"))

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


class Shutdown(unittest.TestCase):
    def test_each_signal_ends_the_service_like_ctrl_c(self):
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT):
            with self.subTest(signal=sig.name), Namespace("gwsig") as ns, Service(ns.name) as svc:
                self.assertEqual(svc.command(CMD_MASTER_INIT, name=b"nosuchif0"), -2)
                started = time.monotonic()
                code = svc.stop(sig)
                elapsed = time.monotonic() - started
                self.assertEqual(code, 254, "exit code is the last result, -2")
                texts = [t for _, t in svc.log_lines()]
                self.assertIn("Cleaning up and shutting down...", texts)
                self.assertEqual(texts[-1], "Closing EoE service")
                self.assertLess(elapsed, 7.0)

    def test_exit_code_zero_without_any_request(self):
        with Namespace("gwsig") as ns, Service(ns.name) as svc:
            self.assertEqual(svc.stop(signal.SIGINT), 0)

    def test_exit_code_is_last_result_sent(self):
        with Namespace("gwsig") as ns, Service(ns.name) as svc:
            svc.send(bytes(54), timeout=0.5)  # not answered: does not count
            svc.command(0x0100)               # -60
            self.assertEqual(svc.stop(signal.SIGTERM), 256 - 60)

    def test_port_taken_ends_with_exit_code_1(self):
        with Namespace("gwport") as ns:
            holder = subprocess.Popen(
                ["ip", "netns", "exec", ns.name, "python3", "-c",
                 "import socket,time;s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);"
                 "s.bind(('0.0.0.0',8888));print('bound',flush=True);time.sleep(60)"],
                stdout=subprocess.PIPE, text=True)
            try:
                self.assertEqual(holder.stdout.readline().strip(), "bound")
                with Service(ns.name, wait_ready=False) as svc:
                    code = svc.proc.wait(timeout=20)
                    self.assertEqual(code, 1)
                    self.assertRegex(svc.stdout_text(), r"^Bind failed with error code : 98$")
                    self.assertNotIn("Starting EoE service", svc.log_text())
            finally:
                holder.kill()
                holder.wait()


if __name__ == "__main__":
    require_privileged()
    sys.exit(0 if unittest.main(exit=False, verbosity=2).result.wasSuccessful() else 1)
