// Sizes, addresses and times of the EoE bridge, named once.
#pragma once

#include <cstdint>

#include "ecat/ecat_config.h"

constexpr int EOE_TABLE_SIZE = 128; // entries 0..127, indexed by slave number
constexpr int EOE_LAST_ENTRY = EOE_TABLE_SIZE - 1;
constexpr int EOE_FRAME_MAX = 1536; // largest Ethernet frame on the EtherCAT side
constexpr int ETH_HEADER_LEN = 14;
constexpr int PROCESS_IMAGE_SIZE = 4096;
constexpr uint16_t EOE_PAUSE_MS_DEFAULT = GW_EOE_PAUSE_MS; // CMake cache, 0: unpaced
constexpr uint32_t MICROSECONDS_PER_MILLISECOND = 1000;

// 192.168.3.1/24, gateway 192.168.3.1, as host-order numbers.
constexpr uint32_t GATEWAY_IP_HOST = 0xC0A80301u;
constexpr uint32_t GATEWAY_NETMASK_HOST = 0xFFFFFF00u;
constexpr uint32_t GATEWAY_GW_HOST = 0xC0A80301u;

// Results of the EoE commands.
constexpr int32_t RESULT_EOE_CONFIG_FAILED = -4;
constexpr int32_t RESULT_SLAVE_STATE_INVALID = -6;
// eoe_startup_init: stack_queue could not be created.
constexpr int32_t EOE_STARTUP_FAILED = -1;

// --- Master calls -------------------------------------------------------
constexpr uint8_t EOE_PORT = 0;
constexpr int EOE_SET_IP_TIMEOUT_US = 2000000;     // slave's answer to its IP parameters
constexpr int EOE_SEND_TIMEOUT_US = EC_TIMEOUTTXM; // each fragment to find the mailbox free
constexpr int EOE_RECEIVE_TIMEOUT_US = 0;          // look at the read mailbox once
constexpr uint16_t EOE_SLAVE_STATE_PRE_OP = 2;     // exactly PRE-OP, error flag clear

// --- Hardware addresses -------------------------------------------------
// The EoE MAC of slave S is EOE_MAC_BASE + S written least significant
// byte first; the gateway interface is slave "0".
constexpr uint64_t EOE_MAC_BASE = 0x010203040000ull;
constexpr int ETH_ADDR_LEN = 6;
constexpr uint8_t ETH_BROADCAST_BYTE = 0xFF;
// Source address in front of the PC's IP packets (not the gateway MAC).
constexpr uint8_t EOE_PC_SOURCE_BYTE = 0x01;

// --- Neighbours on the EtherCAT side ---------------------------------------
// Every configured slave and the devices behind EoE switch ports.
constexpr int EOE_NEIGHBOUR_TABLE_SIZE = 256;
// A station silent this long is resolved again (as a PC's ARP cache would).
constexpr int64_t EOE_NEIGHBOUR_LIFETIME_US = 300LL * 1000 * 1000;

// --- Ethernet II (IEEE 802.3 clause 3.1.1, type field) ------------------
constexpr int ETH_DEST_OFFSET = 0;
constexpr int ETH_SOURCE_OFFSET = 6;
constexpr int ETH_TYPE_OFFSET = 12;
constexpr uint16_t ETH_TYPE_IPV4 = 0x0800;
constexpr uint16_t ETH_TYPE_ARP = 0x0806;

// --- Transmit -----------------------------------------------------------
// Room for an IP packet from the PC behind the 14-byte header.
constexpr int EOE_TX_PAYLOAD_MAX = EOE_FRAME_MAX - ETH_HEADER_LEN; // 1522
// Destination key: frame bytes 30..33, byte 30 most significant (the IPv4
// destination address behind a 14-byte header).
constexpr int EOE_KEY_OFFSET = 30;
constexpr int EOE_KEY_END = EOE_KEY_OFFSET + 4;

// --- EoE mailbox (ETG.1000.6 mailbox header, ETG.1000.6 EoE header) -----
// Layout (little-endian): 0 length, 2 station address, 4 channel/priority,
// 5 type (bits 0-3) and counter, 6 frame info 1, 8 frame info 2, 10 data.
constexpr int EOE_MAILBOX_BUFFER = EC_MAXMBX + 1; // one ec_mbxbuft, 1487 bytes
constexpr int MBX_LENGTH_OFFSET = 0;
constexpr int MBX_TYPE_OFFSET = 5;
constexpr uint8_t MBX_TYPE_MASK = 0x0F;
constexpr uint8_t MBX_TYPE_EOE = 2;
constexpr int EOE_INFO1_OFFSET = 6;
constexpr int EOE_INFO2_OFFSET = 8;
constexpr int EOE_DATA_OFFSET = 10;
constexpr uint16_t EOE_HEADER_LEN = 4; // frame info 1 and 2, counted in the mailbox length
// Frame info 1.
constexpr uint16_t EOE_INFO1_FRAME_TYPE_MASK = 0x000F; // 0: fragment data
constexpr uint16_t EOE_INFO1_LAST_FRAGMENT = 1u << 8;
constexpr uint16_t EOE_INFO1_TIME_APPENDED = 1u << 9;
// Frame info 2.
constexpr uint16_t EOE_INFO2_FRAGMENT_MASK = 0x3F;
constexpr int EOE_INFO2_FRAGMENT_SHIFT = 0;
constexpr uint16_t EOE_INFO2_OFFSET_MASK = 0x3F;
constexpr int EOE_INFO2_OFFSET_SHIFT = 6;
constexpr uint16_t EOE_INFO2_FRAME_MASK = 0x0F;
constexpr int EOE_INFO2_FRAME_SHIFT = 12;
constexpr int EOE_OFFSET_UNIT = 32; // offset field counts 32-byte units
constexpr int EOE_TIME_STAMP_LEN = 4;

// Results of one fragment-hook call (trace only; the hook returns 0).
constexpr int EOE_FRAGMENT_FRAME_DONE = 1;
constexpr int EOE_FRAGMENT_PENDING = 0;
constexpr int EOE_FRAGMENT_OUT_OF_SEQUENCE = -11; // invalid receive data, negated
constexpr int EOE_FRAGMENT_NOT_EOE = -3;          // packet error, negated
// The receive worker's schedule. Traffic (a mailbox read or sent) this
// recent keeps it reading the line's mailbox status pass after pass; after
// that it checks the status this often, one frame for the line, and a send
// toward a slave wakes it at once. Each idle check costs about 0.1 ms of
// a core; every 20 ms keeps an idle bridge near 0.5 % of a core, and only
// a slave that speaks first on an idle line waits for it.
// While busy, paced, it checks every tenth of the pause: the wait that
// adds is small beside the pause itself, and the line carries a tenth of
// the frames. Unpaced it checks pass after pass.
constexpr int64_t EOE_RECEIVE_BUSY_US = 100000;
constexpr int64_t EOE_RECEIVE_IDLE_POLL_US = 20000;
constexpr uint32_t EOE_RECEIVE_BUSY_POLL_PARTS = 10;
// Busy polling (BUSY_POLL_US), unpaced: the spin between two passes.
constexpr int64_t EOE_RECEIVE_BUSY_GAP_US = 20;
// ... and how long it then waits at most for a mailbox write that runs:
// longer than a write takes, far shorter than one that waits for a full
// mailbox, which the next status read may be what frees.
constexpr int64_t EOE_RECEIVE_GIVE_WAY_MAX_US = 200;
// A slave whose status read said nothing (working counter not 1: a frame
// lost or damaged, two stations on one address) is polled on its own, its
// status and then its mailbox, at most this often.
constexpr int64_t EOE_RECEIVE_UNKNOWN_POLL_US = 20000;
// A slave that does not answer its own poll either (off the line, its
// link cut) is polled half as often after each such poll, down to once in
// this long: the pause after each try would otherwise cost the slaves
// that do answer one pause in every two periods. A status read that
// answers ends the slow-down.
constexpr int64_t EOE_RECEIVE_UNKNOWN_POLL_MAX_US = 1000LL * 1000;
// Unpaced: reads of one slave's mailbox chained at once behind the one its
// status showed (a 1514-byte frame in 128-byte mailboxes takes 13). The
// limit bounds what one busy slave costs the others of the pass.
constexpr int EOE_RECEIVE_CHAIN_MAX = 16;
// The stack worker sleeps until the stack's next timer, at most this long.
constexpr int64_t EOE_STACK_SLEEP_MAX_US = 1000000;
// eoe_receive_worker's result when it cannot allocate its mailbox buffer.
constexpr int EOE_RECEIVE_NO_BUFFER = -5;
// Counted as a slave's last error when one of its frames claimed the
// source address of another station.
constexpr int EOE_FRAME_FORGED_SOURCE = -12;
// A hostile slave's warnings: at most one line of each kind this often.
constexpr int64_t EOE_RECEIVE_WARNING_INTERVAL_US = 1000000;

// --- IPv4 (RFC 791) ---------------------------------------------------------
constexpr int IPV4_HEADER_MIN = 20;
constexpr int IPV4_SOURCE_OFFSET = ETH_HEADER_LEN + 12; // behind the Ethernet header

// --- ARP over Ethernet (RFC 826) ------------------------------------------
constexpr int ARP_FRAME_LEN = ETH_HEADER_LEN + 28; // 42: header and a full message
constexpr int ARP_HTYPE_OFFSET = ETH_HEADER_LEN + 0;
constexpr int ARP_PTYPE_OFFSET = ETH_HEADER_LEN + 2;
constexpr int ARP_HLEN_OFFSET = ETH_HEADER_LEN + 4;
constexpr int ARP_PLEN_OFFSET = ETH_HEADER_LEN + 5;
constexpr int ARP_OPCODE_OFFSET = ETH_HEADER_LEN + 6;
constexpr int ARP_SENDER_MAC_OFFSET = ETH_HEADER_LEN + 8;
constexpr int ARP_SENDER_IP_OFFSET = ETH_HEADER_LEN + 14;
constexpr int ARP_TARGET_MAC_OFFSET = ETH_HEADER_LEN + 18;
constexpr int ARP_TARGET_IP_OFFSET = ETH_HEADER_LEN + 24;
constexpr uint16_t ARP_HTYPE_ETHERNET = 1;
constexpr uint8_t ARP_HLEN_ETHERNET = 6;
constexpr uint8_t ARP_PLEN_IPV4 = 4;
constexpr uint16_t ARP_OP_REQUEST = 1;

// --- gateway_netif ----------------------------------------------------------
constexpr uint16_t GATEWAY_NETIF_MTU = EOE_FRAME_MAX;

// --- Addressing and failure isolation toward the slaves ---------------------
// A slave whose send failed is left out for this long, doubling at each
// further failure up to the limit; packets for other slaves pass it.
constexpr int64_t EOE_BACKOFF_FIRST_US = 100LL * 1000;
constexpr int64_t EOE_BACKOFF_MAX_US = 1000LL * 1000;
// A send to a slave that is already failing waits this long for its
// mailbox instead of EOE_SEND_TIMEOUT_US, so that probing it costs the
// other slaves little.
constexpr int EOE_PROBE_SEND_TIMEOUT_US = 10000;
// While PC packets for a held-back slave wait in adapter_queue, a push
// there signals nobody (the queue holds packets of the tag already), so the
// transmit worker looks at the queue again this often.
constexpr int64_t EOE_TX_HELD_RECHECK_US = 1000;
// A closed master tells nobody when it is ready again: the packets that
// wait for it are looked at again this often.
constexpr int64_t EOE_TX_CLOSED_RECHECK_US = 10000;
// Longest sleep of an idle transmit worker. A push or eoe_transmit_wake
// ends it sooner; this only bounds a stop flag set without the wake.
constexpr int64_t EOE_TX_IDLE_WAIT_US = 100000;
// An unknown destination is asked for with ARP at most this often.
constexpr int64_t EOE_RESOLVE_INTERVAL_US = 1000LL * 1000;
// Destinations being resolved at once; the oldest gives way.
constexpr int EOE_RESOLVE_SLOTS = 16;
// The gateway's own address on the EtherCAT side (lwIP's interface): the
// source of every frame toward the slaves and the sender of its requests.
constexpr uint16_t EOE_GATEWAY_STATION = 0; // eoe_mac_of(0): 00:00:04:03:02:01
constexpr uint8_t ETH_GROUP_BIT = 0x01;     // first octet: group (multicast) address
// IPv4 multicast 224.0.0.0/4 maps to 01:00:5E and the low 23 bits (RFC 1112).
constexpr uint32_t IPV4_MULTICAST_MASK = 0xF0000000u;
constexpr uint32_t IPV4_MULTICAST_NET = 0xE0000000u;
constexpr uint32_t IPV4_MULTICAST_MAC_BITS = 0x007FFFFFu;
constexpr uint8_t ETH_IPV4_MULTICAST_PREFIX[3] = {0x01, 0x00, 0x5E};
constexpr uint32_t IPV4_LIMITED_BROADCAST = 0xFFFFFFFFu;
