// Sizes, addresses and time-outs of the simulated EtherCAT segment, named once.
//
// Register addresses and bit layouts follow the public ESC register
// description (ESC datasheet section II) and the slave information interface
// layout (ETG.1000.6 / ETG.2010); mailbox and EoE headers follow ETG.1000.6
// as Wireshark's packet-ecatmb.c decodes them.
#pragma once

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------- segment
constexpr int SIM_MAX_SLAVES = 199;
constexpr int SIM_MIN_SLAVES = 1;

// ------------------------------------------------------------ Ethernet
constexpr size_t ETH_ADDR_LEN = 6;
constexpr size_t ETH_HEADER_LEN = 14;
constexpr size_t ETH_DST_OFFSET = 0;
constexpr size_t ETH_SRC_OFFSET = 6;
constexpr size_t ETH_TYPE_OFFSET = 12;
constexpr uint16_t ETHERTYPE_ECAT = 0x88A4;
constexpr uint16_t ETHERTYPE_ARP = 0x0806;
constexpr uint16_t ETHERTYPE_IPV4 = 0x0800;
// Largest frame the segment handles (no FCS); EtherCAT frames are at most
// 1514 bytes, the buffer leaves room for a larger MTU on the veth.
constexpr size_t SIM_FRAME_BUFFER = 2048;
constexpr size_t ETH_MAX_FRAME = 1514;
// A real ESC port sets this bit in the first source address byte of every
// frame it sends back towards the master.
constexpr uint8_t ESC_SOURCE_MAC_MARK = 0x02;
// Group (multicast) bit of the first address byte: Linux refuses such an
// address on a TAP device.
constexpr uint8_t ETH_GROUP_BIT = 0x01;

// ARP inside an Ethernet frame (RFC 826, Ethernet/IPv4 only).
constexpr size_t ARP_SENDER_HW_OFFSET = ETH_HEADER_LEN + 8;
constexpr size_t ARP_TARGET_HW_OFFSET = ETH_HEADER_LEN + 18;
constexpr size_t ARP_FRAME_MIN = ETH_HEADER_LEN + 28;

// ------------------------------------------------------ EtherCAT frame
// Frame header: bits 0-10 length, bit 11 reserved, bits 12-15 type.
constexpr size_t ECAT_HEADER_LEN = 2;
constexpr uint16_t ECAT_HEADER_LENGTH_MASK = 0x07FF;
constexpr int ECAT_HEADER_TYPE_SHIFT = 12;
constexpr uint16_t ECAT_TYPE_DATAGRAMS = 1;
// Datagram: cmd(1) idx(1) address(4) len/flags(2) irq(2) data wkc(2).
constexpr size_t DG_HEADER_LEN = 10;
constexpr size_t DG_WKC_LEN = 2;
constexpr size_t DG_CMD_OFFSET = 0;
constexpr size_t DG_ADP_OFFSET = 2;
constexpr size_t DG_ADO_OFFSET = 4;
constexpr size_t DG_LEN_OFFSET = 6;
constexpr uint16_t DG_LEN_MASK = 0x07FF;
constexpr uint16_t DG_MORE_FOLLOWS = 0x8000;

constexpr uint8_t CMD_NOP = 0;
constexpr uint8_t CMD_APRD = 1;
constexpr uint8_t CMD_APWR = 2;
constexpr uint8_t CMD_APRW = 3;
constexpr uint8_t CMD_FPRD = 4;
constexpr uint8_t CMD_FPWR = 5;
constexpr uint8_t CMD_FPRW = 6;
constexpr uint8_t CMD_BRD = 7;
constexpr uint8_t CMD_BWR = 8;
constexpr uint8_t CMD_BRW = 9;
constexpr uint8_t CMD_LRD = 10;
constexpr uint8_t CMD_LWR = 11;
constexpr uint8_t CMD_LRW = 12;
constexpr uint8_t CMD_ARMW = 13;
constexpr uint8_t CMD_FRMW = 14;

// Working counter increments of one slave.
constexpr uint16_t WKC_READ = 1;
constexpr uint16_t WKC_WRITE = 1;
constexpr uint16_t WKC_RW_WRITE = 2;

// ------------------------------------------------------ ESC memory map
// Register space 0x0000-0x0FFF, process RAM 0x1000-0x2FFF (8 KiB).
constexpr uint32_t ESC_REG_SPACE = 0x1000;
constexpr uint32_t ESC_RAM_START = 0x1000;
constexpr uint32_t ESC_RAM_KIB = 8;
constexpr uint32_t ESC_MEMORY_SIZE = ESC_RAM_START + ESC_RAM_KIB * 1024;

constexpr uint16_t REG_TYPE = 0x0000;
constexpr uint16_t REG_REVISION = 0x0001;
constexpr uint16_t REG_BUILD = 0x0002;
constexpr uint16_t REG_FMMU_COUNT = 0x0004;
constexpr uint16_t REG_SM_COUNT = 0x0005;
constexpr uint16_t REG_RAM_SIZE = 0x0006;
constexpr uint16_t REG_PORT_DESC = 0x0007;
constexpr uint16_t REG_FEATURES = 0x0008;
constexpr uint16_t REG_STATION_ADDR = 0x0010;
constexpr uint16_t REG_STATION_ALIAS = 0x0012;
constexpr uint16_t REG_WRITE_ENABLE = 0x0020;
constexpr uint16_t REG_WRITE_PROTECT = 0x0030;
constexpr uint16_t REG_ESC_RESET = 0x0040;
constexpr uint16_t REG_DL_CONTROL = 0x0100;
constexpr uint16_t REG_DL_CONTROL_ALIAS = 0x0103; // bit 0: station alias enabled
constexpr uint16_t REG_PHYS_RW_OFFSET = 0x0108;
constexpr uint16_t REG_DL_STATUS = 0x0110;
constexpr uint16_t REG_AL_CONTROL = 0x0120;
constexpr uint16_t REG_AL_STATUS = 0x0130;
constexpr uint16_t REG_AL_STATUS_CODE = 0x0134;
constexpr uint16_t REG_PDI_CONTROL = 0x0140;
constexpr uint16_t REG_ESC_CONFIG = 0x0141;
constexpr uint16_t REG_ECAT_EVENT_MASK = 0x0200;
constexpr uint16_t REG_RX_ERROR = 0x0300;     // 0x0300-0x0307, per port
constexpr uint16_t REG_FWD_RX_ERROR = 0x0308; // 0x0308-0x030B
constexpr uint16_t REG_PROC_UNIT_ERROR = 0x030C;
constexpr uint16_t REG_PDI_ERROR = 0x030D;
constexpr uint16_t REG_LOST_LINK = 0x0310; // 0x0310-0x0313
constexpr uint16_t REG_WD_DIVIDER = 0x0400;
constexpr uint16_t REG_WD_TIME_PDI = 0x0410;
constexpr uint16_t REG_WD_TIME_PD = 0x0420;
constexpr uint16_t REG_WD_STATUS = 0x0440;
constexpr uint16_t REG_WD_COUNTER = 0x0442;
constexpr uint16_t REG_EEPROM_CONFIG = 0x0500;
constexpr uint16_t REG_EEPROM_PDI_STATE = 0x0501;
constexpr uint16_t REG_EEPROM_CONTROL = 0x0502;
constexpr uint16_t REG_EEPROM_ADDRESS = 0x0504;
constexpr uint16_t REG_EEPROM_DATA = 0x0508;
constexpr uint16_t REG_EEPROM_END = 0x0510;
constexpr uint16_t REG_MII_START = 0x0510;
constexpr uint16_t REG_MII_END = 0x0520;
constexpr uint16_t REG_FMMU_BASE = 0x0600;
constexpr uint16_t REG_SM_BASE = 0x0800;
constexpr uint16_t REG_DC_RECV_TIME_P0 = 0x0900;
constexpr uint16_t REG_DC_RECV_TIME_P1 = 0x0904;
constexpr uint16_t REG_DC_SYSTEM_TIME = 0x0910;
constexpr uint16_t REG_DC_RECV_TIME_PU = 0x0918;
constexpr uint16_t REG_DC_TIME_OFFSET = 0x0920;
constexpr uint16_t REG_DC_TIME_DELAY = 0x0928;
constexpr uint16_t REG_DC_TIME_DIFF = 0x092C;
constexpr uint16_t REG_DC_SPEED_START = 0x0930;
constexpr uint16_t REG_DC_FILTER_DEPTH = 0x0934;
constexpr uint16_t REG_DC_SYNC_START = 0x0980;
constexpr uint16_t REG_DC_SYNC_END = 0x09D0;
constexpr uint16_t REG_DIGITAL_IO = 0x0F00;

// Identity registers of the simulated ESC.
constexpr uint8_t ESC_TYPE = 0x11; // a generic ESC type value
constexpr uint8_t ESC_REVISION = 0x01;
constexpr uint16_t ESC_BUILD = 0x0001;
constexpr uint8_t ESC_FMMUS = 8;
constexpr uint8_t ESC_SYNCMANAGERS = 8;
// Port descriptor: 2 bits per port, 11 = MII; ports 0 and 1 MII, 2 and 3 absent.
constexpr uint8_t ESC_PORT_DESC = 0x0F;
// Features: bit 2 distributed clocks, bit 3 64-bit DC.
constexpr uint16_t ESC_FEATURES = 0x000C;

// Power-on values of the ESC.
constexpr uint8_t ESC_DL_CONTROL_FORWARDING = 0x01; // non-EtherCAT frames destroyed
constexpr uint8_t ESC_DL_CONTROL_RX_FIFO = 0x07;
constexpr uint16_t ESC_WD_DIVIDER = 0x09C2; // watchdog unit 100 us
constexpr uint16_t ESC_WD_TIME = 0x03E8;    // 1000 units: 100 ms
constexpr uint16_t ESC_DC_SPEED_START = 0x1000;
constexpr uint8_t ESC_DC_SYSTIME_FILTER = 0x04;
constexpr uint8_t ESC_DC_SPEED_FILTER = 0x0C;

// DL status bits.
constexpr uint16_t DL_PDI_OPERATIONAL = 0x0001;
constexpr uint16_t DL_LINK_PORT0 = 0x0010;
constexpr uint16_t DL_LINK_PORT1 = 0x0020;
constexpr uint16_t DL_LOOP_PORT1 = 0x0400;
constexpr uint16_t DL_COMM_PORT0 = 0x0200;
constexpr uint16_t DL_COMM_PORT1 = 0x0800;
constexpr uint16_t DL_LOOP_PORT2 = 0x1000;
constexpr uint16_t DL_LOOP_PORT3 = 0x4000;

// ESC reset: the byte sequence 'R' 'E' 'S' written to 0x0040 resets the ESC.
constexpr uint8_t ESC_RESET_SEQ[3] = {0x52, 0x45, 0x53};

// ------------------------------------------------------------ AL state
constexpr uint8_t AL_STATE_MASK = 0x0F;
constexpr uint8_t AL_ERROR_FLAG = 0x10; // AL status: error indicator; AL control: acknowledge
constexpr uint8_t AL_STATE_INIT = 0x01;
constexpr uint8_t AL_STATE_PREOP = 0x02;
constexpr uint8_t AL_STATE_BOOT = 0x03;
constexpr uint8_t AL_STATE_SAFEOP = 0x04;
constexpr uint8_t AL_STATE_OP = 0x08;

constexpr uint16_t AL_CODE_NONE = 0x0000;
constexpr uint16_t AL_CODE_UNSPECIFIED = 0x0001;
constexpr uint16_t AL_CODE_INVALID_STATE_CHANGE = 0x0011;
constexpr uint16_t AL_CODE_UNKNOWN_STATE = 0x0012;
constexpr uint16_t AL_CODE_INVALID_BOOT_MBX = 0x0015;
constexpr uint16_t AL_CODE_INVALID_MBX = 0x0016;
constexpr uint16_t AL_CODE_INVALID_OUTPUT_CONFIG = 0x001D;

// ------------------------------------------------------- sync managers
constexpr size_t SM_REG_SIZE = 8;
constexpr size_t SM_START = 0;
constexpr size_t SM_LENGTH = 2;
constexpr size_t SM_CONTROL = 4;
constexpr size_t SM_STATUS = 5;
constexpr size_t SM_ACTIVATE = 6;
constexpr size_t SM_PDI_CONTROL = 7;
// Bytes 0-4 (start, length, control) are written only while the SM is off.
constexpr size_t SM_LOCKED_BYTES = 5;
constexpr uint8_t SM_MODE_MASK = 0x03;
constexpr uint8_t SM_MODE_MAILBOX = 0x02;
constexpr uint8_t SM_DIR_MASK = 0x0C;
constexpr uint8_t SM_DIR_READ = 0x00;  // ECAT reads, PDI writes
constexpr uint8_t SM_DIR_WRITE = 0x04; // ECAT writes, PDI reads
constexpr uint8_t SM_STATUS_IRQ_WRITE = 0x01;
constexpr uint8_t SM_STATUS_IRQ_READ = 0x02;
constexpr uint8_t SM_STATUS_MBX_FULL = 0x08;
constexpr uint8_t SM_ACT_ENABLE = 0x01;
constexpr uint8_t SM_ACT_REPEAT = 0x02;
constexpr uint8_t SM_PDI_REPEAT_ACK = 0x02;
constexpr int SM_WRITE_MBX = 0; // master to slave
constexpr int SM_READ_MBX = 1;  // slave to master
// Control bytes a master writes for the mailboxes (mailbox mode, direction,
// AL event interrupt); used by tests and documentation.
constexpr uint8_t SM_CONTROL_WRITE_MBX = 0x26;
constexpr uint8_t SM_CONTROL_READ_MBX = 0x22;

// ----------------------------------------------------------------- FMMU
constexpr size_t FMMU_REG_SIZE = 16;
constexpr size_t FMMU_LOG_START = 0;
constexpr size_t FMMU_LENGTH = 4;
constexpr size_t FMMU_LOG_START_BIT = 6;
constexpr size_t FMMU_LOG_STOP_BIT = 7;
constexpr size_t FMMU_PHYS_START = 8;
constexpr size_t FMMU_PHYS_START_BIT = 10;
constexpr size_t FMMU_TYPE = 11;
constexpr size_t FMMU_ACTIVATE = 12;
constexpr uint8_t FMMU_TYPE_READ = 0x01;
constexpr uint8_t FMMU_TYPE_WRITE = 0x02;
constexpr uint8_t FMMU_BIT_MASK = 0x07;

// ---------------------------------------------------- EEPROM interface
constexpr uint16_t EEP_WRITE_ENABLE = 0x0001;
constexpr uint16_t EEP_READ_8_BYTES = 0x0040;
constexpr uint16_t EEP_TWO_ADDR_BYTES = 0x0080;
constexpr uint16_t EEP_CMD_MASK = 0x0700;
constexpr uint16_t EEP_CMD_IDLE = 0x0000;
constexpr uint16_t EEP_CMD_READ = 0x0100;
constexpr uint16_t EEP_CMD_WRITE = 0x0200;
constexpr uint16_t EEP_CMD_RELOAD = 0x0400;
constexpr uint16_t EEP_ERR_CHECKSUM = 0x0800;
constexpr uint16_t EEP_ERR_ACK_CMD = 0x2000;
constexpr uint16_t EEP_ERR_WRITE_ENABLE = 0x4000;
constexpr uint16_t EEP_BUSY = 0x8000;
// Bits the master may write in the control/status word.
constexpr uint16_t EEP_WRITABLE_BITS = EEP_WRITE_ENABLE | EEP_CMD_MASK;
// A command stays busy at least this long and for at least one status read,
// so that a master's busy polling is exercised.
constexpr int64_t SIM_EEPROM_BUSY_NS = 20000;
constexpr int SIM_EEPROM_BUSY_READS = 1;

// ---------------------------------------------------------- SII EEPROM
// Word addresses (ETG.1000.6 table 16, ETG.2010).
constexpr size_t SII_WORDS = 2048;           // 32 Kbit
constexpr uint16_t SII_SIZE_WORD_VALUE = 31; // (size in Kbit) - 1
constexpr uint16_t SII_VERSION = 1;
constexpr size_t SII_PDI_CONTROL = 0x00;
constexpr size_t SII_PDI_CONFIG = 0x01;
constexpr size_t SII_STATION_ALIAS = 0x04;
constexpr size_t SII_CHECKSUM = 0x07;
constexpr size_t SII_VENDOR_ID = 0x08;
constexpr size_t SII_PRODUCT_CODE = 0x0A;
constexpr size_t SII_REVISION = 0x0C;
constexpr size_t SII_SERIAL = 0x0E;
constexpr size_t SII_BOOT_RX_MBX_OFFSET = 0x14;
constexpr size_t SII_BOOT_RX_MBX_SIZE = 0x15;
constexpr size_t SII_BOOT_TX_MBX_OFFSET = 0x16;
constexpr size_t SII_BOOT_TX_MBX_SIZE = 0x17;
constexpr size_t SII_STD_RX_MBX_OFFSET = 0x18;
constexpr size_t SII_STD_RX_MBX_SIZE = 0x19;
constexpr size_t SII_STD_TX_MBX_OFFSET = 0x1A;
constexpr size_t SII_STD_TX_MBX_SIZE = 0x1B;
constexpr size_t SII_MBX_PROTOCOLS = 0x1C;
constexpr size_t SII_EEPROM_SIZE = 0x3E;
constexpr size_t SII_VERSION_WORD = 0x3F;
constexpr size_t SII_CATEGORIES = 0x40;
constexpr uint16_t SII_MBX_PROTO_EOE = 0x0002;
constexpr uint16_t SII_CAT_STRINGS = 10;
constexpr uint16_t SII_CAT_GENERAL = 30;
constexpr uint16_t SII_CAT_FMMU = 40;
constexpr uint16_t SII_CAT_SYNCM = 41;
constexpr uint16_t SII_CAT_END = 0xFFFF;
constexpr size_t SII_GENERAL_BYTES = 32;
constexpr uint8_t SII_GENERAL_EOE_ENABLED = 0x01;
constexpr uint8_t SII_FMMU_UNUSED = 0x00;
constexpr uint8_t SII_FMMU_MBX_STATE = 0x03;
constexpr uint8_t SII_SM_TYPE_MBX_OUT = 1;
constexpr uint8_t SII_SM_TYPE_MBX_IN = 2;
constexpr uint8_t SII_SM_ENABLE = 0x01;
// CRC-8 over words 0-6 (polynomial x^8+x^2+x+1, initial value 0xFF).
constexpr uint8_t SII_CRC_POLY = 0x07;
constexpr uint8_t SII_CRC_INIT = 0xFF;
// PDI control word of the image: the slave's controller sits on an SPI PDI.
constexpr uint16_t SII_PDI_SPI = 0x0005;

// Identity of the simulated slaves (values of this project, not of a maker).
constexpr uint32_t SIM_VENDOR_ID = 0x5EC0DE00;
constexpr uint32_t SIM_PRODUCT_CODE = 0x0000E0E5;
constexpr uint32_t SIM_REVISION = 0x00010000;
constexpr uint32_t SIM_SERIAL_BASE = 0x00001000; // serial = base + position (1-based)

// ------------------------------------------------------------- mailbox
constexpr uint32_t SIM_MBX_START = ESC_RAM_START; // write mailbox; read mailbox right after it
constexpr size_t SIM_MBX_DEFAULT_SIZE = 1486;
constexpr size_t SIM_MBX_MIN_SIZE = 64;
constexpr size_t SIM_MBX_MAX_SIZE = 1486;
constexpr size_t MBX_HEADER_LEN = 6;
constexpr size_t MBX_LENGTH_OFFSET = 0;
constexpr size_t MBX_ADDRESS_OFFSET = 2;
constexpr size_t MBX_CHANNEL_OFFSET = 4;
constexpr size_t MBX_TYPE_OFFSET = 5;
constexpr uint8_t MBX_TYPE_MASK = 0x0F;
constexpr int MBX_COUNTER_SHIFT = 4;
constexpr uint8_t MBX_COUNTER_MASK = 0x07;
constexpr uint8_t MBX_COUNTER_MAX = 7;
constexpr uint8_t MBX_TYPE_ERROR = 0x00;
constexpr uint8_t MBX_TYPE_EOE = 0x02;
constexpr uint16_t MBX_ERR_SERVICE = 0x0001;
constexpr uint16_t MBX_ERR_SYNTAX = 0x0001;
constexpr uint16_t MBX_ERR_UNSUPPORTED_PROTOCOL = 0x0002;
constexpr uint16_t MBX_ERR_SIZE_TOO_SHORT = 0x0006;
constexpr uint16_t MBX_ERR_INVALID_SIZE = 0x0008;
constexpr size_t MBX_ERR_DATA_LEN = 4;
// Small replies (errors, EoE responses) waiting for the read mailbox.
constexpr int SIM_MBX_REPLY_QUEUE = 4;
constexpr size_t SIM_MBX_REPLY_MAX = 96;

// ----------------------------------------------------------------- EoE
// Header word 1: bits 0-3 frame type, 4-7 port, 8 last fragment,
// 9 time appended, 10 time request. Word 2: bits 0-5 fragment number,
// 6-11 offset or size in 32-byte units, 12-15 frame number.
constexpr size_t EOE_HEADER_LEN = 4;
constexpr uint16_t EOE_TYPE_MASK = 0x000F;
constexpr int EOE_PORT_SHIFT = 4;
constexpr uint16_t EOE_PORT_MASK = 0x000F;
constexpr uint16_t EOE_LAST_FRAGMENT = 0x0100;
constexpr uint16_t EOE_TIME_APPENDED = 0x0200;
constexpr uint16_t EOE_TIME_REQUEST = 0x0400;
constexpr uint16_t EOE_FRAG_NO_MASK = 0x003F;
constexpr int EOE_OFFSET_SHIFT = 6;
constexpr uint16_t EOE_OFFSET_MASK = 0x003F;
constexpr int EOE_FRAME_NO_SHIFT = 12;
constexpr uint16_t EOE_FRAME_NO_MASK = 0x000F;
constexpr size_t EOE_UNIT = 32;
constexpr size_t EOE_TIMESTAMP_LEN = 4;
constexpr uint8_t EOE_FRAME_FRAGMENT = 0;
constexpr uint8_t EOE_FRAME_TIMESTAMP = 1;
constexpr uint8_t EOE_FRAME_SET_IP_REQ = 2;
constexpr uint8_t EOE_FRAME_SET_IP_RES = 3;
constexpr uint8_t EOE_FRAME_SET_FILTER_REQ = 4;
constexpr uint8_t EOE_FRAME_SET_FILTER_RES = 5;
constexpr uint8_t EOE_FRAME_GET_IP_REQ = 6;
constexpr uint8_t EOE_FRAME_GET_IP_RES = 7;
constexpr uint16_t EOE_RESULT_SUCCESS = 0x0000;
constexpr uint16_t EOE_RESULT_UNSPECIFIED = 0x0001;
constexpr uint16_t EOE_RESULT_UNSUPPORTED_TYPE = 0x0002;
// Set-IP parameter flags (first 32-bit word of the request body).
constexpr uint32_t EOE_IP_MAC = 0x01;
constexpr uint32_t EOE_IP_ADDRESS = 0x02;
constexpr uint32_t EOE_IP_NETMASK = 0x04;
constexpr uint32_t EOE_IP_GATEWAY = 0x08;
constexpr uint32_t EOE_IP_DNS_SERVER = 0x10;
constexpr uint32_t EOE_IP_DNS_NAME = 0x20;
constexpr size_t EOE_IP_FLAGS_LEN = 4;
constexpr size_t EOE_IP_ADDR_LEN = 4;
constexpr size_t EOE_DNS_NAME_LEN = 32;
// Full layout: flags, MAC, IP, netmask, gateway, DNS server, DNS name.
constexpr size_t EOE_IP_FULL_LEN =
    EOE_IP_FLAGS_LEN + ETH_ADDR_LEN + 4 * EOE_IP_ADDR_LEN + EOE_DNS_NAME_LEN;
// Largest Ethernet frame carried over EoE, and the queue of frames from the
// slave's TAP waiting for the read mailbox.
constexpr size_t SIM_EOE_FRAME_MAX = 1536;
constexpr int SIM_EOE_TX_QUEUE = 16;

// ----------------------------------------------------------- addresses
// Slave K (1-based) starts with 192.168.3.(9+K)/24, default route via .1,
// and the hardware address 02:5E:C0:00:00:K on its TAP.
constexpr uint32_t SIM_IP_NET = 0xC0A80300; // 192.168.3.0, host order
constexpr uint32_t SIM_IP_FIRST_HOST = 9;
constexpr uint32_t SIM_IP_GATEWAY = 0xC0A80301;
constexpr int SIM_IP_PREFIX = 24;
constexpr uint8_t SIM_TAP_MAC_PREFIX[5] = {0x02, 0x5E, 0xC0, 0x00, 0x00};

// ------------------------------------------------------- fault switches
// K:mbx-inject: messages a slave puts into its read mailbox as they are.
constexpr int SIM_MBX_INJECT_QUEUE = 8;
// damage=P: percent of returned frames damaged, the PRNG's seed at start,
// and the most bytes flipped in one damaged datagram.
constexpr int SIM_DAMAGE_MAX_PERCENT = 100;
constexpr uint64_t SIM_DAMAGE_SEED_DEFAULT = 1;
constexpr int SIM_DAMAGE_MAX_FLIPS = 4;

// --------------------------------------------------- distributed clocks
// Modelled delay of one slave hop (processing and cable) for the receive
// time latches, and the spacing of the slaves' free-running clocks.
constexpr int64_t SIM_DC_HOP_NS = 600;
constexpr int64_t SIM_DC_CLOCK_SPREAD_NS = 1000003;
constexpr uint32_t DC_DIFF_SIGN = 0x80000000u;

// ------------------------------------------------------------- runtime
constexpr int SIM_POLL_IDLE_MS = 50;
constexpr int SIM_POLL_BUSY_MS = 1;
constexpr int SIM_RX_BATCH = 64;
// One control command or --fault argument; holds a full mailbox as hex
// (mbx-inject) with room to spare.
constexpr int SIM_CONTROL_BUFFER = 4096;
constexpr int SIM_CONTROL_REPLY = 16384;
constexpr int SIM_IFNAME_MAX = 15;
constexpr int SIM_NETNS_NAME_MAX = 64; // prefix, suffix
// A slave's namespace name: prefix, position, suffix.
constexpr int SIM_NETNS_FULL_MAX = 2 * SIM_NETNS_NAME_MAX + 16;
constexpr int SIM_CHILD_TIMEOUT_MS = 5000;    // one `ip` run at run time
constexpr int SIM_STARTUP_TIMEOUT_MS = 30000; // configuring the namespaces at start
constexpr size_t SIM_BATCH_MAX = 16384;       // commands of one `ip -batch` at start
constexpr const char *SIM_TAP_PREFIX_DEFAULT = "ecs";
constexpr const char *SIM_SLAVE_IFNAME = "eoe0";
// With --bridge K: the bridge in slave K's namespace (made by
// scripts/topology --devices K) that joins eoe0 with devices behind the
// slave; the slave's own address lives on it.
constexpr const char *SIM_SLAVE_BRIDGE = "br0";
constexpr const char *SIM_IP_TOOL = "ip";
