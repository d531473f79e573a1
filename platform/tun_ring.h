// A byte ring of fixed capacity holding variable-size packet entries. Space
// is taken at the tail and given back at the head; an entry released out of
// order keeps its space until every older entry is released too. Not locked:
// the session guards each ring with its own mutex.
#pragma once

#include <cstdint>

struct TunRing {
    uint8_t *memory;
    uint32_t capacity;
    uint32_t head; // offset of the oldest live entry
    uint32_t tail; // offset where the next entry goes
    uint32_t end;  // end of the used region behind head while wrapped
    uint32_t live; // entries taken and not yet given back past head
    bool wrapped;  // tail has restarted at 0 and lies before head
};

// 0, or -ENOMEM.
int tun_ring_init(TunRing *ring, uint32_t capacity);
void tun_ring_free(TunRing *ring);
// A buffer of size bytes, or nullptr when the ring has no room for it.
uint8_t *tun_ring_take(TunRing *ring, uint32_t size);
// Whether a take of size bytes would succeed now.
bool tun_ring_fits(const TunRing *ring, uint32_t size);
// Size given to tun_ring_take for this buffer.
uint32_t tun_ring_size_of(const uint8_t *buffer);
// Gives a buffer back. false for a pointer that is not a live entry.
bool tun_ring_give(TunRing *ring, const uint8_t *buffer);
