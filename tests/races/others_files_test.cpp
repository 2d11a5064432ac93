/* halvex among other users' files, and what it says about what it did not do: a sticky folder
 * protects another owner's WAV from a run on a source's behalf, entries the run cannot read and
 * sources it cannot delete are named on standard error (the console stays as it is), the runs
 * that change nothing make no call that changes a file, and only a restoring run clears the
 * stand-ins that killed runs of the same user left, nothing else of their names. */
#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/xattr.h>

#include <set>
#include <sstream>

#include "needs.h"
#include "race_util.h"

using hxtest::Bytes;
using hxtest::read_text;
using hxtest::RunResult;
using hxtest::shell_quote;
using hxtest::TempDir;
using hxtest::write_file;
using race::contains;

namespace race {
/* How often part stands in text. */
inline size_t occurrences(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}
} // namespace race

namespace {

const uid_t kSourceOwner = 65534; /* the user whose sources are restored */
const uid_t kOtherUser = 65533;   /* a user with a WAV of their own beside them */

bool is_root() { return geteuid() == 0; }

/* halvex with the arguments, in dir, as the user (root: as the test runs); both outputs kept. */
RunResult run_as(uid_t user, const std::string &dir, const std::string &args = "")
{
    std::string prefix = user == 0 ? ""
                                   : "setpriv --reuid=" + std::to_string(user) +
                                         " --regid=" + std::to_string(user) + " --clear-groups ";
    return hxtest::run(prefix + shell_quote(hxtest::restorer()) + " " + args, dir);
}

bool owned_file(const std::string &path, const Bytes &bytes, uid_t owner, mode_t mode)
{
    return write_file(path, bytes) && chown(path.c_str(), owner, owner) == 0 &&
           chmod(path.c_str(), mode) == 0;
}

/* In a sticky folder that everyone may write to, one user's a.wav beside another user's a.mp3:
 * the run, by root or by the source's owner, leaves a.wav and a.mp3 as they are, with an error
 * line for a.mp3, and goes on with the others; so for c.wav, the folder's owner's. A WAV of the
 * source's own owner (b.wav) is replaced, and any WAV in a sticky folder of the source's owner
 * (mine/d.wav). */
TEST(OthersFiles, InAStickyFolderOnlyWhatTheSourcesOwnerCouldReplaceIsReplaced)
{
    if (!is_root())
        HX_SKIP_OR_FAIL("making the files of two other users needs root");
    const race::Packed &p = race::packed();
    ASSERT_EQ(p.problem, "");
    for (uid_t runner : {(uid_t)0, kSourceOwner}) {
        SCOPED_TRACE(runner);
        TempDir t;
        const std::string share = t / "share";
        ASSERT_EQ(chmod(t.path.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(share.c_str(), 0777), 0);
        ASSERT_EQ(chmod(share.c_str(), 01777), 0);
        const Bytes theirs = {'t', 'h', 'e', 'i', 'r', 's'};
        const std::string mine = share + "/mine";
        ASSERT_EQ(mkdir(mine.c_str(), 0777), 0);
        ASSERT_EQ(chown(mine.c_str(), kSourceOwner, kSourceOwner), 0);
        ASSERT_EQ(chmod(mine.c_str(), 01777), 0);
        for (const char *name : {"a", "b", "c", "mine/d"})
            ASSERT_TRUE(owned_file(share + "/" + name + ".mp3", p.pcm, kSourceOwner, 0644));
        ASSERT_TRUE(owned_file(share + "/a.wav", theirs, kOtherUser, 0600));
        ASSERT_TRUE(owned_file(share + "/b.wav", theirs, kSourceOwner, 0600));
        ASSERT_TRUE(owned_file(share + "/c.wav", theirs, 0, 0644));
        ASSERT_TRUE(owned_file(share + "/mine/d.wav", theirs, kOtherUser, 0600));

        // The dry run tells the same beforehand.
        RunResult dry = run_as(runner, share, "-n");
        EXPECT_EQ(
            race::occurrences(
                dry.out, "a.mp3 -> a.wav\nERROR : Destination file belongs to another user.\n"),
            1u)
            << dry.out;
        EXPECT_EQ(
            race::occurrences(dry.out, "\nERROR : Destination file belongs to another user.\n"), 2u)
            << dry.out;
        EXPECT_TRUE(contains(dry.out, "b.mp3 -> b.wav: PCM")) << dry.out;

        RunResult r = run_as(runner, share);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(contains(r.out, "Converting a.mp3"));
        EXPECT_EQ(race::occurrences(r.out, "\nERROR : Destination file belongs to another user.\n"),
                  2u)
            << r.out;
        EXPECT_TRUE(r.out.size() >= 7 && r.out.substr(r.out.size() - 7) == "\nDone.\n") << r.out;
        EXPECT_FALSE(contains(r.out, "FATAL")) << r.out;
        struct stat st;
        for (const char *name : {"a", "c"}) {
            EXPECT_EQ(hxtest::read_file(share + "/" + name + ".wav"), theirs) << name;
            EXPECT_EQ(hxtest::read_file(share + "/" + name + ".mp3"), p.pcm) << name;
        }
        ASSERT_EQ(stat((share + "/a.wav").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, kOtherUser);
        for (const char *name : {"b", "mine/d"}) {
            EXPECT_FALSE(hxtest::exists(share + "/" + name + ".mp3")) << name;
            ASSERT_EQ(stat((share + "/" + name + ".wav").c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, kSourceOwner) << name;
            EXPECT_GT(st.st_size, 1000) << name;
        }
    }
}

/* What the run could not do is said, one line each, on standard error: a folder it cannot
 * enter, a file it cannot read, a source it cannot delete (read-only; immutable where the file
 * system has the attribute); standard output is the console of a run that found the rest. */
TEST(Omissions, WhatIsNotDoneIsSaidOnStandardError)
{
    const race::Packed &p = race::packed();
    ASSERT_EQ(p.problem, "");
    TempDir t;
    const uid_t runner = is_root() ? kSourceOwner : geteuid();
    ASSERT_EQ(chmod(t.path.c_str(), 0755), 0);
    const std::string tree = t / "tree";
    ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((tree + "/locked").c_str(), 0755), 0);
    ASSERT_TRUE(owned_file(tree + "/locked/in.mp3", p.pcm, runner, 0644));
    ASSERT_TRUE(owned_file(tree + "/ok.mp3", p.pcm, runner, 0644));
    ASSERT_TRUE(owned_file(tree + "/ro.mp3", p.pcm, runner, 0444));
    ASSERT_TRUE(owned_file(tree + "/secret.mp3", p.pcm, runner, 0));
    ASSERT_EQ(chown(tree.c_str(), runner, runner), 0);
    ASSERT_EQ(chown((tree + "/locked").c_str(), runner, runner), 0);
    ASSERT_EQ(chmod((tree + "/locked").c_str(), 0), 0);

    RunResult r = run_as(is_root() ? runner : 0, tree);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "halvex: locked: Cannot list the folder: Permission denied.\n"
                     "halvex: secret.mp3: Cannot read the file: Permission denied.\n"
                     "halvex: ro.mp3: Source not deleted: it is read-only.\n");
    EXPECT_TRUE(contains(r.out, "# of files to convert : 2\n")) << r.out;
    EXPECT_FALSE(contains(r.out, "halvex:")) << r.out;
    EXPECT_TRUE(hxtest::exists(tree + "/ro.mp3") && hxtest::exists(tree + "/ro.wav"));
    EXPECT_FALSE(hxtest::exists(tree + "/ok.mp3"));
    chmod((tree + "/locked").c_str(), 0755);

    /* An immutable source, which not even root may delete. */
    if (!is_root())
        return;
    const std::string fixed = t / "fixed";
    ASSERT_EQ(mkdir(fixed.c_str(), 0755), 0);
    ASSERT_TRUE(write_file(fixed + "/im.mp3", p.pcm));
    if (hxtest::run("chattr +i " + shell_quote(fixed + "/im.mp3")).status != 0)
        GTEST_SKIP() << "this file system has no immutable attribute";
    r = run_as(0, fixed);
    hxtest::run("chattr -i " + shell_quote(fixed + "/im.mp3"));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "halvex: im.mp3: Source not deleted: Operation not permitted.\n");
    EXPECT_TRUE(hxtest::exists(fixed + "/im.wav"));
}

/* ---- runs that change nothing -------------------------------------------------------------- */

/* The leak checker cannot run under a tracer. */
const std::string kNoLeakCheck = "ASAN_OPTIONS=\"${ASAN_OPTIONS:-}:detect_leaks=0\" ";

/* The calls that change a file or a folder, as strace names them. */
const char kChangingCalls[] =
    "unlink,unlinkat,rename,renameat,renameat2,link,linkat,symlink,symlinkat,mkdir,mkdirat,rmdir,"
    "chmod,fchmod,fchmodat,chown,fchown,fchownat,lchown,truncate,ftruncate,utimensat,futimesat,"
    "setxattr,fsetxattr,lsetxattr,removexattr,fremovexattr,lremovexattr,mknod,mknodat,fallocate,"
    "open,openat,creat";

/* The lines of a trace that change something: every call above but the opens that only
 * read. */
std::vector<std::string> changing_lines(const std::string &log)
{
    std::vector<std::string> found;
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
        if (contains(line, "open") && !contains(line, "O_CREAT") && !contains(line, "O_TMPFILE") &&
            !contains(line, "O_WRONLY") && !contains(line, "O_RDWR") && !contains(line, "O_TRUNC"))
            continue;
        /* Only the console's own descriptors are written. */
        if (contains(line, "\"/dev/null\""))
            continue;
        if (line.find('(') != std::string::npos)
            found.push_back(line);
    }
    return found;
}

/* Every entry of a tree with its kind, mode, size, times and, for a regular file, its bytes;
 * FIFOs, sockets and devices are described, never opened. */
std::map<std::string, std::string> facts_of(const std::string &root)
{
    std::map<std::string, std::string> facts;
    for (const auto &e : std::filesystem::recursive_directory_iterator(root)) {
        struct stat st;
        if (lstat(e.path().c_str(), &st) != 0)
            continue;
        std::string f = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                        std::to_string(st.st_mtim.tv_sec) + "." +
                        std::to_string(st.st_mtim.tv_nsec) + " " + std::to_string(st.st_uid);
        if (S_ISREG(st.st_mode)) {
            Bytes b = hxtest::read_file(e.path().string());
            f += " " + std::string(b.begin(), b.end());
        }
        facts[e.path().string()] = f;
    }
    return facts;
}

/* A stray stand-in as a killed run of this user leaves it: its name, marked. */
bool make_marked_stray(const std::string &path)
{
    std::string uid = std::to_string(geteuid());
    return write_file(path, std::string("half a WAV")) &&
           setxattr(path.c_str(), "user.halvex.stand-in", uid.data(), uid.size(), 0) == 0;
}

bool make_socket(const std::string &path)
{
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    bool ok = s >= 0 && bind(s, (struct sockaddr *)&a, sizeof a) == 0;
    if (s >= 0)
        close(s);
    return ok;
}

/* A packed file with an A-law target and no audio at all: the run fails it (an empty
 * intermediate file cannot be mapped), so a test run must say the same. */
Bytes empty_alaw_file()
{
    Bytes fmt;
    hxtest::put16(fmt, 6);
    hxtest::put16(fmt, 1);
    hxtest::put32(fmt, 8000);
    hxtest::put32(fmt, 8000);
    hxtest::put16(fmt, 1);
    hxtest::put16(fmt, 8);
    hxtest::put16(fmt, 0);
    hxtest::PackedFields fields;
    fields.stream_byte_rate = 1000;
    return hxtest::packed_file(fields, hxtest::wave_header_block(fmt), false, Bytes(), Bytes());
}

/* Over a tree with every kind of file at the names a run looks at (a FIFO, a link, a socket and,
 * as root, a device at NAME.wav; names of the stand-ins' pattern that are a user's notes, a FIFO,
 * another user's file and a real stray), --dry-run and --test make no call that changes a file,
 * and the dry run says of each odd NAME.wav that it would be replaced. A restoring run then
 * clears the stray and nothing else of that pattern, never opening the FIFO or another user's
 * file for it; and on a file with no audio, --test says what the run says. */
TEST(NothingChanged, DryRunAndTestMakeNoFileChangingCall)
{
    HX_NEED_TRACING();
    const race::Packed &p = race::packed();
    ASSERT_EQ(p.problem, "");
    TempDir t;
    ASSERT_EQ(mkdir((t / "sub").c_str(), 0755), 0);
    for (const char *name : {"a", "b", "c", "d", "sub/e"})
        ASSERT_TRUE(write_file(t / (std::string(name) + ".mp3"), p.pcm));
    ASSERT_TRUE(write_file(t / "z.mp3", empty_alaw_file()));
    ASSERT_EQ(mkfifo((t / "a.wav").c_str(), 0644), 0);
    ASSERT_EQ(symlink("elsewhere.wav", (t / "b.wav").c_str()), 0);
    ASSERT_TRUE(make_socket(t / "c.wav"));
    /* No files, nor anything to say of: a socket and a FIFO of a source's name. */
    ASSERT_TRUE(make_socket(t / "s.mp3"));
    ASSERT_EQ(mkfifo((t / "q.mp3").c_str(), 0644), 0);
    if (is_root()) {
        ASSERT_EQ(mknod((t / "d.wav").c_str(), S_IFCHR | 0644, makedev(1, 3)), 0);
    }
    const std::string notes = ".~hx0123456789ABCDEF.tmp", fifo = ".~hx00000000000000AA.tmp",
                      theirs = "sub/.~hxFEDCBA9876543210.tmp", stray = ".~hx1111111111111111.tmp",
                      sub_stray = "sub/.~hx2222222222222222.tmp";
    ASSERT_TRUE(write_file(t / notes, std::string("notes")));
    ASSERT_EQ(mkfifo((t / fifo).c_str(), 0600), 0);
    ASSERT_TRUE(write_file(t / theirs, std::string("theirs")));
    if (is_root()) {
        ASSERT_EQ(chown((t / theirs).c_str(), kOtherUser, kOtherUser), 0);
    }
    ASSERT_TRUE(make_marked_stray(t / stray));
    ASSERT_TRUE(make_marked_stray(t / sub_stray));
    const std::map<std::string, std::string> before = facts_of(t.path);

    const std::string log = t.path + ".trace";
    auto traced = [&](const std::string &args) {
        return hxtest::run(kNoLeakCheck + "strace -f -qq -o " + shell_quote(log) + " -e trace=" +
                               kChangingCalls + " " + shell_quote(hxtest::restorer()) + " " + args,
                           t.path);
    };
    for (const char *mode : {"-n", "-t"}) {
        SCOPED_TRACE(mode);
        RunResult r = traced(mode);
        std::string trace = read_text(log);
        std::vector<std::string> changing = changing_lines(trace);
        EXPECT_TRUE(changing.empty()) << changing.size() << " calls, the first: " << changing[0];
        EXPECT_TRUE(before == facts_of(t.path)) << "the tree changed";
        EXPECT_EQ(r.err, "");
        if (std::string(mode) == "-n") {
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            for (const char *name : {"a", "b", "c", "d"}) {
                if (name[0] == 'd' && !is_root())
                    continue;
                std::string line = std::string(name) + ".mp3 -> " + name +
                                   ".wav: PCM, 44100 Hz, 16 bit, " +
                                   "stereo; replaces the existing file\n";
                EXPECT_TRUE(contains(r.out, line)) << line << r.out;
            }
        } else {
            EXPECT_EQ(r.status, 1) << r.out << r.err;
            EXPECT_TRUE(contains(r.out, "\nERROR : Cannot map file to memory.\n")) << r.out;
            EXPECT_TRUE(contains(r.out, "Done: 1 file would not restore")) << r.out;
        }
    }

    RunResult r = traced("");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "\nERROR : Cannot map file to memory.\n")) << r.out;
    std::string trace = read_text(log);
    EXPECT_FALSE(contains(trace, fifo)) << "the FIFO of the pattern was looked into";
    EXPECT_FALSE(hxtest::exists(t / stray));
    EXPECT_FALSE(hxtest::exists(t / sub_stray));
    EXPECT_EQ(read_text(t / notes), "notes");
    EXPECT_EQ(read_text(t / theirs), "theirs");
    struct stat st;
    EXPECT_EQ(lstat((t / fifo).c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    if (is_root()) {
        EXPECT_FALSE(contains(trace, "FEDCBA9876543210.tmp\", O_"))
            << "another user's file of the pattern was opened";
    }
    unlink(log.c_str());
}

/* The intermediate file of a two-stage restore (A-law here) is made through the start folder's
 * descriptor, held since the start, never by the start folder's path, which may lead elsewhere
 * by then. */
TEST(NothingChanged, TheIntermediateFileIsMadeThroughTheStartFoldersDescriptor)
{
    HX_NEED_TRACING();
    const race::Packed &p = race::packed();
    ASSERT_EQ(p.problem, "");
    TempDir t;
    ASSERT_EQ(mkdir((t / "sub").c_str(), 0755), 0);
    ASSERT_TRUE(write_file(t / "sub/voice.mp3", p.alaw));
    const std::string log = t.path + ".trace";
    RunResult r = hxtest::run(kNoLeakCheck + "HALVEX_JOBS=1 strace -f -qq -o " + shell_quote(log) +
                                  " -e trace=openat,open,mkdir,unlink,unlinkat,linkat,renameat," +
                                  "renameat2 " + shell_quote(hxtest::restorer()),
                              t.path);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(hxtest::exists(t / "sub/voice.wav"));
    std::string trace = read_text(log);
    unlink(log.c_str());
    EXPECT_TRUE(contains(trace, "O_TMPFILE")) << trace;
    /* The walk reads listings ahead by their paths, which it never follows a link at; the
     * folder of a file made is only ever opened from a descriptor. */
    std::istringstream lines(trace);
    std::string line;
    while (std::getline(lines, line))
        EXPECT_FALSE(contains(line, "\"" + t.path) && !contains(line, "O_NOFOLLOW")) << line;
}

/* ---- workers that go away --------------------------------------------------------------- */

/* The ids of the processes whose parent is pid. */
std::vector<pid_t> children_of(pid_t pid)
{
    std::vector<pid_t> found;
    for (const auto &e : std::filesystem::directory_iterator("/proc")) {
        std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string stat = read_text(e.path().string() + "/stat");
        size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream fields(stat.substr(close + 2));
        std::string state;
        long parent = 0;
        fields >> state >> parent;
        if (parent == pid)
            found.push_back((pid_t)std::stol(name));
    }
    return found;
}

/* While the run shows its first file, every worker it has is killed, crashes or is stopped:
 * the run takes their files back and restores them itself, ends with "Done." and exit code 0,
 * never with a worker's code, and waits for no stopped worker; its console is byte for byte that
 * of an undisturbed run (a file taken back shows its percentages once), every WAV is the one an
 * undisturbed run makes, and nothing else is left. */
TEST(DroppedWorkers, WorkersKilledOrStoppedHaveTheirFilesRestoredByTheRun)
{
    const race::Packed &p = race::packed();
    ASSERT_EQ(p.problem, "");
    TempDir reference;
    ASSERT_TRUE(write_file(reference / "f.mp3", p.pcm2s));
    ASSERT_EQ(hxtest::run(shell_quote(hxtest::restorer()), reference.path).status, 0);
    const Bytes wav = hxtest::read_file(reference / "f.wav");
    ASSERT_FALSE(wav.empty());
    const char *names[] = {"f1", "f2", "f3", "f4", "f5", "f6"};
    TempDir undisturbed;
    for (const char *name : names)
        ASSERT_TRUE(write_file(undisturbed / (std::string(name) + ".mp3"), p.pcm2s));
    RunResult console =
        hxtest::run("HALVEX_JOBS=3 " + shell_quote(hxtest::restorer()) + " 2>&1", undisturbed.path);
    ASSERT_EQ(console.status, 0) << console.out;
    for (int signal_number : {SIGKILL, SIGSEGV, SIGSTOP}) {
        SCOPED_TRACE(strsignal(signal_number));
        TempDir t;
        for (const char *name : names)
            ASSERT_TRUE(write_file(t / (std::string(name) + ".mp3"), p.pcm2s));
        hxtest::Run r = hxtest::start_program({hxtest::restorer()}, t.path, true,
                                              [] { setenv("HALVEX_JOBS", "3", 1); });
        size_t signalled = 0;
        hxtest::finish(&r, "Converting f1.mp3", [&](const std::string &) {
            for (pid_t worker : children_of(r.pid)) {
                kill(worker, signal_number);
                signalled++;
            }
        });
        EXPECT_GT(signalled, 0u);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, 0) << r.output;
        EXPECT_TRUE(r.output.size() >= 7 && r.output.substr(r.output.size() - 7) == "\nDone.\n")
            << r.output;
        EXPECT_FALSE(contains(r.output, "ERROR")) << r.output;
        EXPECT_EQ(r.output, console.out);
        std::vector<std::string> left = hxtest::list_dir(t.path);
        EXPECT_EQ(left.size(), 6u);
        for (const char *name : names)
            EXPECT_EQ(hxtest::read_file(t / (std::string(name) + ".wav")), wav) << name;
    }
}

/* With only a few descriptors the workers run short: the run takes their files back, and ends
 * with a line that says how it went; an exit code of 0 only with every source restored or
 * reported (an ERROR line, or a source kept beside its WAV said on standard error). */
TEST(DroppedWorkers, ARunShortOfDescriptorsEndsWithALineThatSaysWhy)
{
    const race::Packed &p = race::packed();
    ASSERT_EQ(p.problem, "");
    const int files = 6;
    for (int descriptors : {8, 9, 12, 13, 16}) {
        SCOPED_TRACE("ulimit -n " + std::to_string(descriptors));
        TempDir t;
        for (int i = 0; i < files; i++)
            ASSERT_TRUE(write_file(t / ("f" + std::to_string(i) + ".mp3"), p.pcm2s));
        RunResult r = hxtest::run("ulimit -n " + std::to_string(descriptors) +
                                      " && HALVEX_JOBS=4 " + shell_quote(hxtest::restorer()),
                                  t.path);
        ASSERT_GE(r.out.size(), 7u) << r.out << r.err;
        std::string last = r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1);
        EXPECT_TRUE(last == "Done.\n" || last.compare(0, 5, "ABORT") == 0 ||
                    contains(r.out, "FATAL ERROR"))
            << r.out;
        size_t left = 0;
        for (int i = 0; i < files; i++)
            left += hxtest::exists(t / ("f" + std::to_string(i) + ".mp3")) ? 1 : 0;
        if (r.status == 0) {
            EXPECT_EQ(last, "Done.\n");
            EXPECT_EQ(race::occurrences(r.out, "\nERROR : ") +
                          race::occurrences(r.err, ": Source not deleted: "),
                      left)
                << r.out << r.err;
        } else {
            EXPECT_NE(last, "Done.\n") << r.out;
        }
    }
}

/* A run started without standard input, output or error restores as ever: no file or channel
 * of the run takes their place, so its console goes nowhere it should not. */
TEST(StandardDescriptors, ARunStartedWithoutThemRestoresAsEver)
{
    const race::Packed &p = race::packed();
    ASSERT_EQ(p.problem, "");
    for (const char *closing : {">&-", "<&- >&- 2>&-"}) {
        SCOPED_TRACE(closing);
        TempDir t;
        for (const char *name : {"a.mp3", "b.mp3", "c.mp3", "d.mp3"})
            ASSERT_TRUE(write_file(t / name, p.pcm));
        RunResult r = hxtest::run(shell_quote(hxtest::restorer()) + " " + closing, t.path);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(race::snapshot(t.path).size(), 4u);
        for (const char *name : {"a", "b", "c", "d"}) {
            EXPECT_FALSE(hxtest::exists(t / (std::string(name) + ".mp3"))) << name;
            EXPECT_TRUE(hxtest::exists(t / (std::string(name) + ".wav"))) << name;
        }
    }
}

} // namespace
