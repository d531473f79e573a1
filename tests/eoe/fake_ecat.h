// A fake of the master layer's EoE calls: records sends and set-IP
// requests, replays scripted mailboxes, returns scripted results. The
// workers call it from their threads, so every access takes the lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "diag/clock.h"
#include "ecat/ecat.h"

struct FakeSend {
    uint16_t slave;
    std::vector<uint8_t> frame;
    int timeout;
    bool combined = false; // through ecx_EOEsend_combined
    int64_t at_us = 0;     // monotonic_microseconds() when it was made
};

struct FakeSetIp {
    uint16_t slave;
    uint8_t port;
    eoe_param_t parameters;
    int timeout;
};

struct FakeMaster {
    std::mutex lock;
    // send 3 1514, pause 10, poll 2, setip 1, hook on/off: one line each, in order.
    std::vector<std::string> events;
    std::vector<FakeSend> sends;
    std::deque<int> send_results; // next results of ecx_EOEsend; then default_send_result
    int default_send_result = 1;
    std::vector<FakeSetIp> set_ips;
    std::map<uint16_t, int> set_ip_results; // per slave; 1 when none is given
    std::map<uint16_t, std::deque<std::vector<uint8_t>>> mailboxes; // per slave, oldest first
    std::vector<uint16_t> polls;
    int calls_while_closed = 0; // ecx_* calls made while GATEWAY_MASTER_READY was clear
    int close_after_sends = 0;  // >0: clear GATEWAY_MASTER_READY after that many more sends
    // ecx_mbxstatus: a slave listed here reads as that state (EC_MBX_STATE_*)
    // instead of full while it has scripted mailboxes and empty otherwise.
    std::map<uint16_t, uint8_t> status_override;
    // ecx_mbxreceive: a slave listed here returns that result (a slave off
    // the line: the master's error code) and reads nothing.
    std::map<uint16_t, int> poll_results;
    int64_t call_time_us = 0;    // each ecx_mbx* call moves the fake clock on by this much
    void (*on_send)() = nullptr; // called after each send is recorded (a test's clock)
};

// The fake monotonic clock (test_clock_set_monotonic(fake_clock)); the
// pause and sleep seams below move it to their deadlines.
extern std::atomic<int64_t> fake_clock_us;
int64_t fake_clock();

extern FakeMaster fake_master;

// Clears all records and scripts, the slave list and the hook.
void fake_master_reset();
// Forgets the event lines so far, keeping the scripts.
void fake_master_reset_events();
// Copy of the event lines (safe while workers run).
std::vector<std::string> fake_events();
std::vector<FakeSend> fake_sends();
std::vector<uint16_t> fake_polls();
// Queues a mailbox that slave's next poll reads.
void fake_script_mailbox(uint16_t slave, const std::vector<uint8_t> &mailbox);
void fake_script_send_results(std::initializer_list<int> results);
// Absolute pause seam of the clock (test_clock_set_sleep_until): records "pause N" (N: milliseconds
// from monotonic_microseconds() to the deadline, rounded) and returns at once. A test whose clock
// moves with its pauses advances it itself.
void fake_pause_left(int64_t deadline_us);
// Seams of the clock's sleep_until_us and eoe_os.wait_event_until_us: record
// "pause until D" and "sleep until D" (D: microseconds after the fake
// clock's start, fake_clock_origin_us) and move the fake clock to D.
extern int64_t fake_clock_origin_us;
void fake_pause_until(int64_t deadline_us);
void fake_wait_event_until(int event, int64_t deadline_us);
