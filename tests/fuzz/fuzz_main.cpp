/* libFuzzer start-up shared by the targets: with HALVEX_FUZZ_WRITE_SEEDS set, writes the
 * target's seed inputs into that folder and exits. */
#include <sys/stat.h>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    const char *dir = std::getenv("HALVEX_FUZZ_WRITE_SEEDS");
    if (!dir)
        return 0;
    mkdir(dir, 0755);
    int written = 0;
    for (const Seed &seed : fuzz_seeds()) {
        if (seed.data.empty()) {
            std::fprintf(stderr, "seed %s could not be made\n", seed.name.c_str());
            std::exit(1);
        }
        std::string path = std::string(dir) + "/" + seed.name;
        FUZZ_CHECK(write_file(path, seed.data), "cannot write %s", path.c_str());
        ++written;
    }
    std::fprintf(stderr, "%d seeds written to %s\n", written, dir);
    std::exit(0);
}
