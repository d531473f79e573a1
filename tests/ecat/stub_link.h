// Test backend of the master layer's NIC seam: a stub link that records
// every frame sent and answers through a small model of a line of ESCs
// (registers, SII EEPROM interface, AL state machine, mailbox sync
// managers), or through forged replies a test queues. Time is virtual:
// waiting for an answer that never comes advances the clock at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ecat/ec_nic.h"

using Bytes = std::vector<uint8_t>;

constexpr int FAKE_MEM = 0x4000;
constexpr int FAKE_SII_WORDS = 0x100;

struct FakeSlave {
    uint8_t mem[FAKE_MEM] = {};
    uint16_t sii[FAKE_SII_WORDS] = {};
    bool read8 = true;      // ESC returns 8 bytes per EEPROM read
    int eep_busy_polls = 1; // status reads that still show busy
    int eep_busy_left = 0;
    int eep_ignore = 0;       // EEPROM commands not taken (interface loading)
    uint16_t stuck_state = 0; // never leaves this state once in it (0: none)
    uint16_t error_on = 0;    // shows the error flag on reaching this state
    bool error_shown = false;
    int mbx_busy_polls = 0; // SM0 status reads before the slave takes a mailbox
    int mbx_busy_left = 0;
    bool mbx_in_full = false;    // SM0 holds a mailbox the slave has not taken
    Bytes mbx_in;                // that mailbox
    std::vector<Bytes> received; // mailboxes the slave took, in order
    std::deque<Bytes> outbox;    // mailboxes the slave offers in SM1
    Bytes last_read;             // put back on a repeat request
    // EoE set-IP behaviour: answer with this result, or not at all.
    bool setip_answer = true;
    uint16_t setip_result = 0;
    bool setip_answer_error_reply = false; // answer with a mailbox error reply
};

struct StubLink {
    std::mutex lock;
    std::vector<FakeSlave> slaves;
    std::vector<Bytes> sent;   // every frame the master sent
    std::vector<Bytes> wire;   // every frame on the wire: sent and answers, in order
    std::deque<Bytes> forged;  // delivered before anything else
    std::deque<Bytes> pending; // answers waiting for recv
    int drop_next = 0;         // frames lost on the way (no answer)
    bool answer = true;        // false: only forged replies come back
    int send_error = 0;        // -errno returned by send when non-zero
    int open_error = 0;        // -errno returned by open when non-zero
    std::string opened_name;
    std::atomic<int64_t> now{1000000};
    bool real_time = false;              // for threaded tests: sleep for real
    std::function<void(Bytes &)> tamper; // may change an answer before delivery
};

// Installs the stub as the backend of the next ecx_init.
void stub_install(StubLink *link);
// Restores the Linux backend.
void stub_uninstall();

// A slave with a standard mailbox of mbx_size bytes both ways at 0x1000 and
// a SyncM category describing it.
FakeSlave fake_slave(uint16_t mbx_size, uint32_t vendor = 0x00000ABC, uint32_t product = 0x1234);
// A line of n such slaves.
void stub_line(StubLink *link, int n, uint16_t mbx_size = 1486);

// Helpers to read the recorded frames.
struct SeenDgram {
    uint8_t cmd;
    uint8_t idx;
    uint16_t adp;
    uint16_t ado;
    Bytes data;
    uint16_t wkc;
};
std::vector<SeenDgram> parse_frame(const Bytes &frame);
// Every datagram of every frame sent, in order.
std::vector<SeenDgram> sent_dgrams(StubLink *link);

// Writes the frames on the wire as a pcap file (Ethernet link type).
bool stub_write_pcap(StubLink *link, const std::string &path);

// Mailbox frames a slave offers: EoE fragment, set-IP response, error reply.
Bytes mbx_eoe(uint16_t frame_type, uint16_t info2, const Bytes &data, uint8_t counter = 1,
              bool last = true);
Bytes mbx_error_reply(uint16_t code);
Bytes mbx_coe_emergency(uint16_t code);
