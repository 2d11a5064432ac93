/* Runs that restore files ahead in worker processes against runs that restore one file at a
 * time (HALVEX_JOBS=1): the same console bytes, exit code and tree, through failures, the abort
 * at the 21st error and a fatal end; and an interrupted run publishes nothing that was worked
 * ahead. */
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <sstream>

#include "race_util.h"

using hxtest::Bytes;
using hxtest::TempDir;
using race::Tree;

namespace {

Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }

/* A file with the magic whose blocks do not fit. */
const Bytes kBroken = text(std::string("SKORV\0", 6) + std::string(40, 'x'));

Bytes cut(const Bytes &packed, size_t keep) { return Bytes(packed.begin(), packed.begin() + keep); }

void put(const std::string &path, const Bytes &bytes)
{
    size_t slash = path.rfind('/');
    (void)!system(("mkdir -p " + hxtest::shell_quote(path.substr(0, slash))).c_str());
    ASSERT_TRUE(hxtest::write_file(path, bytes)) << path;
}

race::Run run_with_jobs(const std::string &cwd, int jobs)
{
    race::Run r = race::start_program(
        {"/usr/bin/env", "HALVEX_JOBS=" + std::to_string(jobs), hxtest::restorer()}, cwd);
    race::finish(&r);
    return r;
}

struct Mixed {
    const char *what;
    std::function<void(const std::string &root, const race::Packed &p)> make;
    int exit_code;
};

TEST(AheadRuns, TheConsoleAndTheTreeAreThoseOfARunThatRestoresOneFileAtATime)
{
    const race::Packed &p = race::packed();
    ASSERT_EQ("", p.problem);
    const Mixed cases[] = {
        {"PCM and two-stage files, failures before and after the start, a destination taken "
         "twice, a read-only source",
         [](const std::string &root, const race::Packed &p) {
             put(root + "/a.mp3", p.pcm);
             put(root + "/b.mp3", kBroken);
             put(root + "/c.mp3", p.alaw);
             put(root + "/Song.MP3", p.pcm2s);
             put(root + "/Song.mp3", p.pcm);
             put(root + "/sub/d.mp3", p.pcm2s);
             put(root + "/sub/e.mp3", cut(p.pcm2s, p.pcm2s.size() / 2));
             put(root + "/sub/f.mp3", p.alaw);
             put(root + "/sub/g.mp3", p.pcm);
             ASSERT_EQ(0, chmod((root + "/sub/g.mp3").c_str(), 0444));
             put(root + "/sub/h.wav", text("a WAV of the user's"));
             put(root + "/z.mp3", p.pcm2s);
         },
         0},
        {"the 21st error aborts, with files to restore before, between and after the errors",
         [](const std::string &root, const race::Packed &p) {
             for (int i = 0; i < 32; i++) {
                 char name[32];
                 snprintf(name, sizeof name, "/f%02d.mp3", i);
                 put(root + name, i % 6 == 0 ? p.pcm : kBroken);
             }
         },
         2},
        {"a destination that cannot be made ends the run, with files worked ahead after it",
         [](const std::string &root, const race::Packed &p) {
             put(root + "/a.mp3", p.pcm2s);
             put(root + "/b.mp3", p.pcm);
             put(root + "/b.wav/inside", text("in the way"));
             for (const char *name : {"/c.mp3", "/d.mp3", "/e.mp3"})
                 put(root + name, p.pcm);
         },
         1},
    };
    for (const Mixed &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir top;
        const std::string made = top / "made", alone = top / "alone", ahead = top / "ahead";
        ASSERT_EQ(0, mkdir(made.c_str(), 0755));
        c.make(made, p);
        ASSERT_TRUE(race::copy_tree(made, alone));
        ASSERT_TRUE(race::copy_tree(made, ahead));

        race::Run one = run_with_jobs(alone, 1);
        race::Run four = run_with_jobs(ahead, 4);
        EXPECT_EQ(c.exit_code, one.exit_code) << one.output;
        EXPECT_EQ(one.exit_code, four.exit_code);
        EXPECT_EQ(one.output, four.output);
        const Tree a = race::snapshot(alone), b = race::snapshot(ahead);
        EXPECT_TRUE(a == b) << race::differences(a, b);
    }
}

std::string converting_line(const std::string &path)
{
    std::string line = "Converting " + path;
    line.resize(78, ' ');
    return "\n" + line;
}

/* Interrupted or killed while the first file is restored and files after it wait, restored
 * ahead, for their turn: the run ends as it would have there, the files worked ahead are never
 * published, their sources stay as they were, and none is held once the run has ended. */
TEST(AheadRuns, AnInterruptWhileFilesAreWorkedAheadPublishesNothingAhead)
{
    const race::Packed &p = race::packed();
    ASSERT_EQ("", p.problem);
    /* Three minutes of audio: long enough that the files after it are done meanwhile. */
    TempDir made;
    ASSERT_TRUE(hxtest::write_file(made / "long.wav", race::pcm_wav(180 * 44100, false)));
    ASSERT_EQ(
        0, hxtest::run(hxtest::shell_quote(hxtest::packer()) + " -q long.wav", made.path).status);
    const Bytes long_packed = hxtest::read_file(made / "long.mp3");
    for (int signal_number : {SIGINT, SIGTERM, SIGKILL}) {
        SCOPED_TRACE(signal_number);
        TempDir work;
        put(work / "a.mp3", long_packed);
        std::vector<std::string> later;
        for (const char *name : {"b.mp3", "c.mp3", "d.mp3", "sub/e.mp3"}) {
            put(work / name, p.pcm);
            later.push_back(work / name);
        }
        const Tree before = race::snapshot(work.path);

        race::Run r = hxtest::start_held_program(
            {"/usr/bin/env", "HALVEX_JOBS=4", hxtest::restorer()}, work.path);
        /* Stopped once a.mp3 is under way; its workers go on meanwhile, until the later files
         * are restored and held. */
        const std::string under_way = converting_line("a.mp3") + std::string(15, '\b');
        ASSERT_TRUE(hxtest::stop_when(&r, [&under_way](const std::string &output) {
            return race::contains(output, under_way);
        })) << r.output;
        const time_t deadline = time(nullptr) + 60;
        while (race::files_held(later) < 3 && time(nullptr) <= deadline) {
            struct timespec pause = {0, 1000000};
            nanosleep(&pause, nullptr);
        }
        EXPECT_GE(race::files_held(later), 3) << "the later files were not held within a minute";
        kill(r.pid, signal_number);
        kill(r.pid, SIGCONT);
        race::finish(&r);
        EXPECT_EQ(128 + signal_number, r.exit_code) << r.output;
        EXPECT_FALSE(race::contains(r.output, "100.0%")) << r.output;
        EXPECT_FALSE(race::contains(r.output, converting_line("b.mp3"))) << r.output;
        if (signal_number != SIGKILL) {
            const std::string notice = "\nABORT : Interrupted\n";
            ASSERT_GE(r.output.size(), notice.size());
            EXPECT_EQ(notice, r.output.substr(r.output.size() - notice.size()));
        }
        /* Nothing of the run holds a source any longer (once a killed run's workers have
         * ended): the next run restores them all. */
        if (signal_number == SIGKILL) {
            EXPECT_TRUE(race::wait_until_none_held(later))
                << "a worker held its source for a minute after its run was killed";
        }
        EXPECT_EQ(0, race::files_held(later));
        const Tree after = race::snapshot(work.path);
        EXPECT_TRUE(after == before) << race::differences(after, before);
        race::Run next = race::start_halvex(work.path);
        race::finish(&next);
        EXPECT_EQ(0, next.exit_code);
        EXPECT_FALSE(race::contains(next.output, "SKIPPED")) << next.output;
        EXPECT_FALSE(race::contains(next.output, "ERROR")) << next.output;
    }
}

} // namespace
