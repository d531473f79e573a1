// The operating system as the EoE bridge uses it: worker threads and the
// pause after each mailbox operation. Tests replace the functions to make
// thread creation fail or to record the pauses.
#pragma once

#include <pthread.h>

#include <cstdint>

using EoeThreadEntry = void *(*)(void *);

struct EoeOs {
    // 0, or -errno when the thread could not be created.
    int (*thread_create)(pthread_t *thread, EoeThreadEntry entry, void *argument);
    // 0, or -errno; returns once the thread has ended.
    int (*thread_join)(pthread_t thread);
    void (*pause_ms)(uint32_t milliseconds);
};

// Written only while no EoE worker runs.
extern EoeOs eoe_os;

// Restores the Linux backend.
void eoe_os_use_system();
