#include "platform/tun_ring.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/platform_config.h"

namespace
{

// State word of an entry.
constexpr uint32_t ENTRY_LIVE = 1;
constexpr uint32_t ENTRY_GIVEN = 2;

uint32_t footprint(uint32_t size)
{
    uint32_t bytes = TUN_RING_HEADER + size;
    return (bytes + TUN_RING_ALIGN - 1) & ~(TUN_RING_ALIGN - 1);
}

uint32_t read_word(const uint8_t *at)
{
    uint32_t value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

void write_word(uint8_t *at, uint32_t value)
{
    std::memcpy(at, &value, sizeof value);
}

void reset(TunRing *ring)
{
    ring->head = 0;
    ring->tail = 0;
    ring->end = ring->capacity;
    ring->live = 0;
    ring->wrapped = false;
}

// Where an entry of this footprint would go, or -1 without room.
int64_t place_for(const TunRing *ring, uint32_t bytes, bool *wraps)
{
    *wraps = false;
    if (ring->wrapped) {
        if (ring->head - ring->tail >= bytes) {
            return ring->tail;
        }
        return -1;
    }
    if (ring->capacity - ring->tail >= bytes) {
        return ring->tail;
    }
    // Restart at 0 in front of head; the gap behind tail stays unused.
    if (ring->live > 0 && ring->head >= bytes) {
        *wraps = true;
        return 0;
    }
    return -1;
}

} // namespace

int tun_ring_init(TunRing *ring, uint32_t capacity)
{
    ring->memory = static_cast<uint8_t *>(std::malloc(capacity));
    if (ring->memory == nullptr) {
        return -ENOMEM;
    }
    ring->capacity = capacity;
    reset(ring);
    return 0;
}

void tun_ring_free(TunRing *ring)
{
    std::free(ring->memory);
    ring->memory = nullptr;
    ring->capacity = 0;
}

bool tun_ring_fits(const TunRing *ring, uint32_t size)
{
    bool wraps;
    if (ring->live == 0) {
        return footprint(size) <= ring->capacity;
    }
    return place_for(ring, footprint(size), &wraps) >= 0;
}

uint8_t *tun_ring_take(TunRing *ring, uint32_t size)
{
    if (ring->live == 0) {
        reset(ring);
    }
    uint32_t bytes = footprint(size);
    bool wraps;
    int64_t offset = place_for(ring, bytes, &wraps);
    if (offset < 0) {
        return nullptr;
    }
    if (wraps) {
        ring->end = ring->tail;
        ring->wrapped = true;
    }
    uint8_t *entry = ring->memory + offset;
    write_word(entry, size);
    write_word(entry + TUN_RING_STATE_OFFSET, ENTRY_LIVE);
    ring->tail = static_cast<uint32_t>(offset) + bytes;
    ring->live += 1;
    return entry + TUN_RING_HEADER;
}

uint32_t tun_ring_size_of(const uint8_t *buffer)
{
    return read_word(buffer - TUN_RING_HEADER);
}

bool tun_ring_give(TunRing *ring, const uint8_t *buffer)
{
    if (buffer < ring->memory + TUN_RING_HEADER || buffer >= ring->memory + ring->capacity) {
        return false;
    }
    uint8_t *entry = const_cast<uint8_t *>(buffer) - TUN_RING_HEADER;
    if (read_word(entry + TUN_RING_STATE_OFFSET) != ENTRY_LIVE) {
        return false;
    }
    write_word(entry + TUN_RING_STATE_OFFSET, ENTRY_GIVEN);
    // Move head past every given entry at the front.
    while (ring->live > 0) {
        if (ring->wrapped && ring->head >= ring->end) {
            ring->head = 0;
            ring->wrapped = false;
            ring->end = ring->capacity;
        }
        uint8_t *front = ring->memory + ring->head;
        if (read_word(front + TUN_RING_STATE_OFFSET) != ENTRY_GIVEN) {
            break;
        }
        write_word(front + TUN_RING_STATE_OFFSET, 0);
        ring->head += footprint(read_word(front));
        ring->live -= 1;
    }
    if (ring->live == 0) {
        reset(ring);
    }
    return true;
}
