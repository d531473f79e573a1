// Two tagged, mutex-guarded packet lists through which the workers hand
// packets to each other. Every consumer peeks a copy of the oldest packet
// with its tag and removes it by id once it has passed it on.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "diag/clock.h"
#include "queue/queue_config.h"

struct PacketNode {
    uint32_t id;     // queue counter after this push; 0 in the sentinel
    uint32_t tag;    // 16-bit tag zero-extended; all ones in the sentinel
    uint8_t *data;   // heap copy owned by the node; none in the sentinel
    uint16_t length; // 1..65535; 0 in the sentinel
    Timestamp timestamp;
    PacketNode *next;
};

struct PacketQueue {
    PacketNode *head; // the sentinel, never removed
    uint32_t counter; // packets accepted so far, also the last id given
    std::mutex mutex; // guards the list and the counter
};

struct QueueRef {
    uint16_t index;
    PacketQueue *queue;
};

struct QueueEndpoint {
    QueueRef *ref;
    uint16_t to_slaves_tag;
    uint16_t from_slaves_tag;
};

struct QueuePeek {
    uint16_t length; // full length of the packet; 0 when none is queued
    uint32_t id;
};

// Creates the queue of slot 0 (adapter_queue) or 1 (stack_queue) and returns
// its ref; nullptr for any other slot.
QueueRef *queue_create(uint16_t slot);
// Queues a copy of the packet. A zero length queues nothing. Always 0.
int queue_push(QueueRef *ref, uint16_t tag, const uint8_t *data, uint16_t length);
// Copies the oldest packet with the tag (at most capacity bytes).
QueuePeek queue_peek(QueueRef *ref, uint16_t tag, uint8_t *buffer, uint32_t capacity);
// Like queue_peek, but passes over the packets that skip names: copies the
// oldest packet with the tag for which skip(data, length, context) is
// false. skip runs under the queue's mutex: it must be quick and must not
// use either queue.
using QueueSkip = bool (*)(const uint8_t *data, uint16_t length, void *context);
QueuePeek queue_peek_unskipped(QueueRef *ref, uint16_t tag, uint8_t *buffer, uint32_t capacity,
                               QueueSkip skip, void *context);
// Removes the packet with that id if it is still queued. Always 0.
int queue_remove(QueueRef *ref, uint32_t id);

// One age-out pass: discards every packet older than the limit. Returns
// the number discarded.
int age_out_pass(QueueRef *ref);
// Thread entry: age-out passes 10 ms apart until the stop flag is set.
int age_out_worker(QueueRef *ref);
extern std::atomic<bool> age_out_stop_flag;

// Number of packets queued (tests and benchmarks).
uint32_t queue_length(QueueRef *ref);

// Packets queued with one tag (the diagnostics channel's queue depths).
uint32_t queue_depth(QueueRef *ref, uint16_t tag);

// Told of every packet age_out_pass discards, before it is freed and under
// the queue's lock: it must be quick and take no queue lock. nullptr for none.
using QueueDiscardObserver = void (*)(uint16_t queue_index, uint16_t tag, const uint8_t *data,
                                      uint16_t length);
void queue_set_discard_observer(QueueDiscardObserver observer);
