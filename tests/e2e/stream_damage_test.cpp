/* Whole-program runs on packed files whose MPEG stream was replaced, as a user might meet them:
 * streams of another layer or sample rate, random bytes, streams cut short, streams that switch
 * rate or channel mode half-way, untagged streams with tags and junk around them, damaged frames
 * and bit errors. Every file either restores whole (exact length, the audio in place) or fails
 * with an ERROR line, keeps its source and leaves no WAV. */
#include <gtest/gtest.h>

#include <random>

#include "needs.h"
#include "audio_oracle.h"
#include "mpeg_audio.h"
#include "test_support.h"
#include "skorv_header.h"

using namespace hxtest;

namespace {

const uint32_t kRate = 44100;
const uint32_t kFrames = 10 * kRate; // sample frames of the packed WAV

/* A packed file's stream and everything in front of it. */
struct Packed {
    Bytes front; // header, header block and trailer block
    Bytes stream;
    uint32_t target_length;
};

Packed split_packed(const Bytes &file)
{
    Packed p;
    PackedHeaderFields f;
    read_packed_header(file.data(), &f);
    p.stream = packed_stream(file, &p.front);
    p.target_length = f.target_length;
    return p;
}

Bytes with_stream(const Packed &p, const Bytes &stream)
{
    Bytes b = p.front;
    append(b, stream);
    return b;
}

Bytes joined(const Bytes &a, const Bytes &b)
{
    Bytes out = a;
    append(out, b);
    return out;
}

Bytes prefix(const Bytes &b, size_t percent)
{
    return Bytes(b.begin(), b.begin() + b.size() * percent / 100);
}

Bytes ape_tag()
{
    Bytes t = {'A', 'P', 'E', 'T', 'A', 'G', 'E', 'X'};
    t.resize(32 + 200, 0x20);
    append(t, Bytes{'A', 'P', 'E', 'T', 'A', 'G', 'E', 'X'});
    t.resize(t.size() + 24, 0);
    return t;
}

struct Outcome {
    std::string console;
    bool source_kept;
    bool wav_made;
    Bytes wav;
};

/* Restores one file, NAME.mp3, in a fresh folder (behind the files of `before`, restored in the
 * same run), with the environment settings `env`. */
Outcome restore(const Bytes &file, const std::string &env = "",
                const std::vector<std::pair<std::string, Bytes>> &before = {})
{
    TempDir work;
    for (const auto &f : before)
        write_file(work / f.first, f.second);
    write_file(work / "song.mp3", file);
    RunResult r = run(env + " " + shell_quote(restorer()), work.path);
    EXPECT_EQ(r.status, 0) << r.out;
    return {r.out, exists(work / "song.mp3"), exists(work / "song.wav"),
            read_file(work / "song.wav")};
}

std::vector<int16_t> samples_of(const Bytes &wav)
{
    std::vector<int16_t> s;
    audio_oracle::read_pcm16_wav(wav, &s);
    return s;
}

class StreamDamage : public ::testing::Test {
protected:
    static TempDir *made;
    static Packed packed;        // the original's packed file
    static Bytes untagged_file;  // the same audio packed with an untagged stream
    static Bytes clean_restored; // what the original's packed file restores to
    static std::vector<int16_t> original;

    static Bytes tool_output(const std::string &cmd, const std::string &name)
    {
        RunResult r = run(cmd, made->path);
        EXPECT_EQ(r.status, 0) << cmd << "\n" << r.err;
        return read_file(*made / name);
    }

    static void SetUpTestSuite()
    {
        made = new TempDir;
        tool_output("sox -q -n -r 44100 -c 2 -b 16 o.wav synth 10 sine 440 sine 660 vol 0.5",
                    "o.wav");
        tool_output(shell_quote(packer()) + " -q o.wav", "o.mp3");
        packed = split_packed(read_file(*made / "o.mp3"));
        Bytes plain = tool_output("lame --quiet -t -b 128 o.wav t.mp3", "t.mp3");
        untagged_file = with_stream(packed, plain);
        clean_restored = restore(with_stream(packed, packed.stream)).wav;
        audio_oracle::read_pcm16_wav(read_file(*made / "o.wav"), &original);
    }
    static void TearDownTestSuite() { delete made; }

    void SetUp() override
    {
        HX_NEED_TOOLS("twolame", "lame", "sox", "ffmpeg");
        ASSERT_EQ(packed.target_length, kFrames * 4);
        ASSERT_EQ(clean_restored.size(), 44 + packed.target_length);
    }
};
TempDir *StreamDamage::made;
Packed StreamDamage::packed;
Bytes StreamDamage::untagged_file;
Bytes StreamDamage::clean_restored;
std::vector<int16_t> StreamDamage::original;

// Streams that cannot come back whole fail with a counted message, and the source stays.
TEST_F(StreamDamage, StreamsThatCannotComeBackWholeKeepTheirSource)
{
    Bytes layer2 = tool_output("twolame --quiet o.wav l2.mp2", "l2.mp2");
    Bytes mp2 = tool_output("ffmpeg -v error -y -i o.wav -c:a mp2 f.mp2", "f.mp2");
    tool_output("sox o.wav a.wav trim 0 5 && sox o.wav b.wav trim 5 && "
                "sox b.wav -r 48000 b48.wav && lame --quiet -b 128 a.wav a.mp3 && "
                "lame --quiet -b 128 b48.wav b48.mp3",
                "b48.mp3");
    Bytes first = read_file(*made / "a.mp3"), second48 = read_file(*made / "b48.mp3");
    Bytes random_bytes(160000);
    std::mt19937 rng(11);
    for (uint8_t &b : random_bytes)
        b = (uint8_t)rng();
    std::vector<size_t> f = layer3_frame_offsets(packed.stream);
    ASSERT_GT(f.size(), 300u);
    Bytes zeroed = packed.stream;
    memset(zeroed.data() + f[200], 0, f[205] - f[200]);

    const std::string no_audio = "Skorv stream holds no MPEG Layer-3 audio.";
    const std::string cut_short = "Skorv file is cut short.";
    struct Case {
        const char *name;
        Bytes file;
        std::string message;
    } cases[] = {
        {"Layer II by twolame", with_stream(packed, layer2), no_audio},
        {"Layer II by ffmpeg", with_stream(packed, mp2), no_audio},
        {"random bytes", with_stream(packed, random_bytes), no_audio},
        {"zeros", with_stream(packed, Bytes(160000, 0)), no_audio},
        {"an ID3v2 tag alone", with_stream(packed, id3v2_tag(5000, 3)), no_audio},
        {"a switch to 48 kHz", with_stream(packed, joined(first, second48)),
         "Skorv stream switches sample rate or layer."},
        {"a Layer II stream in front", with_stream(packed, joined(layer2, packed.stream)),
         "Skorv stream switches sample rate or layer."},
        {"cut to 90 %", with_stream(packed, prefix(packed.stream, 90)), cut_short},
        {"cut to 50 %", with_stream(packed, prefix(packed.stream, 50)), cut_short},
        {"cut to 10 %", with_stream(packed, prefix(packed.stream, 10)), cut_short},
        {"untagged, cut to 50 %",
         with_stream(packed, prefix(split_packed(untagged_file).stream, 50)), cut_short},
        {"five frames zeroed", with_stream(packed, zeroed), "Skorv stream is damaged."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Outcome o = restore(c.file);
        EXPECT_NE(o.console.find("\nERROR : " + c.message + "\n"), std::string::npos) << o.console;
        EXPECT_TRUE(o.source_kept);
        EXPECT_FALSE(o.wav_made);
    }
    // The same file after one at 32 kbit/s, whose output needs a larger buffer, fails alike.
    Bytes low_rate =
        tool_output("cp a.wav s.wav && " + shell_quote(packer()) + " -q -b 32 s.wav", "s.mp3");
    Outcome after = restore(with_stream(packed, layer2), "", {{"a.mp3", low_rate}});
    EXPECT_NE(after.console.find("\nERROR : " + no_audio + "\n"), std::string::npos)
        << after.console;
    EXPECT_TRUE(after.source_kept);
}

// Streams that do come back whole: at the recorded length, the audio in its place, the source
// deleted.
TEST_F(StreamDamage, StreamsThatComeBackWholeAreRestored)
{
    Bytes untagged = split_packed(untagged_file).stream;
    Outcome plain_untagged = restore(untagged_file);
    ASSERT_FALSE(plain_untagged.source_kept) << plain_untagged.console;
    ASSERT_EQ(plain_untagged.wav.size(), clean_restored.size());
    // Non-audio bytes around an untagged stream change nothing.
    struct Case {
        const char *name;
        Bytes stream;
    } around[] = {
        {"a 100 KB ID3v2 tag in front", joined(id3v2_tag(100000, 3), untagged)},
        {"70 KB of zeros behind", joined(untagged, Bytes(70000, 0))},
        {"30 KB of zeros behind", joined(untagged, Bytes(30000, 0))},
        {"an APE tag behind", joined(untagged, ape_tag())},
    };
    for (const Case &c : around) {
        SCOPED_TRACE(c.name);
        Outcome o = restore(with_stream(packed, c.stream));
        EXPECT_FALSE(o.source_kept) << o.console;
        EXPECT_TRUE(o.wav == plain_untagged.wav);
    }
    // The same file restored after one at 32 kbit/s is the same.
    TempDir a;
    write_file(a / "a.wav", read_file(*made / "o.wav"));
    ASSERT_EQ(run(shell_quote(packer()) + " -q -b 32 a.wav", a.path).status, 0);
    Outcome after =
        restore(with_stream(packed, packed.stream), "", {{"a.mp3", read_file(a / "a.mp3")}});
    EXPECT_TRUE(after.wav == clean_restored);
}

// A stream that turns mono half-way is decoded through: the second half comes back, in both
// channels, at the recorded length. (Without tag frames: the first one's would count its own
// frames only, and the frames behind them would be damage.)
TEST_F(StreamDamage, ChannelModeSwitchIsRestored)
{
    tool_output("sox o.wav a.wav trim 0 5 && sox o.wav b.wav trim 5 && "
                "lame --quiet -t -b 128 a.wav a.mp3 && lame --quiet -t -m m -b 128 b.wav bm.mp3",
                "bm.mp3");
    Bytes stream = joined(read_file(*made / "a.mp3"), read_file(*made / "bm.mp3"));
    Outcome o = restore(with_stream(packed, stream));
    EXPECT_FALSE(o.source_kept) << o.console;
    ASSERT_EQ(o.wav.size(), clean_restored.size());
    std::vector<int16_t> s = samples_of(o.wav);
    ASSERT_EQ(s.size(), original.size());
    // The first half is in place; the second is mono, and as loud as the original's.
    std::vector<int16_t> first(s.begin(), s.begin() + 2 * 4 * kRate);
    std::vector<int16_t> want(original.begin(), original.begin() + 2 * 4 * kRate);
    EXPECT_GE(audio_oracle::snr_db(want, first), 20.0);
    double energy = 0, want_energy = 0;
    for (size_t i = 2 * 6 * kRate; i < 2 * 9 * kRate; i += 2) {
        ASSERT_EQ(s[i], s[i + 1]) << i;
        double mix = ((double)original[i] + original[i + 1]) / 2;
        energy += (double)s[i] * s[i];
        want_energy += mix * mix;
    }
    EXPECT_GT(energy, want_energy / 2);
    EXPECT_LT(energy, want_energy * 2);
}

// Bit errors in the side information of a 30 s stream without a tag frame (whose CRC would
// refuse them): one decoder and several restore the same bytes.
TEST_F(StreamDamage, BitErrorsRestoreAlikeWithOneAndSeveralDecoders)
{
    tool_output("sox -q -n -r 44100 -c 2 -b 16 l.wav synth 30 sine 440 sine 660 vol 0.5 && " +
                    shell_quote(packer()) + " -q l.wav && lame --quiet -t -b 128 l.wav lt.mp3",
                "l.mp3");
    Packed long_packed = split_packed(read_file(*made / "l.mp3"));
    long_packed.stream = read_file(*made / "lt.mp3");
    std::vector<size_t> f = layer3_frame_offsets(long_packed.stream);
    ASSERT_GT(f.size(), 1000u);
    for (unsigned seed = 1; seed <= 3; seed++) {
        SCOPED_TRACE(seed);
        Bytes stream = long_packed.stream;
        std::mt19937 rng(seed);
        for (int e = 0; e < 60; e++) {
            size_t at = f[1 + rng() % (f.size() - 2)] + 4 + rng() % 32; // not in the end
            stream[at] ^= (uint8_t)(1u << (rng() % 8));
        }
        Bytes file = with_stream(long_packed, stream);
        Outcome one = restore(file, "HALVEX_L3_THREADS=1");
        Outcome several = restore(file, "HALVEX_L3_THREADS=4");
        EXPECT_EQ(one.wav.size(), 44 + long_packed.target_length);
        EXPECT_TRUE(one.wav == several.wav);
    }
}

} // namespace
