// Replays a fuzz target's corpus without libFuzzer: every file of the
// directories (or the files) named on the command line goes once through
// LLVMFuzzerTestOneInput, in name order. A broken property aborts; an
// empty or missing corpus fails, so that the test never passes unseen.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "fuzz_support.h"

namespace
{

std::vector<std::filesystem::path> inputs_of(const char *argument)
{
    std::vector<std::filesystem::path> paths;
    std::error_code error;
    std::filesystem::path path(argument);
    if (std::filesystem::is_regular_file(path, error)) {
        paths.push_back(path);
        return paths;
    }
    for (const auto &entry : std::filesystem::directory_iterator(path, error)) {
        if (entry.is_regular_file(error)) {
            paths.push_back(entry.path());
        }
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

bool read_input(const std::filesystem::path &path, std::vector<uint8_t> *bytes)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return false;
    }
    bytes->assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return !file.bad();
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s CORPUS_DIR_OR_FILE...\n", argv[0]);
        return 2;
    }
    LLVMFuzzerInitialize(&argc, &argv);
    int replayed = 0;
    for (int i = 1; i < argc; ++i) {
        for (const std::filesystem::path &path : inputs_of(argv[i])) {
            std::vector<uint8_t> bytes;
            if (!read_input(path, &bytes)) {
                std::fprintf(stderr, "cannot read %s\n", path.c_str());
                return 1;
            }
            std::fprintf(stderr, "replay %s (%zu bytes)\n", path.c_str(), bytes.size());
            // A copy of exactly the input's size, so that a read past its
            // end is seen by the address sanitizer.
            auto *copy = static_cast<uint8_t *>(std::malloc(bytes.empty() ? 1 : bytes.size()));
            if (copy == nullptr) {
                std::fprintf(stderr, "no memory for %zu bytes\n", bytes.size());
                return 1;
            }
            std::copy(bytes.begin(), bytes.end(), copy);
            LLVMFuzzerTestOneInput(copy, bytes.size());
            std::free(copy);
            ++replayed;
        }
    }
    if (replayed == 0) {
        std::fprintf(stderr, "no input found in the corpus\n");
        return 1;
    }
    std::printf("replayed %d inputs\n", replayed);
    return 0;
}
