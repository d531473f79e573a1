#include "tools/ctl/ctl_format.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "tools/ctl/ctl_usage.h"

namespace
{

constexpr int64_t DECIMAL_BASE = 10;
constexpr int PEER_TEXT_SIZE = 32;
constexpr int SECONDS_TEXT_SIZE = 32;
constexpr int LABEL_SIZE = 96;

// A bounded line being written; output past the end is dropped.
struct LineBuilder {
    char *data;
    size_t size;
    size_t used;
};

void line_start(LineBuilder *line, char *data, size_t size)
{
    line->data = data;
    line->size = size;
    line->used = 0;
    if (size > 0) {
        data[0] = '\0';
    }
}

__attribute__((format(CTL_PRINTF_FORMAT, 2, 3))) void line_add(LineBuilder *line,
                                                               const char *format, ...)
{
    if (line->used + 1 >= line->size) {
        return;
    }
    va_list args;
    va_start(args, format);
    int written = vsnprintf(line->data + line->used, line->size - line->used, format, args);
    va_end(args);
    if (written < 0) {
        line->data[line->used] = '\0';
        return;
    }
    size_t room = line->size - line->used - 1;
    line->used += static_cast<size_t>(written) < room ? static_cast<size_t>(written) : room;
}

void peer_text(const CtlPeer *peer, char text[PEER_TEXT_SIZE])
{
    char address[CTL_IPV4_TEXT_SIZE];
    ctl_format_ipv4(peer->address, address);
    snprintf(text, PEER_TEXT_SIZE, "%s:%u", address, static_cast<unsigned>(peer->port));
}

const CtlCommandInfo *info_of(const CtlStep *step)
{
    return ctl_command_by_code(step->code);
}

CtlReplyKind reply_kind(const CtlStep *step)
{
    const CtlCommandInfo *info = info_of(step);
    return info != nullptr ? info->reply : CTL_REPLY_RESULT;
}

bool count_valid(int32_t result)
{
    return result >= 0 && static_cast<uint32_t>(result) <= CTL_SLAVE_INDEX_MAX;
}

// "OK", "RESULT_EOE_CONFIG_FAILED (-4)", "unknown result -7".
void add_result_text(LineBuilder *line, int32_t result)
{
    const char *name = ctl_result_name(result);
    if (result == RESULT_OK) {
        line_add(line, "%s", name);
    } else if (name != nullptr) {
        line_add(line, "%s (%d)", name, result);
    } else {
        line_add(line, "unknown result %d", result);
    }
}

void add_status_text(LineBuilder *line, const CtlStatus *status)
{
    line_add(line, "master %s, EoE %s, state requested: %s (0x%02X)",
             status->master_ready ? "ready" : "not ready",
             status->eoe_running ? "running" : "stopped", status->state_name, status->state);
    if (status->unused_bits != 0) {
        line_add(line, ", unexpected bits 0x%04X", status->unused_bits);
    }
    line_add(line, " [word 0x%04X]", status->word);
}

// The part after "label: " for a reply.
void add_reply_text(LineBuilder *line, const CtlStep *step, int32_t result)
{
    CtlStatus status{};
    switch (reply_kind(step)) {
    case CTL_REPLY_COUNT:
        if (count_valid(result)) {
            line_add(line, "%d", result);
        } else {
            line_add(line, "not a slave count: ");
            add_result_text(line, result);
        }
        break;
    case CTL_REPLY_STATUS:
        if (ctl_decode_status(result, &status)) {
            add_status_text(line, &status);
        } else {
            line_add(line, "not a status word: ");
            add_result_text(line, result);
        }
        break;
    case CTL_REPLY_RESULT:
        add_result_text(line, result);
        break;
    }
}

// The message for an outcome without a usable reply.
void add_failure_text(LineBuilder *line, const CtlStep *step, const CtlOutcome *outcome,
                      const CtlPeer *peer)
{
    char peer_buffer[PEER_TEXT_SIZE];
    peer_text(peer, peer_buffer);
    char seconds[SECONDS_TEXT_SIZE];
    ctl_format_seconds(step->timeout_ms, seconds, sizeof seconds);
    switch (outcome->kind) {
    case CTL_OUTCOME_TIMEOUT:
        line_add(line,
                 "no reply from %s within %s (is the gateway running? a slow command may need "
                 "--timeout SECONDS)",
                 peer_buffer, seconds);
        break;
    case CTL_OUTCOME_REFUSED:
        line_add(line, "%s refused the request (port unreachable: nothing listens there)",
                 peer_buffer);
        break;
    case CTL_OUTCOME_BAD_REPLY:
        line_add(line, "malformed reply of %d bytes from %s (expected %d)", outcome->reply_length,
                 peer_buffer, CTL_REPLY_SIZE);
        break;
    case CTL_OUTCOME_OS_ERROR:
        line_add(line, "socket error: %s (%d)", std::strerror(-outcome->error), outcome->error);
        break;
    case CTL_OUTCOME_REPLY:
        break;
    }
}

const char *failure_key(CtlOutcomeKind kind)
{
    switch (kind) {
    case CTL_OUTCOME_TIMEOUT:
        return "timeout";
    case CTL_OUTCOME_REFUSED:
        return "refused";
    case CTL_OUTCOME_BAD_REPLY:
        return "bad_reply";
    case CTL_OUTCOME_OS_ERROR:
        return "os_error";
    case CTL_OUTCOME_REPLY:
        break;
    }
    return "none";
}

using Json = nlohmann::ordered_json;

// Interface names are bytes: what is no UTF-8 shows as U+FFFD instead of
// failing the whole line.
std::string json_text(const Json &object)
{
    return object.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json json_name(int32_t result)
{
    const char *name = ctl_result_name(result);
    return name != nullptr ? Json(name) : Json(nullptr);
}

void add_json_reply(Json *object, const CtlStep *step, int32_t result)
{
    Json &o = *object;
    o["result"] = result;
    CtlStatus status{};
    switch (reply_kind(step)) {
    case CTL_REPLY_COUNT:
        if (count_valid(result)) {
            o["count"] = result;
        } else {
            o["count"] = nullptr;
            o["name"] = json_name(result);
        }
        break;
    case CTL_REPLY_STATUS:
        if (ctl_decode_status(result, &status)) {
            o["status"] = status.word;
            o["master_ready"] = status.master_ready;
            o["eoe_running"] = status.eoe_running;
            o["state"] = status.state;
            o["state_name"] = status.state_name;
        } else {
            o["status"] = nullptr;
            o["name"] = json_name(result);
        }
        break;
    case CTL_REPLY_RESULT:
        o["name"] = json_name(result);
        break;
    }
}

void copy_line(const std::string &text, char *line, size_t size)
{
    if (size == 0) {
        return;
    }
    size_t count = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(line, text.data(), count);
    line[count] = '\0';
}

} // namespace

bool ctl_outcome_ok(const CtlStep *step, const CtlOutcome *outcome)
{
    if (outcome->kind != CTL_OUTCOME_REPLY) {
        return false;
    }
    return reply_kind(step) != CTL_REPLY_RESULT || outcome->result == RESULT_OK;
}

int ctl_outcome_exit_code(const CtlStep *step, const CtlOutcome *outcome)
{
    switch (outcome->kind) {
    case CTL_OUTCOME_REPLY:
        return ctl_outcome_ok(step, outcome) ? CTL_EXIT_OK : CTL_EXIT_RESULT;
    case CTL_OUTCOME_TIMEOUT:
        return CTL_EXIT_TIMEOUT;
    case CTL_OUTCOME_REFUSED:
        return CTL_EXIT_REFUSED;
    case CTL_OUTCOME_BAD_REPLY:
        return CTL_EXIT_BAD_REPLY;
    case CTL_OUTCOME_OS_ERROR:
        break;
    }
    return CTL_EXIT_OS;
}

void ctl_step_label(const CtlStep *step, char *text, size_t size)
{
    const CtlCommandInfo *info = info_of(step);
    const char *name = info != nullptr ? info->name : "?";
    char address[CTL_IPV4_TEXT_SIZE];
    switch (step->code) {
    case CMD_MASTER_INIT:
        snprintf(text, size, "%s %s", name, step->interface_name);
        break;
    case CMD_EOE_SET_SLAVE:
        ctl_format_ipv4(step->address, address);
        snprintf(text, size, "%s %u %s %u", name, static_cast<unsigned>(step->slave), address,
                 step->value);
        break;
    default:
        snprintf(text, size, "%s", name);
        break;
    }
}

void ctl_format_seconds(int64_t ms, char *text, size_t size)
{
    long long whole = static_cast<long long>(ms / CTL_MS_PER_SECOND);
    long long fraction = static_cast<long long>(ms % CTL_MS_PER_SECOND);
    if (fraction == 0) {
        snprintf(text, size, "%lld s", whole);
        return;
    }
    int digits = CTL_TIMEOUT_FRACTION_DIGITS;
    while (fraction % DECIMAL_BASE == 0) {
        fraction /= DECIMAL_BASE;
        --digits;
    }
    snprintf(text, size, "%lld.%0*lld s", whole, digits, fraction);
}

void ctl_format_text(const CtlStep *step, const CtlOutcome *outcome, const CtlPeer *peer,
                     char *line_text, size_t size)
{
    LineBuilder line{};
    line_start(&line, line_text, size);
    char label[LABEL_SIZE];
    ctl_step_label(step, label, sizeof label);
    line_add(&line, "%s: ", label);
    if (outcome->kind == CTL_OUTCOME_REPLY) {
        add_reply_text(&line, step, outcome->result);
    } else {
        add_failure_text(&line, step, outcome, peer);
    }
}

void ctl_format_json(const CtlStep *step, const CtlOutcome *outcome, const CtlPeer *peer,
                     char *line_text, size_t size)
{
    const CtlCommandInfo *info = info_of(step);
    Json object;
    object["command"] = info != nullptr ? info->name : "?";
    object["code"] = step->code;
    if (step->code == CMD_MASTER_INIT) {
        object["interface"] = step->interface_name;
    } else if (step->code == CMD_EOE_SET_SLAVE) {
        char address[CTL_IPV4_TEXT_SIZE];
        ctl_format_ipv4(step->address, address);
        object["slave"] = step->slave;
        object["address"] = address;
        object["value"] = step->value;
    }
    if (outcome->kind == CTL_OUTCOME_REPLY) {
        add_json_reply(&object, step, outcome->result);
        object["ok"] = ctl_outcome_ok(step, outcome);
        copy_line(json_text(object), line_text, size);
        return;
    }
    object["result"] = nullptr;
    object["ok"] = false;
    object["error"] = failure_key(outcome->kind);
    if (outcome->kind == CTL_OUTCOME_TIMEOUT) {
        object["timeout_ms"] = step->timeout_ms;
    } else if (outcome->kind == CTL_OUTCOME_BAD_REPLY) {
        object["reply_length"] = outcome->reply_length;
    } else if (outcome->kind == CTL_OUTCOME_OS_ERROR) {
        object["errno"] = -outcome->error;
    }
    char message[CTL_LINE_SIZE];
    LineBuilder message_line{};
    line_start(&message_line, message, sizeof message);
    add_failure_text(&message_line, step, outcome, peer);
    object["message"] = message;
    copy_line(json_text(object), line_text, size);
}
