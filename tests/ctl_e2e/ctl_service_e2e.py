"""The control tool against the running service on the simulated segment:
every subcommand, its refusals and failures, its JSON output and exit codes."""
import json
import os
import subprocess
import sys
import unittest

import gwnet
from gwservice import Service

CTL = os.path.join(os.environ.get("GW_BIN", "build/bin"), "eoe-gatewayctl")


def ctl(ns, *args, timeout=90):
    r = subprocess.run(["ip", "netns", "exec", ns, CTL, *args], capture_output=True, text=True,
                       timeout=timeout)
    return r.returncode, r.stdout, r.stderr


def ctl_json(ns, *args):
    code, out, err = ctl(ns, "--json", *args)
    return code, [json.loads(line) for line in out.splitlines() if line.strip()], err


class ControlTool(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.topo = gwnet.Topology(3).__enter__()
        cls.svc = Service(cls.topo.gw)

    @classmethod
    def tearDownClass(cls):
        cls.svc.close()
        cls.topo.__exit__(None, None, None)

    def test_01_every_subcommand_in_text(self):
        gw, iface = self.topo.gw, self.topo.gw_iface
        steps = [
            # (arguments, exit code, stdout)
            (["status"], 0, "status: master not ready, EoE stopped, state requested: none (0x00) [word 0x0000]\n"),
            (["count"], 0, "count: 0\n"),
            (["init", "nosuchif0"], 1, "init nosuchif0: RESULT_MASTER_INIT_FAILED (-2)\n"),
            (["init", iface], 0, "init %s: OK\n" % iface),
            (["init", iface], 1, "init %s: RESULT_MASTER_INIT_FAILED (-2)\n" % iface),
            (["count"], 0, "count: 3\n"),
            (["clear"], 0, "clear: OK\n"),
            (["set-slave", "1", "192.168.3.10"], 0, "set-slave 1 192.168.3.10 0: OK\n"),
            (["set-slave", "3", "192.168.3.12", "0x2a"], 0, "set-slave 3 192.168.3.12 42: OK\n"),
            (["set-slave", "5", "192.168.3.14"], 0, "set-slave 5 192.168.3.14 0: OK\n"),
            (["set-slave", "5", "192.168.3.14"], 1,
             "set-slave 5 192.168.3.14 0: RESULT_EOE_CONFIG_FAILED (-4)\n"),
            (["set-slave", "200", "192.168.3.99"], 1,
             "set-slave 200 192.168.3.99 0: RESULT_EOE_CONFIG_FAILED (-4)\n"),
            (["start"], 0, "start: OK\n"),
            (["status"], 0, "status: master ready, EoE running, state requested: PRE-OP (0x02) [word 0x000B]\n"),
            (["stop"], 0, "stop: OK\n"),
            (["close"], 0, "close: OK\n"),
            (["status"], 0, "status: master not ready, EoE stopped, state requested: INIT (0x01) [word 0x0004]\n"),
        ]
        for args, code, out in steps:
            with self.subTest(" ".join(args)):
                got_code, got_out, err = ctl(gw, *args)
                self.assertEqual((got_code, got_out), (code, out), err)

    def test_02_refusals_send_nothing(self):
        gw = self.topo.gw
        cases = [
            ["init", "x" * 53],
            ["set-slave", "1", "192.168.3"],
            ["set-slave", "1", "256.1.1.1"],
            ["set-slave", "-1", "192.168.3.10"],
            ["set-slave", "65536", "192.168.3.10"],
            ["bogus"],
            ["status", "--port", "0"],
        ]
        before = self.svc.log_text()
        for args in cases:
            with self.subTest(" ".join(args)):
                code, out, err = ctl(gw, *args)
                self.assertEqual(code, 2, (out, err))
                self.assertEqual(out, "")
                self.assertNotEqual(err.strip(), "", "a refusal says why")
        self.assertEqual(self.svc.log_text(), before, "nothing reached the service")

    def test_03_up_in_json(self):
        gw = self.topo.gw
        code, steps, err = ctl_json(gw, "up", self.topo.gw_iface, "1=192.168.3.10",
                                    "2=192.168.3.11", "3=192.168.3.12")
        self.assertEqual(code, 0, err)
        self.assertEqual([s["command"] for s in steps],
                         ["init", "count", "clear", "set-slave", "set-slave", "set-slave", "start"])
        self.assertTrue(all(s["ok"] for s in steps))
        self.assertEqual(steps[1]["count"], 3)
        code, steps, err = ctl_json(gw, "status")
        self.assertEqual(steps, [{"command": "status", "code": 7, "result": 11, "status": 11,
                                  "master_ready": True, "eoe_running": True, "state": 2,
                                  "state_name": "PRE-OP", "ok": True}])
        # A second up stops at its first step: the master is ready already.
        code, steps, err = ctl_json(gw, "up", self.topo.gw_iface, "1=192.168.3.10")
        self.assertEqual(code, 1)
        self.assertEqual(len(steps), 1)
        self.assertEqual((steps[0]["command"], steps[0]["result"], steps[0]["name"]),
                         ("init", -2, "RESULT_MASTER_INIT_FAILED"))
        r = subprocess.run(["ip", "netns", "exec", gw, "ping", "-c", "2", "-i", "0.2", "-W", "2",
                            "192.168.3.12"], capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stdout)

    def test_04_no_service_listening(self):
        # Another port in the same namespace: nothing listens there.
        code, out, _ = ctl(self.topo.gw, "--port", "8899", "status")
        self.assertEqual(code, 4)
        self.assertIn("refused", out)
        code, steps, _ = ctl_json(self.topo.gw, "--port", "8899", "--timeout", "0.3", "count")
        self.assertEqual(code, 4)
        self.assertEqual((steps[0]["result"], steps[0]["error"]), (None, "refused"))


if __name__ == "__main__":
    gwnet.require_privileged()
    sys.exit(0 if unittest.main(exit=False, verbosity=2).result.wasSuccessful() else 1)
