"""TCP to three slaves at once and to a device behind slave 2, on the strict
segment (a slave's stack takes only frames for its own station address):
1 MiB fetched from each slave in parallel, byte for byte, the slowest
taking at most 1.5 times the fastest; 1 MiB sent to each in parallel; ping
and curl to the device behind slave 2, which the gateway learns from its
answers and then reaches through slave 2 alone."""
import hashlib
import os
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bridgekit  # noqa: E402
from bridgekit import HTTP_PORT, HTTP_SERVER, slave_ip, slave_mac  # noqa: E402
import subprocess  # noqa: E402

SLAVES = (1, 2, 3)
DEVICE_SLAVE = 2
FILE_SIZE = 1024 * 1024
DEVICE_FILE_SIZE = 64 * 1024
CURL_TIMEOUT_S = 150
SLOWEST_OVER_FASTEST = 1.5


def parallel(jobs):
    """Runs each (key, function) on its own thread; {key: result}."""
    results = {}

    def run(key, function):
        results[key] = function()

    threads = [threading.Thread(target=run, args=job) for job in jobs]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results


def device_server(topo, k, root):
    proc = topo.popen_in(topo.device(k), [sys.executable, "-c", HTTP_SERVER, topo.device_ip(k),
                                          str(HTTP_PORT), root],
                         stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    if line.strip() != "ready":
        raise AssertionError("HTTP server behind slave %d did not start: %r" % (k, line))
    return proc


class ThreeSlavesAndADevice(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.bench = bridgekit.Bench(3, devices=[DEVICE_SLAVE]).__enter__()
        try:
            b = cls.bench
            rc, steps, err = b.up({k: slave_ip(k) for k in SLAVES})
            assert rc == 0, (steps, err)
            cls.root = os.path.join(b.topo.tmpdir, "www")
            os.mkdir(cls.root)
            cls.blob = bridgekit.random_file(os.path.join(cls.root, "blob.bin"), FILE_SIZE)
            with open(cls.blob, "rb") as f:
                cls.data = f.read()
            bridgekit.random_file(os.path.join(cls.root, "small.bin"), DEVICE_FILE_SIZE)
            for k in SLAVES:
                bridgekit.http_server(b.topo, k, cls.root)
            device_server(b.topo, DEVICE_SLAVE, cls.root)
        except BaseException:
            cls.bench.__exit__(*sys.exc_info())
            raise

    @classmethod
    def tearDownClass(cls):
        cls.bench.__exit__(None, None, None)

    def url(self, k, name):
        return "http://%s:%d/%s" % (slave_ip(k), HTTP_PORT, name)

    def test_1_mib_from_and_to_each_slave_in_parallel(self):
        b = self.bench

        def fetch(k):
            path = os.path.join(b.topo.tmpdir, "fetched-%d.bin" % k)
            return path, bridgekit.curl(b.gw, ["-o", path, self.url(k, "blob.bin")],
                                        CURL_TIMEOUT_S)

        fetched = parallel([(k, lambda k=k: fetch(k)) for k in SLAVES])
        seconds = {}
        for k in SLAVES:
            with self.subTest(download=k):
                path, (rc, figures, _, err) = fetched[k]
                self.assertEqual((rc, figures.get("http_code")), (0, "200"), err)
                with open(path, "rb") as f:
                    self.assertTrue(f.read() == self.data, "file from slave %d differs" % k)
                seconds[k] = float(figures["time_total"])
        if len(seconds) == len(SLAVES):
            self.assertLessEqual(max(seconds.values()),
                                 SLOWEST_OVER_FASTEST * min(seconds.values()), seconds)

        def send(k):
            return bridgekit.curl(b.gw, ["-H", "Expect:", "-T", self.blob,
                                         self.url(k, "upload")], CURL_TIMEOUT_S)

        sent = parallel([(k, lambda k=k: send(k)) for k in SLAVES])
        digest = hashlib.sha256(self.data).hexdigest()
        for k in SLAVES:
            with self.subTest(upload=k):
                rc, figures, body, err = sent[k]
                self.assertEqual((rc, figures.get("http_code")), (0, "200"), err)
                self.assertEqual(body.strip(), digest)

    def test_device_behind_slave_2(self):
        b = self.bench
        topo = b.topo
        address = topo.device_ip(DEVICE_SLAVE)
        b.capture_start()
        result = b.ping(address, 5)
        self.assertEqual(result.lost, 0, result.text)
        url = "http://%s:%d/small.bin" % (address, HTTP_PORT)
        path = os.path.join(topo.tmpdir, "small-fetched.bin")
        rc, figures, _, err = bridgekit.curl(b.gw, ["-o", path, url], CURL_TIMEOUT_S)
        capture = b.capture_stop()
        self.assertEqual((rc, figures.get("http_code")), (0, "200"), err)
        with open(path, "rb") as f, open(os.path.join(self.root, "small.bin"), "rb") as g:
            self.assertTrue(f.read() == g.read(), "file from the device differs")
        # Once learned, frames for the device go to slave 2 alone, to the
        # device's own address.
        frames = [d for d in bridgekit.mailbox_writes(bridgekit.read_datagrams(capture))
                  if d.eoe_type == bridgekit.EOE_TYPE_FRAGMENT and
                  d.field("ecat_mailbox.eoe.fragno") == "0" and d.field("ip.dst") == address]
        unicast = [d for d in frames if d.inner("eth.dst") == topo.device_mac(DEVICE_SLAVE)]
        self.assertTrue(unicast)
        self.assertEqual({d.slave for d in unicast}, {DEVICE_SLAVE})
        self.assertNotIn(slave_mac(DEVICE_SLAVE), {d.inner("eth.dst") for d in frames})


if __name__ == "__main__":
    bridgekit.require_privileged()
    unittest.main(verbosity=2)
