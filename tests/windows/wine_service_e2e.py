"""eoe-gateway.exe under Wine without a segment: the command-protocol table
of the Linux end-to-end test with the same replies (wpcap.dll absent, so
an init fails as on a name that is no interface), the adapter's address
step that Wine's IP Helper cannot do (-22, no session), SIGINT reaching the
console handler with the last result as exit code, and the driver library
missing or lacking an entry point (-20)."""
import re
import signal
import sys
import unittest

import gwservice
import winekit
from command_table import CommandTable
from gwservice import CMD_MASTER_INIT, CMD_STATUS, Namespace
from winekit import WineService

WSAEMSGSIZE = 10040
PREFIX = None


def setUpModule():
    global PREFIX
    PREFIX = winekit.Prefix().__enter__()


def tearDownModule():
    PREFIX.__exit__(None, None, None)


class FreshService(CommandTable, unittest.TestCase):
    """One service with the stand-in wintun.dll and no wpcap.dll."""

    OVERSIZE_ERROR = WSAEMSGSIZE  # Winsock's code for a datagram cut to the buffer
    INIT_FAILURE = "init without wpcap.dll"

    @classmethod
    def setUpClass(cls):
        cls.ns = Namespace("gwwinsvc")
        cls.wine = None
        cls.svc = None
        try:
            cls.wine = PREFIX.session(cls.ns.name).__enter__()
            cls.svc = WineService(cls.wine, cls.wine.app_folder(winekit.GATEWAY_EXE, wpcap=False))
        except BaseException:
            cls._close(sys.exc_info())
            raise

    @classmethod
    def _close(cls, exc_info):
        # unittest calls no tearDownClass after a failed setUpClass.
        if cls.svc is not None:
            cls.svc.__exit__(*exc_info)
        if cls.wine is not None:
            cls.wine.__exit__(*exc_info)
        cls.ns.delete()

    @classmethod
    def tearDownClass(cls):
        cls._close((None, None, None))

    def check_init_failure_logged(self):
        lines = self.svc.log_lines()
        self.assertIn(("!", "ECAT master cannot be initialized on nosuchif0"), lines)
        self.assertTrue(any(marker == "!" and "wpcap.dll" in text for marker, text in lines),
                        self.svc.log_text())

    def test_address_step_without_ip_helper_leaves_no_session(self):
        # Wine 8.0's iphlpapi has neither InitializeUnicastIpAddressEntry nor
        # CreateUnicastIpAddressEntry: the address step fails (-22), the
        # library is let go, and the service serves commands without the
        # adapter.
        texts = [t for _, t in self.svc.log_lines()]
        steps = ["Close adapter event created", "Ethernet adapter created", "Wintun v0.14 loaded"]
        self.assertEqual([t for t in texts if t in steps], steps, self.svc.log_text())
        failed = [t for t in texts if t.startswith("Failed to create an adapter ")]
        self.assertEqual(len(failed), 1, self.svc.log_text())
        self.assertRegex(failed[0], r"^Failed to create an adapter [1-9]\d*$",
                         "the missing function's error code, not a success")
        self.assertLess(texts.index("Wintun v0.14 loaded"), texts.index(failed[0]))
        self.assertTrue(any(marker == "!" and "InitializeUnicastIpAddressEntry" in text
                            for marker, text in self.svc.log_lines()),
                        "the line names the missing IP Helper function")
        self.assertIn(("+", "Stand-in adapter created, no driver behind it"),
                      self.svc.log_lines(), "the driver's log reaches the service's log")
        self.assertIn("Init workers", texts)
        self.assertIn("Starting EoE service", texts)
        trace = self.svc.trace_lines()
        self.assertEqual(trace[:2], ["WintunSetLogger set",
                                     "WintunCreateAdapter name=Velkora Adapter "
                                     "type=Velkora ECAT GW"], trace)
        self.assertIn("WintunGetAdapterLUID", trace)
        called = {line.split()[0] for line in trace}
        self.assertFalse(called & {"WintunStartSession", "WintunGetReadWaitEvent",
                                   "WintunReceivePacket", "WintunAllocateSendPacket"}, trace)


class Shutdown(unittest.TestCase):
    """A service of its own per case, one after the other in one namespace."""

    @classmethod
    def setUpClass(cls):
        cls.ns = Namespace("gwwinsig")
        try:
            cls.wine = PREFIX.session(cls.ns.name).__enter__()
        except BaseException:
            cls.ns.delete()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.wine.__exit__(None, None, None)
        cls.ns.delete()

    def service(self, **folder):
        return WineService(self.wine, self.wine.app_folder(winekit.GATEWAY_EXE, **folder))

    def test_sigint_reaches_the_console_handler(self):
        # (what, request, exit code: the last result's low byte as Linux shows it)
        cases = [
            ("init fails", lambda svc: svc.command(CMD_MASTER_INIT, name=b"nosuchif0"), 254),
            ("unknown code", lambda svc: svc.command(0x0100), 256 - 60),
        ]
        for what, request, exit_code in cases:
            with self.subTest(what), self.service(wpcap=False) as svc:
                request(svc)
                self.assertEqual(svc.stop(signal.SIGINT, timeout=30), exit_code)
                texts = [t for _, t in svc.log_lines()]
                self.assertIn("Cleaning up and shutting down...", texts)
                self.assertEqual(texts[-1], "Closing EoE service")

    def test_driver_library_missing_or_lacking_an_entry_point(self):
        cases = [
            ("no wintun.dll beside the executable", {"wintun": False}),
            ("wintun.dll without WintunEndSession", {"lacking": True}),
        ]
        for what, folder in cases:
            with self.subTest(what), self.service(wpcap=False, **folder) as svc:
                self.assertEqual(svc.command(CMD_STATUS), 0, "the service goes on without it")
                lines = svc.log_lines()
                self.assertIn(("!", "Error initializing Loopback adapter 0."), lines)
                texts = [t for _, t in lines]
                self.assertNotIn("Close adapter event created", texts, "no adapter_create")
                self.assertFalse(any(re.match("Failed to create", t) for t in texts))
                # The library was let go before any of its entry points was called.
                self.assertEqual(svc.trace_lines(), [])
                self.assertEqual(svc.stop(signal.SIGINT, timeout=30), 0)


if __name__ == "__main__":
    winekit.require(winekit.GATEWAY_EXE)
    sys.exit(0 if unittest.main(exit=False, verbosity=2).result.wasSuccessful() else 1)
