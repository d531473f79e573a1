"""TCP through the bridge: a 256 KiB file fetched with curl from an HTTP
server in slave 1's namespace and one sent to it, byte for byte, with the
slave's default mailbox (two fragments per full frame) and with a 128-byte
mailbox (sixteen); the capture decodes cleanly and shows the fragments."""
import hashlib
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bridgekit  # noqa: E402
from bridgekit import HTTP_PORT, slave_ip  # noqa: E402

FILE_SIZE = 256 * 1024
CURL_TIMEOUT_S = 100
# EoE fragment data is cut in 32-byte units: a mailbox of M bytes carries
# (M - 6 - 4) // 32 * 32 bytes of frame in every fragment but the last.
MAILBOX_HEADERS = 6 + 4
EOE_UNIT = 32
FULL_FRAME = 1514

CASES = [
    # name, mailbox size of slave 1 (None: the simulator's default, 1486)
    ("default mailbox", None),
    ("128-byte mailbox", 128),
]


def fragments_per_frame(mailbox, frame=FULL_FRAME):
    per = (mailbox - MAILBOX_HEADERS) // EOE_UNIT * EOE_UNIT
    return -(-frame // per)


class FileTransfer(unittest.TestCase):
    def test_256_kib_both_ways(self):
        for name, mailbox in CASES:
            with self.subTest(name):
                self._transfer(mailbox)

    def _transfer(self, mailbox):
        args = {"mailbox_sizes": {1: mailbox}} if mailbox else {}
        with bridgekit.Bench(1, **args) as b:
            root = os.path.join(b.topo.tmpdir, "www")
            os.mkdir(root)
            blob = bridgekit.random_file(os.path.join(root, "blob.bin"), FILE_SIZE)
            with open(blob, "rb") as f:
                data = f.read()
            b.capture_start()
            rc, steps, err = b.up({1: slave_ip(1)})
            self.assertEqual(rc, 0, (steps, err))
            bridgekit.http_server(b.topo, 1, root)
            url = "http://%s:%d/" % (slave_ip(1), HTTP_PORT)

            fetched = os.path.join(b.topo.tmpdir, "fetched.bin")
            rc, figures, _, err = bridgekit.curl(b.gw, ["-o", fetched, url + "blob.bin"],
                                                 CURL_TIMEOUT_S)
            self.assertEqual((rc, figures.get("http_code")), (0, "200"), err)
            with open(fetched, "rb") as f:
                self.assertTrue(f.read() == data, "fetched file differs")

            rc, figures, body, err = bridgekit.curl(
                b.gw, ["-H", "Expect:", "-T", blob, url + "upload"], CURL_TIMEOUT_S)
            self.assertEqual((rc, figures.get("http_code")), (0, "200"), err)
            self.assertEqual(body.strip(), hashlib.sha256(data).hexdigest())

            capture = b.capture_stop()
            self.assertEqual(bridgekit.capture_problems(capture), [])
            if mailbox:
                self._check_fragments(bridgekit.read_datagrams(capture), mailbox)

    def _check_fragments(self, datagrams, mailbox):
        fragments = [d for d in datagrams if d.slave == 1 and
                     d.eoe_type == bridgekit.EOE_TYPE_FRAGMENT]
        sent = {int(d.field("ecat_mailbox.eoe.fragno")) for d in fragments
                if d.cmd == bridgekit.ECAT_FPWR and d.is_request}
        read = {int(d.field("ecat_mailbox.eoe.fragno")) for d in fragments
                if d.cmd == bridgekit.ECAT_FPRD and not d.is_request}
        # Full frames went both ways, each in as many fragments as the
        # mailbox size gives, and no fragment was longer than the mailbox.
        last = fragments_per_frame(mailbox) - 1
        self.assertEqual((max(sent), max(read)), (last, last))
        lengths = {int(d.field("ecat_mailbox.length")) for d in fragments}
        self.assertLessEqual(max(lengths), mailbox - 6)

if __name__ == "__main__":
    bridgekit.require_privileged()
    unittest.main(verbosity=2)
