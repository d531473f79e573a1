// What every fuzz target shares: the entry points libFuzzer calls, a check
// that ends the run on a broken property, and a reader that takes fields
// from the front of the input without ever running past its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

// Marks the harness's own checking code: libFuzzer's coverage hooks stay
// out of it, so that its loops neither cost time nor count as coverage.
#if defined(__clang__)
#define FUZZ_HARNESS __attribute__((no_sanitize("coverage")))
#else
#define FUZZ_HARNESS
#endif

// A property of the code under test that does not hold: printed and
// aborted, so that libFuzzer saves the input and the replay test fails.
// Printed on standard output: the runner closes standard error, where the
// code under test logs.
#define FUZZ_CHECK(condition, ...)                                                                 \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::printf("fuzz check failed at %s:%d: %s: ", __FILE__, __LINE__, #condition);       \
            std::printf(__VA_ARGS__);                                                              \
            std::putchar('\n');                                                                    \
            std::fflush(stdout);                                                                   \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)

// Fields taken from the front of the fuzz input; an exhausted input reads
// as zeros, so that every input, however short, is a valid run.
struct FuzzReader {
    const uint8_t *data;
    size_t size;
    size_t pos;
};

inline FuzzReader fuzz_reader(const uint8_t *data, size_t size)
{
    return FuzzReader{data, size, 0};
}

inline size_t fuzz_left(const FuzzReader *reader)
{
    return reader->size - reader->pos;
}

inline uint8_t fuzz_u8(FuzzReader *reader)
{
    return reader->pos < reader->size ? reader->data[reader->pos++] : 0;
}

inline uint16_t fuzz_le16(FuzzReader *reader)
{
    uint16_t low = fuzz_u8(reader);
    return static_cast<uint16_t>(low | (fuzz_u8(reader) << 8));
}

// Up to `wanted` bytes (fewer when the input ends first); returns how many
// `*bytes` points at.
inline size_t fuzz_bytes(FuzzReader *reader, size_t wanted, const uint8_t **bytes)
{
    size_t count = wanted < fuzz_left(reader) ? wanted : fuzz_left(reader);
    *bytes = reader->data + reader->pos;
    reader->pos += count;
    return count;
}

// One record: a 16-bit little-endian length, then that many bytes (fewer
// when the input ends first).
inline size_t fuzz_record(FuzzReader *reader, const uint8_t **bytes)
{
    uint16_t length = fuzz_le16(reader);
    return fuzz_bytes(reader, length, bytes);
}
