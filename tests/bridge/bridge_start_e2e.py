"""The EoE bridge on three simulated slaves with entries for slaves 1 and 3:
the start through the control tool, the set-IP requests on the wire, ping
both ways, ARP answered by the gateway's stack, a UDP broadcast, and the
capture of the whole run as Wireshark decodes it.

The run happens once in setUpClass; each test checks one side of it."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bridgekit  # noqa: E402
from bridgekit import (BROADCAST_IP, GATEWAY_IP, GATEWAY_MAC, NETMASK,  # noqa: E402
                       PC_FRAME_SOURCE, SLAVE_IFACE, slave_ip, slave_mac)
from gwservice import CMD_EOE_SET_SLAVE, CMD_EOE_START, ip_number  # noqa: E402

CONFIGURED = {1: slave_ip(1), 3: slave_ip(3)}
UNCONFIGURED = 2
PINGS = 20
# A sanitizer build on a loaded machine can miss the master's 2-ms frame
# time-out now and then; the repeat request then recovers the mailbox late.
PING_LOSS_ALLOWED = 1 if os.environ.get("GW_SANITIZE") else 0
UDP_PORT = 5005
UDP_PAYLOAD = b"bridge broadcast 1"


class BridgeWithSlaves1And3(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.bench = bridgekit.Bench(3).__enter__()
        try:
            cls._run()
        except BaseException:
            cls.bench.__exit__(*sys.exc_info())
            raise

    @classmethod
    def _run(cls):
        b = cls.bench
        b.capture_start()
        cls.start_before_init = b.command(CMD_EOE_START)
        cls.status_before_init = b.status()
        cls.up_rc, cls.up_steps, cls.up_stderr = b.up(CONFIGURED)
        cls.status_after_start = b.status()
        cls.second_start = b.command(CMD_EOE_START)
        cls.status_after_second_start = b.status()
        cls.pings = {ip: b.ping(ip, PINGS, interval=0.1) for ip in CONFIGURED.values()}
        cls.slave_ping = bridgekit.ping(b.topo.slave(1), GATEWAY_IP, 3)
        cls.slave_neigh = bridgekit.gwnet.run_in(
            b.topo.slave(1), ["ip", "neigh", "show", GATEWAY_IP, "dev", SLAVE_IFACE],
            check=False).stdout
        listeners = {k: bridgekit.udp_listen(b.topo, b.topo.slave(k), UDP_PORT, 3.0)
                     for k in (1, 2, 3)}
        bridgekit.udp_send(b.gw, BROADCAST_IP, UDP_PORT, UDP_PAYLOAD)
        cls.udp_heard = {}
        for k, proc in listeners.items():
            out, _ = proc.communicate(timeout=30)
            cls.udp_heard[k] = [line.split()[1:] for line in out.splitlines()
                                if line.startswith("got ")]
        cls.capture = b.capture_stop()
        cls.datagrams = bridgekit.read_datagrams(cls.capture)
        # An entry accepted while the bridge runs is used at once; the slave
        # keeps the address it had, since it gets parameters only at a start.
        unconfigured_ip = slave_ip(UNCONFIGURED)
        cls.late_entry = b.command(CMD_EOE_SET_SLAVE, slave=UNCONFIGURED,
                                   address=ip_number(unconfigured_ip))
        cls.late_ping = b.ping(unconfigured_ip, 3)

    @classmethod
    def tearDownClass(cls):
        cls.bench.__exit__(None, None, None)

    # --- the start ---------------------------------------------------------
    def test_up_through_the_control_tool(self):
        self.assertEqual(self.up_rc, 0, self.up_stderr)
        steps = [(s["command"], s.get("slave")) for s in self.up_steps]
        self.assertEqual(steps, [("init", None), ("count", None), ("clear", None),
                                 ("set-slave", 1), ("set-slave", 3), ("start", None)])
        self.assertTrue(all(s["ok"] for s in self.up_steps), self.up_steps)
        self.assertEqual(self.up_steps[1]["count"], 3)
        self.assertEqual(self.up_steps[-1]["result"], 0)

    def test_start_logs_slave_and_entry_counts(self):
        self.assertTrue(self.bench.svc.has_log(
            "+", "There are 3 slaves, and 2 slaves configured with EOE"), self.bench.svc.log_text())
    def test_only_the_start_on_a_ready_stopped_master_acts(self):
        # before the init: nothing; the one from up: logs; while running: nothing
        self.assertEqual((self.start_before_init, self.status_before_init), (0, 0))
        lines = [t for _, t in self.bench.svc.log_lines() if t.startswith("There are ")]
        self.assertEqual(len(lines), 1, lines)

    def test_status_after_start_and_a_second_start(self):
        self.assertEqual(self.status_after_start, 0x000B)
        self.assertEqual(self.second_start, 0)
        self.assertEqual(self.status_after_second_start, 0x000B)

    def test_each_configured_slave_gets_one_set_ip_request(self):
        requests = bridgekit.set_ip_requests(self.datagrams)
        # The second start, while running, sends nothing.
        self.assertEqual(sorted(d.slave for d in requests), sorted(CONFIGURED))
        for d in requests:
            k = d.slave
            with self.subTest(slave=k):
                self.assertEqual(d.field("ecat_mailbox.eoe.init.macaddr"), slave_mac(k))
                self.assertEqual(d.field("ecat_mailbox.eoe.init.ipaddr"), CONFIGURED[k])
                self.assertEqual(d.field("ecat_mailbox.eoe.init.subnetmask"), NETMASK)
                self.assertEqual(d.field("ecat_mailbox.eoe.init.defaultgateway"), GATEWAY_IP)
                flags = [d.field("ecat_mailbox.eoe.init.contains_" + name) for name in
                         ("macaddr", "ipaddr", "subnetmask", "defaultgateway", "dnsserver",
                          "dnsname")]
                self.assertEqual(flags, ["1", "1", "1", "1", "0", "0"])

    def test_each_configured_slave_answers_its_request(self):
        answers = [d for d in self.datagrams if not d.is_request and
                   d.eoe_type == bridgekit.EOE_TYPE_SET_IP_RESPONSE]
        self.assertEqual({d.slave for d in answers}, set(CONFIGURED))

    def test_nothing_reaches_the_slave_without_entry(self):
        traffic = bridgekit.mailbox_traffic_to(self.datagrams, UNCONFIGURED)
        self.assertEqual(["frame %d cmd %d ado 0x%04x" % (d.frame, d.cmd, d.ado)
                          for d in traffic], [])

    def test_gateway_announces_itself_to_the_configured_slaves(self):
        announcements = [d for d in bridgekit.mailbox_writes(self.datagrams) if
                         d.eoe_type == bridgekit.EOE_TYPE_FRAGMENT and
                         d.field("arp.opcode") == "1" and
                         d.field("arp.src.hw_mac") == GATEWAY_MAC and
                         d.field("arp.dst.proto_ipv4") == GATEWAY_IP]
        self.assertEqual(sorted(d.slave for d in announcements), sorted(CONFIGURED))

    # --- traffic -----------------------------------------------------------
    def test_ping_from_the_pc_loses_nothing(self):
        for ip, result in self.pings.items():
            with self.subTest(slave=ip):
                self.assertEqual(result.sent, PINGS, result.text)
                self.assertGreaterEqual(result.received, PINGS - PING_LOSS_ALLOWED, result.text)

    def test_slave_reaches_the_gateway_address_through_lwip(self):
        self.assertGreater(self.slave_ping.received, 0, self.slave_ping.text)
        self.assertIn("lladdr " + GATEWAY_MAC, self.slave_neigh)

    def test_entry_added_while_running_carries_traffic_at_once(self):
        self.assertEqual(self.late_entry, 0)
        self.assertEqual(self.late_ping.received, self.late_ping.sent, self.late_ping.text)

    def test_udp_broadcast_reaches_the_configured_slaves_only(self):
        expected = [[GATEWAY_IP, UDP_PAYLOAD.hex()]]
        self.assertEqual(self.udp_heard, {1: expected, 2: [], 3: expected})

    # --- the capture -------------------------------------------------------
    def test_capture_decodes_without_malformed_frames_or_errors(self):
        self.assertEqual(bridgekit.capture_problems(self.capture), [])

    def test_ip_from_the_pc_travels_in_single_eoe_fragments(self):
        for k, ip in CONFIGURED.items():
            with self.subTest(slave=k):
                echo = [d for d in bridgekit.mailbox_writes(self.datagrams) if d.slave == k and
                        d.eoe_type == bridgekit.EOE_TYPE_FRAGMENT and
                        d.field("icmp.type") == "8"]
                self.assertEqual(len(echo), PINGS)
                for d in echo:
                    self.assertEqual(
                        (d.field("ecat_mailbox.eoe.fragno"), d.field("ecat_mailbox.eoe.last"),
                         d.inner("eth.dst"), d.inner("eth.src"), d.inner("eth.type"),
                         d.field("ip.dst")),
                        # from the gateway's station to the one it gave slave k
                        ("0", "1", slave_mac(k), PC_FRAME_SOURCE, "0x0800", ip))

    def test_slave_answers_come_back_from_its_eoe_address(self):
        for k, ip in CONFIGURED.items():
            with self.subTest(slave=k):
                replies = [d for d in self.datagrams if not d.is_request and d.slave == k and
                           d.eoe_type == bridgekit.EOE_TYPE_FRAGMENT and
                           d.field("icmp.type") == "0" and d.field("ip.dst") == GATEWAY_IP]
                # A mailbox read again after a lost answer shows a reply twice.
                sequence_numbers = {d.field("icmp.seq") for d in replies}
                self.assertGreaterEqual(len(sequence_numbers), PINGS - PING_LOSS_ALLOWED)
                self.assertLessEqual(len(sequence_numbers), PINGS)
                self.assertEqual({d.inner("eth.src") for d in replies}, {slave_mac(k)})


if __name__ == "__main__":
    bridgekit.require_privileged()
    unittest.main(verbosity=2)
