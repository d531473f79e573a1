#include "eoe/eoe_neighbours.h"

#include <cstring>

namespace
{

bool expired(const EoeNeighbour &entry, int64_t now_us)
{
    return now_us - entry.last_seen_us > EOE_NEIGHBOUR_LIFETIME_US;
}

// The entry for ip, else a free one, else the oldest.
EoeNeighbour *slot_for(EoeNeighbourTable *table, uint32_t ip)
{
    EoeNeighbour *free_slot = nullptr;
    EoeNeighbour *oldest = &table->entries[0];
    for (EoeNeighbour &entry : table->entries) {
        if (entry.in_use && entry.ip == ip) {
            return &entry;
        }
        if (!entry.in_use && free_slot == nullptr) {
            free_slot = &entry;
        }
        if (entry.in_use && entry.last_seen_us < oldest->last_seen_us) {
            oldest = &entry;
        }
    }
    return free_slot != nullptr ? free_slot : oldest;
}

} // namespace

void neighbour_learn(EoeNeighbourTable *table, uint32_t ip, const uint8_t mac[ETH_ADDR_LEN],
                     uint16_t slave, int64_t now_us)
{
    std::lock_guard<std::mutex> guard(table->lock);
    EoeNeighbour *entry = slot_for(table, ip);
    entry->ip = ip;
    std::memcpy(entry->mac, mac, ETH_ADDR_LEN);
    entry->slave = slave;
    entry->last_seen_us = now_us;
    entry->in_use = true;
}

bool neighbour_find(EoeNeighbourTable *table, uint32_t ip, int64_t now_us, EoeNeighbour *found)
{
    std::lock_guard<std::mutex> guard(table->lock);
    for (EoeNeighbour &entry : table->entries) {
        if (!entry.in_use || entry.ip != ip) {
            continue;
        }
        if (expired(entry, now_us)) {
            entry.in_use = false;
            return false;
        }
        *found = entry;
        return true;
    }
    return false;
}

bool neighbour_find_mac(EoeNeighbourTable *table, const uint8_t mac[ETH_ADDR_LEN], int64_t now_us,
                        EoeNeighbour *found)
{
    std::lock_guard<std::mutex> guard(table->lock);
    for (EoeNeighbour &entry : table->entries) {
        if (!entry.in_use || std::memcmp(entry.mac, mac, ETH_ADDR_LEN) != 0) {
            continue;
        }
        if (expired(entry, now_us)) {
            entry.in_use = false;
            continue; // another live entry may carry the same address
        }
        *found = entry;
        return true;
    }
    return false;
}

void neighbour_forget_slave(EoeNeighbourTable *table, uint16_t slave)
{
    std::lock_guard<std::mutex> guard(table->lock);
    for (EoeNeighbour &entry : table->entries) {
        if (entry.in_use && entry.slave == slave) {
            entry.in_use = false;
        }
    }
}

void neighbour_clear(EoeNeighbourTable *table)
{
    std::lock_guard<std::mutex> guard(table->lock);
    for (EoeNeighbour &entry : table->entries) {
        entry.in_use = false;
    }
}
