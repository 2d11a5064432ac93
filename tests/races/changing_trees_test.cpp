/* Trees that change under a run, and names that lead elsewhere: a folder swapped for a link, a
 * source rewritten in place, hard links at the destination. The run stays in its tree, writes
 * through no link and into no other name of a file, deletes only an unchanged source, and gives
 * every WAV its source's owner, permission bits and modification time. */
#include <gtest/gtest.h>

#include <memory>

#include "race_util.h"
#include "skorv_header.h"

using hxtest::Bytes;
using hxtest::TempDir;
using race::Tree;

namespace {

Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }

/* The WAV that an undisturbed run restores the packed bytes to. */
Bytes restored(const Bytes &packed)
{
    TempDir dir;
    hxtest::write_file(dir / "x.mp3", packed);
    race::Run r = race::start_halvex(dir.path);
    race::finish(&r);
    return hxtest::read_file(dir / "x.wav");
}

std::string converting_line(const std::string &path)
{
    std::string line = "Converting " + path;
    line.resize(78, ' ');
    return "\n" + line;
}

/* The file's first progress update: its source is open, its folder held, its WAV under way. */
std::string under_way(const std::string &path)
{
    return converting_line(path) + std::string(15, '\b');
}

/* While sub/a.mp3 is being restored, sub is moved away and a link to a folder outside the tree
 * takes its place: the WAV goes into the folder its source is in, nothing outside is touched,
 * and the next file of that folder cannot be reached through the link. */
TEST(ChangingTrees, AFolderSwappedForALinkDoesNotLeadOutOfTheTree)
{
    const race::Packed &p = race::packed();
    ASSERT_EQ("", p.problem);
    /* A busy machine may finish sub/a.mp3 before the run is stopped: the tree is then made
     * afresh and the run tried again. */
    std::unique_ptr<TempDir> top;
    std::string work, outside;
    Tree outside_before;
    race::Run r;
    bool in_time = false;
    for (int attempt = 0; attempt < 5 && !in_time; attempt++) {
        top.reset(new TempDir);
        work = *top / "work";
        outside = *top / "outside";
        for (const std::string &d : {work, work + "/sub", outside})
            ASSERT_EQ(0, mkdir(d.c_str(), 0755));
        ASSERT_TRUE(hxtest::write_file(work + "/sub/a.mp3", p.pcm30s));
        ASSERT_TRUE(hxtest::write_file(work + "/sub/b.mp3", p.pcm));
        ASSERT_TRUE(hxtest::write_file(outside + "/a.wav", text("precious a.wav")));
        ASSERT_TRUE(hxtest::write_file(outside + "/b.mp3", p.pcm));
        ASSERT_TRUE(hxtest::write_file(outside + "/b.wav", text("precious b.wav")));
        outside_before = race::snapshot(outside);
        r = race::run_stopping_at(work, under_way("sub/a.mp3"), [&](const std::string &) {
            in_time = !hxtest::exists(work + "/sub/a.wav");
            ASSERT_EQ(0, rename((work + "/sub").c_str(), (work + "/real").c_str()));
            ASSERT_EQ(0, symlink("../outside", (work + "/sub").c_str()));
        });
    }
    ASSERT_TRUE(in_time) << "sub/a.mp3 was restored before the run could be stopped";
    EXPECT_EQ(0, r.exit_code) << r.output;
    EXPECT_TRUE(race::contains(r.output, converting_line("sub/b.mp3") +
                                             "\nERROR : Cannot open source file.\n"))
        << r.output;
    const Tree outside_after = race::snapshot(outside);
    EXPECT_TRUE(outside_after == outside_before)
        << race::differences(outside_after, outside_before);
    EXPECT_FALSE(hxtest::exists(work + "/real/a.mp3"));
    EXPECT_TRUE(hxtest::read_file(work + "/real/a.wav") == restored(p.pcm30s));
    EXPECT_TRUE(hxtest::read_file(work + "/real/b.mp3") == p.pcm);
}

/* A source rewritten in place while it is restored (same file, same size, new content) is not
 * the file that was restored: it is kept. The byte rewritten is the first of the header block,
 * which nothing checks (a changed byte of the stream would fail its restoration). */
TEST(ChangingTrees, ASourceRewrittenInPlaceIsKept)
{
    const race::Packed &p = race::packed();
    ASSERT_EQ("", p.problem);
    std::unique_ptr<TempDir> dir;
    race::Run r;
    bool in_time = false;
    for (int attempt = 0; attempt < 5 && !in_time; attempt++) {
        dir.reset(new TempDir);
        const TempDir &work = *dir;
        ASSERT_TRUE(hxtest::write_file(work / "a.mp3", p.pcm30s));
        r = race::run_stopping_at(work.path, under_way("a.mp3"), [&](const std::string &) {
            in_time = !hxtest::exists(work / "a.wav");
            int fd = open((work / "a.mp3").c_str(), O_WRONLY);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(1, pwrite(fd, "x", 1, (off_t)PACKED_HEADER_SIZE));
            close(fd);
        });
    }
    ASSERT_TRUE(in_time) << "a.mp3 was restored before the run could be stopped";
    const TempDir &work = *dir;
    EXPECT_EQ(0, r.exit_code) << r.output;
    Bytes rewritten = p.pcm30s;
    ASSERT_FALSE(rewritten.empty());
    rewritten[PACKED_HEADER_SIZE] = 'x';
    EXPECT_TRUE(hxtest::read_file(work / "a.mp3") == rewritten) << "the new content was deleted";
    EXPECT_TRUE(hxtest::exists(work / "a.wav"));
}

/* A WAV name that is a hard link to another file (another packed file not restored yet, a WAV
 * kept elsewhere) is replaced as a name: the other name keeps its content. */
TEST(ChangingTrees, AHardLinkAtTheDestinationKeepsItsOtherName)
{
    const race::Packed &p = race::packed();
    ASSERT_EQ("", p.problem);
    TempDir work;
    ASSERT_EQ(0, mkdir((work / "keep").c_str(), 0755));
    ASSERT_TRUE(hxtest::write_file(work / "b.mp3", p.pcm));
    ASSERT_TRUE(hxtest::write_file(work / "c.mp3", p.alaw));
    ASSERT_TRUE(hxtest::write_file(work / "z.mp3", p.pcm2s));
    ASSERT_TRUE(hxtest::write_file(work / "keep/precious.wav", text("kept elsewhere")));
    ASSERT_EQ(0, link((work / "z.mp3").c_str(), (work / "b.wav").c_str()));
    ASSERT_EQ(0, link((work / "keep/precious.wav").c_str(), (work / "c.wav").c_str()));

    race::Run r = race::start_halvex(work.path);
    race::finish(&r);
    EXPECT_EQ(0, r.exit_code) << r.output;
    EXPECT_FALSE(race::contains(r.output, "ERROR")) << r.output;
    EXPECT_TRUE(hxtest::read_file(work / "keep/precious.wav") == text("kept elsewhere"));
    EXPECT_TRUE(hxtest::read_file(work / "b.wav") == restored(p.pcm));
    EXPECT_TRUE(hxtest::read_file(work / "c.wav") == restored(p.alaw));
    EXPECT_TRUE(hxtest::read_file(work / "z.wav") == restored(p.pcm2s))
        << "z.mp3 was written through b.wav before its own turn";
    EXPECT_EQ((std::vector<std::string>{"b.wav", "c.wav", "keep", "z.wav"}),
              hxtest::list_dir(work.path));
}

/* Every WAV takes its source's permission bits and modification time, and (as root, who may
 * give them) its owner and group: no one can read a WAV who could not read its source. */
TEST(ChangingTrees, TheWavTakesItsSourcesOwnerModeAndTime)
{
    const race::Packed &p = race::packed();
    ASSERT_EQ("", p.problem);
    TempDir work;
    ASSERT_EQ(0, chmod(work.path.c_str(), 0755));
    struct Case {
        const char *name;
        const Bytes *packed;
        mode_t mode;
        time_t when;
    } cases[] = {
        {"private", &p.pcm, 0600, 978307200},
        {"group", &p.alaw, 0640, 1009843200},
        {"open", &p.pcm, 0664, 1041379200},
    };
    const bool root = geteuid() == 0;
    for (const Case &c : cases) {
        std::string source = work / (std::string(c.name) + ".mp3");
        ASSERT_TRUE(hxtest::write_file(source, *c.packed));
        ASSERT_EQ(0, chmod(source.c_str(), c.mode));
        const struct timespec times[2] = {{c.when, 0}, {c.when, 123456700}};
        ASSERT_EQ(0, utimensat(AT_FDCWD, source.c_str(), times, 0));
        if (root) {
            ASSERT_EQ(0, chown(source.c_str(), 4321, 4322));
        }
    }
    race::Run r = race::start_halvex(work.path);
    race::finish(&r);
    EXPECT_EQ(0, r.exit_code) << r.output;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        struct stat st;
        ASSERT_EQ(0, stat((work / (std::string(c.name) + ".wav")).c_str(), &st));
        EXPECT_EQ(c.mode, st.st_mode & 07777);
        EXPECT_EQ(c.when, st.st_mtim.tv_sec);
        EXPECT_EQ(123456700, st.st_mtim.tv_nsec);
        if (root) {
            EXPECT_EQ(4321u, st.st_uid);
            EXPECT_EQ(4322u, st.st_gid);
        }
    }
}

} // namespace
