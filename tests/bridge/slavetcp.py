"""Lets a simulated slave's Linux TCP take segments that the gateway sends to
the Ethernet broadcast address.

The gateway puts FF:FF:FF:FF:FF:FF in front of every IP packet it carries to
a slave; an embedded slave stack takes a TCP segment addressed to its own IP
whatever the Ethernet destination, but Linux drops TCP that did not arrive as
PACKET_HOST. One nf_tables rule in the slave's namespace (prerouting, TCP
only: meta pkttype set host) makes the kernel behave like such a slave. It is
written over netlink directly because the nft tool is not installed here.

    add_tcp_host_rule(ns)     # raises OSError when the kernel refuses
"""
import os
import socket
import struct
import subprocess
import sys

NETLINK_NETFILTER = 12
NFNL_SUBSYS_NFTABLES = 10
NFNL_MSG_BATCH_BEGIN = 0x10
NFNL_MSG_BATCH_END = 0x11
NFT_MSG_NEWTABLE = 0
NFT_MSG_NEWCHAIN = 3
NFT_MSG_NEWRULE = 6
NLM_F_REQUEST = 0x001
NLM_F_ACK = 0x004
NLM_F_EXCL = 0x200
NLM_F_CREATE = 0x400
NLM_F_APPEND = 0x800
NLMSG_ERROR = 2
NLA_F_NESTED = 0x8000
NFPROTO_IPV4 = 2

NFTA_TABLE_NAME = 1
NFTA_CHAIN_TABLE = 1
NFTA_CHAIN_NAME = 3
NFTA_CHAIN_HOOK = 4
NFTA_CHAIN_TYPE = 7
NFTA_HOOK_HOOKNUM = 1
NFTA_HOOK_PRIORITY = 2
NF_INET_PRE_ROUTING = 0
NFTA_RULE_TABLE = 1
NFTA_RULE_CHAIN = 2
NFTA_RULE_EXPRESSIONS = 4
NFTA_LIST_ELEM = 1
NFTA_EXPR_NAME = 1
NFTA_EXPR_DATA = 2
NFTA_META_DREG = 1
NFTA_META_KEY = 2
NFTA_META_SREG = 3
NFT_META_L4PROTO = 16
NFT_META_PKTTYPE = 19
NFTA_CMP_SREG = 1
NFTA_CMP_OP = 2
NFTA_CMP_DATA = 3
NFT_CMP_EQ = 0
NFTA_IMMEDIATE_DREG = 1
NFTA_IMMEDIATE_DATA = 2
NFTA_DATA_VALUE = 1
NFT_REG_1 = 1
IPPROTO_TCP = 6
PACKET_HOST = 0

TABLE = b"gwtest\0"
CHAIN = b"pre\0"


def _attr(kind, payload):
    data = struct.pack("=HH", 4 + len(payload), kind) + payload
    return data + bytes((4 - len(data) % 4) % 4)


def _nest(kind, *attrs):
    return _attr(kind | NLA_F_NESTED, b"".join(attrs))


def _be32(v):
    return struct.pack(">I", v)


def _message(kind, flags, seq, family, body, res_id=0):
    payload = struct.pack("=BBH", family, 0, socket.htons(res_id)) + body
    return struct.pack("=IHHII", 16 + len(payload), kind, flags, seq, 0) + payload


def _expr(name, *attrs):
    return _nest(NFTA_LIST_ELEM, _attr(NFTA_EXPR_NAME, name), _nest(NFTA_EXPR_DATA, *attrs))


def _batch():
    nft = NFNL_SUBSYS_NFTABLES << 8
    new = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE
    table = _attr(NFTA_TABLE_NAME, TABLE)
    chain = (_attr(NFTA_CHAIN_TABLE, TABLE) + _attr(NFTA_CHAIN_NAME, CHAIN) +
             _nest(NFTA_CHAIN_HOOK, _attr(NFTA_HOOK_HOOKNUM, _be32(NF_INET_PRE_ROUTING)),
                   _attr(NFTA_HOOK_PRIORITY, _be32(0))) +
             _attr(NFTA_CHAIN_TYPE, b"filter\0"))
    exprs = _nest(
        NFTA_RULE_EXPRESSIONS,
        _expr(b"meta\0", _attr(NFTA_META_KEY, _be32(NFT_META_L4PROTO)),
              _attr(NFTA_META_DREG, _be32(NFT_REG_1))),
        _expr(b"cmp\0", _attr(NFTA_CMP_SREG, _be32(NFT_REG_1)),
              _attr(NFTA_CMP_OP, _be32(NFT_CMP_EQ)),
              _nest(NFTA_CMP_DATA, _attr(NFTA_DATA_VALUE, bytes([IPPROTO_TCP])))),
        _expr(b"immediate\0", _attr(NFTA_IMMEDIATE_DREG, _be32(NFT_REG_1)),
              _nest(NFTA_IMMEDIATE_DATA, _attr(NFTA_DATA_VALUE, bytes([PACKET_HOST])))),
        _expr(b"meta\0", _attr(NFTA_META_KEY, _be32(NFT_META_PKTTYPE)),
              _attr(NFTA_META_SREG, _be32(NFT_REG_1))))
    rule = _attr(NFTA_RULE_TABLE, TABLE) + _attr(NFTA_RULE_CHAIN, CHAIN) + exprs
    return b"".join([
        _message(NFNL_MSG_BATCH_BEGIN, NLM_F_REQUEST, 1, 0, b"", NFNL_SUBSYS_NFTABLES),
        _message(nft | NFT_MSG_NEWTABLE, new, 2, NFPROTO_IPV4, table),
        _message(nft | NFT_MSG_NEWCHAIN, new, 3, NFPROTO_IPV4, chain),
        _message(nft | NFT_MSG_NEWRULE, new | NLM_F_APPEND, 4, NFPROTO_IPV4, rule),
        _message(NFNL_MSG_BATCH_END, NLM_F_REQUEST, 5, 0, b"", NFNL_SUBSYS_NFTABLES),
    ])


def install_here():
    """Adds the rule in the calling process's namespace; 0 or -errno."""
    sock = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, NETLINK_NETFILTER)
    try:
        sock.bind((0, 0))
        sock.settimeout(2.0)
        sock.send(_batch())
        acked = 0
        while acked < 3:
            data = sock.recv(65536)
            pos = 0
            while pos + 16 <= len(data):
                length, kind, _, seq, _ = struct.unpack_from("=IHHII", data, pos)
                if kind == NLMSG_ERROR:
                    err = struct.unpack_from("=i", data, pos + 16)[0]
                    if err != 0:
                        return err
                    acked += 1
                pos += (length + 3) & ~3
        return 0
    finally:
        sock.close()


def add_tcp_host_rule(ns):
    """Installs the rule inside namespace ns; raises OSError on a refusal."""
    out = subprocess.run(["ip", "netns", "exec", ns, sys.executable, os.path.abspath(__file__)],
                         capture_output=True, text=True, timeout=30)
    if out.returncode != 0:
        raise OSError("nf_tables rule in %s refused: %s%s" % (ns, out.stdout, out.stderr))


if __name__ == "__main__":
    rc = install_here()
    if rc != 0:
        print("netlink error %d (%s)" % (rc, os.strerror(-rc)))
        sys.exit(1)
