#include "queue/packet_queue.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "diag/diag_config.h"
#include "diag/log.h"
#include "platform/os_time.h"
#include "queue/queue_os.h"

std::atomic<bool> age_out_stop_flag{false};

namespace
{

// The two queue slots: created once at start-up, live until the process ends.
PacketQueue queue_slots[QUEUE_SLOT_COUNT];
QueueRef queue_refs[QUEUE_SLOT_COUNT];
std::atomic<QueueDiscardObserver> discard_observer{nullptr};

PacketQueue *queue_of(QueueRef *ref)
{
    if (ref == nullptr || ref->index >= QUEUE_SLOT_COUNT) {
        return nullptr;
    }
    return &queue_slots[ref->index];
}

void free_node(PacketNode *node)
{
    std::free(node->data);
    std::free(node);
}

// Age in microseconds, all in wrapping unsigned 32-bit arithmetic.
uint32_t age_of(Timestamp now, Timestamp then)
{
    uint32_t seconds = now.seconds - then.seconds;
    uint32_t microseconds;
    if (now.microseconds < then.microseconds) {
        seconds -= 1u;
        microseconds = now.microseconds + 1000000u - then.microseconds;
    } else {
        microseconds = now.microseconds - then.microseconds;
    }
    return seconds * 1000000u + microseconds;
}

// The events a push must signal, gathered under the lock and signalled
// after it.
struct Wakeups {
    int events[QUEUE_WAITERS];
    int count;
};

// Lock held. tag_was_queued: a packet of the tag was queued before this
// push; was_empty: nothing was.
Wakeups wakeups_for_push(PacketQueue *queue, uint32_t tag, bool tag_was_queued, bool was_empty)
{
    Wakeups wake{{}, 0};
    for (const QueueWaiter &waiter : queue->waiters) {
        if (!waiter.used || waiter.event < 0) {
            continue;
        }
        if ((waiter.tag == tag && !tag_was_queued) || (waiter.tag == QUEUE_ANY_TAG && was_empty)) {
            wake.events[wake.count++] = waiter.event;
        }
    }
    return wake;
}

void signal_all(const Wakeups &wake)
{
    for (int i = 0; i < wake.count; ++i) {
        queue_os.event_signal(wake.events[i]);
    }
}

// Lock held. The event of the tag's waiter, made at its first wait;
// -errno when the system has none to give (logged once).
int waiter_event(PacketQueue *queue, uint32_t tag)
{
    for (QueueWaiter &waiter : queue->waiters) {
        if (waiter.used && waiter.tag == tag) {
            return waiter.event;
        }
    }
    for (QueueWaiter &waiter : queue->waiters) {
        if (!waiter.used) {
            waiter.used = true;
            waiter.tag = tag;
            waiter.event = queue_os.event_create();
            if (waiter.event < 0) {
                log_message(LOG_ERROR, LOG_CAT_GENERAL,
                            "No wake-up event for a queue consumer, it polls: %d", -waiter.event);
            }
            return waiter.event;
        }
    }
    log_message(LOG_ERROR, LOG_CAT_GENERAL, "Too many consumers on one queue, one polls: %d",
                QUEUE_WAITERS);
    return -ENOSPC;
}

// Lock held. True when a packet with the tag is queued.
bool holds(const PacketQueue *queue, uint32_t tag)
{
    for (const PacketNode *node = queue->head->next; node != nullptr; node = node->next) {
        if (node->tag == tag) {
            return true;
        }
    }
    return false;
}

struct WaitKey {
    PacketQueue *queue;
    uint32_t tag;
};

// The first key whose packet is queued, or -1; fills each key's event.
int first_ready(const WaitKey *keys, int count, int *events)
{
    for (int i = 0; i < count; ++i) {
        std::lock_guard<std::mutex> hold(keys[i].queue->mutex);
        if (holds(keys[i].queue, keys[i].tag)) {
            return i;
        }
        events[i] = waiter_event(keys[i].queue, keys[i].tag);
    }
    return -1;
}

// The consumer's last packet found, for busy polling: each thread waits
// on its own queues.
thread_local int64_t last_ready_us = 0;

// Busy polling: watches the queues' change counts until one moves, the
// polling window closes or the deadline passes. True when one moved (a
// push, or a wake-up that ends the wait as its event would).
bool spin_for_change(const WaitKey *keys, int count, int64_t deadline_us)
{
    uint32_t seen[QUEUE_WAITERS];
    for (int i = 0; i < count; ++i) {
        seen[i] = keys[i].queue->changes.load();
    }
    BusyPoll poll = busy_poll_start();
    while (busy_polling(last_ready_us) &&
           (deadline_us == QUEUE_WAIT_FOREVER || os_monotonic_us() < deadline_us)) {
        for (int i = 0; i < count; ++i) {
            if (keys[i].queue->changes.load() != seen[i]) {
                return true;
            }
        }
        if (!busy_poll_next(&poll)) {
            return false;
        }
    }
    return false;
}

// The wait's result, noted for busy polling when a packet was there.
int noted(int ready)
{
    if (ready >= 0 && BUSY_POLL_US > 0) {
        last_ready_us = os_monotonic_us();
    }
    return ready;
}

int wait_for_keys(const WaitKey *keys, int count, int64_t deadline_us)
{
    int events[QUEUE_WAITERS];
    int ready = first_ready(keys, count, events);
    if (ready >= 0) {
        return noted(ready);
    }
    if (spin_for_change(keys, count, deadline_us)) {
        return noted(first_ready(keys, count, events));
    }
    bool polling = false;
    for (int i = 0; i < count; ++i) {
        polling = polling || events[i] < 0;
    }
    int rc = polling ? 0 : queue_os.event_wait(events, count, deadline_us);
    if (rc < 0) {
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "Waiting for a queue failed: %d", -rc);
        polling = true;
    }
    if (polling) {
        short_wait();
    }
    return noted(first_ready(keys, count, events));
}

} // namespace

QueueRef *queue_create(uint16_t slot)
{
    if (slot >= QUEUE_SLOT_COUNT) {
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "Queue slot %d does not exist", slot);
        return nullptr;
    }
    PacketQueue &queue = queue_slots[slot];
    auto *sentinel = static_cast<PacketNode *>(std::calloc(1, sizeof(PacketNode)));
    if (sentinel == nullptr) {
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "Cannot allocate queue %d: %d", slot, ENOMEM);
        return nullptr;
    }
    sentinel->tag = QUEUE_SENTINEL_TAG;
    {
        std::lock_guard<std::mutex> hold(queue.mutex);
        // A second create of the same slot (tests) frees what the first left.
        PacketNode *node = queue.head;
        while (node != nullptr) {
            PacketNode *next = node->next;
            free_node(node);
            node = next;
        }
        queue.head = sentinel;
        queue.counter = 0;
    }
    queue_refs[slot].index = slot;
    queue_refs[slot].queue = &queue;
    return &queue_refs[slot];
}

int queue_push(QueueRef *ref, uint16_t tag, const uint8_t *data, uint16_t length)
{
    PacketQueue *queue = queue_of(ref);
    if (queue == nullptr || length == 0) {
        return 0;
    }
    // Both allocations come first: a failed one queues nothing and uses up no id.
    auto *node = static_cast<PacketNode *>(std::malloc(sizeof(PacketNode)));
    auto *copy = static_cast<uint8_t *>(std::malloc(length));
    if (node == nullptr || copy == nullptr) {
        std::free(node);
        std::free(copy);
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "Cannot queue a packet of %d bytes: %d", length,
                    ENOMEM);
        return 0;
    }
    std::memcpy(copy, data, length);

    Wakeups wake;
    {
        std::lock_guard<std::mutex> hold(queue->mutex);
        queue->counter += 1u;
        bool tag_was_queued = false;
        PacketNode *last = queue->head;
        while (last->next != nullptr) {
            last = last->next;
            tag_was_queued = tag_was_queued || last->tag == tag;
        }
        node->id = queue->counter;
        node->tag = tag;
        node->data = copy;
        node->length = length;
        node->timestamp = timestamp_now();
        node->next = nullptr;
        wake = wakeups_for_push(queue, tag, tag_was_queued, last == queue->head);
        last->next = node;
        queue->changes.fetch_add(1u);
    }
    signal_all(wake);
    return 0;
}

QueuePeek queue_peek(QueueRef *ref, uint16_t tag, uint8_t *buffer, uint32_t capacity)
{
    return queue_peek_unskipped(ref, tag, buffer, capacity, nullptr, nullptr);
}

QueuePeek queue_peek_unskipped(QueueRef *ref, uint16_t tag, uint8_t *buffer, uint32_t capacity,
                               QueueSkip skip, void *context)
{
    QueuePeek result{0, 0};
    PacketQueue *queue = queue_of(ref);
    if (queue == nullptr) {
        return result;
    }
    std::lock_guard<std::mutex> hold(queue->mutex);
    for (PacketNode *node = queue->head->next; node != nullptr; node = node->next) {
        if (node->tag != static_cast<uint32_t>(tag) ||
            (skip != nullptr && skip(node->data, node->length, context))) {
            continue;
        }
        uint32_t count = node->length < capacity ? node->length : capacity;
        if (count > 0) {
            std::memcpy(buffer, node->data, count);
        }
        result.length = node->length;
        result.id = node->id;
        break;
    }
    return result;
}

int queue_remove(QueueRef *ref, uint32_t id)
{
    PacketQueue *queue = queue_of(ref);
    if (queue == nullptr) {
        return 0;
    }
    std::lock_guard<std::mutex> hold(queue->mutex);
    PacketNode *before = queue->head;
    for (PacketNode *node = before->next; node != nullptr; before = node, node = node->next) {
        if (node->id == id) {
            before->next = node->next;
            free_node(node);
            break;
        }
    }
    return 0;
}

int age_out_pass(QueueRef *ref)
{
    PacketQueue *queue = queue_of(ref);
    if (queue == nullptr) {
        return 0;
    }
    int discarded = 0;
    std::lock_guard<std::mutex> hold(queue->mutex);
    PacketNode *before = queue->head;
    PacketNode *node = before->next;
    while (node != nullptr) {
        PacketNode *next = node->next;
        if (age_of(timestamp_now(), node->timestamp) > QUEUE_MAX_AGE_US) {
            log_message(LOG_INFO, LOG_CAT_QUEUE, "Discarded package with ID %d",
                        static_cast<int>(node->id));
            QueueDiscardObserver observer = discard_observer.load(std::memory_order_acquire);
            if (observer != nullptr) {
                observer(ref->index, static_cast<uint16_t>(node->tag), node->data, node->length);
            }
            before->next = next;
            free_node(node);
            discarded += 1;
        } else {
            before = node;
        }
        node = next;
    }
    return discarded;
}

int queue_wait_many(const QueueWatch *watches, int count, int64_t deadline_us)
{
    WaitKey keys[QUEUE_WAITERS];
    if (count <= 0 || count > QUEUE_WAITERS) {
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "Cannot wait for %d queues", count);
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        keys[i] = WaitKey{queue_of(watches[i].ref), watches[i].tag};
        if (keys[i].queue == nullptr) {
            // As every queue call, a missing queue holds nothing; a
            // consumer started before its queue polls until it is made.
            short_wait();
            return -1;
        }
    }
    return wait_for_keys(keys, count, deadline_us);
}

bool queue_wait(QueueRef *ref, uint16_t tag, int64_t deadline_us)
{
    QueueWatch watch{ref, tag};
    return queue_wait_many(&watch, 1, deadline_us) == 0;
}

namespace
{

// Signals the waiter of tag (a 16-bit tag or QUEUE_ANY_TAG), making its
// event when there is none yet so that a later wait returns at once.
void wake_waiter(QueueRef *ref, uint32_t tag)
{
    PacketQueue *queue = queue_of(ref);
    if (queue == nullptr) {
        return;
    }
    int event;
    {
        std::lock_guard<std::mutex> hold(queue->mutex);
        event = waiter_event(queue, tag);
        queue->changes.fetch_add(1u);
    }
    if (event >= 0) {
        queue_os.event_signal(event);
    }
}

} // namespace

void queue_wake(QueueRef *ref, uint16_t tag)
{
    wake_waiter(ref, tag);
}

void queue_prepare_wait(QueueRef *ref, uint16_t tag)
{
    PacketQueue *queue = queue_of(ref);
    if (queue == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> hold(queue->mutex);
    (void)waiter_event(queue, tag); // a failure is logged there; the consumer then polls
}

namespace
{

// Microseconds until the oldest packet passes the age limit (0: it has),
// or -1 when the queue is empty. Packets are queued oldest first.
int64_t until_next_age_out(QueueRef *ref)
{
    PacketQueue *queue = queue_of(ref);
    std::lock_guard<std::mutex> hold(queue->mutex);
    const PacketNode *oldest = queue->head->next;
    if (oldest == nullptr) {
        return -1;
    }
    uint32_t age = age_of(timestamp_now(), oldest->timestamp);
    return age > QUEUE_MAX_AGE_US ? 0 : static_cast<int64_t>(QUEUE_MAX_AGE_US - age) + 1;
}

} // namespace

int age_out_worker(QueueRef *ref)
{
    PacketQueue *queue = queue_of(ref);
    if (queue == nullptr) {
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "Age-out worker without a queue %d", EINVAL);
        return -EINVAL;
    }
    // The event exists before the first look at the queue: a push between
    // that look and the sleep then still wakes the worker.
    int event;
    {
        std::lock_guard<std::mutex> hold(queue->mutex);
        event = waiter_event(queue, QUEUE_ANY_TAG);
    }
    if (event >= 0) {
        // A signal left by pushes before this worker began wakes nothing.
        queue_os.event_wait(&event, 1, 0);
    }
    while (!age_out_stop_flag.load()) {
        age_out_pass(ref);
        int64_t wait_us = until_next_age_out(ref);
        int64_t deadline =
            monotonic_microseconds() + (wait_us < 0 ? QUEUE_AGE_OUT_IDLE_US : wait_us);
        if (event < 0 || queue_os.event_wait(&event, 1, deadline) < 0) {
            // No event to sleep on: passes at the fixed period instead.
            os_sleep_ms(QUEUE_AGE_OUT_PERIOD_MS);
        }
    }
    return 0;
}

void age_out_stop(QueueRef *ref)
{
    age_out_stop_flag.store(true);
    wake_waiter(ref, QUEUE_ANY_TAG); // the worker sleeps on the any-tag event
}

uint32_t queue_length(QueueRef *ref)
{
    PacketQueue *queue = queue_of(ref);
    if (queue == nullptr) {
        return 0;
    }
    std::lock_guard<std::mutex> hold(queue->mutex);
    uint32_t count = 0;
    for (PacketNode *node = queue->head->next; node != nullptr; node = node->next) {
        count += 1;
    }
    return count;
}

uint32_t queue_depth(QueueRef *ref, uint16_t tag)
{
    PacketQueue *queue = queue_of(ref);
    if (queue == nullptr) {
        return 0;
    }
    std::lock_guard<std::mutex> hold(queue->mutex);
    uint32_t count = 0;
    for (PacketNode *node = queue->head->next; node != nullptr; node = node->next) {
        count += node->tag == static_cast<uint32_t>(tag) ? 1u : 0u;
    }
    return count;
}

void queue_set_discard_observer(QueueDiscardObserver observer)
{
    discard_observer.store(observer, std::memory_order_release);
}
