// Stations on the EtherCAT side as the gateway knows them: an IPv4 address,
// the Ethernet address it answers on and the slave whose EoE port reaches
// it. Learned from the slaves' own frames (ARP sender, IPv4 source) and
// expired after a while of silence. Written by the receive worker, read by
// the transmit worker, cleared when the bridge stops or the master closes.
#pragma once

#include <cstdint>
#include <mutex>

#include "eoe/eoe_config.h"

struct EoeNeighbour {
    uint32_t ip; // first octet most significant
    uint8_t mac[ETH_ADDR_LEN];
    uint16_t slave;       // the slave the station is reached through
    int64_t last_seen_us; // monotonic_microseconds() of the last frame
    bool in_use;
};

struct EoeNeighbourTable {
    std::mutex lock;
    EoeNeighbour entries[EOE_NEIGHBOUR_TABLE_SIZE];
};

// Enters or refreshes ip -> (mac, slave). A full table gives up its oldest
// entry. now_us is a monotonic_microseconds() reading.
void neighbour_learn(EoeNeighbourTable *table, uint32_t ip, const uint8_t mac[ETH_ADDR_LEN],
                     uint16_t slave, int64_t now_us);
// Copies the live entry for ip into *found; false when there is none or it
// expired (expired entries are dropped on the way).
bool neighbour_find(EoeNeighbourTable *table, uint32_t ip, int64_t now_us, EoeNeighbour *found);
// Copies the live entry whose station address is mac into *found; false
// when there is none or it expired.
bool neighbour_find_mac(EoeNeighbourTable *table, const uint8_t mac[ETH_ADDR_LEN], int64_t now_us,
                        EoeNeighbour *found);
// Forgets everything learned through one slave.
void neighbour_forget_slave(EoeNeighbourTable *table, uint16_t slave);
void neighbour_clear(EoeNeighbourTable *table);
