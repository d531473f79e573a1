// The gateway's EtherCAT master layer: one master context, its slave list
// and the calls the master lifecycle and the EoE bridge make.
//
// Results follow the usual master conventions: a positive working counter
// or count for success, 0 or negative for failure. Every call on a context
// that is closed or was never opened fails without touching the network.
#pragma once

#include <cstdint>

#include "ecat/ecat_config.h"

// EtherCAT AL states (AL control 0x0120 / AL status 0x0130, low 4 bits)
// and the error indicator / acknowledge bit.
enum : uint16_t {
    EC_STATE_NONE = 0x00,
    EC_STATE_INIT = 0x01,
    EC_STATE_PRE_OP = 0x02,
    EC_STATE_BOOT = 0x03,
    EC_STATE_SAFE_OP = 0x04,
    EC_STATE_OPERATIONAL = 0x08,
    EC_STATE_ACK = 0x10,
    EC_STATE_ERROR = 0x10,
};

// One mailbox as read from or written to a slave: header and data.
using ec_mbxbuft = uint8_t[EC_MAXMBX + 1];

struct ec_slavet {
    uint16_t state;        // AL state as last read, or as to be written
    uint16_t ALstatuscode; // AL status code as last read
    uint16_t configadr;    // configured station address
    uint16_t aliasadr;
    uint32_t eep_man; // SII identity
    uint32_t eep_id;
    uint32_t eep_rev;
    uint32_t eep_ser;
    uint16_t mbx_wo; // write mailbox (master to slave) offset and length
    uint16_t mbx_l;
    uint16_t mbx_ro; // read mailbox (slave to master) offset and length
    uint16_t mbx_rl;
    uint16_t mbx_proto; // SII mailbox protocols word
    uint8_t mbx_cnt;    // last mailbox counter used toward the slave
    uint8_t mbx_rcnt;   // last mailbox counter seen from the slave
    uint8_t eoe_frame;  // EoE frame number of the next frame sent
    char name[EC_MAXNAME + 1];
};

struct ec_groupt {
    uint32_t Obytes;
    uint32_t Ibytes;
    uint16_t expectedWKC;
};

// EoE IP parameters (EoE set-IP-parameter request). Addresses are held in
// network byte order (first octet first in memory).
struct eoe_ip4_addr_t {
    uint32_t addr;
};
struct eoe_ethaddr_t {
    uint8_t addr[6];
};
struct eoe_param_t {
    uint8_t mac_set;
    uint8_t ip_set;
    uint8_t subnet_set;
    uint8_t default_gateway_set;
    uint8_t dns_ip_set;
    uint8_t dns_name_set;
    eoe_ethaddr_t mac;
    eoe_ip4_addr_t ip;
    eoe_ip4_addr_t subnet;
    eoe_ip4_addr_t default_gateway;
    eoe_ip4_addr_t dns_ip;
    char dns_name[EC_EOE_DNS_NAME_LENGTH];
};

struct ecx_contextt;
// Called by ecx_mbxreceive for every EoE fragment-data mailbox it reads.
// length is the number of bytes actually read from the slave into eoembx
// (mailbox header included); nothing past it came from this read. A
// result above 0 marks the mailbox as consumed.
using ec_eoe_hook = int (*)(ecx_contextt *context, uint16_t slave, void *eoembx, int length);

struct EcPort; // the layer's frame exchange (socket, lock, buffers)

struct ecx_contextt {
    EcPort *port;
    ec_slavet slavelist[EC_MAXSLAVE]; // entry 0 stands for all slaves
    int slavecount;
    ec_groupt grouplist[EC_MAXGROUP];
    int manualstatechange; // 0: configuration makes its own state requests
    ec_eoe_hook EOEhook;   // kept across ecx_init and ecx_close
};

// The one master of the process.
extern ecx_contextt ecx_context;

// Opens the named interface. Above 0 when open.
int ecx_init(ecx_contextt *context, const char *ifname);
// Finds and configures the slaves; returns how many were found (0 for none).
int ecx_config_init(ecx_contextt *context, uint8_t usetable);
// Maps process data into the image; requests SAFE-OP unless manual.
int ecx_config_map_group(ecx_contextt *context, void *pIOmap, uint8_t group);
// Refreshes every slave's state; returns the lowest state read.
int ecx_readstate(ecx_contextt *context);
// Writes slavelist[slave].state to that slave's AL control (slave 0: all).
int ecx_writestate(ecx_contextt *context, uint16_t slave);
// Writes slavelist[s].state to the AL control of each slave s listed (1 ..
// slavecount), all in as few frames as they fit; returns how many slaves
// took their write. A slave that did not is logged with its number.
int ecx_writestates(ecx_contextt *context, const uint16_t *slaves, int count);
// Waits until the slave (0: all) shows reqstate or the time-out (us) runs out.
uint16_t ecx_statecheck(ecx_contextt *context, uint16_t slave, uint16_t reqstate, int timeout);
// Closes the interface; the context can be opened again.
void ecx_close(ecx_contextt *context);

// Sends the EoE set-IP-parameter request and waits up to timeout us for
// the response. >0 accepted, <0 refused / other answer / EC_ERR_TIMEOUT
// style codes (-5 on time-out), 0 request not placed in the mailbox.
int ecx_EOEsetIp(ecx_contextt *context, uint16_t slave, uint8_t port, eoe_param_t *ipparam,
                 int timeout);
// Installs (or with nullptr removes) the EoE fragment hook.
int ecx_EOEdefinehook(ecx_contextt *context, ec_eoe_hook hook);
// Sends one Ethernet frame in EoE fragments; each fragment waits up to
// timeout us for a free write mailbox. >0 when every fragment was written.
int ecx_EOEsend(ecx_contextt *context, uint16_t slave, uint8_t port, int psize, void *p,
                int timeout);
// ecx_EOEsend with each fragment's write mailbox check folded into its
// write: one frame per fragment instead of two when the mailbox is free.
int ecx_EOEsend_combined(ecx_contextt *context, uint16_t slave, uint8_t port, int psize, void *p,
                         int timeout);
// Reads the slave's read mailbox once it holds data (timeout 0: look once).
// EoE fragment data goes to the hook; >0 bytes read, 0 nothing.
int ecx_mbxreceive(ecx_contextt *context, uint16_t slave, ec_mbxbuft *mbx, int timeout);
// Reads the slave's read mailbox without looking at its status first: for a
// mailbox that ecx_mbxstatus just showed full (only the master empties it).
// A mailbox found taken after all (a status damaged into "full") gives 0.
// Otherwise as ecx_mbxreceive with time-out 0.
int ecx_mbxreceive_full(ecx_contextt *context, uint16_t slave, ec_mbxbuft *mbx);
// Reads the slave's read mailbox on the chance that it holds the next
// message already (a slave refills it as soon as the last one was read):
// one frame, no status read before it. An empty mailbox refuses the read
// (working counter 0), which gives 0 and repeats nothing; a lost answer
// is handled as by ecx_mbxreceive_full.
int ecx_mbxreceive_next(ecx_contextt *context, uint16_t slave, ec_mbxbuft *mbx);

// --- Read mailbox status of many slaves at once ---------------------------
// What a slave's read mailbox (SM1) held when its status was read. Zero is
// unknown, so a cleared array claims nothing.
enum : uint8_t {
    EC_MBX_STATE_UNKNOWN = 0, // no answer, a working counter other than 1, no read mailbox
    EC_MBX_STATE_EMPTY = 1,
    EC_MBX_STATE_FULL = 2,
};
// Reads the SM1 status of the slaves numbered slaves[0..count) with one
// FPRD datagram each, as many datagrams to a frame as a frame takes (one
// frame up to 64 slaves), and sets state[i] for each. A datagram counts
// only with a working counter of exactly 1. Returns how many mailboxes are
// full, or a negative code (EC_ERR_CLOSED, too many slaves, a link error)
// with every state unknown. The mailboxes themselves are left as they were.
int ecx_mbxstatus(ecx_contextt *context, const uint16_t *slaves, int count, uint8_t *state);
