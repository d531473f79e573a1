"""The bridge stopped and started again and again, and the master closed
under a running bridge: traffic after every start, the slaves given their
parameters at every start, no thread or file descriptor left behind, and a
service that still answers, re-initialises and shuts down."""
import os
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bridgekit  # noqa: E402
from bridgekit import slave_ip, task_and_fd_counts  # noqa: E402
from gwservice import (CMD_EOE_START, CMD_EOE_STOP, CMD_MASTER_CLOSE, CMD_MASTER_INIT,  # noqa: E402
                       CMD_SLAVE_COUNT)

ENTRIES = {1: slave_ip(1), 2: slave_ip(2)}
CYCLES = 20
EOE_WORKERS = 3  # receive, stack, transmit
STOP_LIMIT_S = 5.0


class StopStartCycles(unittest.TestCase):
    def test_twenty_stop_start_cycles(self):
        with bridgekit.Bench(2) as b:
            b.capture_start()
            rc, steps, err = b.up(ENTRIES)
            self.assertEqual(rc, 0, (steps, err))
            running = [task_and_fd_counts(b.pid)]
            stopped = []
            failures = []
            for cycle in range(CYCLES):
                if b.command(CMD_EOE_STOP) != 0:
                    failures.append("cycle %d: stop" % cycle)
                stopped.append(task_and_fd_counts(b.pid))
                if b.command(CMD_EOE_START) != 0:
                    failures.append("cycle %d: start" % cycle)
                running.append(task_and_fd_counts(b.pid))
                # alternate the slaves, so that both carry traffic after starts
                target = ENTRIES[1 + cycle % 2]
                result = b.ping(target, 1, wait_s=3)
                if result.received != 1:
                    failures.append("cycle %d: ping %s: %s" % (cycle, target, result.text))
            capture = b.capture_stop()

            self.assertEqual(failures, [])
            self.assertEqual(set(running), {running[0]}, running)
            self.assertEqual(set(stopped), {stopped[0]}, stopped)
            # The stop really ends the three workers, and nothing else changes.
            tasks_running, fds_running = running[0]
            self.assertEqual((tasks_running - EOE_WORKERS, fds_running), stopped[0])
            per_slave = {}
            for d in bridgekit.set_ip_requests(bridgekit.read_datagrams(capture)):
                per_slave[d.slave] = per_slave.get(d.slave, 0) + 1
            self.assertEqual(per_slave, {1: CYCLES + 1, 2: CYCLES + 1})
            self.assertEqual(bridgekit.capture_problems(capture), [])


class MasterClosedUnderRunningBridge(unittest.TestCase):
    def test_close_while_running_then_init_again(self):
        with bridgekit.Bench(2) as b:
            b.capture_start()
            rc, steps, err = b.up(ENTRIES)
            self.assertEqual(rc, 0, (steps, err))
            # Traffic in flight while the master goes away under the workers.
            flood = b.topo.popen_in(b.gw, ["ping", "-n", "-q", "-i", "0.02", "-c", "150",
                                           "-W", "1", slave_ip(1)],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(0.5)
            self.assertEqual(b.command(CMD_MASTER_CLOSE), 0)
            self.assertEqual(b.status(), 0x0006)
            self.assertEqual(b.command(CMD_SLAVE_COUNT), 0)
            flood.wait(timeout=60)
            self.assertIsNone(b.svc.proc.poll(), "the service ended:\n" + b.svc.log_text())
            self.assertEqual(b.status(), 0x0006)

            # The master comes back while the bridge flag is still set.
            self.assertEqual(b.command(CMD_MASTER_INIT, name=b.topo.gw_iface.encode()), 0)
            self.assertEqual(b.status(), 0x000B)
            self.assertEqual(b.command(CMD_SLAVE_COUNT), 2)
            t0 = time.monotonic()
            self.assertEqual(b.command(CMD_EOE_STOP), 0)
            self.assertLess(time.monotonic() - t0, STOP_LIMIT_S)
            self.assertEqual(b.status(), 0x0009)
            # The entries outlive the close; the new start configures them
            # and carries traffic again.
            self.assertEqual(b.command(CMD_EOE_START), 0)
            self.assertEqual(b.status(), 0x000B)
            result = b.ping(slave_ip(1), 5)
            self.assertEqual(result.received, 5, result.text)
            capture = b.capture_stop()

            # the exit code is the last result sent: the status word above
            self.assertEqual(b.svc.stop(signal.SIGINT), 0x000B)
            self.assertNotIn("Assertion", b.svc.stdout_text())
            requests = bridgekit.set_ip_requests(bridgekit.read_datagrams(capture))
            self.assertEqual(sorted(d.slave for d in requests), [1, 1, 2, 2])
            self.assertEqual(bridgekit.capture_problems(capture), [])


if __name__ == "__main__":
    bridgekit.require_privileged()
    unittest.main(verbosity=2)
