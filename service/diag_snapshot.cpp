/*
 * Copies the gateway's live state into a plain DiagSnapshot and renders that copy as one JSON
 * document. diag_snapshot_take must run first: it gathers master and EoE rows under command_lock,
 * then queue depths, then neighbours under their own lock, so the sections come from slightly
 * different moments. diag_render_json reads the copy alone and needs no lock. Separately, the
 * age-out observer credits each discarded packet to a slave's counter row, and later snapshots
 * report those counts.
 */
#include "service/diag_snapshot.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include <nlohmann/json.hpp>

#include "diag/clock.h"
#include "ecat/ecat.h"
#include "eoe/eoe_bridge.h"
#include "eoe/eoe_wire.h"
#include "eoe/gateway_context.h"
#include "service/command.h"
#include "service/diag_config.h"

namespace
{

using Json = nlohmann::ordered_json;

constexpr int IPV4_TEXT_SIZE = 16;
// Six pairs of hex digits, five colons and the terminating zero.
constexpr int MAC_TEXT_SIZE = 18;
constexpr int64_t US_PER_MS = 1000;
// The low four bits hold the AL state and the error flag lies above them: 0x14 is SAFE-OP with the
// error flag set.
constexpr uint16_t AL_STATE_MASK = 0x0F;

// The position counts from 1, as slavelist[0] is no single slave in SOEM. The caller holds
// command_lock, so no command rebuilds the list during the copy.
void copy_slave(uint16_t position, DiagSlave *out)
{
    const ec_slavet &slave = ecx_context.slavelist[position];
    out->position = position;
    out->station_address = slave.configadr;
    out->alias = slave.aliasadr;
    out->al_state = slave.state;
    out->al_status_code = slave.ALstatuscode;
    out->mailbox_write = slave.mbx_l;
    out->mailbox_read = slave.mbx_rl;
    out->mailbox_protocols = slave.mbx_proto;
    out->vendor = slave.eep_man;
    out->product = slave.eep_id;
    out->revision = slave.eep_rev;
    out->serial = slave.eep_ser;
    std::memcpy(out->name, slave.name, sizeof out->name);
    // Ends the name even if the source field is full, since slave_json reads it as a C string.
    out->name[EC_MAXNAME] = '\0';
}

// Looks at frame and drop counters only; a row with nothing but an error code or a last-heard time
// does not count as having traffic.
bool has_traffic(const EoeSlaveStats &row)
{
    return row.frames_to_slave.load(std::memory_order_relaxed) != 0 ||
           row.frames_from_slave.load(std::memory_order_relaxed) != 0 ||
           row.dropped_aged_out.load(std::memory_order_relaxed) != 0 ||
           row.dropped_oversize.load(std::memory_order_relaxed) != 0 ||
           row.dropped_no_slave.load(std::memory_order_relaxed) != 0 ||
           row.dropped_send_failed.load(std::memory_order_relaxed) != 0 ||
           row.dropped_reassembly.load(std::memory_order_relaxed) != 0 ||
           row.dropped_forged.load(std::memory_order_relaxed) != 0;
}

// Each load is atomic, but the row as a whole is not: a frame counted during the copy may show up
// in one field and not yet in another. Relaxed order is enough, because no other data is read on
// the strength of these values.
void copy_counters(const EoeSlaveStats &row, DiagEoeRow *out)
{
    out->frames_to_slave = row.frames_to_slave.load(std::memory_order_relaxed);
    out->bytes_to_slave = row.bytes_to_slave.load(std::memory_order_relaxed);
    out->frames_from_slave = row.frames_from_slave.load(std::memory_order_relaxed);
    out->bytes_from_slave = row.bytes_from_slave.load(std::memory_order_relaxed);
    out->dropped_aged_out = row.dropped_aged_out.load(std::memory_order_relaxed);
    out->dropped_oversize = row.dropped_oversize.load(std::memory_order_relaxed);
    out->dropped_no_slave = row.dropped_no_slave.load(std::memory_order_relaxed);
    out->dropped_send_failed = row.dropped_send_failed.load(std::memory_order_relaxed);
    out->dropped_reassembly = row.dropped_reassembly.load(std::memory_order_relaxed);
    out->dropped_forged = row.dropped_forged.load(std::memory_order_relaxed);
    out->last_error = row.last_error.load(std::memory_order_relaxed);
    out->last_heard_us = row.last_heard_us.load(std::memory_order_relaxed);
}

// Row 0 always; the entries in use; a cleared entry while it still has counts.
void copy_eoe_rows(DiagSnapshot *snapshot)
{
    snapshot->eoe_rows = 0;
    for (uint16_t slave = 0; slave < EOE_TABLE_SIZE; ++slave) {
        const SlaveEoeEntry &entry = gateway_context.eoe_table[slave];
        const EoeSlaveStats &row = gateway_context.stats.slaves[slave];
        // Row 0 is not a slave; it collects the drops that the observer cannot credit to an entry,
        // so it is listed but never marked as in use.
        bool in_use = slave != 0 && entry.in_use.load();
        if (slave != 0 && !in_use && !has_traffic(row)) {
            continue;
        }
        // Rows are packed, so an index here is not a slave number. With only slaves 1 and 4 in use
        // and no other counts, rows 0, 1 and 2 carry slaves 0, 1 and 4.
        DiagEoeRow &out = snapshot->eoe[snapshot->eoe_rows++];
        out = DiagEoeRow{};
        out.slave = slave;
        out.in_use = in_use;
        out.ip = in_use ? entry.ip_address.load() : 0;
        if (in_use) {
            eoe_mac_of(slave, out.mac);
        }
        copy_counters(row, &out);
    }
}

void copy_neighbours(DiagSnapshot *snapshot)
{
    EoeNeighbourTable &table = gateway_context.neighbours;
    // Keeps the entries whole while they are copied; rendering later works without this lock.
    std::lock_guard<std::mutex> hold(table.lock);
    snapshot->neighbour_count = 0;
    for (const EoeNeighbour &entry : table.entries) {
        if (entry.in_use) {
            snapshot->neighbours[snapshot->neighbour_count++] = entry;
        }
    }
}

DiagQueueDepth depth_of(QueueRef *queue)
{
    // Two separate calls, so a packet may come or go between the two numbers.
    return DiagQueueDepth{queue_depth(queue, QUEUE_TAG_TO_SLAVES),
                          queue_depth(queue, QUEUE_TAG_FROM_SLAVES)};
}

std::string ipv4_text(uint32_t ip)
{
    char text[IPV4_TEXT_SIZE];
    // The first octet is the most significant byte: 0xC0A80302 gives 192.168.3.2.
    snprintf(text, sizeof text, "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 0xFFu, (ip >> 8) & 0xFFu,
             ip & 0xFFu);
    return text;
}

std::string mac_text(const uint8_t mac[ETH_ADDR_LEN])
{
    char text[MAC_TEXT_SIZE];
    snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3],
             mac[4], mac[5]);
    return text;
}

const char *state_name(uint16_t state)
{
    // The error bit is masked off first, so a slave in an error state still gets its state's name.
    // Combinations without a name of their own, such as 5, give "unknown".
    switch (state & AL_STATE_MASK) {
    case EC_STATE_NONE:
        return "NONE";
    case EC_STATE_INIT:
        return "INIT";
    case EC_STATE_PRE_OP:
        return "PRE-OP";
    case EC_STATE_BOOT:
        return "BOOT";
    case EC_STATE_SAFE_OP:
        return "SAFE-OP";
    case EC_STATE_OPERATIONAL:
        return "OP";
    default:
        return "unknown";
    }
}

// Milliseconds since a monotonic reading, null for "never".
Json ago_ms(int64_t now_us, int64_t then_us)
{
    if (then_us == 0) {
        return nullptr;
    }
    // A reading later than now gives 0 rather than a negative age. The division drops the
    // remainder: 1999 microseconds give 1.
    int64_t ago = now_us > then_us ? now_us - then_us : 0;
    return ago / US_PER_MS;
}

Json slave_json(const DiagSlave &slave)
{
    Json o;
    o["position"] = slave.position;
    o["station_address"] = slave.station_address;
    o["alias"] = slave.alias;
    o["name"] = slave.name;
    o["vendor_id"] = slave.vendor;
    o["product_code"] = slave.product;
    o["revision"] = slave.revision;
    o["serial"] = slave.serial;
    o["al_state"] = slave.al_state & AL_STATE_MASK;
    o["al_state_name"] = state_name(slave.al_state);
    // Reported apart from al_state, whose mask removes this bit.
    o["al_error"] = (slave.al_state & EC_STATE_ERROR) != 0;
    o["al_status_code"] = slave.al_status_code;
    o["mailbox_write"] = slave.mailbox_write;
    o["mailbox_read"] = slave.mailbox_read;
    o["mailbox_protocols"] = slave.mailbox_protocols;
    return o;
}

Json eoe_json(const DiagEoeRow &row, int64_t now_us)
{
    Json o;
    o["slave"] = row.slave;
    o["configured"] = row.in_use;
    // A cleared entry that is listed only for its counts shows null here, not 0.0.0.0.
    o["ip"] = row.in_use ? Json(ipv4_text(row.ip)) : Json(nullptr);
    o["mac"] = row.in_use ? Json(mac_text(row.mac)) : Json(nullptr);
    o["frames_to_slave"] = row.frames_to_slave;
    o["bytes_to_slave"] = row.bytes_to_slave;
    o["frames_from_slave"] = row.frames_from_slave;
    o["bytes_from_slave"] = row.bytes_from_slave;
    Json dropped;
    dropped["aged_out"] = row.dropped_aged_out;
    dropped["oversize"] = row.dropped_oversize;
    dropped["no_slave"] = row.dropped_no_slave;
    dropped["send_failed"] = row.dropped_send_failed;
    dropped["reassembly"] = row.dropped_reassembly;
    dropped["forged"] = row.dropped_forged;
    o["dropped"] = dropped;
    o["last_error"] = row.last_error;
    o["last_heard_ms_ago"] = ago_ms(now_us, row.last_heard_us);
    return o;
}

Json queue_json(const DiagQueueDepth &depth)
{
    Json o;
    o["to_slaves"] = depth.to_slaves;
    o["from_slaves"] = depth.from_slaves;
    return o;
}

Json neighbour_json(const EoeNeighbour &entry, int64_t now_us)
{
    Json o;
    o["ip"] = ipv4_text(entry.ip);
    o["mac"] = mac_text(entry.mac);
    o["slave"] = entry.slave;
    o["last_seen_ms_ago"] = ago_ms(now_us, entry.last_seen_us);
    return o;
}

// The row whose entry holds ip; 0 when none does.
uint16_t row_of(uint32_t ip)
{
    // Starts at 1 because 0 is the answer for no match. If two entries hold the same address, the
    // lower slave number wins. The scan takes no lock, which matters because the observer calls it
    // under a queue's mutex.
    for (uint16_t slave = 1; slave < EOE_TABLE_SIZE; ++slave) {
        const SlaveEoeEntry &entry = gateway_context.eoe_table[slave];
        if (entry.in_use.load() && entry.ip_address.load() == ip) {
            return slave;
        }
    }
    return 0;
}

bool is_ipv4(const uint8_t *packet, int length)
{
    // The length is tested before the first byte is read, and 20 bytes also cover both address
    // fields, which end at 16 and 20. A first byte of 0x45 shifts down to 4 and passes.
    return length >= DIAG_IPV4_MIN_HEADER &&
           (packet[0] >> DIAG_IPV4_VERSION_SHIFT) == DIAG_IPV4_VERSION;
}

} // namespace

void diag_snapshot_take(DiagSnapshot *snapshot, QueueRef *adapter_queue, QueueRef *stack_queue)
{
    {
        // Keeps commands and the shut-down handler's master close away while the slave list is
        // read. The block ends before the queue and neighbour locks are taken, so command_lock is
        // not held together with them.
        std::lock_guard<std::mutex> hold(command_lock);
        snapshot->status = gateway_status();
        bool ready = (snapshot->status & GATEWAY_MASTER_READY) != 0;
        // Without a ready master the count is 0, so no slave list entry is read.
        snapshot->slave_count = ready ? gateway_context.slave_count.load() : 0;
        // Entry 0 of the list is no slave, which leaves EC_MAXSLAVE - 1 places. slave_count keeps
        // the full number even when fewer rows are listed.
        int listed =
            snapshot->slave_count < EC_MAXSLAVE - 1 ? snapshot->slave_count : EC_MAXSLAVE - 1;
        snapshot->slave_rows = listed;
        for (int i = 0; i < listed; ++i) {
            copy_slave(static_cast<uint16_t>(i + 1), &snapshot->slaves[i]);
        }
        copy_eoe_rows(snapshot);
    }
    snapshot->adapter_queue = depth_of(adapter_queue);
    snapshot->stack_queue = depth_of(stack_queue);
    copy_neighbours(snapshot);
    // Read last, so that times copied above are not later than the moment their ages are measured
    // from.
    snapshot->now_us = monotonic_microseconds();
}

std::string diag_render_json(const DiagSnapshot *snapshot)
{
    Json document;
    document["format"] = DIAG_FORMAT_VERSION;
    Json master;
    master["ready"] = (snapshot->status & GATEWAY_MASTER_READY) != 0;
    master["eoe_running"] = (snapshot->status & GATEWAY_EOE_RUNNING) != 0;
    master["status"] = snapshot->status;
    master["slave_count"] = snapshot->slave_count;
    document["master"] = master;
    // Made an array up front, so that an empty list is written as [] and not as null.
    document["slaves"] = Json::array();
    for (int i = 0; i < snapshot->slave_rows; ++i) {
        document["slaves"].push_back(slave_json(snapshot->slaves[i]));
    }
    document["eoe"] = Json::array();
    for (int i = 0; i < snapshot->eoe_rows; ++i) {
        document["eoe"].push_back(eoe_json(snapshot->eoe[i], snapshot->now_us));
    }
    Json queues;
    queues["adapter_queue"] = queue_json(snapshot->adapter_queue);
    queues["stack_queue"] = queue_json(snapshot->stack_queue);
    document["queues"] = queues;
    document["neighbours"] = Json::array();
    for (int i = 0; i < snapshot->neighbour_count; ++i) {
        document["neighbours"].push_back(neighbour_json(snapshot->neighbours[i], snapshot->now_us));
    }
    // SII names are bytes: what is no UTF-8 shows as U+FFFD.
    return document.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

// Runs under the queue's lock before the packet is freed, so it must stay quick, take no queue
// lock and not keep the data pointer.
void diag_aged_out_observer(uint16_t queue_index, uint16_t tag, const uint8_t *data,
                            uint16_t length)
{
    // Stays 0 for a packet that is not IPv4, is too short, or whose address no entry holds.
    // Packets to the slaves are matched by destination, frames from them by source, so both
    // directions are credited to the slave.
    uint16_t row = 0;
    if (queue_index == QUEUE_SLOT_ADAPTER && tag == QUEUE_TAG_TO_SLAVES && is_ipv4(data, length)) {
        // A bare IP packet from the PC.
        row = row_of(read_be32(data + DIAG_IPV4_DEST_OFFSET));
    } else if (tag == QUEUE_TAG_FROM_SLAVES && length >= ETH_HEADER_LEN &&
               read_be16(data + ETH_TYPE_OFFSET) == ETH_TYPE_IPV4 &&
               is_ipv4(data + ETH_HEADER_LEN, length - ETH_HEADER_LEN)) {
        // A frame from a slave: its sender.
        row = row_of(read_be32(data + ETH_HEADER_LEN + DIAG_IPV4_SOURCE_OFFSET));
    }
    eoe_count(gateway_context.stats.slaves[row].dropped_aged_out);
}
