// Writes the seed corpora of the fuzzers from the tests' own byte builders:
//   fuzz_seed_corpus OUTDIR   ->  OUTDIR/<fuzzer>/seed_<n>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "ubo_builder.h"

namespace {

bool write_seed(const std::string& dir, int n, const std::vector<uint8_t>& bytes) {
    mkdir(dir.c_str(), 0755);
    const std::string path = dir + "/seed_" + std::to_string(n);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

std::vector<std::vector<uint8_t>> ubo_seeds() {
    using namespace ubo_test;
    std::vector<std::vector<uint8_t>> seeds;
    seeds.push_back(ubo_builder().add_chunk(0, 64).build());
    seeds.push_back(ubo_builder()
                        .add_chunk(0, 96, {2, 3})
                        .add_chunk(1, 64)
                        .add_buffer(0, {word_at(0, 16), word_at(1, 20, 0x40)})
                        .add_buffer(1, {location{0, 2, 12, 4, 24, 0}})
                        .add_symbol(7, "ubo")
                        .build());
    seeds.push_back(ubo_builder()
                        .version(0x10000)
                        .add_chunk(0, 64)
                        .add_buffer(4294967295u, {word_at(0, 12)})
                        .build());
    seeds.push_back(ubo_builder()
                        .version(0x0FFFF)
                        .add_chunk(0, 80)
                        .add_buffer(2, {word_at(0, 32), word_at(0, 36)})
                        .build());
    return seeds;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
        return 2;
    }
    const std::string out = argv[1];
    mkdir(out.c_str(), 0755);
    int n = 0;
    bool ok = true;
    for (const auto& s : ubo_seeds()) ok = write_seed(out + "/fuzz_ubo_object", n++, s) && ok;
    if (!ok) std::fprintf(stderr, "could not write every seed under %s\n", out.c_str());
    return ok ? 0 : 1;
}
