// eoe_bridge_start / eoe_bridge_stop with real worker threads, the real
// embedded stack and the fake master.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "eoe/eoe_os.h"
#include "eoe/eoe_wire.h"
#include "eoe_test_support.h"
#include "lwip/def.h"
#include "lwip/etharp.h"

namespace
{

// Thread seam that records what is created and joined (main thread only)
// and can refuse one creation.
struct ThreadRecord {
    // The first three vectors grow together, one element per thread that was really created, so
    // index i means the same worker in each of them. A refused creation adds to none of them.
    std::vector<EoeThreadEntry> created;
    std::vector<void *> arguments;
    std::vector<OsThread> threads;
    std::vector<size_t> joined; // indexes into threads
    int fail_at = -1;           // creation index that fails with EAGAIN
    // Counts refused creations too, so it can run ahead of created.size(). With fail_at = 1 the
    // first worker is created and the second refused: attempts is 2, created holds 1.
    int attempts = 0;
};
// Global because the thread functions in eoe_os are plain function pointers and can't carry a
// test's own state. SetUp replaces it with a fresh record before each test.
ThreadRecord thread_record;

// Stands in for thread creation: it takes the zero-based attempt number, refuses the chosen one,
// and otherwise starts a real thread. The record is written after success, so threads holds just
// the handles that need a join. Errors come back as negative errno values.
int recording_create(OsThread *thread, EoeThreadEntry entry, void *argument)
{
    int attempt = thread_record.attempts++;
    if (attempt == thread_record.fail_at) {
        return -EAGAIN;
    }
    int error = os_thread_create(thread, entry, argument);
    if (error != 0) {
        return error;
    }
    thread_record.created.push_back(entry);
    thread_record.arguments.push_back(argument);
    thread_record.threads.push_back(*thread);
    return 0;
}

// Translates the handle into its creation index, so a test can compare the join order with the
// creation order, and then really joins. The system may reuse a handle value once its thread is
// joined, and a reused value would match two indexes; compare joined before starting the bridge a
// second time.
int recording_join(OsThread thread)
{
    for (size_t i = 0; i < thread_record.threads.size(); ++i) {
        if (thread_record.threads[i].handle == thread.handle) {
            thread_record.joined.push_back(i);
        }
    }
    return os_thread_join(thread);
}

// Counts the matches in lwIP's list instead of stopping at the first: a duplicate entry fails the
// test and also makes the result false.
bool netif_listed(const struct netif *interface)
{
    int count = 0;
    for (struct netif *item = netif_list; item != nullptr; item = item->next) {
        count += item == interface ? 1 : 0;
    }
    EXPECT_LE(count, 1);
    return count == 1;
}

// Waits (bounded) until the fake master has recorded a matching send.
template <typename Match> bool wait_for_send(Match match)
{
    // With a pause of 1 ms per round this gives up after two seconds at the earliest, but returns
    // as soon as a match is there. Each round scans the record from its start, so a frame sent
    // before the call counts as well; the match must be specific enough to rule out older traffic.
    for (int i = 0; i < 2000; ++i) {
        for (const FakeSend &send : fake_sends()) {
            if (match(send)) {
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

bool is_arp(const FakeSend &send, uint16_t operation)
{
    // The length is compared first and the && stops there, so the two reads at fixed offsets never
    // reach past the end of a shorter frame.
    return send.frame.size() == ARP_FRAME_LEN &&
           read_be16(&send.frame[ETH_TYPE_OFFSET]) == ETH_TYPE_ARP &&
           read_be16(&send.frame[ARP_OPCODE_OFFSET]) == operation;
}

class BridgeTest : public EoeTest
{
  protected:
    void SetUp() override
    {
        EoeTest::SetUp();
        thread_record = ThreadRecord{};
        eoe_os_use_system(); // real pauses, kept short
        gateway_context.eoe_pause_ms = 1;
        // Set after eoe_os_use_system, so that the recording pair stays in place whatever that
        // call puts into eoe_os.
        eoe_os.thread_create = recording_create;
        eoe_os.thread_join = recording_join;
    }

    // Three slaves in PRE-OP on a ready master, entries for 1 and 3.
    static void ready_segment()
    {
        // Slave 2 is in PRE-OP like its neighbours but gets no entry below. It is the gap in the
        // middle that shows whether traffic or set-IP requests go to a slave nobody configured.
        for (int slave = 1; slave <= 3; ++slave) {
            ecx_context.slavelist[slave].state = EC_STATE_PRE_OP;
        }
        gateway_context.slave_count.store(3);
        ASSERT_EQ(eoe_entry_set(1, ip_of(192, 168, 3, 10), 0), 0);
        ASSERT_EQ(eoe_entry_set(3, ip_of(192, 168, 3, 12), 0), 0);
        // The value a stopped bridge starts from and returns to. A successful start adds 0x0002 to
        // it: 0x0009 | 0x0002 = 0x000B.
        gateway_context.GatewayStatus.store(0x0009);
    }

    static std::vector<uint16_t> set_ip_slaves()
    {
        // Worker threads use the fake master too, so the requests are copied under its lock. Their
        // order is kept, repeats included, and the tests compare it.
        std::lock_guard<std::mutex> hold(fake_master.lock);
        std::vector<uint16_t> slaves;
        for (const FakeSetIp &request : fake_master.set_ips) {
            slaves.push_back(request.slave);
        }
        return slaves;
    }
};

// Checks one set-IP request in full: the fields that must be set, and also that the DNS fields
// stay unset and zero. The addresses are compared as bytes in memory, which gives the same answer
// whatever the byte order of the host.
void expect_parameters(const FakeSetIp &request, uint16_t slave, const uint8_t ip[4])
{
    const eoe_param_t &parameters = request.parameters;
    EXPECT_EQ(request.slave, slave);
    EXPECT_EQ(request.port, 0);
    EXPECT_EQ(request.timeout, 2000000);
    EXPECT_EQ(parameters.mac_set, 1);
    EXPECT_EQ(parameters.ip_set, 1);
    EXPECT_EQ(parameters.subnet_set, 1);
    EXPECT_EQ(parameters.default_gateway_set, 1);
    EXPECT_EQ(parameters.dns_ip_set, 0);
    EXPECT_EQ(parameters.dns_name_set, 0);
    // The station address is derived from the slave number, which becomes its first octet: slave 3
    // gets 03:00:04:03:02:01. The cast keeps the low eight bits.
    const uint8_t mac[6] = {static_cast<uint8_t>(slave), 0x00, 0x04, 0x03, 0x02, 0x01};
    EXPECT_EQ(std::memcmp(parameters.mac.addr, mac, 6), 0);
    // Network byte order: first octet first in memory.
    const uint8_t netmask[4] = {255, 255, 255, 0};
    const uint8_t gateway[4] = {192, 168, 3, 1};
    EXPECT_EQ(std::memcmp(&parameters.ip.addr, ip, 4), 0);
    EXPECT_EQ(std::memcmp(&parameters.subnet.addr, netmask, 4), 0);
    EXPECT_EQ(std::memcmp(&parameters.default_gateway.addr, gateway, 4), 0);
    EXPECT_EQ(parameters.dns_ip.addr, 0u);
    // Looks at the whole array, not just up to the first zero, so stray bytes behind an empty name
    // would show.
    for (char c : parameters.dns_name) {
        EXPECT_EQ(c, 0);
    }
}

void *const CONTEXT_ARGUMENT = &gateway_context;

TEST_F(BridgeTest, StartBeforeMasterInitDoesNothing)
{
    // An entry exists, so the missing master-ready status is what must make the start do nothing.
    // It still returns 0: this is no error, and nothing is logged.
    set_entry(1, ip_of(192, 168, 3, 10));
    testing::internal::CaptureStderr();
    EXPECT_EQ(eoe_bridge_start(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(gateway_status(), 0);
    EXPECT_TRUE(fake_events().empty());
    // Counts attempts rather than created threads, so even a refused creation would be noticed.
    EXPECT_EQ(thread_record.attempts, 0);
    EXPECT_FALSE(netif_listed(&gateway_context.gateway_netif));
}

TEST_F(BridgeTest, StartConfiguresEntriesBringsUpInterfaceAndWorkersStopUndoesIt)
{
    ready_segment();
    testing::internal::CaptureStderr();
    EXPECT_EQ(eoe_bridge_start(), 0);
    std::string log = testing::internal::GetCapturedStderr();

    EXPECT_EQ(count_lines(log, "[+] There are 3 slaves, and 2 slaves configured with EOE"), 1)
        << log;
    EXPECT_EQ(count_lines(log, "[!]"), 0) << log;
    EXPECT_EQ(gateway_status(), 0x000B);
    {
        // The block limits how long the lock is held: the workers are running by now and need the
        // fake master for the sends awaited further down.
        std::lock_guard<std::mutex> hold(fake_master.lock);
        ASSERT_EQ(fake_master.set_ips.size(), 2u);
        const uint8_t ip1[4] = {192, 168, 3, 10};
        const uint8_t ip3[4] = {192, 168, 3, 12};
        expect_parameters(fake_master.set_ips[0], 1, ip1);
        expect_parameters(fake_master.set_ips[1], 3, ip3);
    }
    // The braces turn the function name into the hook's pointer type, so both sides of the
    // comparison have one type. The same is done with nullptr further down, which has no pointer
    // type of its own.
    EXPECT_EQ(ecx_context.EOEhook, ec_eoe_hook{eoe_fragment_hook});

    const struct netif &interface = gateway_context.gateway_netif;
    EXPECT_TRUE(netif_listed(&interface));
    EXPECT_EQ(netif_default, &interface);
    EXPECT_EQ(interface.flags, 0x0F);
    EXPECT_EQ(interface.mtu, 1536);
    EXPECT_EQ(interface.hwaddr_len, 6);
    const uint8_t gateway_mac[6] = {0x00, 0x00, 0x04, 0x03, 0x02, 0x01};
    EXPECT_EQ(std::memcmp(interface.hwaddr, gateway_mac, 6), 0);
    EXPECT_EQ(interface.name[0], 0);
    EXPECT_EQ(interface.name[1], 0);
    // ip_of yields a host-order number while lwIP stores addresses in network order, hence the
    // conversion before comparing.
    EXPECT_EQ(ip4_addr_get_u32(netif_ip4_addr(&interface)), lwip_htonl(ip_of(192, 168, 3, 1)));
    EXPECT_EQ(ip4_addr_get_u32(netif_ip4_netmask(&interface)), lwip_htonl(ip_of(255, 255, 255, 0)));
    EXPECT_EQ(ip4_addr_get_u32(netif_ip4_gw(&interface)), lwip_htonl(ip_of(192, 168, 3, 1)));
    EXPECT_EQ(interface.linkoutput, netif_linkoutput_fn{gateway_link_output});
    EXPECT_EQ(interface.output, netif_output_fn{etharp_output});
    // No input function is installed, so received frames have to enter the stack by some other
    // call than interface.input.
    EXPECT_EQ(interface.input, netif_input_fn{nullptr});

    ASSERT_EQ(thread_record.created.size(), 3u);
    EXPECT_EQ(thread_record.arguments, (std::vector<void *>(3, CONTEXT_ARGUMENT)));

    // The announcement queued when the interface came up reaches both
    // EoE slaves through the transmit worker, and nothing goes to slave 2.
    EXPECT_TRUE(wait_for_send([](const FakeSend &s) { return s.slave == 1 && is_arp(s, 1); }));
    EXPECT_TRUE(wait_for_send([](const FakeSend &s) { return s.slave == 3 && is_arp(s, 1); }));

    eoe_bridge_stop();
    // These are creation indexes: the workers are joined in the order in which they were started.
    EXPECT_EQ(thread_record.joined, (std::vector<size_t>{0, 1, 2}));
    EXPECT_FALSE(netif_listed(&interface));
    EXPECT_FALSE(netif_is_up(&interface));
    EXPECT_EQ(netif_default, nullptr);
    EXPECT_EQ(ecx_context.EOEhook, ec_eoe_hook{nullptr});
    EXPECT_EQ(gateway_status(), 0x0009);
    // Looked at after the stop on purpose: the workers are joined, so no late send or poll to
    // slave 2 can slip in behind the check.
    for (const FakeSend &send : fake_sends()) {
        EXPECT_NE(send.slave, 2);
    }
    for (uint16_t slave : fake_polls()) {
        EXPECT_NE(slave, 2);
    }
    // Nothing the fake master records comes after the removal of the hook, so no worker was still
    // calling the master at that point.
    EXPECT_EQ(fake_events().back(), "hook off");
}

// True once the receive worker read the line's mailbox status or polled.
bool receive_seen()
{
    if (!fake_polls().empty()) {
        return true;
    }
    for (const std::string &event : fake_events()) {
        // A search that may match at position 0 alone, which makes it a test for the prefix
        // "status"; whatever follows the word is ignored.
        if (event.rfind("status", 0) == 0) {
            return true;
        }
    }
    return false;
}

// Runs one recorded thread entry until it shows what it is: the receive
// worker reads the mailbox status, the stack worker answers an ARP request, the
// transmit worker sends the PC's packet.
std::string identify_worker(EoeThreadEntry entry)
{
    // Clears what the previous worker left behind. Without the reset and the new queues, an old
    // send or poll would be taken for a sign of this entry.
    fake_master_reset();
    queue_create(QUEUE_SLOT_ADAPTER);
    queue_create(QUEUE_SLOT_STACK);
    const uint8_t requester[6] = {0x01, 0x00, 0x04, 0x03, 0x02, 0x01};
    const uint8_t broadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const uint8_t zero[6] = {};
    std::vector<uint8_t> request =
        arp_frame(broadcast, requester, 1, ip_of(192, 168, 3, 10), zero, ip_of(192, 168, 3, 1));
    queue_push(stack_ref(), QUEUE_TAG_FROM_SLAVES, request.data(),
               static_cast<uint16_t>(request.size()));
    // Addressed to slave 1's entry, so the transmit worker has a slave to send it to. Both pieces
    // of work lie ready before the thread starts, and what happens next depends on the entry
    // alone.
    std::vector<uint8_t> packet = ip_packet(100, ip_of(192, 168, 3, 10));
    queue_push(adapter_ref(), QUEUE_TAG_TO_SLAVES, packet.data(),
               static_cast<uint16_t>(packet.size()));

    // The worker loop has to find the flag cleared, and the previous call of this function left it
    // set.
    gateway_context.eoe_stop_flag.store(false);
    std::thread worker([entry] { entry(&gateway_context); });
    std::string kind = "none";
    for (int i = 0; i < 2000 && kind == "none"; ++i) {
        // The stack worker's answer stays in the queue where this loop can see it, because no
        // transmit worker runs beside it to take it away. An entry that shows no sign within the
        // 2000 rounds is reported as "none".
        std::vector<uint8_t> buffer(64);
        if (receive_seen()) {
            kind = "receive";
        } else if (!fake_sends().empty()) {
            kind = "transmit";
        } else if (queue_peek(stack_ref(), QUEUE_TAG_TO_SLAVES, buffer.data(), 64).length > 0) {
            kind = "stack";
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // The flag is set before the wake-up. The other way round, a sleeping stack worker could wake,
    // find no stop request, go back to sleep and leave the join below waiting.
    gateway_context.eoe_stop_flag.store(true);
    queue_wake(stack_ref(), QUEUE_TAG_FROM_SLAVES); // the stop request to a sleeping stack worker
    worker.join();
    return kind;
}

// Records the threads without starting them.
int deferred_create(OsThread *thread, EoeThreadEntry entry, void *argument)
{
    // No thread runs, so the handle is made up from the number of creations so far: the first gets
    // 1, the second 2, the third 3. deferred_join relies on this numbering.
    thread_record.attempts += 1;
    thread_record.created.push_back(entry);
    thread_record.arguments.push_back(argument);
    *thread = OsThread{thread_record.created.size()};
    thread_record.threads.push_back(*thread);
    return 0;
}

// Takes one off the made-up handle to get the creation index back, so handle 3 is recorded as 2.
// It must be used together with deferred_create; a real handle would give a meaningless index.
int deferred_join(OsThread thread)
{
    thread_record.joined.push_back(static_cast<size_t>(thread.handle) - 1);
    return 0;
}

TEST_F(BridgeTest, WorkersStartInOrderReceiveStackTransmitAndJoinInThatOrder)
{
    ready_segment();
    // Replaces the pair set by SetUp before the start, so that the start hands over its thread
    // entries without running them. Each can then be run alone and named by its behaviour, which
    // would be impossible with three workers busy at once.
    eoe_os.thread_create = deferred_create;
    eoe_os.thread_join = deferred_join;
    ASSERT_EQ(eoe_bridge_start(), 0);
    ASSERT_EQ(thread_record.created.size(), 3u);
    EXPECT_EQ(thread_record.arguments, (std::vector<void *>(3, CONTEXT_ARGUMENT)));

    std::vector<std::string> kinds;
    for (EoeThreadEntry entry : thread_record.created) {
        kinds.push_back(identify_worker(entry));
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"receive", "stack", "transmit"}));

    eoe_bridge_stop();
    EXPECT_EQ(thread_record.joined, (std::vector<size_t>{0, 1, 2}));
}

TEST_F(BridgeTest, SecondStartWhileRunningChangesNothing)
{
    ready_segment();
    ASSERT_EQ(eoe_bridge_start(), 0);
    std::vector<std::string> before = fake_events();
    // The number of requests before the second start; an unchanged number afterwards means that no
    // slave was configured again.
    size_t set_ips = set_ip_slaves().size();

    testing::internal::CaptureStderr();
    EXPECT_EQ(eoe_bridge_start(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(set_ip_slaves().size(), set_ips);
    // Still the three attempts of the first start: the second one did not even try to create a
    // worker.
    EXPECT_EQ(thread_record.attempts, 3);
    EXPECT_EQ(gateway_status(), 0x000B);
}

struct StateCase {
    const char *name;
    uint16_t state;
};

// GoogleTest calls this to print a parameter, so a failing case is reported by its name instead of
// as raw bytes.
void PrintTo(const StateCase &test, std::ostream *out)
{
    *out << test.name;
}

class BridgeStateTest : public BridgeTest, public ::testing::WithParamInterface<StateCase>
{
};

// The slaves are handled in order and the loop ends at the first one in a wrong state, even though
// slave 2 has no entry. Slave 1 is configured by then and slave 3 is never reached, so the
// requests are {1}. The start returns the error, yet the interface and the three workers run, and
// a caller must not take the error to mean that the bridge is stopped.
TEST_P(BridgeStateTest, SlaveNotInPreOpStopsTheLoopButTheBridgeRuns)
{
    ready_segment();
    ecx_context.slavelist[2].state = GetParam().state;
    testing::internal::CaptureStderr();
    EXPECT_EQ(eoe_bridge_start(), RESULT_SLAVE_STATE_INVALID);
    std::string log = testing::internal::GetCapturedStderr();

    // The state is logged in decimal and unmasked: the case 0x12 appears as status 18, so a PRE-OP
    // state with a further bit set is not accepted as PRE-OP.
    EXPECT_EQ(count_lines(log, "[!] Slave 2 in non valid state, status " +
                                   std::to_string(GetParam().state)),
              1)
        << log;
    EXPECT_EQ(set_ip_slaves(), (std::vector<uint16_t>{1}));
    EXPECT_EQ(gateway_status(), 0x000B);
    EXPECT_EQ(thread_record.created.size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(States, BridgeStateTest,
                         ::testing::Values(StateCase{"safe_op", EC_STATE_SAFE_OP},
                                           StateCase{"pre_op_with_error_flag", 0x12},
                                           StateCase{"init", EC_STATE_INIT}),
                         CaseName<StateCase>);

// One outcome of slave 1's set-IP request and what must follow from it. A null line stands for
// success and means that no error line at all may be logged; slave_line is then not read.
struct SetIpCase {
    const char *name;
    int slave1_result;
    int32_t result;
    std::vector<uint16_t> set_ips;
    const char *line;       // the error line of a failed set-IP
    const char *slave_line; // and the one beside it that names the slave
};

void PrintTo(const SetIpCase &test, std::ostream *out)
{
    *out << test.name;
}

class BridgeSetIpTest : public BridgeTest, public ::testing::WithParamInterface<SetIpCase>
{
};

TEST_P(BridgeSetIpTest, SetIpResultOfTheFirstSlave)
{
    const SetIpCase &test = GetParam();
    ready_segment();
    // Indexed by slave number. Slave 3 keeps the fake's default result, which the accepted case
    // needs to be a success.
    fake_master.set_ip_results[1] = test.slave1_result;
    testing::internal::CaptureStderr();
    EXPECT_EQ(eoe_bridge_start(), test.result);
    std::string log = testing::internal::GetCapturedStderr();

    EXPECT_EQ(set_ip_slaves(), test.set_ips);
    if (test.line != nullptr) {
        EXPECT_EQ(count_lines(log, test.line), 1) << log;
        EXPECT_EQ(count_lines(log, test.slave_line), 1) << log;
        // Exactly the two lines checked above, so a failure is not reported a third time
        // elsewhere.
        EXPECT_EQ(count_lines(log, "[!]"), 2) << log;
    } else {
        EXPECT_EQ(count_lines(log, "[!]"), 0) << log;
    }
    EXPECT_EQ(gateway_status(), 0x000B);
    EXPECT_EQ(thread_record.created.size(), 3u);
}

// The library results -5, -1 and 0 all count as failures: the start returns its own error, logs
// the library's number beside it and stops before slave 3. A positive result lets the loop go on,
// so the accepted case sees requests for 1 and 3.
INSTANTIATE_TEST_SUITE_P(
    Results, BridgeSetIpTest,
    ::testing::Values(SetIpCase{"time_out",
                                -5,
                                RESULT_EOE_CONFIG_FAILED,
                                {1},
                                "[!] Error -4 setting EOE configuration, lib error -5.",
                                "[!] Slave 1 did not take its EOE configuration, lib error -5"},
                      SetIpCase{"refused",
                                -1,
                                RESULT_EOE_CONFIG_FAILED,
                                {1},
                                "[!] Error -4 setting EOE configuration, lib error -1.",
                                "[!] Slave 1 did not take its EOE configuration, lib error -1"},
                      // The request never reached the mailbox: the slave has no address.
                      SetIpCase{"not_placed_fails_the_start",
                                0,
                                RESULT_EOE_CONFIG_FAILED,
                                {1},
                                "[!] Error -4 setting EOE configuration, lib error 0.",
                                "[!] Slave 1 did not take its EOE configuration, lib error 0"},
                      SetIpCase{"accepted", 1, 0, {1, 3}, nullptr, nullptr}),
    CaseName<SetIpCase>);

TEST_F(BridgeTest, StopThenStartWorksAgain)
{
    ready_segment();
    ASSERT_EQ(eoe_bridge_start(), 0);
    eoe_bridge_stop();
    ASSERT_EQ(gateway_status(), 0x0009);

    EXPECT_EQ(eoe_bridge_start(), 0);
    // The record runs across both starts: the second one sends the addresses again to both slaves,
    // in the same order, rather than relying on the first.
    EXPECT_EQ(set_ip_slaves(), (std::vector<uint16_t>{1, 3, 1, 3}));
    EXPECT_TRUE(netif_listed(&gateway_context.gateway_netif));
    EXPECT_TRUE(netif_is_up(&gateway_context.gateway_netif));
    EXPECT_EQ(ecx_context.EOEhook, ec_eoe_hook{eoe_fragment_hook});
    EXPECT_EQ(gateway_status(), 0x000B);
    // Three workers for each of the two starts; threads are created anew, not reused.
    EXPECT_EQ(thread_record.created.size(), 6u);
}

TEST_F(BridgeTest, StopWhileStoppedDoesNothing)
{
    ready_segment();
    eoe_bridge_stop();
    // An empty event list also means that the hook was not taken off: a stop without a start does
    // not reach the master at all.
    EXPECT_TRUE(fake_events().empty());
    EXPECT_EQ(gateway_status(), 0x0009);
}

std::string worker_name(const ::testing::TestParamInfo<int> &param_info)
{
    // Indexed by creation order, the same numbering that fail_at uses.
    const char *names[] = {"receive", "stack", "transmit"};
    return names[param_info.param];
}

class BridgeThreadFailureTest : public BridgeTest, public ::testing::WithParamInterface<int>
{
};

TEST_P(BridgeThreadFailureTest, FailedWorkerCreationRollsBack)
{
    ready_segment();
    // SetUp has put attempts back to 0, so the parameter is the index of the worker whose creation
    // fails.
    thread_record.fail_at = GetParam();
    testing::internal::CaptureStderr();
    EXPECT_EQ(eoe_bridge_start(), RESULT_EOE_CONFIG_FAILED);
    std::string log = testing::internal::GetCapturedStderr();

    const char *names[] = {"receive", "stack", "transmit"};
    // The seam returns -EAGAIN and the log shows it with its sign turned: EAGAIN is 11 on Linux.
    EXPECT_EQ(count_lines(log, std::string("[!] Cannot create EOE ") + names[GetParam()] +
                                   " worker, error 11"),
              1)
        << log;
    // The workers started before the failure were stopped and joined.
    EXPECT_EQ(thread_record.created.size(), static_cast<size_t>(GetParam()));
    // One join for each worker that was started and none for the one that failed. With parameter 2
    // the receive and stack workers are joined; with parameter 0 there is nothing to join.
    EXPECT_EQ(thread_record.joined.size(), static_cast<size_t>(GetParam()));
    EXPECT_FALSE(netif_listed(&gateway_context.gateway_netif));
    EXPECT_FALSE(netif_is_up(&gateway_context.gateway_netif));
    EXPECT_EQ(ecx_context.EOEhook, ec_eoe_hook{nullptr});
    EXPECT_EQ(gateway_status(), 0x0009);

    // Nothing is left behind that keeps the next start from working.
    thread_record.fail_at = -1;
    // The attempt numbers go on counting from the failed start, but none of them equals -1, so
    // nothing is refused this time.
    EXPECT_EQ(eoe_bridge_start(), 0);
    EXPECT_EQ(gateway_status(), 0x000B);
    EXPECT_TRUE(netif_listed(&gateway_context.gateway_netif));
}

INSTANTIATE_TEST_SUITE_P(Workers, BridgeThreadFailureTest, ::testing::Values(0, 1, 2), worker_name);

TEST_F(BridgeTest, SlaveArpRequestIsAnsweredThroughAllThreeWorkers)
{
    ready_segment();
    ASSERT_EQ(eoe_bridge_start(), 0);
    const uint8_t slave_mac[6] = {0x01, 0x00, 0x04, 0x03, 0x02, 0x01};
    const uint8_t broadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const uint8_t zero[6] = {};
    // A whole frame in one fragment: number 0 and last at once. In fragment 0 the offset field
    // holds the frame's size in units of 32 bytes, rounded up: an ARP frame of 42 bytes needs 2.
    FragmentSpec request{.fragment = 0, .offset_field = 2, .frame_number = 1, .last = true};
    request.data =
        arp_frame(broadcast, slave_mac, 1, ip_of(192, 168, 3, 10), zero, ip_of(192, 168, 3, 1));
    // From here the request travels from the receive worker through the fragment hook to the stack
    // worker, whose reply the transmit worker then sends.
    fake_script_mailbox(1, make_mailbox(request));

    // The reply carries slave 1's station address: it goes to slave 1 alone.
    auto reply_to = [&](uint16_t slave) {
        // The slave number is captured by value because the returned lambda outlives the
        // parameter; slave_mac lives until the end of the test and can be a reference. The is_arp
        // check comes before the reads, as it fixes the frame length. Offset 38 is the ARP target
        // address: 14 bytes of Ethernet header plus 24.
        return [slave, &slave_mac](const FakeSend &s) {
            return s.slave == slave && is_arp(s, 2) &&
                   std::memcmp(&s.frame[0], slave_mac, 6) == 0 &&
                   read_be32(&s.frame[38]) == ip_of(192, 168, 3, 10);
        };
    };
    EXPECT_TRUE(wait_for_send(reply_to(1)));
    eoe_bridge_stop();
    for (const FakeSend &send : fake_sends()) {
        EXPECT_FALSE(send.slave == 3 && is_arp(send, 2));
    }
    // The request was taken out and the reply passed on, so neither remains in the stack queue.
    EXPECT_EQ(queue_length(stack_ref()), 0u);
}

TEST_F(BridgeTest, ClosedMasterIsLeftAloneUntilReadyAgain)
{
    ready_segment();
    ASSERT_EQ(eoe_bridge_start(), 0);
    // Waits for the announcement to slave 3 first, so that it is out of the way before the master
    // closes.
    ASSERT_TRUE(wait_for_send([](const FakeSend &s) { return s.slave == 3 && is_arp(s, 1); }));

    // What CMD_MASTER_CLOSE leaves: the bridge still running.
    gateway_status_clear(GATEWAY_MASTER_READY);
    gateway_status_set_requested_state(EC_STATE_INIT);
    // 0x000B has become 0x0006: the 0x0002 that the start added is still there, so the bridge
    // counts as running although the master is not ready.
    EXPECT_EQ(gateway_status(), 0x0006);
    // A pass that was under way when the master closed may still finish
    // its current call; from the next one on nothing reaches the master.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    {
        // The count starts from zero after the 20 ms of grace, so a call that was already under
        // way at the close is not held against the workers.
        std::lock_guard<std::mutex> hold(fake_master.lock);
        fake_master.calls_while_closed = 0;
    }
    std::vector<uint8_t> packet = ip_packet(100, ip_of(192, 168, 3, 12));
    queue_push(adapter_ref(), QUEUE_TAG_TO_SLAVES, packet.data(),
               static_cast<uint16_t>(packet.size()));
    // Fifty milliseconds at a pause of 1 ms give the workers time for many passes, in any of which
    // a forbidden call would be counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    {
        std::lock_guard<std::mutex> hold(fake_master.lock);
        EXPECT_EQ(fake_master.calls_while_closed, 0);
    }
    // The packet is kept, not dropped: the transmit worker leaves it in the queue for as long as
    // the master is not ready.
    EXPECT_EQ(queue_length(adapter_ref()), 1u);

    gateway_status_set(GATEWAY_MASTER_READY);
    // The kept packet goes out once the master is ready again, without being queued anew. Its size
    // tells it from the ARP frames: 100 bytes of IP packet plus 14 bytes of Ethernet header make
    // 114.
    EXPECT_TRUE(
        wait_for_send([](const FakeSend &s) { return s.slave == 3 && s.frame.size() == 114; }));
    eoe_bridge_stop();
}

} // namespace
