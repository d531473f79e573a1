// The gateway service: start-up, the UDP command loop and shut-down.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "diag/diag_config.h"
#include "diag/log.h"
#include "eoe/eoe_config.h"
#include "platform/command_socket.h"
#include "platform/os_process.h"
#include "platform/os_time.h"
#include "service/command.h"
#include "service/console.h"
#include "service/service_config.h"
#include "service/startup.h"

namespace
{

struct CommandService {
    OsSocket socket;
    int32_t last_result;
};

CommandService command_service{OS_SOCKET_NONE, 0};

// Ends the process with the last result as its exit code.
[[noreturn]] void end_process(int32_t code)
{
    os_process_exit(static_cast<uint32_t>(code));
}

OsSocket open_command_socket()
{
    CommandSocketOpen opened = command_socket_open(COMMAND_PORT, COMMAND_SOCKET_BUFFER);
    if (opened.create_error != 0) {
        std::printf("Could not create socket : %d", opened.create_error);
    }
    if (opened.socket == OS_SOCKET_NONE) {
        int code = opened.bind_error;
        std::printf("Bind failed with error code : %d", code);
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "Error %d is %s", code, log_errno_name(code));
        end_process(1);
    }
    return opened.socket;
}

void write_le32(uint8_t *p, int32_t value)
{
    auto v = static_cast<uint32_t>(value);
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// One pass: wait up to 5 s, take one datagram, answer it if it is a request.
void serve_one_pass(OsSocket socket)
{
    int wait_ms = COMMAND_PASS_WAIT_SECONDS * 1000 + COMMAND_PASS_WAIT_MICROSECONDS / 1000;
    if (command_socket_wait(socket, wait_ms) != 1) {
        return;
    }
    uint8_t buffer[COMMAND_RECEIVE_BUFFER];
    DatagramOrigin origin{};
    long length = command_socket_receive(socket, buffer, sizeof buffer, &origin);
    if (length >= 0 &&
        command_origin_refused(origin.arrival_index, origin.sender_address, origin.sender_text)) {
        return;
    }
    if (length < 0 || length > COMMAND_RECEIVE_BUFFER) {
        int code = length < 0 ? static_cast<int>(-length) : EMSGSIZE;
        log_message(LOG_INFO, LOG_CAT_GENERAL, "Error receiving message. Error code : %d\n", code);
        log_message(LOG_INFO, LOG_CAT_GENERAL, "Error %d is %s", code, log_errno_name(code));
        return;
    }
    if (length != COMMAND_REQUEST_LENGTH) {
        log_message(LOG_INFO, LOG_CAT_GENERAL, "Unexpected message length. Message length: %d %d\n",
                    static_cast<int>(length), COMMAND_LENGTH_SHOWN);
        return;
    }
    int32_t result = command_execute(buffer);
    uint8_t reply[COMMAND_REPLY_LENGTH];
    write_le32(reply, result);
    command_socket_reply(socket, reply, sizeof reply, &origin);
    command_service.last_result = result;
}

constexpr const char *SERVICE_NAME = "eoe-gateway";
constexpr int EXIT_USAGE = 2;

void print_usage(FILE *out)
{
    std::fprintf(
        out,
        "usage: %s [--help | --version]\n"
        "The EtherCAT-to-IP gateway service. It takes no options: everything is set at\n"
        "build time, and the controlling application configures it over UDP port %d\n"
        "(see eoe-gatewayctl(8)). Started without arguments, it creates the adapter\n"
        "velkora-adapter with 192.168.3.1/24 and serves commands until SIGINT or SIGTERM.\n",
        SERVICE_NAME, COMMAND_PORT);
}

// A request for help or the version is answered before anything is set up:
// nobody asking for help expects an adapter and a bound command port.
// Returns -1 when the service is to start, else the process exit code.
int handle_arguments(int argc, char **argv)
{
    if (argc <= 1) {
        return -1;
    }
    const char *arg = argv[1];
    bool help = std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0;
    bool version = std::strcmp(arg, "--version") == 0;
    if (argc == 2 && help) {
        print_usage(stdout);
        return 0;
    }
    if (argc == 2 && version) {
        std::printf("%s %s\nEoE pause %u ms\nBusy polling %d us\n", SERVICE_NAME, GW_VERSION,
                    static_cast<unsigned>(EOE_PAUSE_MS_DEFAULT), static_cast<int>(BUSY_POLL_US));
        return 0;
    }
    const char *unexpected = help || version ? argv[2] : arg;
    std::fprintf(stderr, "%s: unexpected argument '%s'\n", SERVICE_NAME, unexpected);
    print_usage(stderr);
    return EXIT_USAGE;
}

void wait_without_socket()
{
    // No socket: the loop only waits for the stop flag.
    os_sleep_ms(COMMAND_PASS_WAIT_SECONDS * 1000);
}

} // namespace

int main(int argc, char **argv)
{
    int code = handle_arguments(argc, argv);
    if (code >= 0) {
        return code;
    }
    // SIGPIPE ignored on Linux; Winsock and the 1 ms timer on Windows.
    os_process_startup();
    log_time_source_init();
    // Before any thread exists, so that every thread inherits the mask and
    // the shut-down signals reach only the handler's thread.
    console_block_signals();

    startup_subsystems();

    command_service.socket = open_command_socket();
    console_handler_start();
    log_message(LOG_INFO, LOG_CAT_GENERAL, "Starting EoE service");

    while (!service_stop_flag.load()) {
        if (command_service.socket != OS_SOCKET_NONE) {
            serve_one_pass(command_service.socket);
        } else {
            wait_without_socket();
        }
    }

    log_message(LOG_INFO, LOG_CAT_GENERAL, "Closing EoE service");
    command_socket_close(command_service.socket);
    end_process(command_service.last_result);
}
