/* halvex's command line, run on the built program in fresh temporary trees: what each option
 * prints, its exit code, and which files it leaves, changes or makes. */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "test_support.h"
#include "version.h"

using hxtest::exists;
using hxtest::packed_header;
using hxtest::read_text;
using hxtest::TempDir;
using hxtest::write_file;

namespace fs = std::filesystem;

namespace {

const std::string halvex = HALVEX_BUILD_DIR "/halvex";
const std::string banner = "Halvex " HALVEX_VERSION " - SKORV restorer, by the Halvex developers\n"
                           "--- Run it in a folder: every SKORV file below is restored to WAV ---\n"
                           "\n";
const std::string version_text =
    "halvex " HALVEX_VERSION "\nCopyright (c) 2026 The Halvex developers\nLicense: MIT\n";
/* The width of a "Converting" line. */
const size_t CONVERTING_COLUMNS = 78;
const std::string usage_hint =
    "Usage: halvex [OPTION]... [FOLDER|FILE]...\nTry 'halvex --help' for more information.\n";

using hxtest::run_program;
using hxtest::RunResult;

/* What a tree holds: for each path below the root its type and mode, size, modification time
 * and (for files) contents. Two equal snapshots mean that nothing was created, deleted,
 * written or touched. */
std::map<std::string, std::string> snapshot(const std::string &root)
{
    std::map<std::string, std::string> entries;
    for (const auto &e : fs::recursive_directory_iterator(root)) {
        struct stat st;
        if (lstat(e.path().c_str(), &st) != 0) {
            continue;
        }
        std::string facts = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                            std::to_string(st.st_mtim.tv_sec) + "." +
                            std::to_string(st.st_mtim.tv_nsec);
        if (S_ISREG(st.st_mode)) {
            facts += " " + read_text(e.path());
        }
        entries[fs::relative(e.path(), root).string()] = facts;
    }
    return entries;
}

/* A packed file from a generated tone of the given sox format ("-b 16 -c 2", "-e a-law"), and
 * the WAV that a plain run restores from it: sox writes the WAV, the built halvex-pack packs it,
 * the built halvex restores it. */
struct Tone {
    std::string packed;
    std::string restored;
};

Tone make_tone(const std::string &sox_format)
{
    TempDir scratch;
    const std::string in_scratch = "cd '" + scratch.path + "' && ";
    std::string pack = in_scratch + "sox -n " + sox_format +
                       " t.wav synth 0.3 sine 440 vol 0.5 && '" HALVEX_BUILD_DIR
                       "/halvex-pack' -q t.wav && rm t.wav";
    if (system(pack.c_str()) != 0) {
        return {"", ""};
    }
    std::string packed = read_text(scratch / "t.mp3");
    std::string restore = in_scratch + "'" + halvex + "' >/dev/null";
    if (system(restore.c_str()) != 0) {
        return {"", ""};
    }
    return {packed, read_text(scratch / "t.wav")};
}

/* 1 when the file at path holds exactly these bytes; compared without printing them. */
bool holds(const std::string &path, const std::string &bytes) { return read_text(path) == bytes; }

/* How often needle stands in text. */
size_t occurrences(const std::string &text, const std::string &needle)
{
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        count++;
    }
    return count;
}

/* A packed file whose blocks do not fit: header_length 20 in a file of 46 bytes. */
std::string broken_file() { return packed_header(20, 0, std::string(16, 'h')); }

/* The tree the tests work on:
 *   work/broken.mp3, song.mp3, song2.mp3 (and an earlier song2.wav), notes.txt, sub/voice.mp3
 *   other/x.mp3
 * song, song2 and x hold 16-bit stereo PCM at 44100 Hz, voice A-law mono at 22050 Hz (restored
 * in two stages, through an intermediate file). */
class Tree {
public:
    Tree() : stereo_(make_tone("-r 44100 -c 2 -b 16")), alaw_(make_tone("-r 22050 -c 1 -e a-law"))
    {
        mkdir((top_ / "work").c_str(), 0755);
        mkdir((top_ / "work/sub").c_str(), 0755);
        mkdir((top_ / "other").c_str(), 0755);
        write_file(top_ / "work/broken.mp3", broken_file());
        write_file(top_ / "work/song.mp3", stereo_.packed);
        write_file(top_ / "work/song2.mp3", stereo_.packed);
        write_file(top_ / "work/song2.wav", "an earlier result");
        write_file(top_ / "work/notes.txt", "text");
        write_file(top_ / "work/sub/voice.mp3", alaw_.packed);
        write_file(top_ / "other/x.mp3", stereo_.packed);
    }
    bool made() const
    {
        return !stereo_.packed.empty() && !stereo_.restored.empty() && !alaw_.packed.empty() &&
               !alaw_.restored.empty();
    }
    std::string operator/(const std::string &name) const { return top_ / name; }
    const Tone &stereo() const { return stereo_; }
    const Tone &alaw() const { return alaw_; }

private:
    TempDir top_;
    Tone stereo_, alaw_;
};

/* Help, version and every refused command line end before the codec module is loaded and
 * before anything is scanned: they run from a copy of halvex with no module to be found, and
 * the tree stays exactly as it was. */
TEST(Cli, HelpVersionAndWrongUsageTouchNothing)
{
    struct Case {
        std::vector<std::string> arguments;
        int exit_code;
        const char *out; /* the whole standard output; "usage" for the help text */
        const char *err; /* the start of the error stream */
    };
    const Case cases[] = {
        {{"-h"}, 0, "usage", ""},
        {{"--help", "sub"}, 0, "usage", ""},
        {{"-V"}, 0, version_text.c_str(), ""},
        {{"-kV", "--dry-run"}, 0, version_text.c_str(), ""},
        {{"--version"}, 0, version_text.c_str(), ""},
        {{"-x"}, 1, "", "halvex: invalid option -- 'x'\n"},
        {{"-kx"}, 1, "", "halvex: invalid option -- 'x'\n"},
        {{"--bogus"}, 1, "", "halvex: unrecognized option '--bogus'\n"},
        {{"--keep=yes"}, 1, "", "halvex: option '--keep' doesn't allow an argument\n"},
        {{"--help=me"}, 1, "", "halvex: option '--help' doesn't allow an argument\n"},
        {{"--report"}, 1, "", "halvex: option '--report' requires an argument\n"},
        {{"--report="}, 1, "", "halvex: --report needs a file name ('-' for standard output)\n"},
        {{"--files-from=nosuch"}, 1, "", "halvex: nosuch: No such file or directory\n"},
        {{"-c"}, 1, "", "halvex: --stdout restores exactly one FILE\n"},
        {{"-c", "song.mp3", "song2.mp3"}, 1, "", "halvex: --stdout restores exactly one FILE\n"},
        {{"-c", "sub"}, 1, "", "halvex: --stdout restores exactly one FILE\n"},
        {{"-cn", "song.mp3"}, 1, "", "halvex: --stdout cannot be combined with --dry-run or"},
        {{"-c", "--report=-", "song.mp3"}, 1, "", "halvex: --stdout and --report=- cannot share"},
        {{"-nt"}, 1, "", "halvex: --dry-run and --test cannot be combined\n"},
        {{"--test", "-n"}, 1, "", "halvex: --dry-run and --test cannot be combined\n"},
    };
    Tree tree;
    ASSERT_TRUE(tree.made()) << "sox and halvex-pack make the fixture";
    ASSERT_EQ(0, mkdir((tree / "bin").c_str(), 0755));
    fs::copy_file(halvex, tree / "bin/halvex");
    const auto before = snapshot(tree / "work");
    std::string help;
    for (const Case &c : cases) {
        std::string line;
        for (const std::string &a : c.arguments) {
            line += "[" + a + "] ";
        }
        SCOPED_TRACE(line);
        RunResult r = run_program(tree / "bin/halvex", tree / "work", c.arguments);
        EXPECT_EQ(c.exit_code, r.status);
        if (std::string(c.out) == "usage") {
            EXPECT_EQ(0u, r.out.find("Usage: halvex [OPTION]... [FOLDER|FILE]...\n"));
            EXPECT_NE(std::string::npos, r.out.find("\n  -n, --dry-run "));
            EXPECT_NE(std::string::npos, r.out.find("\nSee halvex(1).\n"));
            if (help.empty()) {
                help = r.out;
            }
            EXPECT_EQ(help, r.out) << "-h and --help print the same";
        } else {
            EXPECT_EQ(c.out, r.out);
        }
        EXPECT_EQ(0u, r.err.find(c.err)) << r.err;
        if (c.exit_code != 0 && r.err.find("option '") != std::string::npos) {
            EXPECT_EQ(usage_hint,
                      r.err.substr(r.err.size() - std::min(r.err.size(), usage_hint.size())));
        }
        EXPECT_TRUE(before == snapshot(tree / "work"));
    }
}

/* A dry run lists every file with its destination and target format, reports what reading it
 * would report, names a WAV it would replace, needs no codec module, and changes nothing. */
TEST(Cli, DryRunListsEveryFileAndChangesNothing)
{
    Tree tree;
    ASSERT_TRUE(tree.made()) << "sox and halvex-pack make the fixture";
    ASSERT_EQ(0, mkdir((tree / "bin").c_str(), 0755));
    fs::copy_file(halvex, tree / "bin/halvex");
    const auto before = snapshot(tree / "work");
    const std::string listing = "broken.mp3 -> broken.wav\nERROR : Skorv file is broken.\n"
                                "song.mp3 -> song.wav: PCM, 44100 Hz, 16 bit, stereo\n"
                                "song2.mp3 -> song2.wav: PCM, 44100 Hz, 16 bit, stereo; "
                                "replaces the existing file\n"
                                "sub/voice.mp3 -> sub/voice.wav: A-law, 22050 Hz, 176 kbit/s, "
                                "mono\n";
    for (const char *option : {"-n", "--dry-run"}) {
        SCOPED_TRACE(option);
        RunResult r = run_program(tree / "bin/halvex", tree / "work", {option});
        EXPECT_EQ(banner + "Building filelist ...\n# of files to convert : 4\n" + listing +
                      "\nDone: nothing was changed (dry run).\n",
                  r.out);
        EXPECT_EQ("", r.err);
        EXPECT_EQ(0, r.status);
        EXPECT_TRUE(before == snapshot(tree / "work"));
    }
}

/* -t decodes every file in full and reports those that would not restore, on the run's usual
 * lines; it writes and deletes nothing, and exits 1 when any file would not restore. A stream
 * cut short is caught only by decoding it; a broken header by reading it; two sources of one
 * destination by the second one's name. Files are checked ahead and one by one alike. */
TEST(Cli, TestChecksEveryFileAndChangesNothing)
{
    Tree tree;
    ASSERT_TRUE(tree.made()) << "sox and halvex-pack make the fixture";
    const std::string &packed = tree.stereo().packed;
    struct Case {
        const char *option;
        const char *jobs; /* HALVEX_JOBS */
        bool damaged;     /* with the broken, the cut-short and the clashing file in the tree */
        int exit_code;
        const char *closing;
    } cases[] = {
        {"-t", "4", true, 1, "\nDone: 3 files would not restore; nothing was changed (test).\n"},
        {"-t", "1", true, 1, "\nDone: 3 files would not restore; nothing was changed (test).\n"},
        {"--test", "4", false, 0,
         "\nDone: every file would restore whole; nothing was changed (test).\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.option) + " HALVEX_JOBS=" + c.jobs);
        if (c.damaged) {
            write_file(tree / "work/cut.mp3", packed.substr(0, packed.size() / 2));
            write_file(tree / "work/song.MP3", packed); /* song.mp3 is restored to song.wav too */
        } else {
            unlink((tree / "work/cut.mp3").c_str());
            unlink((tree / "work/broken.mp3").c_str());
            unlink((tree / "work/song.MP3").c_str());
        }
        const auto before = snapshot(tree / "work");
        RunResult r = run_program("/usr/bin/env", tree / "work",
                                  {std::string("HALVEX_JOBS=") + c.jobs, halvex, c.option});
        EXPECT_EQ(c.exit_code, r.status);
        EXPECT_EQ("", r.err);
        EXPECT_EQ(0u, r.out.find(banner + "Building filelist ...\n# of files to convert : " +
                                 (c.damaged ? "6" : "3") + "\n"));
        EXPECT_EQ(c.damaged, r.out.find("ERROR : Skorv file is broken.\n") != std::string::npos);
        EXPECT_EQ(c.damaged, r.out.find("ERROR : Skorv file is cut short.\n") != std::string::npos);
        std::string clash = "Converting song.mp3";
        clash.resize(CONVERTING_COLUMNS, ' ');
        clash += "\nERROR : Destination already restored from another file.\n";
        EXPECT_EQ(c.damaged, r.out.find(clash) != std::string::npos);
        EXPECT_EQ(c.damaged ? 3u : 0u, occurrences(r.out, "\nERROR : "));
        EXPECT_EQ(std::string(c.closing),
                  r.out.substr(r.out.size() - std::min(r.out.size(), strlen(c.closing))));
        EXPECT_TRUE(before == snapshot(tree / "work"));
    }
}

/* -k restores every file to the same bytes as the plain run, and keeps every source as it was. */
TEST(Cli, KeepRestoresAndKeepsEverySource)
{
    Tree tree;
    ASSERT_TRUE(tree.made()) << "sox and halvex-pack make the fixture";
    for (const char *option : {"-k", "--keep"}) {
        SCOPED_TRACE(option);
        for (const char *wav : {"song.wav", "song2.wav", "sub/voice.wav"}) {
            unlink((tree / ("work/" + std::string(wav))).c_str());
        }
        RunResult r = run_program(halvex, tree / "work", {option});
        EXPECT_EQ(0, r.status);
        EXPECT_EQ(0u, r.out.find(banner + "Building filelist ...\n# of files to convert : 4\n"));
        EXPECT_EQ("%\n\nDone.\n", r.out.substr(r.out.size() - std::min<size_t>(r.out.size(), 9)));
        EXPECT_EQ(broken_file(), read_text(tree / "work/broken.mp3"));
        EXPECT_TRUE(holds(tree / "work/song.mp3", tree.stereo().packed));
        EXPECT_TRUE(holds(tree / "work/song2.mp3", tree.stereo().packed));
        EXPECT_TRUE(holds(tree / "work/sub/voice.mp3", tree.alaw().packed));
        EXPECT_TRUE(holds(tree / "work/song.wav", tree.stereo().restored));
        EXPECT_TRUE(holds(tree / "work/song2.wav", tree.stereo().restored));
        EXPECT_TRUE(holds(tree / "work/sub/voice.wav", tree.alaw().restored));
        EXPECT_FALSE(exists(tree / "work/broken.wav"));
    }
}

/* Named folders are restored one after the other, each under its own "Folder:" line, with paths
 * relative to it, to the same bytes as the plain run; nothing outside them changes. Relative
 * names are taken from the folder the program starts in, and the intermediate file of a
 * two-stage restore goes to the folder being restored: started in /proc, where no file can be
 * made, the run still succeeds. */
TEST(Cli, NamedFoldersAreRestoredAndNothingElse)
{
    struct Case {
        bool from_proc; /* started in /proc with full paths; else in the tree's top, by name */
    };
    for (const Case c : {Case{false}, Case{true}}) {
        SCOPED_TRACE(c.from_proc ? "from /proc" : "by relative name");
        Tree tree;
        ASSERT_TRUE(tree.made()) << "sox and halvex-pack make the fixture";
        const std::string first = c.from_proc ? tree / "work/sub" : "work/sub";
        const std::string second = c.from_proc ? tree / "other" : "other";
        auto outside = snapshot(tree / "work");
        outside.erase("sub");
        outside.erase("sub/voice.mp3");

        RunResult r = run_program(halvex, c.from_proc ? "/proc" : tree / "", {first, second});
        const std::string expected_start = banner + "Folder: " + first +
                                           "\nBuilding filelist ...\n# of files to convert : 1\n"
                                           "\nConverting voice.mp3 ";
        EXPECT_EQ(expected_start, r.out.substr(0, expected_start.size()));
        EXPECT_NE(std::string::npos,
                  r.out.find("\n\nFolder: " + second +
                             "\nBuilding filelist ...\n# of files to convert : 1\n"
                             "\nConverting x.mp3 "));
        EXPECT_EQ(std::string::npos, r.out.find("ERROR")) << r.out;
        EXPECT_EQ(0, r.status);
        EXPECT_FALSE(exists(tree / "work/sub/voice.mp3"));
        EXPECT_TRUE(holds(tree / "work/sub/voice.wav", tree.alaw().restored));
        EXPECT_FALSE(exists(tree / "other/x.mp3"));
        EXPECT_TRUE(holds(tree / "other/x.wav", tree.stereo().restored));
        auto after = snapshot(tree / "work");
        after.erase("sub");
        after.erase("sub/voice.wav");
        EXPECT_TRUE(outside == after);
    }
}

/* A job or thread setting of the run's out of its range is wrong usage, named with its range,
 * before any file is looked at; a setting in range, or the packer's own, runs. */
TEST(Cli, SettingsOutOfRangeAreWrongUsage)
{
    struct Case {
        const char *name, *value;
        const char *range; /* null: the run goes ahead */
    };
    const Case cases[] = {
        {"HALVEX_JOBS", "0", "1 to 256"},        {"HALVEX_JOBS", "257", "1 to 256"},
        {"HALVEX_JOBS", "abc", "1 to 256"},      {"HALVEX_JOBS", "4 ", "1 to 256"},
        {"HALVEX_L3_THREADS", "65", "1 to 64"},  {"HALVEX_CODEC_THREADS", "-2", "1 to 64"},
        {"HALVEX_STAGE_THREADS", "3", "1 to 2"}, {"HALVEX_JOBS", "", nullptr},
        {"HALVEX_JOBS", "256", nullptr},         {"HALVEX_STAGE_THREADS", "1", nullptr},
        {"HALVEX_PACK_THREADS", "0", nullptr}, /* the packer's, not the run's */
    };
    TempDir tree;
    write_file(tree / "broken.mp3", broken_file());
    const auto before = snapshot(tree.path);
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.value);
        setenv(c.name, c.value, 1);
        RunResult r = run_program(halvex, tree.path, {"-n"});
        unsetenv(c.name);
        if (c.range == nullptr) {
            EXPECT_EQ(0, r.status);
            EXPECT_NE(std::string::npos, r.out.find("broken.mp3")) << r.out;
            continue;
        }
        EXPECT_EQ(1, r.status);
        EXPECT_EQ("", r.out);
        EXPECT_EQ("halvex: " + std::string(c.name) + " must be a whole number from " + c.range +
                      "\n" + usage_hint,
                  r.err);
        EXPECT_TRUE(before == snapshot(tree.path));
    }
}

} // namespace

namespace {

/* The words of text that match pattern (its first group), as a set. */
std::set<std::string> words(const std::string &text, const std::string &pattern)
{
    std::set<std::string> found;
    const std::regex re(pattern);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator();
         ++it) {
        found.insert((*it)[1]);
    }
    return found;
}

/* The section of a man page source that begins with ".SH name", up to the next one. */
std::string man_section(const std::string &page, const std::string &name)
{
    size_t from = page.find("\n.SH " + name + "\n");
    if (from == std::string::npos) {
        return "";
    }
    size_t to = page.find("\n.SH ", from + 1);
    std::string section = page.substr(from, to == std::string::npos ? to : to - from);
    /* The roff escape of a hyphen is a hyphen here. */
    for (size_t at; (at = section.find("\\-")) != std::string::npos;) {
        section.erase(at, 1);
    }
    return section;
}

/* The lines that follow a ".TP" in a man page source: the tags of its entries. */
std::string tag_lines(const std::string &section)
{
    std::string tags;
    for (size_t at = section.find("\n.TP\n"); at != std::string::npos;
         at = section.find("\n.TP\n", at + 1)) {
        size_t start = at + 5;
        tags += section.substr(start, section.find('\n', start) - start) + "\n";
    }
    return tags;
}

/* --help and the manual of each program name the same long options and the same environment
 * variables: the options of the manual's OPTIONS section, the variables of its ENVIRONMENT
 * section. */
TEST(Cli, HelpAndManualNameTheSameOptionsAndVariables)
{
    for (const std::string program : {"halvex", "halvex-pack"}) {
        SCOPED_TRACE(program);
        RunResult help = run_program(HALVEX_BUILD_DIR "/" + program, "/", {"--help"});
        ASSERT_EQ(0, help.status);
        std::string page = read_text(HALVEX_BUILD_DIR "/man/" + program + ".1");
        ASSERT_FALSE(page.empty());
        const std::string option = "(--[a-z][a-z0-9-]*[a-z0-9])";
        EXPECT_EQ(words(tag_lines(man_section(page, "OPTIONS")), option),
                  words(help.out, "\n +(?:-[a-zA-Z], )?" + option));
        const std::string variable = "((?:HALVEX_[A-Z0-9_]+)|TMPDIR)";
        EXPECT_EQ(words(tag_lines(man_section(page, "ENVIRONMENT")), variable),
                  words(help.out, variable));
    }
}

} // namespace
