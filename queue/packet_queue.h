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

// A consumer that sleeps on the queue until its kind of packet arrives.
struct QueueWaiter {
    bool used;
    uint32_t tag; // 16-bit tag zero-extended, or QUEUE_ANY_TAG
    int event;    // the OS event a push signals; -errno when none could be made
};

struct PacketQueue {
    PacketNode *head; // the sentinel, never removed
    uint32_t counter; // packets accepted so far, also the last id given
    std::mutex mutex; // guards the list, the counter and the waiters
    // Moves on at every push and wake-up: a busy-polling consumer watches
    // it without taking the lock.
    std::atomic<uint32_t> changes;
    // Made at a consumer's first wait; kept across queue_create.
    QueueWaiter waiters[QUEUE_WAITERS];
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
// false (a null skip passes over nothing). skip runs under the queue's
// mutex: it must be quick and must not use either queue.
using QueueSkip = bool (*)(const uint8_t *data, uint16_t length, void *context);
QueuePeek queue_peek_unskipped(QueueRef *ref, uint16_t tag, uint8_t *buffer, uint32_t capacity,
                               QueueSkip skip, void *context);
// Removes the packet with that id if it is still queued. Always 0.
int queue_remove(QueueRef *ref, uint32_t id);

// Sleeping consumers. A push signals the tag's consumer when it queues the
// first packet of that tag (a consumer that still holds packets of its tag
// peeks again before it sleeps, so it needs no signal), and the age-out
// worker when it queues into an empty queue. One consumer per tag.
struct QueueWatch {
    QueueRef *ref;
    uint16_t tag;
};
// Sleeps until a packet with the watched tag is queued in one of the
// watches (at most QUEUE_WAITERS), queue_wake is called for one of them,
// or the monotonic clock of monotonic_microseconds() reaches deadline_us
// (QUEUE_WAIT_FOREVER: no deadline). Returns the index of the first watch
// with such a packet, or -1 (deadline, wake-up, or a spurious return: the
// caller looks at its own state and waits again). Without an OS event it
// polls with short_wait.
int queue_wait_many(const QueueWatch *watches, int count, int64_t deadline_us);
// queue_wait_many for one watch: true when a packet with the tag is queued.
bool queue_wait(QueueRef *ref, uint16_t tag, int64_t deadline_us);
// Wakes the tag's consumer with nothing queued (a stop request).
void queue_wake(QueueRef *ref, uint16_t tag);
// Makes the tag's wake-up event now rather than at the consumer's first
// wait, so that the descriptors a service holds do not grow with its
// first traffic. The event lives as long as the queue.
void queue_prepare_wait(QueueRef *ref, uint16_t tag);

// One age-out pass: discards every packet older than the limit. Returns
// the number discarded.
int age_out_pass(QueueRef *ref);
// Thread entry until the stop flag is set: an age-out pass whenever the
// oldest packet reaches the age limit; asleep while the queue is empty.
int age_out_worker(QueueRef *ref);
extern std::atomic<bool> age_out_stop_flag;
// Sets the stop flag and wakes the worker of that queue.
void age_out_stop(QueueRef *ref);

// Number of packets queued (tests and benchmarks).
uint32_t queue_length(QueueRef *ref);

// Packets queued with one tag (the diagnostics channel's queue depths).
uint32_t queue_depth(QueueRef *ref, uint16_t tag);

// Told of every packet age_out_pass discards, before it is freed and under
// the queue's lock: it must be quick and take no queue lock. nullptr for none.
using QueueDiscardObserver = void (*)(uint16_t queue_index, uint16_t tag, const uint8_t *data,
                                      uint16_t length);
void queue_set_discard_observer(QueueDiscardObserver observer);
