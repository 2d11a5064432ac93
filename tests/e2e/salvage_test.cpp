/* Whole-program runs of --salvage on damaged constant- and variable-bit-rate streams: each comes
 * back at the recorded length with its own header and trailer, the audio after every gap where
 * the undamaged stream has it, silence where the loss was, the source kept, and a line that
 * tells what was lost. */
#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>

#include <functional>
#include <random>
#include <regex>

#include "audio_oracle.h"
#include "mpeg_audio.h"
#include "needs.h"
#include "skorv_header.h"
#include "test_support.h"

using namespace hxtest;

namespace {

const uint32_t kRate = 44100;
const uint32_t kFrames = 10 * kRate; // sample frames of the packed WAV
const int kSpf = 1152;
const int kDelay = 576 + 529; // what the decoder removes in front of a tagged stream's audio

/* Where audio frame k (the tag frame not counted) begins in the output, in sample frames. */
long frame_start(long k) { return k * kSpf - kDelay; }

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &b : parts)
        append(out, b);
    return out;
}

Bytes slice(const Bytes &b, size_t from, size_t to)
{
    return Bytes(b.begin() + from, b.begin() + to);
}

struct Outcome {
    int status;
    std::string console;
    bool source_kept;
    Bytes wav;
};

/* Restores song.mp3 (and the files of `others`) in a fresh folder with the options given. */
Outcome restore(const Bytes &file, const std::string &options, const std::string &env = "",
                const std::vector<std::pair<std::string, Bytes>> &others = {})
{
    TempDir work;
    for (const auto &f : others)
        write_file(work / f.first, f.second);
    write_file(work / "song.mp3", file);
    RunResult r = run(env + " " + shell_quote(restorer()) + " " + options, work.path);
    return {r.status, r.out, exists(work / "song.mp3"), read_file(work / "song.wav")};
}

std::vector<int16_t> samples_of(const Bytes &wav)
{
    std::vector<int16_t> s;
    audio_oracle::read_pcm16_wav(wav, &s);
    return s;
}

/* The figures of a file's "Salvaged :" line. */
struct SalvageLine {
    bool found = false;
    unsigned gaps = 0;
    double lost = 0, total = 0;
    std::vector<double> at;
};

SalvageLine salvage_line(const std::string &console)
{
    SalvageLine l;
    std::smatch m;
    static const std::regex line("\nSalvaged : ([0-9]+) gaps?, ([0-9.]+) s of ([0-9.]+) s "
                                 "lost(, at ([0-9., s]+))?\n");
    if (!std::regex_search(console, m, line))
        return l;
    l.found = true;
    l.gaps = (unsigned)std::stoul(m[1]);
    l.lost = std::stod(m[2]);
    l.total = std::stod(m[3]);
    std::string starts = m[5];
    for (size_t p = 0; p < starts.size();) {
        l.at.push_back(std::stod(starts.substr(p)));
        size_t comma = starts.find(", ", p);
        p = comma == std::string::npos ? starts.size() : comma + 2;
    }
    return l;
}

/* A span of audio frames (the tag frame not counted) that the damage touches. */
struct Span {
    long first, end;
};

class Salvage : public ::testing::Test {
protected:
    static TempDir *made;
    static Bytes front;    // the packed file's header, header block and trailer
    static Bytes cbr, vbr; // the packer's stream, and one by lame -V 4
    static Bytes untagged; // one by lame -b 128 without a tag frame
    static Bytes clean_cbr, clean_vbr, clean_untagged; // what they restore to
    static Bytes layer2;                               // a Layer II stream of the same audio

    static void SetUpTestSuite()
    {
        made = new TempDir;
        Bytes wav = riff({chunk("fmt ", pcm_fmt(2, kRate, 16)),
                          chunk("data", sine16(kRate, 2, kFrames)), list_info("salvage")});
        write_file(*made / "o.wav", wav);
        std::string tools =
            shell_quote(packer()) + " -q o.wav && lame --quiet -V 4 o.wav v.mp3" +
            " && lame --quiet -t -b 128 o.wav t.mp3 && twolame --quiet o.wav l2.mp2";
        RunResult r = run(tools, made->path);
        ASSERT_EQ(r.status, 0) << r.err;
        cbr = packed_stream(read_file(*made / "o.mp3"), &front);
        vbr = read_file(*made / "v.mp3");
        untagged = read_file(*made / "t.mp3");
        layer2 = read_file(*made / "l2.mp2");
        clean_cbr = restore(cat({front, cbr}), "").wav;
        clean_vbr = restore(cat({front, vbr}), "").wav;
        clean_untagged = restore(cat({front, untagged}), "").wav;
    }
    static void TearDownTestSuite() { delete made; }

    void SetUp() override
    {
        HX_NEED_TOOLS("lame", "twolame", "sox");
        ASSERT_EQ(clean_cbr.size(), read_file(*made / "o.wav").size());
        ASSERT_EQ(clean_vbr.size(), clean_cbr.size());
        ASSERT_EQ(clean_untagged.size(), clean_cbr.size());
    }
};
TempDir *Salvage::made;
Bytes Salvage::front, Salvage::cbr, Salvage::vbr, Salvage::untagged, Salvage::clean_cbr,
    Salvage::clean_vbr, Salvage::clean_untagged, Salvage::layer2;

/* Whole Layer II frames of the stream s, from frame `first` on, `count` of them. */
Bytes layer2_frames(const Bytes &s, int first, int count)
{
    size_t p = 0, from = 0;
    MpegHeader h;
    for (int i = 0; mpeg_parse_header(s.data() + p, s.size() - p, &h) && h.size; i++) {
        if (i == first)
            from = p;
        p += h.size;
        if (i + 1 == first + count)
            return slice(s, from, p);
    }
    return Bytes();
}

// The table: every damaged stream comes back at the recorded length, its header and trailer
// those of the whole restore, the audio outside the damage as the whole restore has it (so
// lag 0 after each gap), silence in the gaps, the source kept, and the loss reported.
TEST_F(Salvage, DamagedStreamsComeBackInTime)
{
    enum Kind { CBR, VBR, UNTAGGED }; // UNTAGGED: CBR without a tag frame
    struct Case {
        const char *name;
        Kind kind;
        std::function<Bytes(const Bytes &, const std::vector<size_t> &)> damage;
        std::vector<Span> spans; // the audio frames the damage touches
        unsigned gaps;           // gaps reported
        double lost_least;       // seconds that must be lost at least
        long gap_frame;          // the audio frame where the first gap begins, -1: none
    };
    const double frame = (double)kSpf / kRate;
    auto drop3 = [](const Bytes &s, const std::vector<size_t> &f) {
        return cat({slice(s, 0, f[100]), slice(s, f[103], s.size())});
    };
    // The first audio frames, right behind the tag frame: only the main data of the first
    // frame left, which begins in bytes lost, shows it.
    auto drop_first5 = [](const Bytes &s, const std::vector<size_t> &f) {
        return cat({slice(s, 0, f[1]), slice(s, f[6], s.size())});
    };
    auto zero_block = [](const Bytes &s, const std::vector<size_t> &f) {
        Bytes z = s;
        memset(z.data() + f[200] + 10, 0, 4096);
        return z;
    };
    auto two_blocks = [](const Bytes &s, const std::vector<size_t> &f) {
        Bytes z = s;
        memset(z.data() + f[120] + 10, 0, 3000);
        memset(z.data() + f[260] + 10, 0, 2000);
        return z;
    };
    auto cut_half = [](const Bytes &s, const std::vector<size_t> &) {
        return slice(s, 0, s.size() / 2);
    };
    auto duplicate = [](const Bytes &s, const std::vector<size_t> &f) {
        return cat({slice(s, 0, f[151]), slice(s, f[150], s.size())});
    };
    auto repeat3 = [](const Bytes &s, const std::vector<size_t> &f) {
        return cat({slice(s, 0, f[153]), slice(s, f[150], s.size())});
    };
    Bytes foreign = layer2_frames(layer2, 100, 8);
    ASSERT_FALSE(foreign.empty());
    auto insert_foreign = [&](const Bytes &s, const std::vector<size_t> &f) {
        return cat({slice(s, 0, f[120]), foreign, slice(s, f[120], s.size())});
    };
    // Two Layer II frames take the bytes of three frames of the packer's stream: to the grid
    // of its frame length they look like three frames lost.
    Bytes foreign_two = layer2_frames(layer2, 100, 2);
    auto insert_two = [&](const Bytes &s, const std::vector<size_t> &f) {
        return cat({slice(s, 0, f[72]), foreign_two, slice(s, f[72], s.size())});
    };
    // Bytes cut out of a Layer II stream, which end inside a frame of it: the frame of the
    // stream behind them begins there and is kept.
    Bytes foreign_bytes = slice(layer2, 5000, 8000);
    auto insert_bytes = [&](const Bytes &s, const std::vector<size_t> &f) {
        return cat({slice(s, 0, f[120]), foreign_bytes, slice(s, f[120], s.size())});
    };
    // Bytes cut out inside frame `at`, and Layer II bytes put in at frame 250: the frames cut out
    // go where the main data shows them lost, not to the bytes put in (which the byte distance
    // from the start takes for frames, as the cut moved every frame behind it).
    using Damage = std::function<Bytes(const Bytes &, const std::vector<size_t> &)>;
    auto cut_insert = [](size_t at, size_t n, const Bytes &put) -> Damage {
        return [at, n, put](const Bytes &s, const std::vector<size_t> &f) {
            return cat({slice(s, 0, f[at] + 200), slice(s, f[at] + 200 + n, f[250]), put,
                        slice(s, f[250], s.size())});
        };
    };
    Bytes junk = slice(layer2, 5000, 6000); // no whole Layer II frame in it
    Damage cut_junk = cut_insert(100, 700, junk), cut_frames = cut_insert(90, 500, foreign_bytes);
    Damage cut_junk_80 = cut_insert(80, 700, junk);
    // Frames cut out whole where the main data on either side shows nothing (the frame behind
    // begins its main data where that of the frame before ends). The frames' padding places the
    // cut within some frames: the audio past them is in time.
    auto drop = [](size_t at, size_t n) -> Damage {
        return [at, n](const Bytes &s, const std::vector<size_t> &f) {
            return cat({slice(s, 0, f[at]), slice(s, f[at + n], s.size())});
        };
    };
    auto zero_first = [](const Bytes &s, const std::vector<size_t> &f) {
        Bytes z = s;
        memset(z.data(), 0, f[1]);
        return z;
    };
    auto appended = [](const Bytes &s, const std::vector<size_t> &f) {
        return cat({s, slice(s, f[50], f[60])});
    };
    auto byte_errors = [](const Bytes &s, const std::vector<size_t> &f) {
        Bytes e = s;
        for (size_t k : {60, 61, 180, 300})
            e[f[k + 1] - 40] ^= 0x5A; // main data, near each frame's end
        return e;
    };
    const std::vector<Span> errors_spans = {{59, 64}, {179, 183}, {299, 303}};
    const Case cases[] = {
        {"CBR, three frames dropped", CBR, drop3, {{98, 106}}, 1, 3 * frame, 99},
        {"VBR, three frames dropped", VBR, drop3, {{98, 106}}, 1, 3 * frame, 99},
        {"CBR, the first five frames dropped", CBR, drop_first5, {{-1, 8}}, 1, 4 * frame, 0},
        {"VBR, the first five frames dropped", VBR, drop_first5, {{-1, 8}}, 1, 4 * frame, 0},
        {"CBR, a zeroed 4 KB block", CBR, zero_block, {{198, 214}}, 1, 9 * frame, 199},
        {"VBR, a zeroed 4 KB block", VBR, zero_block, {{198, 216}}, 1, 9 * frame, 199},
        {"CBR, two zeroed blocks", CBR, two_blocks, {{118, 133}, {258, 268}}, 2, 14 * frame, 119},
        {"VBR, two zeroed blocks", VBR, two_blocks, {{118, 135}, {258, 270}}, 2, 14 * frame, 119},
        {"CBR, cut at 50 %", CBR, cut_half, {{-1, 0}}, 1, 4.9, -2},
        {"VBR, cut at 50 %", VBR, cut_half, {{-1, 0}}, 1, 4.9, -2},
        {"CBR, a frame duplicated", CBR, duplicate, {}, 0, 0, -1},
        {"VBR, a frame duplicated", VBR, duplicate, {}, 0, 0, -1},
        {"CBR, three frames repeated", CBR, repeat3, {}, 0, 0, -1},
        {"VBR, three frames repeated", VBR, repeat3, {}, 0, 0, -1},
        {"CBR, Layer II frames inserted", CBR, insert_foreign, {{118, 122}}, 0, 0, -1},
        {"VBR, Layer II frames inserted", VBR, insert_foreign, {{118, 122}}, 0, 0, -1},
        {"CBR, Layer II frames in the room of three", CBR, insert_two, {{70, 74}}, 0, 0, -1},
        {"CBR, Layer II bytes inserted", CBR, insert_bytes, {}, 0, 0, -1},
        {"VBR, Layer II bytes inserted", VBR, insert_bytes, {}, 0, 0, -1},
        {"untagged, Layer II bytes inserted", UNTAGGED, insert_bytes, {}, 0, 0, -1},
        {"CBR, cut, junk put in", CBR, cut_junk, {{98, 106}}, 1, 2 * frame, 100},
        {"VBR, cut, junk put in", VBR, cut_junk_80, {{78, 88}}, 1, 2 * frame, 80},
        {"CBR, cut, Layer II frames put in", CBR, cut_frames, {{88, 96}}, 1, frame, 90},
        {"untagged, cut, junk put in", UNTAGGED, cut_junk, {{99, 107}}, 1, 2 * frame, 101},
        {"CBR, frames dropped, no sign", CBR, drop(119, 3), {{100, 136}}, 1, 3 * frame, -1},
        {"untagged, a frame dropped, no sign", UNTAGGED, drop(101, 1), {{86, 118}}, 1, frame, -1},
        {"untagged, the first frame zeroed", UNTAGGED, zero_first, {{-1, 3}}, 1, frame, 0},
        {"untagged, three frames dropped", UNTAGGED, drop3, {{99, 107}}, 1, 3 * frame, 100},
        {"untagged, a zeroed 4 KB block", UNTAGGED, zero_block, {{199, 215}}, 1, 9 * frame, 200},
        {"CBR, frames past the tag's count", CBR, appended, {}, 0, 0, -1},
        {"VBR, frames past the tag's count", VBR, appended, {}, 0, 0, -1},
        {"CBR, byte errors", CBR, byte_errors, errors_spans, 0, 0, -1},
        {"VBR, byte errors", VBR, byte_errors, errors_spans, 0, 0, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes &stream = c.kind == VBR ? vbr : c.kind == CBR ? cbr : untagged;
        const Bytes &clean = c.kind == VBR ? clean_vbr : c.kind == CBR ? clean_cbr : clean_untagged;
        // f[k] is audio frame k - 1 behind a tag frame, audio frame k without one.
        std::vector<size_t> f = layer3_frame_offsets(stream);
        ASSERT_GT(f.size(), 380u);
        Bytes damaged = c.damage(stream, f);
        // Refused without the option.
        Outcome plain = restore(cat({front, damaged}), "");
        EXPECT_NE(plain.console.find("\nERROR : "), std::string::npos) << plain.console;

        Outcome o = restore(cat({front, damaged}), "--salvage");
        EXPECT_EQ(o.status, 0);
        EXPECT_TRUE(o.source_kept);
        ASSERT_EQ(o.wav.size(), clean.size()) << o.console;
        // Header (with the data chunk's size) and trailer exactly the whole restore's.
        EXPECT_TRUE(std::equal(clean.begin(), clean.begin() + 44, o.wav.begin()));
        size_t trailer = clean.size() - 44 - kFrames * 4;
        ASSERT_GT(trailer, 0u);
        EXPECT_TRUE(std::equal(clean.end() - trailer, clean.end(), o.wav.end() - trailer));

        SalvageLine line = salvage_line(o.console);
        ASSERT_TRUE(line.found) << o.console;
        EXPECT_EQ(line.gaps, c.gaps);
        EXPECT_EQ(line.total, 10.0);
        EXPECT_GE(line.lost + 0.0005, c.lost_least);
        std::vector<Span> spans = c.spans;
        if (c.gap_frame == -2) {
            // A cut: the gap is the rest of the stream, from where the cut frame began.
            ASSERT_EQ(line.at.size(), 1u);
            long cut = lround((line.at[0] * kRate + kDelay) / kSpf);
            EXPECT_NEAR(line.at[0] + line.lost, 10.0, 0.0015);
            spans = {{cut - 1, (long)(kFrames / kSpf) + 2}};
        } else if (c.gap_frame >= 0) {
            ASSERT_EQ(line.at.size(), c.gaps);
            EXPECT_NEAR(line.at[0], frame_start(c.gap_frame) / (double)kRate, 1.5 * frame);
            EXPECT_LE(line.lost, c.lost_least + 4 * frame);
        }
        std::vector<int16_t> got = samples_of(o.wav), want = samples_of(clean);
        ASSERT_EQ(got.size(), want.size());
        // Outside the damage the audio is where the whole restore has it, to the sample: the
        // decoder's state after a gap can differ in the last bit only.
        auto damaged_at = [&](long i) {
            for (const Span &span : spans)
                if (i >= frame_start(span.first) && i < frame_start(span.end))
                    return true;
            return false;
        };
        int worst = 0;
        long worst_at = -1;
        for (long i = 0; i < (long)got.size() / 2; i++) {
            if (damaged_at(i))
                continue;
            for (int ch = 0; ch < 2; ch++) {
                int d = abs(got[2 * i + ch] - want[2 * i + ch]);
                if (d > worst) {
                    worst = d;
                    worst_at = i;
                }
            }
        }
        EXPECT_LE(worst, 2) << "at sample " << worst_at;
        // Silence in the gap, a frame in from each of its ends.
        if (line.gaps == 1) {
            long begin = lround(line.at[0] * kRate) + kSpf;
            long end = lround((line.at[0] + line.lost) * kRate) - kSpf;
            for (long i = begin; i < end && i < (long)got.size() / 2; i++)
                ASSERT_TRUE(got[2 * i] == 0 && got[2 * i + 1] == 0) << "at sample " << i;
        }
    }
}

// A whole stream comes back exactly as without the option, and its source is kept.
TEST_F(Salvage, WholeStreamIsAPlainRestore)
{
    for (const Bytes *stream : {&cbr, &vbr}) {
        Outcome o = restore(cat({front, *stream}), "--salvage");
        EXPECT_EQ(o.status, 0);
        EXPECT_TRUE(o.source_kept);
        EXPECT_TRUE(o.wav == (stream == &cbr ? clean_cbr : clean_vbr));
        EXPECT_EQ(o.console.find("Salvaged"), std::string::npos) << o.console;
        Outcome plain = restore(cat({front, *stream}), "-k");
        EXPECT_EQ(o.console, plain.console);
    }
}

// The same bytes and console with one decoder and several, one file at a time and several at
// once; -t tells the same loss and writes nothing; a folder argument and a two-stage target
// are salvaged alike; a stream with no audio still fails.
TEST_F(Salvage, EverySettingTellsAndWritesTheSame)
{
    std::vector<size_t> f = layer3_frame_offsets(cbr);
    Bytes damaged = cat({front, slice(cbr, 0, f[100]), slice(cbr, f[103], cbr.size())});
    std::vector<std::pair<std::string, Bytes>> others = {{"a.mp3", damaged},
                                                         {"b.mp3", cat({front, vbr})}};
    Outcome first = restore(damaged, "--salvage", "HALVEX_JOBS=1 HALVEX_L3_THREADS=1", others);
    ASSERT_TRUE(salvage_line(first.console).found) << first.console;
    for (const char *env : {"HALVEX_JOBS=3 HALVEX_L3_THREADS=4", "HALVEX_JOBS=2",
                            "HALVEX_L3_THREADS=2 HALVEX_STAGE_THREADS=1"}) {
        SCOPED_TRACE(env);
        Outcome o = restore(damaged, "--salvage", env, others);
        EXPECT_EQ(o.console, first.console);
        EXPECT_TRUE(o.wav == first.wav);
    }

    TempDir t;
    write_file(t / "song.mp3", damaged);
    RunResult test = run(shell_quote(restorer()) + " --salvage -t", t.path);
    EXPECT_EQ(test.status, 0);
    EXPECT_FALSE(exists(t / "song.wav"));
    SalvageLine told = salvage_line(test.out), made_line = salvage_line(first.console);
    EXPECT_TRUE(told.found);
    EXPECT_EQ(told.gaps, made_line.gaps);
    EXPECT_EQ(told.lost, made_line.lost);
    EXPECT_EQ(told.at, made_line.at);

    TempDir top;
    ASSERT_EQ(run("mkdir in", top.path).status, 0);
    write_file(top / "in/song.mp3", damaged);
    RunResult folder = run(shell_quote(restorer()) + " --salvage in", top.path);
    EXPECT_EQ(folder.status, 0);
    EXPECT_TRUE(read_file(top / "in/song.wav") == first.wav);
    EXPECT_TRUE(exists(top / "in/song.mp3"));

    // To standard output, the same WAV; the report calls it salvaged there too, and -q says on
    // standard error what -c and -q keep off the console.
    for (const char *options :
         {"-c --salvage --report=r.json song.mp3 >out.wav", "-q --salvage --report=r.json"}) {
        SCOPED_TRACE(options);
        TempDir o;
        write_file(o / "song.mp3", damaged);
        RunResult r = run(shell_quote(restorer()) + " " + options, o.path);
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(read_file(o / (options[1] == 'c' ? "out.wav" : "song.wav")) == first.wav);
        std::string report = hxtest::read_text(o / "r.json");
        EXPECT_NE(report.find("\"status\":\"salvaged\""), std::string::npos) << report;
        EXPECT_NE(report.find("\"salvaged\":1,"), std::string::npos) << report;
        std::string line = first.console.substr(first.console.find("\nSalvaged : ") + 1);
        line = line.substr(0, line.find('\n'));
        EXPECT_EQ(r.err, "halvex: song.mp3: " + line + "\n");
    }

    Bytes noise(100000);
    std::mt19937 rng(7);
    for (uint8_t &b : noise)
        b = (uint8_t)rng();
    Outcome none = restore(cat({front, noise}), "--salvage");
    EXPECT_NE(none.console.find("\nERROR : Skorv stream holds no MPEG Layer-3 audio.\n"),
              std::string::npos)
        << none.console;
    EXPECT_TRUE(none.wav.empty());
    EXPECT_TRUE(none.source_kept);
    // Nor does a stream of another sample rate only.
    RunResult at48 = run("sox " + shell_quote(*made / "o.wav") +
                             " -r 48000 o48.wav && lame --quiet -b 128 o48.wav o48.mp3",
                         t.path);
    ASSERT_EQ(at48.status, 0) << at48.err;
    Outcome other = restore(cat({front, read_file(t / "o48.mp3")}), "--salvage");
    EXPECT_NE(other.console.find("\nERROR : "), std::string::npos) << other.console;
    EXPECT_TRUE(other.wav.empty());
    EXPECT_TRUE(other.source_kept);
}

// A target that is not PCM: the decoded audio is salvaged before it is encoded again, and the
// WAV is as long as the whole restore's.
TEST_F(Salvage, TwoStageTargetIsSalvaged)
{
    TempDir t;
    RunResult r = run("sox " + shell_quote(*made / "o.wav") + " -e ima-adpcm a.wav && " +
                          shell_quote(packer()) + " -q a.wav",
                      t.path);
    ASSERT_EQ(r.status, 0) << r.err;
    Bytes packed_front;
    Bytes stream = packed_stream(read_file(t / "a.mp3"), &packed_front);
    std::vector<size_t> f = layer3_frame_offsets(stream);
    Outcome clean = restore(cat({packed_front, stream}), "");
    Bytes damaged =
        cat({packed_front, slice(stream, 0, f[100]), slice(stream, f[103], stream.size())});
    for (const char *env : {"", "HALVEX_STAGE_THREADS=1"}) {
        SCOPED_TRACE(env);
        Outcome o = restore(damaged, "--salvage", env);
        EXPECT_TRUE(o.source_kept);
        EXPECT_EQ(o.wav.size(), clean.wav.size()) << o.console;
        EXPECT_TRUE(salvage_line(o.console).found) << o.console;
    }
}

// A stream that halvex-pack encodes in pieces on several threads counts each piece's padding
// afresh, so the frames' offsets move at every join as at a cut. One frame cut out whole, with
// nothing in the main data to show it, still goes near its place (not to a join, nor to the
// end): the audio past that stretch is where the whole restore has it, and the line says so.
TEST(SalvageJoined, AFrameDroppedWithNoSignGoesNearItsPlace)
{
    HX_NEED_TOOLS("sox");
    struct Stream {
        const char *name, *sox;
    };
    const Stream streams[] = {
        {"44.1 kHz stereo", "-r 44100 -c 2 -b 16 s.wav synth 30 sine 100-8000 pinknoise"},
        {"22.05 kHz mono", "-r 22050 -c 1 -b 16 s.wav synth 45 sine 100-5000"},
    };
    const long near = 16; // frames either side of the cut that the placement may miss by
    for (const Stream &st : streams) {
        SCOPED_TRACE(st.name);
        TempDir t;
        RunResult r = run(std::string("sox -R -n ") + st.sox + " && HALVEX_PACK_THREADS=4 " +
                              shell_quote(packer()) + " -q s.wav",
                          t.path);
        ASSERT_EQ(r.status, 0) << r.err;
        Bytes front;
        Bytes stream = packed_stream(read_file(t / "s.mp3"), &front);
        // The tag frame first, then the audio frames, then the end.
        std::vector<size_t> f = layer3_frame_offsets(stream);
        MpegHeader h;
        ASSERT_TRUE(mpeg_parse_layer3_frame(stream.data(), stream.size(), &h));
        const long spf = h.samples, rate = h.rate, channels = h.channels;
        ASSERT_GT(f.size(), 1100u);
        Outcome clean = restore(cat({front, stream}), "");
        EXPECT_TRUE(restore(cat({front, stream}), "--salvage").wav == clean.wav);
        std::vector<int16_t> want = samples_of(clean.wav);
        for (long cut : {5L, 40L, 300L, 700L}) {
            SCOPED_TRACE("audio frame " + std::to_string(cut) + " dropped");
            Bytes damaged =
                cat({slice(stream, 0, f[cut + 1]), slice(stream, f[cut + 2], f.back())});
            Outcome o = restore(cat({front, damaged}), "--salvage");
            EXPECT_EQ(o.status, 0);
            ASSERT_EQ(o.wav.size(), clean.wav.size()) << o.console;
            SalvageLine line = salvage_line(o.console);
            ASSERT_TRUE(line.found) << o.console;
            EXPECT_EQ(line.gaps, 1u);
            ASSERT_EQ(line.at.size(), 1u);
            EXPECT_NEAR(line.at[0] * rate, cut * spf, near * spf);
            std::vector<int16_t> got = samples_of(o.wav);
            ASSERT_EQ(got.size(), want.size());
            long from = (cut - near - 2) * spf, to = (cut + near + 2) * spf;
            int worst = 0;
            long worst_at = -1;
            for (long i = 0; i < (long)got.size() / channels; i++) {
                if (i >= from && i < to)
                    continue;
                for (long ch = 0; ch < channels; ch++) {
                    int d = abs(got[channels * i + ch] - want[channels * i + ch]);
                    if (d > worst) {
                        worst = d;
                        worst_at = i;
                    }
                }
            }
            EXPECT_LE(worst, 2) << "at sample " << worst_at;
        }
    }
}

} // namespace
