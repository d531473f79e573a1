"""The command service without slaves: request lengths, unknown codes, the
replies of a fresh service, signals and exit codes, a port already taken."""
import signal
import subprocess
import sys
import time
import unittest

from command_table import CommandTable
from gwservice import CMD_MASTER_INIT, Namespace, Service, require_privileged


class FreshService(CommandTable, unittest.TestCase):
    OVERSIZE_ERROR = 90  # EMSGSIZE

    @classmethod
    def setUpClass(cls):
        cls.ns = Namespace("gwsvc")
        cls.svc = Service(cls.ns.name)

    @classmethod
    def tearDownClass(cls):
        cls.svc.close()
        cls.ns.delete()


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
