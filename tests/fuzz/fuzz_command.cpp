// The command datagram path, from the receive buffer to the reply, against
// the real command_execute with the master layer replaced by fakes (the
// lifecycle fake of this folder, the EoE fake of tests/eoe), so that
// nothing touches a network interface. The EoE workers are not started:
// the thread seam of the bridge records them instead.
//
// Input: byte 0 sets up the fake segment: bits 0-2 the number of slaves,
// bit 3 the interface cannot be opened, bit 4 the last slave stays in
// SAFE-OP, bit 5 every slave refuses its EoE parameters, bit 6 the second
// EoE worker of every bridge start cannot be created, bit 7 the slaves show the error flag.
// Byte 1, bit 0: direct mode. Then datagrams, each a 16-bit little-endian
// length and that many bytes (fewer when the input ends).
//
// Socket mode (the default): each datagram goes through the service's own
// receive pass (serve_one_pass of service/main.cpp) over loopback UDP, with
// its length check and its reply. Direct mode: each 55-byte datagram goes
// to command_execute in a buffer of exactly 55 bytes, so that a read past
// the request (the name field included) is seen by the address sanitizer.
//
// Checked: a reply comes for every 55-byte datagram and for nothing else,
// 4 bytes long; each command's result is the one its state calls for; an
// interface name reaches the master only whole and terminated inside its
// 53-byte field; a slave index without an entry stores nothing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diag/log.h"
#include "eoe/eoe_bridge.h"
#include "eoe/eoe_os.h"
#include "eoe/gateway_context.h"
#include "fake_ecat.h"
#include "fuzz_config.h"
#include "fuzz_master_fake.h"
#include "fuzz_support.h"
#include "master/master.h"
#include "master/master_config.h"
#include "service/command.h"
#include "service/console.h"
#include "service/service_config.h"
#include "service/startup.h"

// The service's receive pass lives in its entry file: taken in whole, with
// its entry point renamed (never called here).
#define main gateway_service_main
#include "service/main.cpp"
#undef main

// The start-up the renamed entry point would run; this target does its own.
void startup_subsystems() {}

namespace
{

constexpr uint8_t SETUP_SLAVES_MASK = 0x07;
constexpr uint8_t SETUP_INIT_FAILS = 0x08;
constexpr uint8_t SETUP_LAST_SAFEOP = 0x10;
constexpr uint8_t SETUP_SETIP_REFUSED = 0x20;
constexpr uint8_t SETUP_THREAD_FAILS = 0x40;
constexpr uint8_t SETUP_ERROR_FLAG = 0x80;
constexpr uint8_t MODE_DIRECT = 0x01;
constexpr int FAILING_WORKER = 2; // the second worker the bridge creates
constexpr int SETIP_REFUSAL = -5; // the master's time-out result

struct CommandFuzz {
    int service_fd; // bound to 127.0.0.1, port chosen by the system
    int client_fd;
    sockaddr_in service_address;
    bool thread_fails;
    int threads_created; // by the command being served
    bool setip_refused;
};

CommandFuzz command_fuzz;

int fake_thread_create(OsThread *thread, EoeThreadEntry, void *)
{
    command_fuzz.threads_created++;
    if (command_fuzz.thread_fails && command_fuzz.threads_created == FAILING_WORKER) {
        return -EAGAIN;
    }
    *thread = OsThread{};
    return 0;
}

int fake_thread_join(OsThread)
{
    return 0;
}

int open_loopback_socket(sockaddr_in *bound)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    FUZZ_CHECK(fd >= 0, "socket: %d", errno);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    FUZZ_CHECK(bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0, "bind: %d",
               errno);
    socklen_t length = sizeof *bound;
    FUZZ_CHECK(getsockname(fd, reinterpret_cast<sockaddr *>(bound), &length) == 0,
               "getsockname: %d", errno);
    return fd;
}

// The service as the start-up leaves it, the master closed and the bridge
// stopped, with the fakes set up as byte 0 says.
void reset_service(uint8_t setup)
{
    eoe_bridge_stop();
    master_close();
    fake_master_reset();
    fake_segment_reset(setup & SETUP_SLAVES_MASK, (setup & SETUP_INIT_FAILS) != 0,
                       (setup & SETUP_LAST_SAFEOP) != 0, (setup & SETUP_ERROR_FLAG) != 0);
    command_fuzz.thread_fails = (setup & SETUP_THREAD_FAILS) != 0;
    command_fuzz.threads_created = 0;
    command_fuzz.setip_refused = (setup & SETUP_SETIP_REFUSED) != 0;
    if (command_fuzz.setip_refused) {
        for (uint16_t slave = 1; slave <= FUZZ_COMMAND_MAX_SLAVES; ++slave) {
            fake_master.set_ip_results[slave] = SETIP_REFUSAL;
        }
    }
    GatewayContext &context = gateway_context;
    context.GatewayStatus.store(0);
    context.slave_count.store(0);
    context.configured_count = 0;
    for (SlaveEoeEntry &entry : context.eoe_table) {
        entry.in_use.store(false);
        entry.ip_address.store(0);
        entry.second_value = 0;
    }
    queue_create(QUEUE_SLOT_ADAPTER);
    queue_create(QUEUE_SLOT_STACK);
    command_service.last_result = 0;
}

struct TableEntry {
    uint32_t in_use; // no padding: tables compare as bytes
    uint32_t address;
    uint32_t value;
};

struct Snapshot {
    uint16_t status;
    uint16_t slave_count;
    uint16_t configured_count;
    TableEntry table[EOE_TABLE_SIZE];
};

FUZZ_HARNESS Snapshot snapshot()
{
    Snapshot s{};
    s.status = gateway_status();
    s.slave_count = gateway_context.slave_count.load();
    s.configured_count = gateway_context.configured_count;
    for (int i = 0; i < EOE_TABLE_SIZE; ++i) {
        const SlaveEoeEntry &entry = gateway_context.eoe_table[i];
        s.table[i] =
            TableEntry{entry.in_use.load() ? 1u : 0u, entry.ip_address.load(), entry.second_value};
    }
    return s;
}

FUZZ_HARNESS bool same_table(const Snapshot &a, const Snapshot &b)
{
    return a.configured_count == b.configured_count &&
           std::memcmp(a.table, b.table, sizeof a.table) == 0;
}

uint16_t le16_at(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t le32_at(const uint8_t *p)
{
    return static_cast<uint32_t>(le16_at(p)) | (static_cast<uint32_t>(le16_at(p + 2)) << 16);
}

bool ready(uint16_t status)
{
    return (status & GATEWAY_MASTER_READY) != 0;
}

bool running(uint16_t status)
{
    return (status & GATEWAY_EOE_RUNNING) != 0;
}

// The result bridge start must give on a ready master with the bridge
// stopped: the first slave not exactly in PRE-OP, or the first slave with
// an entry that refuses its parameters, ends the configuration.
FUZZ_HARNESS int32_t expected_start_result()
{
    if (command_fuzz.thread_fails) {
        return RESULT_EOE_CONFIG_FAILED;
    }
    int count = gateway_context.slave_count.load();
    for (int slave = 1; slave <= count && slave < EC_MAXSLAVE; ++slave) {
        if (ecx_context.slavelist[slave].state != EC_STATE_PRE_OP) {
            return RESULT_SLAVE_STATE_INVALID;
        }
        if (slave <= EOE_LAST_ENTRY && gateway_context.eoe_table[slave].in_use.load() &&
            command_fuzz.setip_refused) {
            return RESULT_EOE_CONFIG_FAILED;
        }
    }
    return 0;
}

FUZZ_HARNESS void check_set_slave(const uint8_t *request, const Snapshot &before,
                                  const Snapshot &after, int32_t result)
{
    uint16_t slave = le16_at(request + COMMAND_SLAVE_OFFSET);
    if (slave >= EOE_TABLE_SIZE) {
        FUZZ_CHECK(same_table(before, after), "slave %d without an entry changed the table", slave);
        FUZZ_CHECK(result == 0 || result == RESULT_EOE_CONFIG_FAILED, "result %d", result);
        return;
    }
    bool refused = ready(before.status) && !running(before.status) && slave > before.slave_count &&
                   before.table[slave].in_use;
    if (refused) {
        FUZZ_CHECK(result == RESULT_EOE_CONFIG_FAILED, "set slave %d: %d, refusal expected", slave,
                   result);
        FUZZ_CHECK(same_table(before, after), "a refused entry changed the table");
        return;
    }
    FUZZ_CHECK(result == 0, "set slave %d: %d", slave, result);
    const TableEntry &entry = after.table[slave];
    FUZZ_CHECK(entry.in_use && entry.address == le32_at(request + COMMAND_ADDRESS_OFFSET) &&
                   entry.value == le32_at(request + COMMAND_VALUE_OFFSET),
               "entry %d not stored as sent", slave);
    FUZZ_CHECK(after.configured_count == static_cast<uint16_t>(before.configured_count + 1),
               "configured count %d after %d", after.configured_count, before.configured_count);
}

// Each command's result and effect, given the state before it.
FUZZ_HARNESS void check_command(const uint8_t *request, const Snapshot &before, int32_t result)
{
    Snapshot after = snapshot();
    uint16_t code = le16_at(request + COMMAND_CODE_OFFSET);
    switch (code) {
    case CMD_MASTER_INIT: {
        bool terminated = std::memchr(request + COMMAND_IFNAME_OFFSET, 0, COMMAND_IFNAME_LENGTH);
        bool opens = !ready(before.status) && terminated && !fake_segment.init_fails;
        FUZZ_CHECK(result == (opens ? 0 : RESULT_MASTER_INIT_FAILED), "init: %d", result);
        FUZZ_CHECK(ready(after.status) == (opens || ready(before.status)), "ready bit after init");
        if (opens) {
            FUZZ_CHECK(after.slave_count == fake_segment.slaves && after.configured_count == 0,
                       "slave count %d, configured %d after init", after.slave_count,
                       after.configured_count);
        }
        break;
    }
    case CMD_MASTER_CLOSE:
        FUZZ_CHECK(result == 0 && !ready(after.status) && !fake_segment.open, "close: %d", result);
        break;
    case CMD_SLAVE_COUNT:
        FUZZ_CHECK(result == (ready(before.status) ? before.slave_count : 0), "slave count %d",
                   result);
        break;
    case CMD_EOE_SET_SLAVE:
        check_set_slave(request, before, after, result);
        break;
    case CMD_EOE_CLEAR:
        FUZZ_CHECK(result == 0, "clear: %d", result);
        if (ready(before.status) && !running(before.status)) {
            Snapshot empty{};
            FUZZ_CHECK(same_table(empty, after), "table not cleared");
        } else {
            FUZZ_CHECK(same_table(before, after), "table cleared while it may not be");
        }
        break;
    case CMD_EOE_START:
        if (ready(before.status) && !running(before.status)) {
            // expected_start_result reads the state the start left, which
            // the start does not change for the fake.
            int32_t expected = expected_start_result();
            FUZZ_CHECK(result == expected, "start: %d, expected %d", result, expected);
            FUZZ_CHECK(running(after.status) == !command_fuzz.thread_fails, "running bit");
        } else {
            FUZZ_CHECK(result == 0, "start on a %s master: %d",
                       running(before.status) ? "running" : "closed", result);
            FUZZ_CHECK(after.status == before.status, "start changed the status");
        }
        break;
    case CMD_EOE_STOP:
        FUZZ_CHECK(result == 0 && !running(after.status), "stop: %d", result);
        break;
    case CMD_STATUS:
        FUZZ_CHECK(result == before.status && (result & ~0x03FF) == 0, "status %d, word %d", result,
                   before.status);
        break;
    default:
        FUZZ_CHECK(result == RESULT_UNKNOWN_COMMAND, "unknown code %d: %d", code, result);
        break;
    }
    FUZZ_CHECK(fake_master.calls_while_closed == 0, "EoE call on a closed master");
}

// A datagram must never be answered late: nothing may wait at the client.
FUZZ_HARNESS void check_no_reply()
{
    uint8_t reply[COMMAND_RECEIVE_BUFFER];
    ssize_t got = recv(command_fuzz.client_fd, reply, sizeof reply, MSG_DONTWAIT);
    FUZZ_CHECK(got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK),
               "unexpected reply of %zd bytes", got);
}

FUZZ_HARNESS int32_t await_reply()
{
    pollfd ready_fd{command_fuzz.client_fd, POLLIN, 0};
    FUZZ_CHECK(poll(&ready_fd, 1, FUZZ_COMMAND_REPLY_WAIT_MS) == 1, "no reply to 55 bytes");
    uint8_t reply[COMMAND_RECEIVE_BUFFER];
    ssize_t got = recv(command_fuzz.client_fd, reply, sizeof reply, MSG_DONTWAIT);
    FUZZ_CHECK(got == COMMAND_REPLY_LENGTH, "reply of %zd bytes", got);
    return static_cast<int32_t>(le32_at(reply));
}

void through_socket(const uint8_t *datagram, size_t length)
{
    check_no_reply();
    if (length > FUZZ_COMMAND_MAX_DATAGRAM) {
        return; // no UDP datagram can carry it
    }
    const auto *to = reinterpret_cast<const sockaddr *>(&command_fuzz.service_address);
    ssize_t sent = sendto(command_fuzz.client_fd, datagram, length, 0, to,
                          sizeof command_fuzz.service_address);
    if (sent != static_cast<ssize_t>(length)) {
        return; // not sent: the pass would only wait
    }
    Snapshot before = snapshot();
    command_fuzz.threads_created = 0;
    fake_segment.expected_name = datagram + COMMAND_IFNAME_OFFSET;
    fake_segment.name_field = COMMAND_IFNAME_LENGTH;
    serve_one_pass(command_fuzz.service_fd);
    if (length != COMMAND_REQUEST_LENGTH) {
        check_no_reply();
        FUZZ_CHECK(same_table(before, snapshot()) && before.status == gateway_status(),
                   "a datagram of %zu bytes changed the state", length);
        return;
    }
    int32_t result = await_reply();
    FUZZ_CHECK(command_service.last_result == result, "last result %d, reply %d",
               command_service.last_result, result);
    check_command(datagram, before, result);
}

void direct(const uint8_t *datagram, size_t length)
{
    if (length != COMMAND_REQUEST_LENGTH) {
        return;
    }
    auto *request = static_cast<uint8_t *>(std::malloc(COMMAND_REQUEST_LENGTH));
    FUZZ_CHECK(request != nullptr, "no memory");
    std::memcpy(request, datagram, COMMAND_REQUEST_LENGTH);
    Snapshot before = snapshot();
    command_fuzz.threads_created = 0;
    fake_segment.expected_name = request + COMMAND_IFNAME_OFFSET;
    fake_segment.name_field = COMMAND_IFNAME_LENGTH;
    int32_t result = command_execute(request);
    check_command(request, before, result);
    std::free(request);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    log_time_source_init();
    QueueRef *adapter_queue = queue_create(QUEUE_SLOT_ADAPTER);
    FUZZ_CHECK(adapter_queue != nullptr, "adapter queue");
    FUZZ_CHECK(eoe_startup_init() == 0, "EoE start-up");
    eoe_adapter_endpoint_init(adapter_queue);
    eoe_os.thread_create = fake_thread_create;
    eoe_os.thread_join = fake_thread_join;
    sockaddr_in client{};
    command_fuzz.service_fd = open_loopback_socket(&command_fuzz.service_address);
    command_fuzz.client_fd = open_loopback_socket(&client);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzReader reader = fuzz_reader(data, size);
    uint8_t setup = fuzz_u8(&reader);
    bool direct_mode = (fuzz_u8(&reader) & MODE_DIRECT) != 0;
    reset_service(setup);
    for (int i = 0; i < FUZZ_COMMAND_MAX_DATAGRAMS && fuzz_left(&reader) > 0; ++i) {
        const uint8_t *datagram = nullptr;
        size_t length = fuzz_record(&reader, &datagram);
        if (direct_mode) {
            direct(datagram, length);
        } else {
            through_socket(datagram, length);
        }
    }
    if (!direct_mode) {
        check_no_reply();
    }
    fake_segment.expected_name = nullptr;
    // What the run queued (the gateway's announcement) is freed within the
    // run, so that libFuzzer's leak check sees every allocation given back.
    eoe_bridge_stop();
    master_close();
    queue_create(QUEUE_SLOT_ADAPTER);
    queue_create(QUEUE_SLOT_STACK);
    return 0;
}
