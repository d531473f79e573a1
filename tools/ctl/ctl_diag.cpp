/*
 * Fetches the service's diagnostics document through a CtlDiagSource and prints it, as tables or,
 * with --json, unchanged. ctl_diag_run repeats diag_round for --watch; a round fetches, prints and
 * yields the exit status, and the first failing round ends the loop. Tables go through
 * ctl_diag_print, where one Reader is shared by the print functions: it remembers the first bad
 * field, and the text is collected in a RenderBuffer that reaches the output only if no field was
 * bad. Failures are printed to the same stream as the reports.
 */
#include "tools/ctl/ctl_diag.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "platform/os_time.h"
#include "tools/ctl/ctl_config.h"

namespace
{

using Json = nlohmann::json;

// Reads the document's fields; the first one missing or of the wrong type
// is remembered and makes the whole document unreadable.
struct Reader {
    // Empty as long as every field read so far was good; the print functions test it before they
    // write a row.
    std::string problem;
    Json empty = Json::array(); // stands in for a missing array

    // Returns a pointer into the document, valid as long as the document is. The key is looked up
    // first because operator[] on a constant object must not be given a missing key. A member
    // whose value is null is found, not missing, which text and ago rely on.
    const Json *member(const Json &object, const char *key)
    {
        if (!object.is_object() || !object.contains(key)) {
            fail(key);
            return nullptr;
        }
        return &object[key];
    }

    // Accepts integers only, so 1.0 or "1" makes the document unreadable. A negative value wraps
    // round and signed_number turns it back: -5 becomes 18446744073709551611 here and -5 again
    // there. The 0 returned on failure is a filler that callers drop once they see problem set.
    uint64_t number(const Json &object, const char *key)
    {
        const Json *value = member(object, key);
        if (value == nullptr || !value->is_number_integer()) {
            fail(key);
            return 0;
        }
        return value->is_number_unsigned() ? value->get<uint64_t>()
                                           : static_cast<uint64_t>(value->get<int64_t>());
    }

    int64_t signed_number(const Json &object, const char *key)
    {
        return static_cast<int64_t>(number(object, key));
    }

    bool flag(const Json &object, const char *key)
    {
        const Json *value = member(object, key);
        if (value == nullptr || !value->is_boolean()) {
            fail(key);
            return false;
        }
        return value->get<bool>();
    }

    // A string, or "-" for null.
    std::string text(const Json &object, const char *key)
    {
        const Json *value = member(object, key);
        if (value != nullptr && value->is_null()) {
            return "-";
        }
        if (value == nullptr || !value->is_string()) {
            fail(key);
            return "";
        }
        return value->get<std::string>();
    }

    // "12 ms ago", "never".
    std::string ago(const Json &object, const char *key)
    {
        const Json *value = member(object, key);
        if (value != nullptr && value->is_null()) {
            return "never";
        }
        return std::to_string(number(object, key)) + " ms ago";
    }

    const Json &array(const Json &object, const char *key)
    {
        const Json *value = member(object, key);
        if (value == nullptr || !value->is_array()) {
            fail(key);
            return empty;
        }
        return *value;
    }

    // Keeps the first cause and ignores later ones. This lets number, flag, text and array call it
    // again after member has already failed.
    void fail(const char *key)
    {
        if (problem.empty()) {
            problem = std::string("no valid '") + key + "'";
        }
    }
};

// Reads all fields of a slave before printing its row and gives up at the first bad one. The
// slaves array has to be present even when the master is not ready.
void print_slaves(Reader *r, const Json &document, FILE *out)
{
    const Json *master = r->member(document, "master");
    const Json &slaves = r->array(document, "slaves");
    if (master == nullptr || !r->problem.empty()) {
        return;
    }
    bool ready = r->flag(*master, "ready");
    if (!ready) {
        fprintf(out, "master not ready: no slaves\n");
        return;
    }
    fprintf(out, "%4s  %-7s  %-5s  %-13s  %-7s  %-10s  %-10s  %-10s  %-9s  %s\n", "POS", "STATION",
            "ALIAS", "STATE", "AL CODE", "VENDOR", "PRODUCT", "REVISION", "MAILBOX", "NAME");
    for (const Json &slave : slaves) {
        unsigned position = static_cast<unsigned>(r->number(slave, "position"));
        unsigned station = static_cast<unsigned>(r->number(slave, "station_address"));
        unsigned alias = static_cast<unsigned>(r->number(slave, "alias"));
        std::string state = r->text(slave, "al_state_name");
        if (r->flag(slave, "al_error")) {
            // SAFE-OP, for example, becomes SAFE-OP+ERROR, 13 characters, which just fills the
            // STATE column.
            state += "+ERROR";
        }
        unsigned code = static_cast<unsigned>(r->number(slave, "al_status_code"));
        unsigned long vendor = static_cast<unsigned long>(r->number(slave, "vendor_id"));
        unsigned long product = static_cast<unsigned long>(r->number(slave, "product_code"));
        unsigned long revision = static_cast<unsigned long>(r->number(slave, "revision"));
        std::string mailbox = std::to_string(r->number(slave, "mailbox_write")) + "/" +
                              std::to_string(r->number(slave, "mailbox_read"));
        std::string name = r->text(slave, "name");
        if (!r->problem.empty()) {
            return;
        }
        // The widths follow the heading above. A value such as 0x1001 takes six places in a column
        // of seven, so three blanks follow it instead of two.
        fprintf(out, "%4u  0x%04X   %5u  %-13s  0x%04X   0x%08lX  0x%08lX  0x%08lX  %-9s  %s\n",
                position, station, alias, state.c_str(), code, vendor, product, revision,
                mailbox.c_str(), name.c_str());
    }
}

void print_eoe(Reader *r, const Json &document, FILE *out)
{
    fprintf(out, "%5s  %-15s  %-17s  %9s  %11s  %9s  %11s  %7s  %8s  %8s  %8s  %7s  %6s  %8s  %s\n",
            "SLAVE", "IP", "MAC", "TX FRAMES", "TX BYTES", "RX FRAMES", "RX BYTES", "AGED",
            "OVERSIZE", "NO SLAVE", "SEND ERR", "REASSEM", "FORGED", "LAST ERR", "HEARD");
    // The heading is already in the buffer at this point. If the array is missing, the loop does
    // not run and the recorded problem makes ctl_diag_print drop the heading too.
    for (const Json &row : r->array(document, "eoe")) {
        const Json *dropped = r->member(row, "dropped");
        if (dropped == nullptr) {
            return;
        }
        unsigned slave = static_cast<unsigned>(r->number(row, "slave"));
        std::string ip = r->text(row, "ip");
        std::string mac = r->text(row, "mac");
        // Only the position ties a counter to its column, so this order, the heading and the
        // format must change together. Entries 0 to 3 are the traffic to and from the slave, 4 to
        // 9 the drops by cause.
        unsigned long long counts[] = {
            r->number(row, "frames_to_slave"),   r->number(row, "bytes_to_slave"),
            r->number(row, "frames_from_slave"), r->number(row, "bytes_from_slave"),
            r->number(*dropped, "aged_out"),     r->number(*dropped, "oversize"),
            r->number(*dropped, "no_slave"),     r->number(*dropped, "send_failed"),
            r->number(*dropped, "reassembly"),   r->number(*dropped, "forged"),
        };
        long long last_error = static_cast<long long>(r->signed_number(row, "last_error"));
        std::string heard = r->ago(row, "last_heard_ms_ago");
        if (!r->problem.empty()) {
            return;
        }
        fprintf(out,
                "%5u  %-15s  %-17s  %9llu  %11llu  %9llu  %11llu  %7llu  %8llu  %8llu  %8llu  "
                "%7llu  %6llu  %8lld  %s\n",
                slave, ip.c_str(), mac.c_str(), counts[0], counts[1], counts[2], counts[3],
                counts[4], counts[5], counts[6], counts[7], counts[8], counts[9], last_error,
                heard.c_str());
    }
}

// Each level is checked before it is used, since the numbers are read through pointers that are
// nullptr when a member is missing.
void print_queues(Reader *r, const Json &document, FILE *out)
{
    const Json *queues = r->member(document, "queues");
    if (queues == nullptr) {
        return;
    }
    const Json *adapter = r->member(*queues, "adapter_queue");
    const Json *stack = r->member(*queues, "stack_queue");
    if (adapter == nullptr || stack == nullptr) {
        return;
    }
    unsigned long long depths[] = {
        r->number(*adapter, "to_slaves"), r->number(*adapter, "from_slaves"),
        r->number(*stack, "to_slaves"), r->number(*stack, "from_slaves")};
    if (!r->problem.empty()) {
        return;
    }
    fprintf(out,
            "queues: adapter_queue %llu to slaves, %llu from slaves; stack_queue %llu to slaves, "
            "%llu from slaves\n",
            depths[0], depths[1], depths[2], depths[3]);
}

void print_neighbours(Reader *r, const Json &document, FILE *out)
{
    const Json &neighbours = r->array(document, "neighbours");
    // Also true when print_eoe or print_queues failed earlier, because they share the Reader.
    if (!r->problem.empty()) {
        return;
    }
    if (neighbours.empty()) {
        fprintf(out, "neighbours: none learned\n");
        return;
    }
    fprintf(out, "neighbours:\n%-15s  %-17s  %5s  %s\n", "IP", "MAC", "SLAVE", "SEEN");
    for (const Json &entry : neighbours) {
        std::string ip = r->text(entry, "ip");
        std::string mac = r->text(entry, "mac");
        unsigned slave = static_cast<unsigned>(r->number(entry, "slave"));
        std::string seen = r->ago(entry, "last_seen_ms_ago");
        if (!r->problem.empty()) {
            return;
        }
        fprintf(out, "%-15s  %-17s  %5u  %s\n", ip.c_str(), mac.c_str(), slave, seen.c_str());
    }
}

const char *command_name(const CtlInvocation *invocation)
{
    return invocation->diag == CTL_DIAG_STATS ? "stats" : "slaves";
}

// The exit status of the tool together with the word that names the failure in the "error" field
// of the JSON output.
struct FetchFailure {
    int exit_code;
    const char *key;
};

// Takes a negative errno value. A missing socket file and a socket nobody listens on share one
// status, as both mean there is no channel to connect to; failure_text still tells them apart.
FetchFailure failure_of(int error)
{
    switch (error) {
    case -ETIMEDOUT:
        return {CTL_EXIT_TIMEOUT, "timeout"};
    case -ENOENT:
    case -ECONNREFUSED:
        return {CTL_EXIT_REFUSED, "refused"};
    case -EMSGSIZE:
        return {CTL_EXIT_BAD_REPLY, "bad_reply"};
    default:
        return {CTL_EXIT_OS, "os_error"};
    }
}

std::string failure_text(const CtlInvocation *invocation, int error)
{
    std::string path = invocation->socket_path;
    switch (error) {
    case -ETIMEDOUT:
        return "no document from " + path + " in time (a long command may hold the service: " +
               "try again, or give --timeout SECONDS)";
    case -ENOENT:
        return "no diagnostics channel at " + path + " (is the service running?)";
    case -ECONNREFUSED:
        return "nothing listens on " + path + " (the service has ended)";
    case -EACCES:
        return "no access to " + path + " (run as root or as a member of the service's group)";
    default:
        // strerror wants the positive number, hence the sign change. The code is printed too, as
        // the wording differs between systems.
        return std::string("cannot read ") + path + ": " + std::strerror(-error) + " (" +
               std::to_string(error) + ")";
    }
}

void print_failure(const CtlInvocation *invocation, const std::string &message, const char *key,
                   FILE *out)
{
    if (invocation->json) {
        nlohmann::ordered_json object;
        object["command"] = command_name(invocation);
        object["ok"] = false;
        object["error"] = key;
        object["message"] = message;
        // An indent of -1 puts the object on one line. The message can contain the user's path,
        // which need not be valid UTF-8; bad bytes are replaced, where the default handler would
        // throw.
        fprintf(out, "%s\n", object.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
    } else {
        fprintf(out, "%s: %s\n", command_name(invocation), message.c_str());
    }
    fflush(out);
}

// A stream that collects what is printed, written to out (or dropped) when
// closed: a memory stream where the C library has one (glibc), a temporary
// file elsewhere (Windows).
struct RenderBuffer {
    // open_memstream keeps the addresses of text and size and writes to them later, so the struct
    // must stay in place until render_buffer_close. The temporary-file variant leaves both unused.
    FILE *stream;
    char *text;
    size_t size;
};

FILE *render_buffer_open(RenderBuffer *render)
{
#ifdef _WIN32
    render->stream = std::tmpfile();
#else
    render->stream = open_memstream(&render->text, &render->size);
#endif
    return render->stream;
}

// Must be called once for each successful open, also when the text is unwanted: out is nullptr
// then, and the stream and its memory are released without writing.
void render_buffer_close(RenderBuffer *render, FILE *out)
{
#ifdef _WIN32
    std::rewind(render->stream);
    char chunk[CTL_RENDER_CHUNK];
    size_t got = 0;
    while (out != nullptr && (got = std::fread(chunk, 1, sizeof chunk, render->stream)) > 0) {
        std::fwrite(chunk, 1, got, out);
    }
    std::fclose(render->stream);
#else
    // The stream is closed before text and size are read, because they are brought up to date by a
    // flush or close. The memory outlives the stream and has to be freed separately.
    std::fclose(render->stream);
    if (out != nullptr) {
        std::fwrite(render->text, 1, render->size, out);
    }
    std::free(render->text);
#endif
}

void pause_ms(int64_t ms)
{
    // The cast loses nothing: parse_watch limits the interval to 3600000 ms, far below the limit
    // of 32 bits.
    os_sleep_ms(static_cast<uint32_t>(ms));
}

// One fetch and its output; the exit status of this round.
int diag_round(const CtlInvocation *invocation, const CtlDiagSource *source, FILE *out)
{
    std::string document;
    int status = source->fetch(source->state, invocation->socket_path, invocation->diag_timeout_ms,
                               &document);
    if (status < 0) {
        FetchFailure failure = failure_of(status);
        print_failure(invocation, failure_text(invocation, status), failure.key, out);
        return failure.exit_code;
    }
    std::string problem;
    // This path checks the syntax and not the fields, so a document without "slaves" is passed on
    // here, while the table output would refuse it.
    if (invocation->json) {
        // Passed on as it came, once it is known to be JSON at all.
        if (!Json::accept(document)) {
            problem = "not a JSON document";
        } else {
            fprintf(out, "%s", document.c_str());
            if (document.empty() || document.back() != '\n') {
                fprintf(out, "\n");
            }
        }
    } else {
        // The returned bool is not needed, because problem is set in the same cases and is tested
        // below for both forms of output.
        ctl_diag_print(invocation, document, out, &problem);
    }
    if (!problem.empty()) {
        print_failure(invocation,
                      "malformed document from " + std::string(invocation->socket_path) + ": " +
                          problem,
                      "bad_reply", out);
        return CTL_EXIT_BAD_REPLY;
    }
    fflush(out);
    return CTL_EXIT_OK;
}

} // namespace

bool ctl_diag_print(const CtlInvocation *invocation, const std::string &document, FILE *out,
                    std::string *problem)
{
    // With exceptions turned off, a syntax error gives a discarded value, which the next line
    // tests.
    Json parsed = Json::parse(document, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        *problem = "not a JSON document";
        return false;
    }
    // Render into a buffer first: a document that fails half-way prints nothing.
    RenderBuffer render{};
    FILE *buffer = render_buffer_open(&render);
    if (buffer == nullptr) {
        *problem = "out of memory";
        return false;
    }
    Reader r;
    if (invocation->diag == CTL_DIAG_SLAVES) {
        print_slaves(&r, parsed, buffer);
    } else {
        print_eoe(&r, parsed, buffer);
        print_queues(&r, parsed, buffer);
        print_neighbours(&r, parsed, buffer);
    }
    // Runs on success and failure alike, so the buffer is released either way; the choice of out
    // or nullptr decides whether the text appears.
    render_buffer_close(&render, r.problem.empty() ? out : nullptr);
    *problem = r.problem;
    return r.problem.empty();
}

// Without --watch there is a single round. With it, a limit above 0 ends the loop after that many
// rounds, and 0 or less lets it go on until a round fails. The status returned is that of the last
// round.
int ctl_diag_run(const CtlInvocation *invocation, const CtlDiagSource *source, FILE *out, int limit)
{
    for (int round = 1;; ++round) {
        int status = diag_round(invocation, source, out);
        if (status != CTL_EXIT_OK || !invocation->watch || (limit > 0 && round >= limit)) {
            return status;
        }
        // The pause starts when a round has finished, so two snapshots lie watch_ms plus the time
        // of the fetch apart. No pause follows the last round.
        pause_ms(invocation->watch_ms);
        if (!invocation->json) {
            fprintf(out, "\n");
        }
    }
}
