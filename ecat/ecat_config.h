// Sizes and time-outs of the EtherCAT master layer, named once.
#pragma once

#include <cstdint>

constexpr int EC_MAXSLAVE = 200; // slave list entries, entry 0 included
constexpr int EC_MAXGROUP = 2;
constexpr int EC_MAXMBX = 1486; // largest mailbox in bytes
constexpr int EC_MAXNAME = 40;
constexpr int EC_EOE_DNS_NAME_LENGTH = 32;

constexpr int EC_TIMEOUTRET = 2000;      // us, one frame round trip
constexpr int EC_TIMEOUTRET3 = 6000;     // us, AL control write
constexpr int EC_TIMEOUTSAFE = 20000;    // us, a safe read during configuration
constexpr int EC_TIMEOUTEEP = 20000;     // us, one SII EEPROM access
constexpr int EC_TIMEOUTTXM = 200000;    // us, write mailbox to become free
constexpr int EC_TIMEOUTRXM = 700000;    // us, read mailbox to fill
constexpr int EC_TIMEOUTSTATE = 2000000; // us, a state change during configuration

constexpr int EC_ERR_TIMEOUT = -5; // result code of a mailbox exchange that timed out

// ---------------------------------------------------------------------------
// Internals of the layer. Wire facts follow the EtherCAT documents
// (ETG.1000.4 data link layer, ETG.1000.6 application layer and mailbox
// protocols), the ESC register description and ETG.2010 (SII EEPROM).

constexpr int EC_ERR_PACKET = -3;      // an answer of another kind than awaited
constexpr int EC_ERR_MBX_ERROR = -7;   // the slave answered with a mailbox error reply
constexpr int EC_ERR_CLOSED = -9;      // the master is not open
constexpr int EC_ERR_NO_MAILBOX = -10; // the slave has no mailbox
constexpr int EC_ERR_WKC = -12;        // a datagram was not taken (working counter short)

// Frames: Ethernet II, broadcast destination, EtherType 0x88A4.
constexpr uint16_t EC_ETHERTYPE = 0x88A4;
constexpr int EC_ETH_HEADER = 14; // destination, source, type
constexpr int EC_ETH_ADDR = 6;
constexpr int EC_FRAME_MIN = 60;   // shortest Ethernet frame without FCS
constexpr int EC_FRAME_MAX = 1514; // longest Ethernet frame without FCS
constexpr int EC_ECAT_HEADER = 2;  // EtherCAT frame header: length 11 bits, type 4 bits
constexpr uint16_t EC_ECAT_LEN_MASK = 0x07FF;
constexpr int EC_ECAT_TYPE_SHIFT = 12;
constexpr uint16_t EC_ECAT_TYPE_DLPDU = 1; // EtherCAT datagrams
constexpr int EC_DGRAM_HEADER = 10;        // cmd, idx, address (4), length/flags, IRQ
constexpr int EC_WKC_SIZE = 2;
constexpr uint16_t EC_DGRAM_LEN_MASK = 0x07FF;
constexpr uint16_t EC_DGRAM_CIRCULATING = 0x4000;
constexpr uint16_t EC_DGRAM_MORE = 0x8000;
// Room for datagram data in one frame: one datagram fills it with 1486 bytes.
constexpr int EC_FRAME_PAYLOAD = EC_FRAME_MAX - EC_ETH_HEADER - EC_ECAT_HEADER;
constexpr int EC_MAX_DGRAM_DATA = EC_FRAME_PAYLOAD - EC_DGRAM_HEADER - EC_WKC_SIZE;
constexpr int EC_MAX_DGRAMS_PER_FRAME = 64; // bound of the reply matcher

// EtherCAT commands (ETG.1000.4, datagram command types).
enum : uint8_t {
    EC_CMD_NOP = 0,
    EC_CMD_APRD = 1,
    EC_CMD_APWR = 2,
    EC_CMD_APRW = 3,
    EC_CMD_FPRD = 4,
    EC_CMD_FPWR = 5,
    EC_CMD_FPRW = 6,
    EC_CMD_BRD = 7,
    EC_CMD_BWR = 8,
    EC_CMD_BRW = 9,
    EC_CMD_LRD = 10,
    EC_CMD_LWR = 11,
    EC_CMD_LRW = 12,
    EC_CMD_ARMW = 13,
    EC_CMD_FRMW = 14,
};

// ESC registers (ESC register description, section II).
constexpr uint16_t EC_REG_TYPE = 0x0000;
constexpr uint16_t EC_REG_STADR = 0x0010;  // configured station address
constexpr uint16_t EC_REG_ALCTL = 0x0120;  // AL control
constexpr uint16_t EC_REG_ALSTAT = 0x0130; // AL status; 0x0134 AL status code
constexpr int EC_ALSTAT_READ_LEN = 6;      // AL status, reserved, AL status code
constexpr int EC_ALSTAT_CODE_OFFSET = 4;
constexpr uint16_t EC_REG_EEPCFG = 0x0500; // EEPROM configuration / PDI access
constexpr uint16_t EC_REG_EEPCTL = 0x0502; // EEPROM control/status
constexpr int EC_EEP_CMD_LEN = 6;          // control/status word and 32-bit address
constexpr int EC_EEP_READ_LEN = 14;        // control/status, address, 8 data bytes
constexpr int EC_EEP_DATA_OFFSET = 6;      // data (0x0508) within that read
constexpr uint16_t EC_REG_FMMU0 = 0x0600;
constexpr uint16_t EC_REG_FMMU_COUNT = 0x0004; // FMMUs the ESC has
// The read mailbox status of slave s, mapped by one FMMU of its own to
// the logical byte EC_MBXSTATUS_LOGICAL + s: one logical read gives the
// line's. Far above the process image, which starts at 0.
constexpr uint32_t EC_MBXSTATUS_LOGICAL = 0x10000000u;
constexpr int EC_FMMU_SIZE = 16;
constexpr int EC_FMMU_CLEAR_COUNT = 16;
constexpr uint16_t EC_REG_SM0 = 0x0800;
constexpr int EC_SM_SIZE = 8;
constexpr int EC_SM_CLEAR_COUNT = 8;
constexpr int EC_SM_STATUS_OFFSET = 5;

// EEPROM control/status bits.
constexpr uint16_t EC_EEP_CMD_READ = 0x0100;
constexpr uint16_t EC_EEP_READ8 = 0x0040; // ESC reads 8 bytes per command
constexpr uint16_t EC_EEP_ERR_CHECKSUM = 0x0800;
constexpr uint16_t EC_EEP_ERR_LOAD = 0x1000;
constexpr uint16_t EC_EEP_ERR_CMD = 0x2000; // missing acknowledge or invalid command
constexpr uint16_t EC_EEP_ERR_WRITE = 0x4000;
constexpr uint16_t EC_EEP_BUSY = 0x8000;
constexpr int EC_EEP_CMD_RETRIES = 3;

// Sync manager register fields.
constexpr uint8_t EC_SM_CTRL_MBX_WRITE = 0x26; // mailbox, ECAT writes, PDI interrupt
constexpr uint8_t EC_SM_CTRL_MBX_READ = 0x22;  // mailbox, ECAT reads, PDI interrupt
constexpr uint8_t EC_SM_CTRL_DIR_MASK = 0x0C;
constexpr uint8_t EC_SM_CTRL_DIR_WRITE = 0x04; // ECAT writes (outputs)
constexpr uint8_t EC_SM_STATUS_MBX_FULL = 0x08;
constexpr uint8_t EC_SM_ENABLE = 0x01;
constexpr int EC_SM_ACTIVATE_OFFSET = 6;    // activate: enable, repeat request
constexpr int EC_SM_PDI_CONTROL_OFFSET = 7; // PDI control: deactivate, repeat acknowledge
constexpr uint8_t EC_SM_REPEAT = 0x02;      // repeat request / acknowledge bit

// FMMU entry fields.
constexpr uint8_t EC_FMMU_TYPE_READ = 0x01;
constexpr uint8_t EC_FMMU_TYPE_WRITE = 0x02;
constexpr uint8_t EC_FMMU_ACTIVE = 0x01;
constexpr uint8_t EC_FMMU_STOP_BIT = 7;

// Station addresses given during configuration: 0x1001 for the first slave.
constexpr uint16_t EC_NODE_OFFSET = 0x1000;
constexpr int EC_MAX_SLAVES = EC_MAXSLAVE - 1; // entry 0 stands for all

// AL state field of AL status / AL control.
constexpr uint16_t EC_STATE_MASK = 0x0F;
constexpr uint16_t EC_STATE_WITH_ERROR_MASK = 0x1F;

// SII EEPROM word addresses (ETG.2010, SII word map).
constexpr uint16_t EC_SII_ALIAS = 0x0004;
constexpr uint16_t EC_SII_IDENTITY = 0x0008; // vendor, product, revision, serial: 8 words
constexpr int EC_SII_IDENTITY_WORDS = 8;
constexpr uint16_t EC_SII_STD_MBX = 0x0018; // receive offset/size, send offset/size
constexpr int EC_SII_STD_MBX_WORDS = 5;     // and the mailbox protocols word (0x1C)
constexpr uint16_t EC_SII_FIRST_CATEGORY = 0x0040;
constexpr uint16_t EC_SII_CAT_SYNCM = 41;
constexpr uint16_t EC_SII_CAT_END = 0xFFFF;
constexpr uint16_t EC_SII_CAT_TYPE_MASK = 0x7FFF;
constexpr int EC_SII_CAT_WALK_MAX = 64;       // categories looked at before giving up
constexpr uint16_t EC_SII_WORDS_MAX = 0x8000; // word addresses beyond are not read
constexpr int EC_SII_SYNCM_ENTRY = 8;         // start, length, control, status, enable, type
constexpr int EC_SII_SYNCM_MAX = 8;           // sync managers kept per slave
constexpr uint8_t EC_SII_SM_MBX_OUT = 1;
constexpr uint8_t EC_SII_SM_MBX_IN = 2;
constexpr uint8_t EC_SII_SM_PD_OUT = 3;
constexpr uint8_t EC_SII_SM_PD_IN = 4;
constexpr uint16_t EC_MBXPROT_EOE = 0x0002;
constexpr int EC_PD_SM_PER_SLAVE = 4; // process data sync managers mapped per slave on average

// Mailbox header (ETG.1000.6, mailbox header: length, address, channel/priority,
// type/counter).
constexpr int EC_MBX_HEADER = 6;
constexpr uint8_t EC_MBX_TYPE_MASK = 0x0F;
constexpr int EC_MBX_CNT_SHIFT = 4;
constexpr uint8_t EC_MBX_CNT_MASK = 0x07;
constexpr uint8_t EC_MBX_CNT_MAX = 7;
enum : uint8_t {
    EC_MBX_TYPE_ERROR = 0x00,
    EC_MBX_TYPE_EOE = 0x02,
    EC_MBX_TYPE_COE = 0x03,
};
constexpr uint16_t EC_COE_SERVICE_SHIFT = 12;
constexpr uint16_t EC_COE_EMERGENCY = 1;
constexpr int EC_MBX_ERROR_LIST = 32; // mailbox error replies and emergencies kept

// EoE header (ETG.1000.6, EoE: frame info 1 and 2) and its services.
constexpr int EC_EOE_HEADER = 4;
constexpr uint16_t EC_EOE_TYPE_MASK = 0x000F;
constexpr int EC_EOE_PORT_SHIFT = 4;
constexpr uint16_t EC_EOE_PORT_MASK = 0x000F;
constexpr uint16_t EC_EOE_LAST_FRAGMENT = 0x0100;
constexpr uint16_t EC_EOE_FRAG_MASK = 0x003F;
constexpr int EC_EOE_OFFSET_SHIFT = 6;
constexpr uint16_t EC_EOE_OFFSET_MASK = 0x003F;
constexpr int EC_EOE_FRAME_SHIFT = 12;
constexpr uint16_t EC_EOE_FRAME_MASK = 0x000F;
constexpr int EC_EOE_UNIT = 32; // offsets and sizes travel in 32-byte units
enum : uint16_t {
    EC_EOE_FRAG_DATA = 0,
    EC_EOE_SET_IP_REQ = 2,
    EC_EOE_SET_IP_RESP = 3,
};
// Set-IP-parameter request body: flags, MAC, IP, netmask, gateway, DNS server,
// DNS name (58 bytes; 62 with the EoE header).
constexpr int EC_EOE_SETIP_BODY = 4 + EC_ETH_ADDR + 4 * 4 + EC_EOE_DNS_NAME_LENGTH;
constexpr uint32_t EC_EOE_SETIP_MAC = 0x01;
constexpr uint32_t EC_EOE_SETIP_IP = 0x02;
constexpr uint32_t EC_EOE_SETIP_SUBNET = 0x04;
constexpr uint32_t EC_EOE_SETIP_GATEWAY = 0x08;
constexpr uint32_t EC_EOE_SETIP_DNS_IP = 0x10;
constexpr uint32_t EC_EOE_SETIP_DNS_NAME = 0x20;
constexpr int EC_EOE_MAX_FRAGMENTS = 64;                           // 6-bit fragment number
constexpr int EC_EOE_MAX_FRAME = EC_EOE_OFFSET_MASK * EC_EOE_UNIT; // 6-bit size field

// Polling and retry pacing.
constexpr int EC_POLL_US = 100;        // between two looks at a busy EEPROM
constexpr int EC_MBX_POLL_US = 200;    // between two looks at a mailbox awaited
constexpr int EC_STATE_POLL_US = 1000; // between two looks at AL states awaited
constexpr int EC_MAX_PORTS = 4;        // contexts that can be opened in one process
constexpr int EC_LOG_REMEMBERED = 16;  // distinct failures logged once per opening

// The system's NIC on Windows: Npcap's wpcap.dll, loaded at run time.
constexpr int EC_PCAP_SNAPLEN = 65536;     // bytes captured of a frame: all of it
constexpr int EC_PCAP_PROMISCUOUS = 1;     // every frame of the segment, whatever its destination
constexpr int EC_PCAP_READ_TIMEOUT_MS = 1; // one pcap_next_ex waits at most this long
constexpr int EC_PCAP_ERRBUF = 256;        // pcap's error text buffer
// Frames sent and remembered per handle, to know them when the capture hands
// them back as if received.
constexpr int EC_PCAP_SENT_REMEMBERED = 4;
// The station's address when no adapter of the system has the device's
// {GUID} (a stand-in capture library): locally administered, unicast.
constexpr uint8_t EC_STAND_IN_MAC[6] = {0x02, 0x00, 0x00, 0x45, 0x43, 0x01};
