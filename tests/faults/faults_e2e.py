"""Faults on a running bridge: slaves dropping off the line and coming back,
the EtherCAT veth deleted, a write mailbox that never frees. In every case
the service stays up, answers every command, and a new init works."""
import os
import subprocess
import sys
import time
import unittest

import gwnet
from gwservice import (CMD_EOE_SET_SLAVE, CMD_EOE_START, CMD_EOE_STOP, CMD_MASTER_CLOSE,
                       CMD_MASTER_INIT, CMD_SLAVE_COUNT, CMD_STATUS, Service, ip_number)


def bring_up(svc, topo, slaves):
    assert svc.command(CMD_MASTER_INIT, name=topo.gw_iface.encode(), timeout=40) == 0
    for k in slaves:
        assert svc.command(CMD_EOE_SET_SLAVE, slave=k, address=ip_number(topo.slave_ip(k))) == 0
    return svc.command(CMD_EOE_START, timeout=60)


def ping(ns, address, count=5, deadline=10):
    r = subprocess.run(["ip", "netns", "exec", ns, "ping", "-c", str(count), "-i", "0.2",
                        "-W", "1", "-w", str(deadline), address],
                       capture_output=True, text=True, timeout=deadline + 10)
    return r.returncode == 0


def flood(ns, address, seconds):
    """UDP traffic toward a slave for a while (no reply needed)."""
    script = ("import socket,time\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
              "end=time.monotonic()+%f\n"
              "while time.monotonic()<end:\n s.sendto(b'x'*200,('%s',9)); time.sleep(0.002)\n"
              % (seconds, address))
    return subprocess.Popen(["ip", "netns", "exec", ns, "python3", "-c", script])


def counts(pid):
    return len(os.listdir("/proc/%d/task" % pid)), len(os.listdir("/proc/%d/fd" % pid))


class Faults(unittest.TestCase):
    def test_slaves_drop_off_and_come_back_under_traffic(self):
        with gwnet.Topology(3) as topo, Service(topo.gw) as svc:
            self.assertEqual(bring_up(svc, topo, (1, 2, 3)), 0)
            self.assertTrue(ping(topo.gw, topo.slave_ip(1)))
            traffic = flood(topo.gw, topo.slave_ip(3), 6)
            try:
                for k in (2, 3):
                    topo.sim_control("%d:off" % k)
                # Commands are still answered while the line is broken.
                for _ in range(5):
                    self.assertEqual(svc.command(CMD_STATUS, timeout=5), 0x000B)
                    time.sleep(0.2)
                for k in (2, 3):
                    topo.sim_control("%d:on" % k)
            finally:
                traffic.wait(timeout=30)
            self.assertIsNone(svc.proc.poll(), "service still running")
            # Close and init again: the slaves are found anew.
            self.assertEqual(svc.command(CMD_EOE_STOP, timeout=30), 0)
            self.assertEqual(svc.command(CMD_MASTER_CLOSE, timeout=30), 0)
            self.assertEqual(bring_up(svc, topo, (1, 2, 3)), 0)
            self.assertEqual(svc.command(CMD_SLAVE_COUNT), 3)
            for k in (1, 2, 3):
                self.assertTrue(ping(topo.gw, topo.slave_ip(k)), "slave %d after re-init" % k)

    def test_ecat_veth_deleted_under_a_running_bridge(self):
        with gwnet.Topology(2) as topo, Service(topo.gw) as svc:
            self.assertEqual(bring_up(svc, topo, (1, 2)), 0)
            self.assertTrue(ping(topo.gw, topo.slave_ip(1)))
            traffic = flood(topo.gw, topo.slave_ip(1), 3)
            subprocess.run(["ip", "-n", topo.gw, "link", "del", topo.gw_iface], check=True)
            traffic.wait(timeout=30)
            for _ in range(3):
                self.assertEqual(svc.command(CMD_STATUS, timeout=5), 0x000B)
            self.assertEqual(svc.command(CMD_EOE_STOP, timeout=30), 0)
            self.assertEqual(svc.command(CMD_MASTER_CLOSE, timeout=30), 0)
            self.assertEqual(svc.command(CMD_STATUS), 0x0004)
            # The interface is gone: a new init fails cleanly.
            self.assertEqual(svc.command(CMD_MASTER_INIT, name=topo.gw_iface.encode()), -2)
            self.assertIsNone(svc.proc.poll())

    def test_write_mailbox_that_never_frees(self):
        with gwnet.Topology(2) as topo, Service(topo.gw) as svc:
            self.assertEqual(bring_up(svc, topo, (1, 2)), 0)
            topo.sim_control("2:mbx-stuck")
            traffic = flood(topo.gw, topo.slave_ip(2), 3)
            try:
                # Sends to slave 2 fail after their 200 ms wait; slave 1 still works.
                self.assertTrue(ping(topo.gw, topo.slave_ip(1), count=5, deadline=15))
                self.assertEqual(svc.command(CMD_STATUS, timeout=5), 0x000B)
            finally:
                traffic.wait(timeout=30)
            svc.wait_log(r"^Error sending EOE: -?\d+$", timeout=10)
            topo.sim_control("2:no-mbx-stuck")
            # Let the slave's queued answers to the flood drain before the
            # next start asks it for its parameters (a 2-second wait).
            time.sleep(1.0)
            started = time.monotonic()
            self.assertEqual(svc.command(CMD_EOE_STOP, timeout=30), 0)
            self.assertLess(time.monotonic() - started, 10)
            self.assertEqual(svc.command(CMD_EOE_START, timeout=30), 0)
            self.assertTrue(ping(topo.gw, topo.slave_ip(2)))


class Cycles(unittest.TestCase):
    def test_stop_start_and_close_init_cycles_do_not_grow(self):
        with gwnet.Topology(2) as topo, Service(topo.gw) as svc:
            self.assertEqual(bring_up(svc, topo, (1, 2)), 0)
            self.assertTrue(ping(topo.gw, topo.slave_ip(1)))
            base = counts(svc.proc.pid)
            for _ in range(200):
                self.assertEqual(svc.command(CMD_EOE_STOP, timeout=30), 0)
                self.assertEqual(svc.command(CMD_EOE_START, timeout=30), 0)
            self.assertEqual(counts(svc.proc.pid), base)
            self.assertTrue(ping(topo.gw, topo.slave_ip(2)))
            self.assertEqual(svc.command(CMD_EOE_STOP, timeout=30), 0)
            rss = []
            for i in range(50):
                self.assertEqual(svc.command(CMD_MASTER_CLOSE, timeout=30), 0)
                self.assertEqual(svc.command(CMD_MASTER_INIT, name=topo.gw_iface.encode(),
                                             timeout=40), 0)
                if i in (9, 49):
                    with open("/proc/%d/status" % svc.proc.pid) as f:
                        rss.append(int([l for l in f if l.startswith("VmRSS")][0].split()[1]))
            self.assertEqual(counts(svc.proc.pid)[1], base[1], "no descriptor left behind")
            self.assertLess(rss[1] - rss[0], 2048, "RSS grew by %d kB over 40 cycles" %
                            (rss[1] - rss[0]))
            self.assertEqual(svc.command(CMD_EOE_START, timeout=30), 0)
            self.assertTrue(ping(topo.gw, topo.slave_ip(1)))


if __name__ == "__main__":
    gwnet.require_privileged()
    sys.exit(0 if unittest.main(exit=False, verbosity=2).result.wasSuccessful() else 1)
