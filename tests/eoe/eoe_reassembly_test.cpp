// The fragment hook, fed mailboxes directly: one table of fragment
// sequences from one or more slaves, with the trace values (of the calling
// slave's state) after every call and the frames queued.
#include <gtest/gtest.h>

#include "eoe_test_support.h"

namespace
{

enum class Queue { adapter, stack };

// One hook call and the trace values expected after it.
struct Step {
    int source = 0;       // which frame of the case the data is cut from
    FragmentSpec piece{}; // data left empty: taken from the source by from/count
    int from = 0;
    int count = 0;
    uint16_t slave = 1;
    int read = EOE_MAILBOX_BUFFER; // bytes the master read into the buffer
    int result = 0;
    int expected = 0;
    int size = 0;
    int offset = 0;
    int number = 0;
    int reply = EOE_FRAME_MAX;
};

struct Segment {
    int source;
    int from;
    int count;
};

struct QueuedFrame {
    Queue queue;
    std::vector<Segment> parts; // the frame is these slices joined
};

struct SourceFrame {
    size_t length;
    uint16_t type;
};

struct ReassemblyCase {
    const char *name;
    std::vector<SourceFrame> sources;
    std::vector<Step> steps;
    std::vector<QueuedFrame> frames;
    const char *warning = nullptr; // a line expected once per case, if any
};

void PrintTo(const ReassemblyCase &test, std::ostream *out)
{
    *out << test.name;
}

FragmentSpec frag(uint16_t fragment, uint16_t offset_field, uint16_t frame_number, bool last,
                  bool time_appended = false)
{
    FragmentSpec piece;
    piece.fragment = fragment;
    piece.offset_field = offset_field;
    piece.frame_number = frame_number;
    piece.last = last;
    piece.time_appended = time_appended;
    return piece;
}

FragmentSpec not_eoe()
{
    FragmentSpec piece = frag(1, 46, 0, true);
    piece.mailbox_type = 3; // CoE
    return piece;
}

FragmentSpec length_field(FragmentSpec piece, int length)
{
    piece.length_field = length;
    return piece;
}

constexpr uint16_t IPV4 = ETH_TYPE_IPV4;
constexpr uint16_t ARP = ETH_TYPE_ARP;
constexpr uint16_t IPV6 = 0x86DD;
constexpr int R_DONE = EOE_FRAGMENT_FRAME_DONE;
constexpr int R_SEQ = EOE_FRAGMENT_OUT_OF_SEQUENCE;

// A 1514-byte frame: fragment 0 with 1472 bytes and offset field 48 (the
// frame size, 1536), fragment 1 at offset 46 (1472 / 32) with 42 bytes.
Step first_of_1514(int source, uint16_t number, uint16_t slave = 1)
{
    return Step{.source = source,
                .piece = frag(0, 48, number, false),
                .from = 0,
                .count = 1472,
                .slave = slave,
                .result = 0,
                .expected = 1,
                .size = 1536,
                .offset = 1472,
                .number = number};
}
Step last_of_1514(int source, uint16_t number, uint16_t slave = 1)
{
    return Step{.source = source,
                .piece = frag(1, 46, number, true),
                .from = 1472,
                .count = 42,
                .slave = slave,
                .result = R_DONE,
                .reply = 1514};
}
// Refused: the slave's state is cleared, nothing is queued.
Step refused(FragmentSpec piece, int source, int from, int count, uint16_t slave = 1)
{
    return Step{.source = source,
                .piece = piece,
                .from = from,
                .count = count,
                .slave = slave,
                .result = R_SEQ};
}

const std::vector<ReassemblyCase> &cases()
{
    static const std::vector<ReassemblyCase> table = {
        {"single_fragment",
         {{100, IPV4}},
         {{.piece = frag(0, 4, 0, true), .count = 100, .result = R_DONE, .reply = 100}},
         {{Queue::adapter, {{0, 0, 100}}}}},
        {"single_fragment_time_appended",
         {{104, IPV4}},
         {{.piece = frag(0, 4, 0, true, true), .count = 104, .result = R_DONE, .reply = 100}},
         {{Queue::adapter, {{0, 0, 100}}}}},
        {"arp_goes_to_stack_queue",
         {{42, ARP}},
         {{.piece = frag(0, 2, 7, true), .count = 42, .result = R_DONE, .reply = 42}},
         {{Queue::stack, {{0, 0, 42}}}}},
        {"two_fragments_1514",
         {{1514, IPV4}},
         {first_of_1514(0, 5), last_of_1514(0, 5)},
         {{Queue::adapter, {{0, 0, 1514}}}}},
        {"fragment_2_where_1_expected",
         {{1514, IPV4}},
         {first_of_1514(0, 1), refused(frag(2, 46, 1, false), 0, 1472, 42),
          // Not fragment 0, so it cannot start a frame either.
          refused(frag(1, 46, 1, true), 0, 1472, 42), first_of_1514(0, 2), last_of_1514(0, 2)},
         {{Queue::adapter, {{0, 0, 1514}}}}},
        {"fragment_0_mid_frame_starts_anew",
         {{1514, IPV4}, {100, IPV4}},
         {first_of_1514(0, 1),
          {.source = 1,
           .piece = frag(0, 4, 2, true),
           .count = 100,
           .result = R_DONE,
           .reply = 100}},
         {{Queue::adapter, {{1, 0, 100}}}}},
        {"wrong_frame_number",
         {{1514, IPV4}},
         {first_of_1514(0, 3), refused(frag(1, 46, 4, true), 0, 1472, 42),
          refused(frag(1, 46, 3, true), 0, 1472, 42)},
         {}},
        {"wrong_offset",
         {{1514, IPV4}},
         {first_of_1514(0, 3), refused(frag(1, 45, 3, true), 0, 1472, 42)},
         {}},
        {"first_fragment_larger_than_its_frame",
         {{1514, IPV4}},
         // 1472 bytes announced as a 32-byte frame: the frame is lost.
         {refused(frag(0, 1, 6, false), 0, 0, 1472), refused(frag(1, 46, 6, true), 0, 1472, 42)},
         {}},
        {"data_beyond_frame_buffer_loses_the_frame",
         {{1514, IPV4}},
         // Announced 2016 bytes; a second 1472-byte fragment would pass 1536.
         {{.piece = frag(0, 63, 1, false),
           .count = 1472,
           .result = 0,
           .expected = 1,
           .size = 2016,
           .offset = 1472,
           .number = 1},
          refused(frag(1, 46, 1, false), 0, 0, 1472),
          refused(frag(1, 46, 1, true), 0, 1472, 42)},
         {}},
        {"last_fragment_that_does_not_fit_is_no_truncated_frame",
         {{1600, IPV4}},
         // 1472 + 100 bytes pass the announced 1536: nothing is delivered,
         // not the 1472 bytes received before.
         {first_of_1514(0, 2), refused(frag(1, 46, 2, true), 0, 1472, 100)},
         {}},
        {"last_fragment_short_of_the_announced_size",
         {{1514, IPV4}},
         // 1482 of 1536 announced bytes: a whole unit is missing.
         {first_of_1514(0, 2), refused(frag(1, 46, 2, true), 0, 1472, 10),
          refused(frag(0, 48, 3, true), 0, 0, 100)},
         {}},
        {"mailbox_length_below_4_claims_more_than_read",
         {{100, IPV4}},
         {refused(length_field(frag(0, 4, 0, true), 2), 0, 0, 100)},
         {},
         "[-] EOE fragment from slave 1 claims 65534 bytes of 1477 read, refused, error -11"},
        {"claim_beyond_a_128_byte_read",
         {{1514, IPV4}, {118, IPV4}},
         // The 1481 bytes claimed would take 1363 bytes of what the buffer
         // held before; the whole fragment is refused.
         {{.piece = length_field(frag(0, 47, 0, true), 1485),
           .count = 1481,
           .read = 128,
           .result = R_SEQ},
          {.source = 1,
           .piece = frag(0, 4, 1, true),
           .count = 118,
           .read = 128,
           .result = R_DONE,
           .reply = 118}},
         {{Queue::adapter, {{1, 0, 118}}}},
         "[-] EOE fragment from slave 1 claims 1481 bytes of 118 read, refused, error -11"},
        {"mailbox_read_shorter_than_its_header",
         {{100, IPV4}},
         {{.piece = frag(0, 4, 0, true), .count = 100, .read = 9, .result = EOE_FRAGMENT_NOT_EOE}},
         {}},
        {"two_slaves_interleaved_both_complete",
         {{1514, IPV4}, {1514, IPV4}},
         {first_of_1514(0, 1, 1), first_of_1514(1, 2, 2), last_of_1514(0, 1, 1),
          last_of_1514(1, 2, 2)},
         {{Queue::adapter, {{0, 0, 1514}}}, {Queue::adapter, {{1, 0, 1514}}}}},
        {"three_slaves_interleaved_all_complete",
         {{1514, IPV4}, {1514, IPV4}, {1514, IPV4}, {42, ARP}},
         {first_of_1514(0, 1, 1),
          first_of_1514(1, 1, 2),
          first_of_1514(2, 1, 3),
          last_of_1514(2, 1, 3),
          // A single-fragment frame of a fourth slave in between.
          {.source = 3,
           .piece = frag(0, 2, 4, true),
           .count = 42,
           .slave = 4,
           .result = R_DONE,
           .reply = 42},
          last_of_1514(0, 1, 1),
          last_of_1514(1, 1, 2)},
         {{Queue::adapter, {{2, 0, 1514}}},
          {Queue::adapter, {{0, 0, 1514}}},
          {Queue::adapter, {{1, 0, 1514}}},
          {Queue::stack, {{3, 0, 42}}}}},
        {"new_fragment_0_of_one_slave_keeps_the_others_frame",
         {{1514, IPV4}, {100, IPV4}},
         {first_of_1514(0, 1, 1),
          {.source = 1,
           .piece = frag(0, 4, 2, true),
           .count = 100,
           .slave = 2,
           .result = R_DONE,
           .reply = 100},
          last_of_1514(0, 1, 1)},
         {{Queue::adapter, {{1, 0, 100}}}, {Queue::adapter, {{0, 0, 1514}}}}},
        {"fragment_1_of_another_slave_never_continues_a_frame",
         {{1514, IPV4}, {1514, IPV4}},
         // Frame number and offset match slave 1's frame: still refused.
         {first_of_1514(0, 1, 1), refused(frag(1, 46, 1, true), 1, 1472, 42, 2),
          last_of_1514(0, 1, 1)},
         {{Queue::adapter, {{0, 0, 1514}}}}},
        {"slave_without_an_entry_row_has_no_frame",
         {{100, IPV4}},
         {refused(frag(0, 4, 0, true), 0, 0, 100, EOE_TABLE_SIZE)},
         {}},
        {"ipv6_is_reported_and_dropped",
         {{100, IPV6}},
         {{.piece = frag(0, 4, 0, true), .count = 100, .result = R_DONE, .reply = 100}},
         {},
         "[-] Unknown Ethernet Type 56710"},
        {"empty_frame",
         {{100, IPV4}},
         {{.piece = frag(0, 1, 0, true, true), .count = 3, .result = R_DONE, .reply = 0}},
         {},
         "EOE frame of 0 bytes too short"},
        {"not_an_eoe_mailbox_leaves_state",
         {{1514, IPV4}},
         {first_of_1514(0, 4),
          {.piece = not_eoe(),
           .from = 1472,
           .count = 42,
           .result = EOE_FRAGMENT_NOT_EOE,
           .expected = 1,
           .size = 1536,
           .offset = 1472,
           .number = 4},
          last_of_1514(0, 4)},
         {{Queue::adapter, {{0, 0, 1514}}}}},
        {"completed_frame_below_14_bytes",
         {{100, IPV4}},
         {{.piece = frag(0, 4, 0, true), .count = 100, .result = R_DONE, .reply = 100},
          {.piece = frag(0, 1, 1, true), .count = 10, .result = R_DONE, .reply = 10}},
         {{Queue::adapter, {{0, 0, 100}}}},
         "EOE frame of 10 bytes too short"},
    };
    return table;
}

class ReassemblyTest : public EoeTest, public ::testing::WithParamInterface<ReassemblyCase>
{
};

TEST_P(ReassemblyTest, TraceAndQueuedFrames)
{
    const ReassemblyCase &test = GetParam();
    std::vector<std::vector<uint8_t>> sources;
    for (size_t i = 0; i < test.sources.size(); ++i) {
        sources.push_back(
            pattern_frame(test.sources[i].length, test.sources[i].type, static_cast<uint8_t>(i)));
    }

    testing::internal::CaptureStderr();
    uint32_t calls = gateway_context.fragment_trace.calls;
    for (size_t i = 0; i < test.steps.size(); ++i) {
        const Step &step = test.steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        FragmentSpec piece = step.piece;
        const std::vector<uint8_t> &source = sources[step.source];
        piece.data.assign(source.begin() + step.from, source.begin() + step.from + step.count);
        std::vector<uint8_t> mailbox = make_mailbox(piece);
        EXPECT_EQ(eoe_fragment_hook(&ecx_context, step.slave, mailbox.data(), step.read), 0);
        const EoeFragmentTrace &trace = gateway_context.fragment_trace;
        EXPECT_EQ(trace.calls, calls + i + 1);
        EXPECT_EQ(trace.result, step.result);
        EXPECT_EQ(trace.expected_fragment, step.expected);
        EXPECT_EQ(trace.frame_size, step.size);
        EXPECT_EQ(trace.frame_offset, step.offset);
        EXPECT_EQ(trace.frame_number, step.number);
        EXPECT_EQ(trace.reply_size, step.reply);
    }
    std::string log = testing::internal::GetCapturedStderr();

    std::vector<std::vector<uint8_t>> queued[2] = {drain(adapter_ref(), QUEUE_TAG_FROM_SLAVES),
                                                   drain(stack_ref(), QUEUE_TAG_FROM_SLAVES)};
    std::vector<std::vector<uint8_t>> expected[2];
    for (const QueuedFrame &frame : test.frames) {
        std::vector<uint8_t> bytes;
        for (const Segment &part : frame.parts) {
            const std::vector<uint8_t> &source = sources[part.source];
            bytes.insert(bytes.end(), source.begin() + part.from,
                         source.begin() + part.from + part.count);
        }
        expected[frame.queue == Queue::adapter ? 0 : 1].push_back(bytes);
    }
    EXPECT_EQ(queued[0], expected[0]) << "adapter_queue";
    EXPECT_EQ(queued[1], expected[1]) << "stack_queue";
    // Nothing is ever queued toward the slaves by the hook.
    EXPECT_EQ(queue_length(adapter_ref()), 0u);
    EXPECT_EQ(queue_length(stack_ref()), 0u);

    if (test.warning != nullptr) {
        EXPECT_EQ(count_lines(log, test.warning), 1) << log;
    } else {
        EXPECT_EQ(count_lines(log, "[-]"), 0) << log;
    }
    // The trace category is filtered out of the shipped log.
    EXPECT_EQ(count_lines(log, "EOE Fragment received"), 0) << log;
}

INSTANTIATE_TEST_SUITE_P(Fragments, ReassemblyTest, ::testing::ValuesIn(cases()),
                         CaseName<ReassemblyCase>);

} // namespace
