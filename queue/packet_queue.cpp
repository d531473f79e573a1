#include "queue/packet_queue.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "diag/log.h"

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

    std::lock_guard<std::mutex> hold(queue->mutex);
    queue->counter += 1u;
    PacketNode *last = queue->head;
    while (last->next != nullptr) {
        last = last->next;
    }
    node->id = queue->counter;
    node->tag = tag;
    node->data = copy;
    node->length = length;
    node->timestamp = timestamp_now();
    node->next = nullptr;
    last->next = node;
    return 0;
}

QueuePeek queue_peek(QueueRef *ref, uint16_t tag, uint8_t *buffer, uint32_t capacity)
{
    QueuePeek result{0, 0};
    PacketQueue *queue = queue_of(ref);
    if (queue == nullptr) {
        return result;
    }
    std::lock_guard<std::mutex> hold(queue->mutex);
    for (PacketNode *node = queue->head->next; node != nullptr; node = node->next) {
        if (node->tag == static_cast<uint32_t>(tag)) {
            uint32_t count = node->length < capacity ? node->length : capacity;
            if (count > 0) {
                std::memcpy(buffer, node->data, count);
            }
            result.length = node->length;
            result.id = node->id;
            break;
        }
    }
    return result;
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
        if (node->tag != static_cast<uint32_t>(tag) || skip(node->data, node->length, context)) {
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

int age_out_worker(QueueRef *ref)
{
    for (;;) {
        age_out_pass(ref);
        std::this_thread::sleep_for(std::chrono::milliseconds(QUEUE_AGE_OUT_PERIOD_MS));
        if (age_out_stop_flag.load()) {
            return 0;
        }
    }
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
