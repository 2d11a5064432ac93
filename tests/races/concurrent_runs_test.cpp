/* Two and three runs of halvex over one tree, or over a tree and a folder inside it, at the same
 * time, with and without signals: no file is lost, none is restored twice, none fails, and the
 * tree ends as one undisturbed run leaves it. */
#include <gtest/gtest.h>

#include "race_util.h"

using hxtest::TempDir;
using race::Tree;

namespace {

/* 18 files in three folders, two of them restored through the intermediate file in each. */
void make_tree(const std::string &root, const race::Packed &p)
{
    ASSERT_EQ(0, mkdir(root.c_str(), 0755));
    for (const char *folder : {"/sub", "/sub/deep"})
        ASSERT_EQ(0, mkdir((root + folder).c_str(), 0755));
    for (const char *folder : {"", "/sub", "/sub/deep"}) {
        for (int i = 0; i < 6; i++) {
            std::string name = root + folder + "/f" + std::to_string(i) + ".mp3";
            ASSERT_TRUE(hxtest::write_file(name, i < 2 ? p.alaw : p.pcm2s));
            /* Dated, so that every copy of the tree restores to the same WAV files. */
            const struct timespec times[2] = {{1262304000, 0}, {1262304000, 0}};
            ASSERT_EQ(0, utimensat(AT_FDCWD, name.c_str(), times, 0));
        }
    }
}

/* For every file, how many of the runs restored it: each converting line that no skip or
 * error follows before the next file's line. Paths are relative to the root; a run in a folder
 * below it lists its own. */
std::map<std::string, int> restorations(const std::vector<race::Run> &runs,
                                        const std::vector<std::string> &prefixes)
{
    std::map<std::string, int> count;
    const std::string marker = "\nConverting ";
    for (size_t r = 0; r < runs.size(); r++) {
        const std::string &out = runs[r].output;
        size_t at = out.find(marker);
        while (at != std::string::npos) {
            size_t next = out.find(marker, at + 1);
            std::string segment = out.substr(at, next == std::string::npos ? next : next - at);
            std::string path = segment.substr(marker.size(), 67);
            path.erase(path.find_last_not_of(' ') + 1);
            if (!race::contains(segment, "\nSKIPPED : ") && !race::contains(segment, "\nERROR : "))
                count[prefixes[r] + path]++;
            at = next;
        }
    }
    return count;
}

struct Concurrent {
    const char *what;
    std::vector<std::string> folders; /* where each run starts, below the root */
};

TEST(ConcurrentRuns, EveryFileIsRestoredExactlyOnceAndNoneFails)
{
    const race::Packed &p = race::packed();
    ASSERT_EQ("", p.problem);
    TempDir top;
    make_tree(top / "reference", p);
    race::Run alone = race::start_halvex(top / "reference");
    race::finish(&alone);
    ASSERT_EQ(0, alone.exit_code) << alone.output;
    const Tree done = race::snapshot(top / "reference");

    const Concurrent cases[] = {
        {"two runs over one tree", {"", ""}},
        {"three runs over one tree", {"", "", ""}},
        {"a run beside one in a folder of its tree", {"", "sub"}},
        {"three runs, two of them in folders", {"sub", "", "sub/deep"}},
    };
    for (const Concurrent &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string root = top / "work";
        (void)!system(("rm -rf " + hxtest::shell_quote(root)).c_str());
        make_tree(root, p);
        std::vector<race::Run> runs;
        std::vector<std::string> prefixes;
        for (const std::string &folder : c.folders) {
            runs.push_back(race::start_halvex(folder.empty() ? root : root + "/" + folder));
            prefixes.push_back(folder.empty() ? "" : folder + "/");
        }
        for (race::Run &r : runs) {
            race::finish(&r);
            EXPECT_EQ(0, r.exit_code) << r.output;
            EXPECT_FALSE(race::contains(r.output, "ERROR")) << r.output;
        }
        const std::map<std::string, int> count = restorations(runs, prefixes);
        EXPECT_EQ(18u, count.size());
        for (const auto &e : count)
            EXPECT_EQ(1, e.second) << e.first << " restored more than once";
        const Tree after = race::snapshot(root);
        EXPECT_TRUE(after == done) << race::differences(after, done);
    }
}

/* Runs interrupted at some file (SIGINT, SIGTERM, SIGKILL) while others go on: what is gone has
 * its complete WAV, and one more run finishes the tree. */
TEST(ConcurrentRuns, InterruptedRunsBesideOthersLoseNothing)
{
    const race::Packed &p = race::packed();
    ASSERT_EQ("", p.problem);
    TempDir top;
    make_tree(top / "reference", p);
    const Tree before = race::snapshot(top / "reference");
    race::Run alone = race::start_halvex(top / "reference");
    race::finish(&alone);
    ASSERT_EQ(0, alone.exit_code) << alone.output;
    const Tree done = race::snapshot(top / "reference");

    struct Stop {
        int signal_number; /* 0: the run is left alone */
        int at_file;       /* sent once the run has begun that many files */
    };
    const std::vector<std::vector<Stop>> cases = {
        {{SIGINT, 3}, {0, 0}},
        {{SIGKILL, 2}, {SIGTERM, 5}, {0, 0}},
        {{SIGKILL, 1}, {SIGKILL, 4}, {SIGKILL, 7}},
    };
    for (const std::vector<Stop> &stops : cases) {
        SCOPED_TRACE(stops.size());
        const std::string root = top / "work";
        (void)!system(("rm -rf " + hxtest::shell_quote(root)).c_str());
        make_tree(root, p);
        std::vector<race::Run> runs;
        for (size_t i = 0; i < stops.size(); i++)
            runs.push_back(race::start_halvex(root));
        std::vector<bool> sent(stops.size(), false);
        bool open = true;
        while (open) {
            open = false;
            for (size_t i = 0; i < runs.size(); i++) {
                if (runs[i].out < 0)
                    continue;
                open = race::pump(&runs[i], 5) || open;
                size_t begun = 0;
                for (size_t at = runs[i].output.find("\nConverting "); at != std::string::npos;
                     at = runs[i].output.find("\nConverting ", at + 1))
                    begun++;
                if (stops[i].signal_number && !sent[i] && begun >= (size_t)stops[i].at_file) {
                    kill(runs[i].pid, stops[i].signal_number);
                    sent[i] = true;
                }
            }
        }
        for (race::Run &r : runs)
            race::finish(&r);
        std::vector<std::string> sources;
        for (const auto &e : before)
            if (e.second.type == 'f')
                sources.push_back(root + "/" + e.first);
        EXPECT_TRUE(race::wait_until_none_held(sources))
            << "a worker held its source for a minute after its run ended";
        const Tree now = race::snapshot(root);
        for (const auto &e : before) {
            if (e.second.type != 'f')
                continue;
            const std::string wav = e.first.substr(0, e.first.size() - 4) + ".wav";
            auto source = now.find(e.first);
            if (source != now.end())
                EXPECT_TRUE(source->second == e.second) << e.first << " changed";
            else
                EXPECT_TRUE(now.count(wav) && now.at(wav) == done.at(wav)) << e.first << " lost";
        }
        race::Run last = race::start_halvex(root);
        race::finish(&last);
        EXPECT_EQ(0, last.exit_code) << last.output;
        EXPECT_FALSE(race::contains(last.output, "ERROR")) << last.output;
        const Tree after = race::snapshot(root);
        EXPECT_TRUE(after == done) << race::differences(after, done);
    }
}

} // namespace
