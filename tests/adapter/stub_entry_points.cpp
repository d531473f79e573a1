// A driver library that exports every entry point the gateway binds except
// the one numbered STUB_OMIT (1..14 in binding order, 15 the last-error
// reader). Nothing here is meant to be called.
#include <cstdint>

#ifndef STUB_OMIT
#error "STUB_OMIT must name the entry point left out"
#endif

#define STUB_EXPORT extern "C" __attribute__((visibility("default")))

#if STUB_OMIT != 1
STUB_EXPORT void *WintunCreateAdapter(const char *, const char *, const void *)
{
    return nullptr;
}
#endif
#if STUB_OMIT != 2
STUB_EXPORT void WintunCloseAdapter(void *) {}
#endif
#if STUB_OMIT != 3
STUB_EXPORT void *WintunOpenAdapter(const char *)
{
    return nullptr;
}
#endif
#if STUB_OMIT != 4
STUB_EXPORT void WintunGetAdapterLUID(void *, uint64_t *) {}
#endif
#if STUB_OMIT != 5
STUB_EXPORT uint32_t WintunGetRunningDriverVersion()
{
    return 0;
}
#endif
#if STUB_OMIT != 6
STUB_EXPORT int WintunDeleteDriver()
{
    return 0;
}
#endif
#if STUB_OMIT != 7
STUB_EXPORT void WintunSetLogger(void *) {}
#endif
#if STUB_OMIT != 8
STUB_EXPORT void *WintunStartSession(void *, uint32_t)
{
    return nullptr;
}
#endif
#if STUB_OMIT != 9
STUB_EXPORT void WintunEndSession(void *) {}
#endif
#if STUB_OMIT != 10
STUB_EXPORT int WintunGetReadWaitEvent(void *)
{
    return -1;
}
#endif
#if STUB_OMIT != 11
STUB_EXPORT uint8_t *WintunReceivePacket(void *, uint32_t *)
{
    return nullptr;
}
#endif
#if STUB_OMIT != 12
STUB_EXPORT void WintunReleaseReceivePacket(void *, const uint8_t *) {}
#endif
#if STUB_OMIT != 13
STUB_EXPORT uint8_t *WintunAllocateSendPacket(void *, uint32_t)
{
    return nullptr;
}
#endif
#if STUB_OMIT != 14
STUB_EXPORT void WintunSendPacket(void *, const uint8_t *) {}
#endif
#if STUB_OMIT != 15
STUB_EXPORT uint32_t VelkoraTunGetLastError()
{
    return 0;
}
#endif
