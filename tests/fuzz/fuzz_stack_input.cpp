// The frames stack_worker hands to the embedded stack: arbitrary frames
// queued in stack_queue with the from-slaves tag, one stack_worker_pass each.
//
// Input: frames one after another, each a 16-bit little-endian length and
// that many bytes (fewer when the input ends).
//
// The pass copies the frame into gateway_context.stack_frame and the stack
// reads it there; the bytes of that buffer behind the frame are poisoned
// for the address sanitizer during the pass, so that a read past the
// frame's end is reported although it stays inside the buffer.
//
// After every pass: the frame is gone from the queue; the stack queued at
// most one frame towards the slaves, and exactly one when the frame is a
// well-formed ARP request for 192.168.3.1 from another address: a 42-byte
// ARP reply from the gateway to the requester.
#include <sanitizer/asan_interface.h>

#include <arpa/inet.h>

#include <cstring>

#include "diag/log.h"
#include "eoe/eoe_bridge.h"
#include "eoe/eoe_wire.h"
#include "fuzz_config.h"
#include "fuzz_support.h"

namespace
{

constexpr uint16_t ARP_OP_REPLY = 2;

struct StackFuzz {
    uint8_t reply[EOE_FRAME_MAX];
    uint8_t gateway_mac[ETH_ADDR_LEN];
};

StackFuzz stack_fuzz;

bool answer_expected(const uint8_t *frame, size_t length)
{
    if (length < static_cast<size_t>(ARP_FRAME_LEN) || length > EOE_FRAME_MAX) {
        return false;
    }
    return read_be16(frame + ETH_TYPE_OFFSET) == ETH_TYPE_ARP &&
           read_be16(frame + ARP_HTYPE_OFFSET) == ARP_HTYPE_ETHERNET &&
           read_be16(frame + ARP_PTYPE_OFFSET) == ETH_TYPE_IPV4 &&
           frame[ARP_HLEN_OFFSET] == ETH_ADDR_LEN && frame[ARP_PLEN_OFFSET] == ARP_PLEN_IPV4 &&
           read_be16(frame + ARP_OPCODE_OFFSET) == ARP_OP_REQUEST &&
           read_be32(frame + ARP_TARGET_IP_OFFSET) == GATEWAY_IP_HOST &&
           read_be32(frame + ARP_SENDER_IP_OFFSET) != GATEWAY_IP_HOST;
}

void check_reply(const uint8_t *request, const uint8_t *reply, uint16_t length)
{
    FUZZ_CHECK(length == ARP_FRAME_LEN, "stack frame of %d bytes", length);
    FUZZ_CHECK(
        std::memcmp(reply + ETH_DEST_OFFSET, request + ARP_SENDER_MAC_OFFSET, ETH_ADDR_LEN) == 0,
        "reply not sent to the requester");
    FUZZ_CHECK(std::memcmp(reply + ETH_SOURCE_OFFSET, stack_fuzz.gateway_mac, ETH_ADDR_LEN) == 0,
               "reply not from the gateway MAC");
    FUZZ_CHECK(read_be16(reply + ETH_TYPE_OFFSET) == ETH_TYPE_ARP &&
                   read_be16(reply + ARP_HTYPE_OFFSET) == ARP_HTYPE_ETHERNET &&
                   read_be16(reply + ARP_PTYPE_OFFSET) == ETH_TYPE_IPV4 &&
                   reply[ARP_HLEN_OFFSET] == ETH_ADDR_LEN &&
                   reply[ARP_PLEN_OFFSET] == ARP_PLEN_IPV4,
               "reply is not an Ethernet/IPv4 ARP message");
    FUZZ_CHECK(read_be16(reply + ARP_OPCODE_OFFSET) == ARP_OP_REPLY, "operation %d",
               read_be16(reply + ARP_OPCODE_OFFSET));
    FUZZ_CHECK(std::memcmp(reply + ARP_SENDER_MAC_OFFSET, stack_fuzz.gateway_mac, ETH_ADDR_LEN) ==
                       0 &&
                   read_be32(reply + ARP_SENDER_IP_OFFSET) == GATEWAY_IP_HOST,
               "reply sender is not the gateway");
    FUZZ_CHECK(std::memcmp(reply + ARP_TARGET_MAC_OFFSET, request + ARP_SENDER_MAC_OFFSET,
                           ETH_ADDR_LEN) == 0 &&
                   std::memcmp(reply + ARP_TARGET_IP_OFFSET, request + ARP_SENDER_IP_OFFSET,
                               ARP_PLEN_IPV4) == 0,
               "reply target is not the requester");
}

// Brings gateway_netif up afresh (an empty ARP table) and drops its
// announcement, so that every run starts alike.
void reset_gateway()
{
    gateway_netif_down(&gateway_context);
    queue_create(QUEUE_SLOT_STACK);
    gateway_netif_up(&gateway_context);
    const QueueEndpoint &endpoint = gateway_context.eoe_stack_endpoint;
    QueuePeek announcement =
        queue_peek(endpoint.ref, endpoint.to_slaves_tag, stack_fuzz.reply, sizeof stack_fuzz.reply);
    FUZZ_CHECK(announcement.length == ARP_FRAME_LEN, "announcement of %d bytes",
               announcement.length);
    queue_create(QUEUE_SLOT_STACK);
}

void one_pass(const uint8_t *frame, uint16_t length)
{
    const QueueEndpoint &endpoint = gateway_context.eoe_stack_endpoint;
    queue_push(endpoint.ref, endpoint.from_slaves_tag, frame, length);
    uint8_t *buffer = gateway_context.stack_frame;
    if (length < EOE_FRAME_MAX) {
        ASAN_POISON_MEMORY_REGION(buffer + length, EOE_FRAME_MAX - length);
    }
    stack_worker_pass(&gateway_context);
    ASAN_UNPOISON_MEMORY_REGION(buffer, EOE_FRAME_MAX);

    QueuePeek left = queue_peek(endpoint.ref, endpoint.from_slaves_tag, stack_fuzz.reply, 0);
    FUZZ_CHECK(left.length == 0, "frame of %d bytes left in the queue", length);
    int replies = 0;
    for (;;) {
        QueuePeek out = queue_peek(endpoint.ref, endpoint.to_slaves_tag, stack_fuzz.reply,
                                   sizeof stack_fuzz.reply);
        if (out.length == 0) {
            break;
        }
        check_reply(frame, stack_fuzz.reply, out.length);
        queue_remove(endpoint.ref, out.id);
        ++replies;
    }
    int expected = length > 0 && answer_expected(frame, length) ? 1 : 0;
    FUZZ_CHECK(replies == expected, "%d replies to a frame of %d bytes, %d expected", replies,
               length, expected);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    log_time_source_init();
    FUZZ_CHECK(eoe_startup_init() == 0, "EoE start-up");
    eoe_mac_of(0, stack_fuzz.gateway_mac);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    reset_gateway();
    FuzzReader reader = fuzz_reader(data, size);
    for (int i = 0; i < FUZZ_STACK_MAX_FRAMES && fuzz_left(&reader) > 0; ++i) {
        const uint8_t *frame = nullptr;
        size_t length = fuzz_record(&reader, &frame);
        one_pass(frame, static_cast<uint16_t>(length));
    }
    return 0;
}
