/* halvex killed at each of its file-changing system calls in turn (strace's fault injection, in
 * the run and in each of its workers, which restore the files ahead) on a small tree: a PCM target
 * beside a WAV of the user's of the same name, and a target restored through the intermediate file
 * in a nested folder. After every kill, each source that is gone has its complete WAV, the user's
 * WAV is either untouched or the complete new one, nothing else is left but a name that the next
 * run recognises as a stray; and a second run leaves the tree equal to that of an undisturbed run.
 */
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "needs.h"
#include "race_util.h"

using hxtest::Bytes;
using hxtest::TempDir;
using race::Tree;

namespace {

/* The calls that can change a file, a folder or what the console shows; openat only when it
 * may create or write. flock is where a run takes its source: a kill there is a step too. */
const std::set<std::string> kChanging = {"write",    "pwrite64",  "writev",          "ftruncate",
                                         "fsync",    "fdatasync", "sync_file_range", "linkat",
                                         "renameat", "renameat2", "unlinkat",        "fchmod",
                                         "fchown",   "utimensat", "flock",           "openat"};

std::string changing_list()
{
    std::string list;
    for (const std::string &call : kChanging)
        list += (list.empty() ? "" : ",") + call;
    return list;
}

struct Point {
    std::string call;
    int ordinal; /* the how-many-th call of that name in one traced process or thread */
    bool operator<(const Point &o) const
    {
        return call != o.call ? call < o.call : ordinal < o.ordinal;
    }
};

/* One call of strace -f's log: the tracee's id and the line without it; false for the lines
 * that are not the start of a call (a call resumed, a signal, an exit). */
bool call_line(const std::string &line, std::string *tracee, std::string *call_text)
{
    size_t space = line.find(' ');
    if (space == std::string::npos)
        return false;
    size_t text = line.find_first_not_of(' ', space);
    if (text == std::string::npos)
        return false;
    *tracee = line.substr(0, space);
    *call_text = line.substr(text);
    return !call_text->empty() && (*call_text)[0] != '<' && (*call_text)[0] != '-' &&
           (*call_text)[0] != '+' && call_text->find('(') != std::string::npos;
}

/* The file-changing calls of a traced run, from strace -f's log: each one as the how-many-th of
 * its name in its own process or thread, the way strace counts for its injections; each point
 * once, in the order first met. */
std::vector<Point> changing_calls(const std::string &log)
{
    std::vector<Point> points;
    std::set<Point> listed;
    std::map<std::string, std::map<std::string, int>> seen;
    std::istringstream lines(log);
    std::string line, tracee, text;
    while (std::getline(lines, line)) {
        if (!call_line(line, &tracee, &text))
            continue;
        std::string call = text.substr(0, text.find('('));
        if (!kChanging.count(call))
            continue;
        int ordinal = ++seen[tracee][call];
        if (call == "openat" && text.find("O_CREAT") == std::string::npos &&
            text.find("O_TMPFILE") == std::string::npos &&
            text.find("O_WRONLY") == std::string::npos &&
            text.find("O_RDWR") == std::string::npos && text.find("O_TRUNC") == std::string::npos)
            continue;
        if (listed.insert({call, ordinal}).second)
            points.push_back({call, ordinal});
    }
    return points;
}

/* How many sources the traced run unlinked, each only after the WAV's name was flushed: in the
 * process that unlinked it, the last naming call (linkat, renameat) before the unlink is
 * followed by an fsync (of the folder) before it. -1 when one was unlinked without. */
int unlinks_after_flushed_names(const std::string &log)
{
    std::istringstream lines(log);
    std::string line, tracee, text;
    std::map<std::string, std::pair<bool, bool>> named_flushed;
    int unlinked = 0;
    while (std::getline(lines, line)) {
        if (!call_line(line, &tracee, &text))
            continue;
        bool &named = named_flushed[tracee].first;
        bool &flushed = named_flushed[tracee].second;
        std::string call = text.substr(0, text.find('('));
        if (call == "linkat" || call == "renameat" || call == "renameat2") {
            named = true;
            flushed = false;
        } else if (call == "fsync" && named) {
            flushed = true;
        } else if (call == "unlinkat" && text.find(".mp3\"") != std::string::npos) {
            if (!named || !flushed)
                return -1;
            unlinked++;
            named = flushed = false;
        }
    }
    return unlinked;
}

/* The sanitizers' options for a traced program: the leak checker cannot run under a tracer. */
std::string traced_asan_options()
{
    const char *now = getenv("ASAN_OPTIONS");
    return std::string("ASAN_OPTIONS=") + (now ? now : "") + ":detect_leaks=0";
}

const std::string kUsersWav = "the user's own a.wav";

/* After a run was killed: nothing lost, nothing half-made. */
void expect_whole(const Tree &now, const Tree &before, const Tree &done)
{
    const char *const sources[][2] = {{"a.mp3", "a.wav"}, {"sub/b.mp3", "sub/b.wav"}};
    for (const auto &pair : sources) {
        SCOPED_TRACE(pair[0]);
        auto source = now.find(pair[0]);
        auto wav = now.find(pair[1]);
        if (source != now.end()) {
            EXPECT_TRUE(source->second == before.at(pair[0])) << "the source changed";
        } else {
            ASSERT_NE(wav, now.end()) << "the source is gone without its WAV";
        }
        if (wav != now.end()) {
            bool untouched = before.count(pair[1]) && wav->second == before.at(pair[1]);
            EXPECT_TRUE(untouched || wav->second == done.at(pair[1]))
                << "a WAV neither as it was nor complete";
        }
    }
    int strays = 0;
    for (const auto &e : now) {
        if (race::is_stand_in(e.first))
            strays++;
        else
            EXPECT_TRUE(before.count(e.first) || done.count(e.first)) << "left behind: " << e.first;
    }
    EXPECT_LE(strays, 1);
}

void set_mode_and_time(const std::string &path, mode_t mode, time_t when)
{
    ASSERT_EQ(0, chmod(path.c_str(), mode));
    const struct timespec times[2] = {{when, 0}, {when, 500}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0));
}

TEST(CrashPoints, AKillAtAnyStepLosesNothingAndTheNextRunFinishesTheJob)
{
    HX_NEED_TRACING();
    const race::Packed &p = race::packed();
    ASSERT_EQ("", p.problem);

    TempDir top;
    const std::string start = top / "start";
    ASSERT_EQ(0, mkdir(start.c_str(), 0755));
    ASSERT_EQ(0, mkdir((start + "/sub").c_str(), 0755));
    ASSERT_TRUE(hxtest::write_file(start + "/a.mp3", p.pcm));
    ASSERT_TRUE(hxtest::write_file(start + "/a.wav", Bytes(kUsersWav.begin(), kUsersWav.end())));
    ASSERT_TRUE(hxtest::write_file(start + "/sub/b.mp3", p.alaw));
    set_mode_and_time(start + "/a.mp3", 0640, 978307200);
    set_mode_and_time(start + "/sub/b.mp3", 0600, 1009843200);
    const Tree before = race::snapshot(start);

    const std::string halvex = hxtest::shell_quote(hxtest::restorer());
    const std::string clean = top / "clean";
    ASSERT_TRUE(race::copy_tree(start, clean));
    ASSERT_EQ(0, hxtest::run(halvex, clean).status);
    const Tree done = race::snapshot(clean);
    ASSERT_EQ(0u, done.count("a.mp3"));
    ASSERT_EQ(0u, done.count("sub/b.mp3"));
    ASSERT_EQ(1u, done.count("sub/b.wav"));
    ASSERT_FALSE(done.at("a.wav") == before.at("a.wav"));

    const std::string traced = top / "traced";
    ASSERT_TRUE(race::copy_tree(start, traced));
    const std::string log = top / "trace.log";
    ASSERT_EQ(0,
              hxtest::run("env " + hxtest::shell_quote(traced_asan_options()) + " strace -f -o " +
                              log + " -e trace=" + changing_list() + " " + halvex,
                          traced)
                  .status);
    const std::vector<Point> points = changing_calls(hxtest::read_text(log));
    ASSERT_GT(points.size(), 20u);
    EXPECT_EQ(2, unlinks_after_flushed_names(hxtest::read_text(log)))
        << "a source went before the name of its WAV was on disk";

    const std::string found = hxtest::run("command -v strace").out;
    const std::string strace = found.substr(0, found.find('\n'));
    const std::string work = top / "work";
    for (const Point &point : points) {
        SCOPED_TRACE(point.call + " #" + std::to_string(point.ordinal));
        (void)!system(("rm -rf " + hxtest::shell_quote(work)).c_str());
        ASSERT_TRUE(race::copy_tree(start, work));
        race::Run killed = race::start_program(
            {"/usr/bin/env", traced_asan_options(), strace, "-f", "-o", "/dev/null", "-e",
             "trace=" + point.call, "-e",
             "inject=" + point.call + ":signal=KILL:when=" + std::to_string(point.ordinal),
             hxtest::restorer()},
            work);
        race::finish(&killed);
        EXPECT_EQ(128 + SIGKILL, killed.exit_code) << "the run was not killed";
        expect_whole(race::snapshot(work), before, done);

        hxtest::RunResult again = hxtest::run(halvex, work);
        EXPECT_EQ(0, again.status) << again.out;
        EXPECT_FALSE(race::contains(again.out, "ERROR")) << again.out;
        const Tree after = race::snapshot(work);
        EXPECT_TRUE(after == done)
            << "differs from an undisturbed run:" << race::differences(after, done);
    }
}

/* The folder (strace -y's decoration of the descriptor) and the name of the call's last name
 * argument, or of its first one. */
bool folder_and_name(const std::string &text, bool last, std::string *folder, std::string *name)
{
    size_t quote = last ? text.rfind("\", ") : std::string::npos;
    size_t open =
        last ? (quote == std::string::npos ? quote : text.rfind('"', quote - 1)) : text.find('"');
    if (open == std::string::npos)
        return false;
    size_t close = text.find('"', open + 1);
    size_t mark = text.rfind('<', open);
    size_t mark_end = mark == std::string::npos ? mark : text.find('>', mark);
    if (close == std::string::npos || mark_end == std::string::npos || mark_end > open)
        return false;
    *name = text.substr(open + 1, close - open - 1);
    *folder = text.substr(mark + 1, mark_end - mark - 1);
    return true;
}

/* What a traced run did with the folders of a tree: every source unlinked after an fsync of its
 * folder that came after its WAV was named there. */
struct FolderFlushes {
    int unlinked = 0;
    int unflushed = 0; /* sources unlinked without */
    int folder_fsyncs = 0;
    std::string first_fault;
};

FolderFlushes folder_flushes(const std::string &log, const std::set<std::string> &folders)
{
    FolderFlushes seen;
    std::map<std::string, std::set<std::string>> named, flushed; /* per folder, WAV names */
    std::istringstream lines(log);
    std::string line, tracee, text, folder, name;
    while (std::getline(lines, line)) {
        if (!call_line(line, &tracee, &text))
            continue;
        std::string call = text.substr(0, text.find('('));
        if ((call == "linkat" || call == "renameat" || call == "renameat2") &&
            folder_and_name(text, true, &folder, &name)) {
            named[folder].insert(name);
            flushed[folder].erase(name);
        } else if (call == "fsync" && text.find('<') != std::string::npos) {
            folder = text.substr(text.find('<') + 1, text.find('>') - text.find('<') - 1);
            if (!folders.count(folder))
                continue;
            seen.folder_fsyncs++;
            flushed[folder].insert(named[folder].begin(), named[folder].end());
            named[folder].clear();
        } else if (call == "unlinkat" && folder_and_name(text, false, &folder, &name) &&
                   name.size() > 4 && name.substr(name.size() - 4) == ".mp3") {
            seen.unlinked++;
            if (!flushed[folder].count(name.substr(0, name.size() - 4) + ".wav")) {
                seen.unflushed++;
                if (seen.first_fault.empty())
                    seen.first_fault = line;
            }
        }
    }
    return seen;
}

/* Restoring a tree of several folders, with files restored ahead and without: each source goes
 * only once its folder was flushed after its WAV took its name there, and a folder's files
 * share its flushes. */
TEST(CrashPoints, SourcesGoAfterTheirFoldersFlushAndFoldersShareTheirFlushes)
{
    HX_NEED_TRACING();
    const race::Packed &p = race::packed();
    ASSERT_EQ("", p.problem);
    const char *const files[] = {"a0.mp3",          "a1.mp3",     "a2.mp3",     "one/b0.mp3",
                                 "one/b1.mp3",      "one/b2.mp3", "one/b3.mp3", "one/deep/c0.mp3",
                                 "one/deep/c1.mp3", "two/d0.mp3", "two/d1.mp3", "two/d2.mp3"};
    const int file_count = (int)(sizeof files / sizeof files[0]);
    for (const char *jobs : {"1", "4"}) {
        SCOPED_TRACE(std::string("HALVEX_JOBS=") + jobs);
        TempDir top;
        const std::string work = top / "work";
        std::set<std::string> folders = {work, work + "/one", work + "/one/deep", work + "/two"};
        for (const std::string &folder : folders)
            ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
        for (const char *file : files)
            ASSERT_TRUE(hxtest::write_file(work + "/" + file, p.pcm));
        /* a WAV of the user's in the way: named by a rename over it */
        ASSERT_TRUE(hxtest::write_file(work + "/one/b1.wav", Bytes(3, 'u')));

        const std::string log = top / "trace.log";
        hxtest::RunResult r =
            hxtest::run("env HALVEX_JOBS=" + std::string(jobs) + " " +
                            hxtest::shell_quote(traced_asan_options()) + " strace -f -y -qq -o " +
                            log + " -e trace=linkat,renameat,renameat2,fsync,unlinkat " +
                            hxtest::shell_quote(hxtest::restorer()),
                        work);
        ASSERT_EQ(0, r.status) << r.out << r.err;
        const FolderFlushes seen = folder_flushes(hxtest::read_text(log), folders);
        EXPECT_EQ(file_count, seen.unlinked);
        EXPECT_EQ(0, seen.unflushed)
            << "unlinked before its WAV's name was flushed: " << seen.first_fault;
        EXPECT_GE(seen.folder_fsyncs, (int)folders.size());
        EXPECT_LT(seen.folder_fsyncs, file_count);
        const Tree after = race::snapshot(work);
        for (const char *file : files)
            EXPECT_EQ(0u, after.count(file)) << file;
    }
}

} // namespace
