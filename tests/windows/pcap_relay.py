#!/usr/bin/env python3
"""Frame relay between the stand-in wpcap.dll and the EtherCAT veth.

Runs inside the gateway's network namespace (started there by the tests):

    pcap_relay.py --iface ecatA [--port 34980] [--max-seconds 120]

Every UDP datagram that reaches 127.0.0.1:PORT is one Ethernet frame and is
sent unchanged on IFACE through an AF_PACKET socket; every frame that
arrives on IFACE goes unchanged as one datagram to the address the last
datagram came from. Like a capture opened with pcap_open_live, which sees
the adapter's own sends as well, each frame sent is also handed back once,
before any answer to it can arrive. Prints "ready" once both sockets are
bound, and "relayed TO_IFACE FROM_IFACE ECHOED" on stderr when it ends: on
SIGTERM or SIGINT, or after --max-seconds at the latest.
"""
import argparse
import select
import signal
import socket
import sys
import time

ETH_P_ALL = 0x0003
PACKET_OUTGOING = 4
FRAME_MAX = 65535
POLL_S = 0.2
DEFAULT_PORT = 34980
DEFAULT_MAX_SECONDS = 300.0


class _Stop(Exception):
    pass


def _stop(signum, frame):
    raise _Stop()


def relay(iface, port, max_seconds):
    raw = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    counts = [0, 0, 0]
    try:
        raw.bind((iface, ETH_P_ALL))
        udp.bind(("127.0.0.1", port))
        print("ready", flush=True)
        peer = None
        deadline = time.monotonic() + max_seconds
        while time.monotonic() < deadline:
            readable, _, _ = select.select([raw, udp], [], [], POLL_S)
            if udp in readable:
                frame, peer = udp.recvfrom(FRAME_MAX)
                if frame:
                    raw.send(frame)
                    counts[0] += 1
                    udp.sendto(frame, peer)
                    counts[2] += 1
            if raw in readable:
                frame, address = raw.recvfrom(FRAME_MAX)
                # Another sender's frames in this namespace are not the line's.
                if address[2] != PACKET_OUTGOING and peer is not None:
                    udp.sendto(frame, peer)
                    counts[1] += 1
    except _Stop:
        pass
    finally:
        raw.close()
        udp.close()
        print("relayed %d %d %d" % tuple(counts), file=sys.stderr, flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--iface", required=True)
    parser.add_argument("--port", type=int, default=DEFAULT_PORT)
    parser.add_argument("--max-seconds", type=float, default=DEFAULT_MAX_SECONDS)
    args = parser.parse_args()
    signal.signal(signal.SIGTERM, _stop)
    signal.signal(signal.SIGINT, _stop)
    relay(args.iface, args.port, args.max_seconds)


if __name__ == "__main__":
    main()
