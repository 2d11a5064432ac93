/* The ordinary suite's side of a fuzz target: its generated seeds, and every input the fuzzer
 * kept in tests/fuzz/crashes/<target>/ (none when that folder is absent), run through the
 * target's checks. A failed check aborts. */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "fuzz_support.h"

TEST(FUZZ_SUITE, SeedsPassTheTargetsChecks)
{
    std::vector<Seed> seeds = fuzz_seeds();
    ASSERT_FALSE(seeds.empty());
    for (const Seed &seed : seeds) {
        SCOPED_TRACE(seed.name);
        ASSERT_FALSE(seed.data.empty()) << "the seed could not be made";
        fuzz_outcome = -1;
        fuzz_well_formed = seed.expected == 1;
        LLVMFuzzerTestOneInput(seed.data.data(), seed.data.size());
        fuzz_well_formed = false;
        if (seed.expected != -1) {
            EXPECT_EQ(fuzz_outcome, seed.expected);
        }
    }
}

TEST(FUZZ_SUITE, KeptCrashesPassTheTargetsChecks)
{
    const std::string kept = std::string(HALVEX_SOURCE_DIR) + "/tests/fuzz/crashes";
    struct stat st;
    ASSERT_TRUE(stat(kept.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        << kept << " is missing: the kept inputs cannot be found";
    const std::string dir = kept + "/" FUZZ_TARGET_NAME;
    std::vector<std::string> names = list_dir(dir);
    std::sort(names.begin(), names.end());
    std::printf("%zu kept inputs in %s\n", names.size(), dir.c_str());
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        Bytes data;
        ASSERT_TRUE(read_file(dir + "/" + name, &data));
        std::fprintf(stderr, "replaying %s\n", name.c_str());
        LLVMFuzzerTestOneInput(data.data(), data.size());
    }
}
