// slaves and stats: one document from the service's diagnostics channel,
// printed as a table or passed on as JSON.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "tools/ctl/ctl_cli.h"

// Where the documents come from: the Unix socket, or a test's script.
// fetch returns 0 with the document, or -errno (-ETIMEDOUT, -ENOENT,
// -ECONNREFUSED, -EACCES, -EMSGSIZE, ...).
struct CtlDiagSource {
    void *state;
    int (*fetch)(void *state, const char *path, int64_t timeout_ms, std::string *document);
};

// The Linux source: connect, read until the service closes.
CtlDiagSource ctl_diag_socket_source();

// Prints one document for invocation->diag (slaves or stats) as text;
// false with *problem set when the document lacks what it needs.
bool ctl_diag_print(const CtlInvocation *invocation, const std::string &document, FILE *out,
                    std::string *problem);

// Fetches and prints once, or with watch every watch_ms, at most limit
// times (0: until interrupted). Returns the tool's exit status.
int ctl_diag_run(const CtlInvocation *invocation, const CtlDiagSource *source, FILE *out,
                 int limit);
