/* halvex as scripts and schedulers run it: named files and lists of them, --no-recursion,
 * --quiet, --strict, --no-clobber, --stdout and --report, each a command line run on the built
 * program in a fresh tree, with the tree after it compared file by file. */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "test_support.h"

using hxtest::read_text;
using hxtest::run;
using hxtest::RunResult;
using hxtest::shell_quote;
using hxtest::TempDir;
using hxtest::write_file;

namespace {

const std::string halvex = HALVEX_BUILD_DIR "/halvex";

/* The packed forms of two tones and what a plain run restores from them, made once. */
struct Tones {
    std::string stereo, stereo_wav; /* 16-bit stereo PCM, 44100 Hz */
    std::string alaw, alaw_wav;     /* A-law mono, 22050 Hz: restored in two stages */
};

std::string make_packed(const std::string &sox_format, std::string *restored)
{
    TempDir scratch;
    RunResult r = run("sox -n " + sox_format + " t.wav synth 0.3 sine 440 vol 0.5 && " +
                          shell_quote(HALVEX_BUILD_DIR "/halvex-pack") + " -q t.wav && rm t.wav",
                      scratch.path);
    std::string packed = read_text(scratch / "t.mp3");
    run(shell_quote(halvex) + " -q", scratch.path);
    *restored = read_text(scratch / "t.wav");
    return r.status == 0 ? packed : "";
}

const Tones &tones()
{
    static Tones t;
    if (t.stereo.empty()) {
        t.stereo = make_packed("-r 44100 -c 2 -b 16", &t.stereo_wav);
        t.alaw = make_packed("-r 22050 -c 1 -e a-law", &t.alaw_wav);
    }
    return t;
}

/* The tree, below its top:
 *   work/song.mp3, work/song2.mp3 and an earlier work/song2.wav, work/broken.mp3,
 *   work/notes.txt, work/link.mp3 (a link to song.mp3), work/sub/voice.mp3, other/x.mp3 */
bool make_tree(const std::string &top)
{
    const Tones &t = tones();
    mkdir((top + "/work").c_str(), 0755);
    mkdir((top + "/work/sub").c_str(), 0755);
    mkdir((top + "/other").c_str(), 0755);
    write_file(top + "/work/song.mp3", t.stereo);
    write_file(top + "/work/song2.mp3", t.stereo);
    write_file(top + "/work/song2.wav", "an earlier result");
    write_file(top + "/work/broken.mp3", hxtest::packed_header(20, 0, std::string(16, 'h')));
    write_file(top + "/work/notes.txt", "text");
    write_file(top + "/work/sub/voice.mp3", t.alaw);
    write_file(top + "/other/x.mp3", t.stereo);
    return symlink("song.mp3", (top + "/work/link.mp3").c_str()) == 0;
}

/* What each file of the tree holds, by a short name: packed, wav (the restored one), earlier,
 * broken, text, link. */
std::map<std::string, std::string> tree_state(const std::string &top)
{
    const Tones &t = tones();
    std::map<std::string, std::string> state;
    const char *names[] = {"work/song.mp3",      "work/song.wav",   "work/song2.mp3",
                           "work/song2.wav",     "work/broken.mp3", "work/broken.wav",
                           "work/notes.txt",     "work/link.mp3",   "work/sub/voice.mp3",
                           "work/sub/voice.wav", "other/x.mp3",     "other/x.wav"};
    for (const char *name : names) {
        std::string path = top + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) {
            continue;
        }
        std::string bytes = read_text(path);
        state[name] = S_ISLNK(st.st_mode)                            ? "link"
                      : bytes == t.stereo || bytes == t.alaw         ? "packed"
                      : bytes == t.stereo_wav || bytes == t.alaw_wav ? "wav"
                      : bytes == "an earlier result"                 ? "earlier"
                      : bytes == "text"                              ? "text"
                      : bytes.compare(0, 5, "SKORV") == 0            ? "broken"
                                                                     : "other";
    }
    return state;
}

/* The tree as made, with the given changes: a file named "-" is gone. */
std::map<std::string, std::string>
expected_state(const std::vector<std::pair<std::string, std::string>> &changes)
{
    std::map<std::string, std::string> state = {
        {"work/song.mp3", "packed"},      {"work/song2.mp3", "packed"},
        {"work/song2.wav", "earlier"},    {"work/broken.mp3", "broken"},
        {"work/notes.txt", "text"},       {"work/link.mp3", "link"},
        {"work/sub/voice.mp3", "packed"}, {"other/x.mp3", "packed"}};
    for (const auto &c : changes) {
        if (c.second == "-") {
            state.erase(c.first);
        } else {
            state[c.first] = c.second;
        }
    }
    return state;
}

/* A file restored: its source gone, its WAV there. */
std::vector<std::pair<std::string, std::string>> restored(const std::vector<std::string> &stems)
{
    std::vector<std::pair<std::string, std::string>> changes;
    for (const std::string &stem : stems) {
        changes.push_back({stem + ".mp3", "-"});
        changes.push_back({stem + ".wav", "wav"});
    }
    return changes;
}

/* Each command line, run by the shell in the tree's top, against the tree after it: exit code,
 * standard error exactly, and for a quiet run nothing on standard output. */
TEST(Scripting, CommandLinesAndTheTreeAfterThem)
{
    ASSERT_FALSE(tones().stereo.empty() || tones().stereo_wav.empty() || tones().alaw.empty() ||
                 tones().alaw_wav.empty())
        << "sox, halvex-pack and halvex make the fixture";
    const std::string broken_line = "halvex: work/broken.mp3: Skorv file is broken.\n";
    std::string long_path;
    while (long_path.size() < 4100)
        long_path += "deep/";
    long_path += "x.mp3";
    struct Case {
        std::string command; /* after "halvex " */
        int exit_code;
        std::string err;
        std::vector<std::pair<std::string, std::string>> changes;
    };
    const std::vector<Case> cases = {
        /* A named file is restored on its own; nothing else changes. */
        {"-q work/song.mp3", 0, "", restored({"work/song"})},
        {"-q ./work/../work/sub/voice.mp3 other/x.mp3", 0, "",
         restored({"work/sub/voice", "other/x"})},
        /* Paths that cannot be used say why and count as failed files; the rest goes on. */
        {"-q work/nosuch.mp3 work/song.mp3", 0,
         "halvex: work/nosuch.mp3: No such file or directory.\n", restored({"work/song"})},
        {"-q --strict work/nosuch.mp3 work/song.mp3", 3,
         "halvex: work/nosuch.mp3: No such file or directory.\n", restored({"work/song"})},
        {"-q --strict work/notes.txt",
         3,
         "halvex: work/notes.txt: Not a SKORV file (the name does not end in .mp3).\n",
         {}},
        {"-q --strict work/link.mp3", 3, "halvex: work/link.mp3: Is a symbolic link.\n", {}},
        {"-q --strict nosuch/song.mp3",
         3,
         "halvex: nosuch/song.mp3: No such file or directory.\n",
         {}},
        {"-q --strict work/broken.mp3", 3, broken_line, {}},
        /* A path too long to be restored is named with its failure. */
        {"-q --strict ./" + long_path + " work/song.mp3", 3,
         "halvex: ./" + long_path + ": File name too long.\n", restored({"work/song"})},
        /* One file named several ways is one job: restored once (one record in the report). */
        {"-q -k --report=r.json work/song.mp3 ./work/song.mp3 work/sub/../song.mp3 work//song.mp3 "
         "&& grep -c '\"type\":\"file\"' r.json >&2",
         0,
         "1\n",
         {{"work/song.wav", "wav"}}},
        {"-q --strict work/song.mp3 ./work/song.mp3", 0, "", restored({"work/song"})},
        {"-q --strict ''", 3, "halvex: : No such file or directory.\n", {}},
        /* A name's destination replaces what follows the last dot of the name, not of the path:
         * these two have destinations of their own. */
        {"-q --strict ./work/nosuch ./other/nosuch",
         3,
         "halvex: ./work/nosuch: No such file or directory.\n"
         "halvex: ./other/nosuch: No such file or directory.\n",
         {}},
        /* A source gone while its WAV stands beside it was restored by another run. */
        {"-q work/song.mp3 && {halvex} -q --strict work/song.mp3", 0, "", restored({"work/song"})},
        /* Folders, with and without recursion; --strict only changes the exit code. */
        {"-q work", 0, broken_line, restored({"work/song", "work/song2", "work/sub/voice"})},
        {"-q --strict --no-recursion work other", 3, broken_line,
         restored({"work/song", "work/song2", "other/x"})},
        {"-q --strict other", 0, "", restored({"other/x"})},
        /* --no-clobber keeps an existing WAV and skips its file, without an error. */
        {"-q --no-clobber --strict work/song2.mp3 work/song.mp3", 0, "", restored({"work/song"})},
        /* Lists: one path a line, or NUL-separated; folders in them are folders. */
        {"-q --files-from=- < list", 0, "", restored({"work/song", "other/x"})},
        {"-q --null --files-from=list0", 0, "", restored({"work/song", "work/sub/voice"})},
        {"-q --files-from=/dev/null", 0, "", {}},
        /* A dry run and a test run of named files change nothing. */
        {"-q -n work/song.mp3 work/sub", 0, "", {}},
        {"-q -t --strict work/song.mp3 work/broken.mp3", 3, broken_line, {}},
        /* --stdout writes the one WAV to standard output and keeps the source. */
        {"-c work/sub/voice.mp3 > out.wav", 0, "", {}},
        {"-c work/broken.mp3 > broken.wav", 3, broken_line, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("halvex " + c.command);
        TempDir top;
        ASSERT_TRUE(make_tree(top.path));
        write_file(top / "list", "work/song.mp3\n\nother\n");
        write_file(top / "list0", std::string("work/song.mp3\0work/sub\0", 23));
        std::string command = c.command;
        for (size_t at; (at = command.find("{halvex}")) != std::string::npos;) {
            command.replace(at, 8, shell_quote(halvex));
        }
        RunResult r = run("HALVEX_JOBS=2 " + shell_quote(halvex) + " " + command, top.path);
        EXPECT_EQ(c.exit_code, r.status);
        EXPECT_EQ(c.err, r.err);
        EXPECT_EQ("", r.out);
        EXPECT_EQ(expected_state(c.changes), tree_state(top.path));
        if (c.command.compare(0, 4, "-c w") == 0 && c.exit_code == 0) {
            EXPECT_TRUE(read_text(top / "out.wav") == tones().alaw_wav);
        }
    }
}

/* Without -q the named files have the run's usual console: the banner, the count, a line per
 * file; an unusable path is an error line of its own file. */
TEST(Scripting, NamedFilesOnTheConsole)
{
    TempDir top;
    ASSERT_TRUE(make_tree(top.path));
    RunResult r = run(shell_quote(halvex) + " work/nosuch.mp3 work/song.mp3", top.path);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    const std::string start = "Building filelist ...\n# of files to convert : 2\n\nConverting "
                              "work/nosuch.mp3";
    EXPECT_NE(std::string::npos, r.out.find(start)) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("\nERROR : No such file or directory.\n\nConverting "
                                            "work/song.mp3 "));
    EXPECT_EQ("\n\nDone.\n", r.out.substr(r.out.size() - 8));
}

/* A named path too long to be restored fails at its turn, on its own line, as any unusable
 * path does; the files around it are restored. */
TEST(Scripting, ATooLongNamedPathFailsAtItsTurn)
{
    TempDir top;
    ASSERT_TRUE(make_tree(top.path));
    std::string long_path = "./";
    while (long_path.size() < 4100)
        long_path += "deep/";
    long_path += "tail_of_the_name.mp3";
    for (const char *jobs : {"1", "2"}) {
        SCOPED_TRACE(std::string("HALVEX_JOBS=") + jobs);
        RunResult r = run(std::string("HALVEX_JOBS=") + jobs + " " + shell_quote(halvex) +
                              " -k work/song.mp3 " + long_path + " other/x.mp3",
                          top.path);
        EXPECT_EQ(0, r.status);
        EXPECT_EQ("", r.err);
        EXPECT_NE(std::string::npos, r.out.find("# of files to convert : 3\n")) << r.out;
        const std::string line = "\nConverting /.." + long_path.substr(long_path.size() - 46) +
                                 std::string(18, ' ') + "\nERROR : File name too long.\n";
        EXPECT_NE(std::string::npos, r.out.find(line)) << r.out;
        EXPECT_EQ(std::string::npos, r.out.find("ERROR", r.out.find(line) + line.size()));
        EXPECT_TRUE(hxtest::exists(top / "other/x.wav"));
    }
}

/* A quiet run's line of a failure keeps what the console says of it before its ERROR line: here
 * a WAV that cannot be written (a file size limit), by the run and by its workers. */
TEST(Scripting, QuietFailureLinesKeepTheConversionDetail)
{
    for (const char *jobs : {"1", "2"}) {
        SCOPED_TRACE(std::string("HALVEX_JOBS=") + jobs);
        TempDir top;
        ASSERT_TRUE(make_tree(top.path));
        const std::string limited = std::string("trap '' XFSZ; ulimit -f 20; HALVEX_JOBS=") + jobs +
                                    " " + shell_quote(halvex);
        RunResult plain = run(limited + " -k work/song.mp3 other/x.mp3", top.path);
        EXPECT_NE(std::string::npos,
                  plain.out.find("Cannot write output file.\n\nERROR : Conversion failed.\n"))
            << plain.out;
        RunResult quiet = run(limited + " -q -k work/song.mp3 other/x.mp3", top.path);
        EXPECT_EQ("halvex: work/song.mp3: Conversion failed: Cannot write output file.\n"
                  "halvex: other/x.mp3: Conversion failed: Cannot write output file.\n",
                  quiet.err);
        EXPECT_EQ(expected_state({}), tree_state(top.path));
    }
}

/* --stdout names a TMPDIR it cannot make its WAV in, and changes nothing; one that is no full
 * path stands for /tmp. */
TEST(Scripting, StdoutNamesATmpdirItCannotUse)
{
    TempDir top;
    ASSERT_TRUE(make_tree(top.path));
    ASSERT_EQ(0, mkdir((top / "tmp").c_str(), 0755));
    struct Case {
        std::string tmpdir;
        int exit_code;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"/nonexistent/folder", 1,
         "halvex: TMPDIR=/nonexistent/folder: No such file or directory (--stdout makes its WAV "
         "there)\n"},
        {"{top}/work/notes.txt", 1,
         "halvex: TMPDIR={top}/work/notes.txt: Not a directory (--stdout makes its WAV there)\n"},
        {"tmp", 0, ""},
        {"", 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("TMPDIR=" + c.tmpdir);
        std::string tmpdir = c.tmpdir, err = c.err;
        for (std::string *t : {&tmpdir, &err}) {
            if (t->find("{top}") != std::string::npos)
                t->replace(t->find("{top}"), 5, top.path);
        }
        RunResult r = run("TMPDIR=" + shell_quote(tmpdir) + " " + shell_quote(halvex) +
                              " -c work/song.mp3 > out.wav",
                          top.path);
        EXPECT_EQ(c.exit_code, r.status);
        EXPECT_EQ(err, r.err);
        EXPECT_EQ(c.exit_code == 0, read_text(top / "out.wav") == tones().stereo_wav);
        EXPECT_EQ(expected_state({}), tree_state(top.path));
    }
}

/* The report is JSON Lines: each line parsed by Python's json module, one object per file with
 * every field, and a summary whose counts are the files'. The same with -n and -t. The counts
 * of a restoration come from the worker that did it as well as from the run itself. */
TEST(Scripting, ReportIsOneJsonObjectPerFileAndASummary)
{
    ASSERT_FALSE(tones().stereo.empty()) << "sox and halvex-pack make the fixture";
    const std::string check = R"PY(
import json, sys
lines = open(sys.argv[1], encoding="utf-8").read().splitlines()
records = [json.loads(line) for line in lines]
summary = records.pop()
assert summary["type"] == "summary", summary
fields = ["type", "source", "destination", "format", "status", "message", "seconds",
          "frames_decoded", "frames_lost", "gaps", "seconds_lost"]
counts = {}
for r in records:
    assert sorted(r) == sorted(fields), r
    counts[r["status"]] = counts.get(r["status"], 0) + 1
    print(r["source"], r["destination"], r["status"], r["format"], r["message"],
          None if r["seconds"] is None else round(r["seconds"], 2),
          r["frames_decoded"] is not None and r["frames_decoded"] > 0, r["frames_lost"])
for key, status in [("restored", "restored"), ("failed", "failed"), ("skipped", "skipped"),
                    ("would_restore", "would-restore"), ("salvaged", "salvaged")]:
    assert summary[key] == counts.get(status, 0), (key, summary, counts)
assert summary["files"] == len(records)
print("exit", summary["exit_code"], "errors", summary["errors"])
)PY";
    struct Case {
        std::string options;
        int exit_code;
        std::string parsed;
    };
    const std::string stereo = "PCM, 44100 Hz, 16 bit, stereo";
    const std::string alaw = "A-law, 22050 Hz, 176 kbit/s, mono";
    const std::vector<Case> cases = {
        {"--strict", 3,
         "work/broken.mp3 work/broken.wav failed None Skorv file is broken. None False None\n"
         "work/song.mp3 work/song.wav restored " +
             stereo +
             " None 0.3 True 0\n"
             "work/song2.mp3 work/song2.wav skipped None The WAV file exists and is kept "
             "(--no-clobber). None False None\n"
             "work/sub/voice.mp3 work/sub/voice.wav restored " +
             alaw +
             " None 0.3 True 0\n"
             "exit 3 errors 1\n"},
        {"-n", 0,
         "work/broken.mp3 work/broken.wav failed None Skorv file is broken. None False None\n"
         "work/song.mp3 work/song.wav would-restore " +
             stereo +
             " None 0.3 False None\n"
             "work/song2.mp3 work/song2.wav skipped " +
             stereo +
             " None 0.3 False None\n"
             "work/sub/voice.mp3 work/sub/voice.wav would-restore " +
             alaw + " None 0.3 False None\nexit 0 errors 1\n"},
        {"-t", 1,
         "work/broken.mp3 work/broken.wav failed None Skorv file is broken. None False None\n"
         "work/song.mp3 work/song.wav would-restore " +
             stereo +
             " None 0.3 True 0\n"
             "work/song2.mp3 work/song2.wav would-restore " +
             stereo +
             " None 0.3 True 0\n"
             "work/sub/voice.mp3 work/sub/voice.wav would-restore " +
             alaw + " None 0.3 True 0\nexit 1 errors 1\n"},
    };
    for (const std::string jobs : {"1", "4"}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.options + " with HALVEX_JOBS=" + jobs);
            TempDir top;
            ASSERT_TRUE(make_tree(top.path));
            unlink((top / "work/link.mp3").c_str());
            write_file(top / "check.py", check);
            RunResult r =
                run("HALVEX_JOBS=" + jobs + " " + shell_quote(halvex) +
                        " -q --no-clobber --report=- " + c.options + " work > report.jsonl",
                    top.path);
            EXPECT_EQ(c.exit_code, r.status);
            RunResult parsed = run("python3 check.py report.jsonl", top.path);
            EXPECT_EQ(0, parsed.status) << parsed.err << read_text(top / "report.jsonl");
            EXPECT_EQ(c.parsed, parsed.out) << read_text(top / "report.jsonl");
        }
    }
}

} // namespace

/* GNU parallel runs three jobs over lists that overlap, each file of the tree in two of them, one
 * damaged file among them: every good file is restored exactly once (one "restored" object over
 * all reports) to the bytes of a plain run, nothing is lost, the damaged file stays, and the job
 * log shows exit status 3 for a job whose list holds it and 0 for the job whose list does not. */
TEST(Scripting, ParallelJobsOverOverlappingLists)
{
    ASSERT_FALSE(tones().stereo.empty()) << "sox and halvex-pack make the fixture";
    TempDir top;
    for (const char *folder : {"a", "a/b", "c"}) {
        ASSERT_EQ(0, mkdir((top / folder).c_str(), 0755));
    }
    std::vector<std::string> files;
    for (const char *folder : {"a", "a/b", "c"}) {
        for (int i = 0; i < 6; i++) {
            files.push_back(std::string(folder) + "/t" + std::to_string(i) + ".mp3");
            write_file(top / files.back(), tones().stereo);
        }
    }
    write_file(top / "c/damaged.mp3", hxtest::packed_header(20, 0, std::string(16, 'h')));
    auto list_of = [&](std::initializer_list<const char *> folders, bool damaged) {
        std::string list;
        for (const std::string &f : files) {
            for (const char *folder : folders) {
                if (f.compare(0, strlen(folder) + 2, std::string(folder) + "/t") == 0) {
                    list += "./" + f + "\n";
                }
            }
        }
        return damaged ? list + "c/damaged.mp3\n" : list;
    };
    write_file(top / "one", list_of({"a", "a/b"}, false));
    write_file(top / "two", list_of({"a/b", "c"}, true));
    write_file(top / "three", list_of({"c", "a"}, true));
    RunResult r =
        run("parallel --will-cite -j3 --joblog jobs.log HALVEX_JOBS=2 " + shell_quote(halvex) +
                " -q --strict --files-from={} --report={}.json ::: one two three",
            top.path);
    EXPECT_NE(0, r.status) << "parallel counts the jobs that failed";
    for (const std::string &f : files) {
        std::string wav = f.substr(0, f.size() - 4) + ".wav";
        EXPECT_FALSE(hxtest::exists(top / f)) << f;
        EXPECT_TRUE(read_text(top / wav) == tones().stereo_wav) << wav;
    }
    EXPECT_TRUE(hxtest::exists(top / "c/damaged.mp3"));
    EXPECT_FALSE(hxtest::exists(top / "c/damaged.wav"));

    const std::string check = R"PY(
import json, os
restored, failed, statuses = {}, set(), {}
for job in ["one", "two", "three"]:
    for line in open(job + ".json", encoding="utf-8"):
        o = json.loads(line)
        if o["type"] == "summary":
            statuses[job] = o["exit_code"]
            continue
        source = os.path.normpath(o["source"])
        if o["status"] == "restored":
            restored[source] = restored.get(source, 0) + 1
        if o["status"] == "failed":
            failed.add(source)
print(len(restored), sorted(set(restored.values())), sorted(failed))
print(statuses["one"], 3 in (statuses["two"], statuses["three"]))
log = {}
for line in open("jobs.log").read().splitlines()[1:]:
    fields = line.split("\t")
    log[fields[8].split("--files-from=")[1].split()[0]] = int(fields[6])
print(log == statuses)
)PY";
    write_file(top / "check.py", check);
    RunResult parsed = run("python3 check.py", top.path);
    EXPECT_EQ(0, parsed.status) << parsed.err;
    EXPECT_EQ("18 [1] ['c/damaged.mp3']\n0 True\nTrue\n", parsed.out)
        << read_text(top / "jobs.log");
}

/* A run cut short still ends its report: after the 21st error the failed files and a summary
 * with exit code 2, after a fatal error one with exit code 1; a quiet run says each on standard
 * error. */
TEST(Scripting, ReportAndQuietAtAnAbortAndAFatalEnd)
{
    TempDir top;
    for (int i = 10; i < 32; i++) {
        write_file(top / ("b" + std::to_string(i) + ".mp3"),
                   hxtest::packed_header(20, 0, std::string(16, 'h')));
    }
    RunResult r = run(shell_quote(halvex) + " -q --strict --report=r.json", top.path);
    EXPECT_EQ(2, r.status);
    EXPECT_EQ(22u, std::count(r.err.begin(), r.err.end(), '\n'));
    EXPECT_EQ("halvex: b30.mp3: Skorv file is broken.\n"
              "halvex: Too many errors: the run was aborted.\n",
              r.err.substr(r.err.find("halvex: b30.mp3")));
    std::string report = read_text(top / "r.json");
    EXPECT_NE(std::string::npos, report.find("\"failed\":21,")) << report;
    EXPECT_EQ("\"exit_code\":2}\n", report.substr(report.size() - 15));

    ASSERT_EQ(0, mkdir((top / "bin").c_str(), 0755));
    ASSERT_EQ(0, system(("cp " + shell_quote(halvex) + " " + shell_quote(top / "bin")).c_str()));
    r = run("bin/halvex -q --report=-", top.path);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("halvex: Failed to load L3CODECP.ACM\n", r.err);
    EXPECT_EQ("\"exit_code\":1}\n",
              r.out.substr(r.out.size() - std::min<size_t>(r.out.size(), 15)));
}

/* A WAV packed and restored again keeps its modification time to the nanosecond, in both
 * programs. */
TEST(Scripting, ModificationTimeToTheNanosecondThroughARoundTrip)
{
    TempDir top;
    RunResult r = run("sox -n -r 22050 -c 1 -b 16 t.wav synth 0.2 sine 300 && "
                      "TZ=UTC0 touch -d '2001-02-03 04:05:06.987654321' t.wav && " +
                          shell_quote(HALVEX_BUILD_DIR "/halvex-pack") + " -q --rm t.wav && " +
                          shell_quote(halvex) + " -q t.mp3",
                      top.path);
    ASSERT_EQ(0, r.status) << r.err;
    struct stat st;
    ASSERT_EQ(0, stat((top / "t.wav").c_str(), &st));
    EXPECT_EQ(981173106, st.st_mtim.tv_sec); // 2001-02-03 04:05:06 UTC
    EXPECT_EQ(987654321, st.st_mtim.tv_nsec);
}

/* -c refuses a terminal: run on a pseudo-terminal (script(1)), it says so and touches nothing. */
TEST(Scripting, StdoutRefusesATerminal)
{
    TempDir top;
    ASSERT_TRUE(make_tree(top.path));
    RunResult r =
        run("script -qec " + shell_quote(shell_quote(halvex) + " -c work/song.mp3") + " /dev/null",
            top.path);
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos,
              r.out.find("halvex: will not write a WAV to a terminal (--stdout)"))
        << r.out;
    EXPECT_EQ(expected_state({}), tree_state(top.path));
}

/* -c started without a standard output refuses: the WAV would go nowhere while the exit status
 * said it came. */
TEST(Scripting, StdoutRefusesAMissingStandardOutput)
{
    TempDir top;
    ASSERT_TRUE(make_tree(top.path));
    RunResult r = run(shell_quote(halvex) + " -c work/song.mp3 >&-", top.path);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("halvex: no standard output to write the WAV to (--stdout)\n", r.err);
    EXPECT_EQ(expected_state({}), tree_state(top.path));
}

/* --report never writes through a link to a file, but does through one to a pipe (a shell's
 * >(...), /dev/stderr on a pipe); with -c, a report that is standard output by another name
 * is refused as --report=- is, so that no JSON lands in the WAV. */
TEST(Scripting, ReportThroughALink)
{
    TempDir top;
    ASSERT_TRUE(make_tree(top.path));
    write_file(top / "target", "kept");
    ASSERT_EQ(0, symlink("target", (top / "r.json").c_str()));
    const std::string h = shell_quote(halvex);
    RunResult r = run(h + " -n -q --report=r.json work", top.path);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("halvex: r.json: Is a symbolic link.\n", r.err);
    EXPECT_EQ("kept", read_text(top / "target"));

    r = run(h + " -n -q --report=/dev/stderr work/song.mp3 2>&1 >/dev/null | cat", top.path);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("\"type\":\"summary\",\"files\":1,")) << r.out;

    for (const char *report : {"/dev/stdout", "/dev/fd/1"}) {
        r = run(h + " -c --report=" + report + " work/song.mp3 | cat", top.path);
        EXPECT_EQ("", r.out) << report;
        EXPECT_EQ(0u, r.err.find("halvex: --stdout and --report=- cannot share standard output"))
            << report << r.err;
    }
    EXPECT_EQ(expected_state({}), tree_state(top.path));
}
