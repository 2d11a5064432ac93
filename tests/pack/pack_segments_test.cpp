// halvex-pack on long PCM WAVs encoded in segments by several encoders (HALVEX_PACK_THREADS):
// the joined stream against the stream encoded in one piece, in its tag frame, in the outside
// decoders and in halvex's restore, around every join; and where the audio stays in one piece.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio_oracle.h"
#include "mpeg_audio.h"
#include "needs.h"
#include "skorv_header.h"
#include "test_support.h"

using namespace hxtest;

namespace {

const uint32_t segment_frames = 512; /* pack/segments.h SEGMENT_FRAMES */

/* A 16-bit PCM WAV of a sine with noise, with a LIST chunk in front of the audio and an odd
 * chunk behind it, so that the blocks a SKORV file keeps are not the plain ones. */
Bytes long_wav(uint32_t rate, unsigned channels, const std::vector<int16_t> &samples)
{
    Bytes data(samples.size() * 2);
    for (size_t i = 0; i < samples.size(); i++) {
        data[2 * i] = (uint8_t)(samples[i] & 0xFF);
        data[2 * i + 1] = (uint8_t)((uint16_t)samples[i] >> 8);
    }
    return riff({chunk("fmt ", pcm_fmt((uint16_t)channels, rate, 16)), list_info("segments"),
                 chunk("data", data), chunk("note", Bytes{'o', 'd', 'd'})});
}

Bytes long_wav(uint32_t rate, unsigned channels, double seconds, std::vector<int16_t> *samples)
{
    *samples = audio_oracle::sine_plus_noise(rate, channels, seconds, 7);
    return long_wav(rate, channels, *samples);
}

struct Packed {
    Bytes file, front, stream;
    MpegTag tag;
};

Packed pack_with(const std::string &threads, const std::string &dir, const std::string &name,
                 const std::string &args = "")
{
    Packed p;
    RunResult r = run("HALVEX_PACK_THREADS=" + threads + " " + shell_quote(packer()) + " -q " +
                          args + " " + name + ".wav",
                      dir);
    EXPECT_EQ(r.status, 0) << r.err;
    p.file = read_file(dir + "/" + name + ".mp3");
    if (p.file.size() < PACKED_HEADER_SIZE)
        return p;
    PackedHeaderFields f;
    read_packed_header(p.file.data(), &f);
    size_t at = PACKED_HEADER_SIZE + f.header_length +
                (f.trailer_length == TRAILER_ABSENT ? 0 : f.trailer_length);
    p.front.assign(p.file.begin(), p.file.begin() + at);
    p.stream.assign(p.file.begin() + at, p.file.end());
    mpeg_read_tag(p.stream.data(), p.stream.size(), &p.tag);
    return p;
}

/* The restored WAV of name.mp3, through halvex -c. */
Bytes restore(const std::string &dir, const std::string &name)
{
    RunResult r = run(shell_quote(restorer()) + " -c " + name + ".mp3 > " + name + ".out", dir);
    EXPECT_EQ(r.status, 0) << r.err;
    return read_file(dir + "/" + name + ".out");
}

/* SNR of test against ref over frames [from, to) of samples of channels channels. */
double window_snr(const std::vector<int16_t> &ref, const std::vector<int16_t> &test,
                  unsigned channels, size_t from, size_t to)
{
    from *= channels;
    to = std::min(to * channels, std::min(ref.size(), test.size()));
    std::vector<int16_t> r(ref.begin() + (long)from, ref.begin() + (long)to),
        t(test.begin() + (long)from, test.begin() + (long)to);
    return audio_oracle::snr_db(r, t);
}

// Every format family (MPEG-1, MPEG-2, MPEG-2.5 frames; stereo and mono): the joined stream
// keeps the one-piece stream's front bytes and tag figures, decodes gapless in ffmpeg and
// cleanly in sox, and halvex restores the WAV exactly outside its audio, with the audio as
// close to the original around each join as the one-piece stream's is.
TEST(PackSegments, JoinedStreamAgreesWithTheOnePieceStream)
{
    HX_NEED_TOOLS("ffmpeg", "sox");
    struct Case {
        uint32_t rate;
        unsigned channels;
        double seconds;
        const char *args;
        const char *sox; /* the audio from sox, else a sine with a little noise */
    } cases[] = {
        {44100, 2, 50, "-b 128", nullptr}, /* three segments */
        {22050, 1, 30, "", nullptr},
        {8000, 1, 80, "", nullptr},
        /* Loud noise: the first join takes a bridge from an encoder started a frame earlier. */
        {44100, 2, 40, "-b 128", "whitenoise vol 0.5"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " ch");
        TempDir t;
        std::vector<int16_t> original;
        Bytes wav;
        if (c.sox) {
            ASSERT_EQ(run("sox -R -n -r " + std::to_string(c.rate) + " -c " +
                              std::to_string(c.channels) + " -b 16 noise.wav synth " +
                              std::to_string((int)c.seconds) + " " + c.sox,
                          t.path)
                          .status,
                      0);
            ASSERT_TRUE(audio_oracle::read_pcm16_wav(read_file(t / "noise.wav"), &original));
            wav = long_wav(c.rate, c.channels, original);
        } else {
            wav = long_wav(c.rate, c.channels, c.seconds, &original);
        }
        ASSERT_TRUE(write_file(t / "one.wav", wav) && write_file(t / "seg.wav", wav));
        Packed one = pack_with("1", t.path, "one", c.args);
        Packed seg = pack_with("3", t.path, "seg", c.args);
        ASSERT_FALSE(seg.stream.empty());
        ASSERT_NE(one.stream, seg.stream) << "not encoded in segments";
        EXPECT_EQ(one.front, seg.front);

        ASSERT_TRUE(seg.tag.present && seg.tag.has_lame && seg.tag.record_intact);
        EXPECT_EQ(seg.tag.frames, one.tag.frames);
        EXPECT_EQ(seg.tag.delay, one.tag.delay);
        EXPECT_EQ(seg.tag.padding, one.tag.padding);
        EXPECT_EQ(seg.tag.music_length, seg.stream.size());
        MpegHeader first;
        ASSERT_TRUE(mpeg_parse_layer3_frame(seg.stream.data(), seg.stream.size(), &first));
        EXPECT_EQ(seg.tag.music_crc,
                  mpeg_crc16(0, seg.stream.data() + first.size, seg.stream.size() - first.size));

        ASSERT_TRUE(write_file(t / "seg.stream", seg.stream));
        RunResult f =
            run("ffmpeg -v error -f mp3 -i seg.stream -f s16le -c:a pcm_s16le seg.ff", t.path);
        ASSERT_EQ(f.status, 0) << f.err;
        EXPECT_EQ(f.err, "");
        EXPECT_EQ(read_file(t / "seg.ff").size(), original.size() * 2);
        RunResult s = run("sox -V1 -t mp3 seg.stream -t raw seg.sox", t.path);
        EXPECT_EQ(s.status, 0) << s.err;
        EXPECT_EQ(s.err, "");

        Bytes back_one = restore(t.path, "one"), back_seg = restore(t.path, "seg");
        ASSERT_EQ(back_seg.size(), wav.size());
        size_t data_at = wav.size() - original.size() * 2 - 12; /* "note" chunk: 8 + 3 + pad */
        EXPECT_EQ(Bytes(back_seg.begin(), back_seg.begin() + (long)data_at),
                  Bytes(wav.begin(), wav.begin() + (long)data_at));
        EXPECT_EQ(Bytes(back_seg.end() - 12, back_seg.end()), Bytes(wav.end() - 12, wav.end()));
        std::vector<int16_t> a, b;
        ASSERT_TRUE(audio_oracle::read_pcm16_wav(back_one, &a));
        ASSERT_TRUE(audio_oracle::read_pcm16_wav(back_seg, &b));
        EXPECT_GT(audio_oracle::snr_db(original, b), audio_oracle::snr_db(original, a) - 0.3);
        uint32_t spf = mpeg_samples_per_frame(mpeg_version_of_rate(c.rate), 3);
        /* No shift in time behind the first join: two seconds from its frame on. */
        size_t behind = (size_t)segment_frames * spf * c.channels;
        std::vector<int16_t> ref(original.begin() + (long)behind,
                                 original.begin() + (long)(behind + 2 * c.rate * c.channels)),
            got(b.begin() + (long)behind, b.begin() + (long)(behind + 2 * c.rate * c.channels));
        EXPECT_EQ(audio_oracle::best_lag(ref, got, c.channels, 1200), 0);
        size_t frames = original.size() / c.channels / spf;
        for (size_t j = segment_frames; j + segment_frames <= frames; j += segment_frames) {
            SCOPED_TRACE("boundary at frame " + std::to_string(j));
            size_t from = (j - 16) * spf, to = (j + 8) * spf;
            EXPECT_GT(window_snr(original, b, c.channels, from, to),
                      window_snr(original, a, c.channels, from, to) - 1.5);
        }
        if (c.rate == 44100 && !c.sox) {
            ASSERT_TRUE(write_file(t / "two.wav", wav));
            EXPECT_EQ(pack_with("2", t.path, "two", c.args).file, seg.file);
        }
    }
}

// The audio stays in one piece, byte for byte as before, with a single processor (unless the
// setting asks for more encoders), for audio shorter than two segments and for formats other
// than PCM; a bad setting is refused.
TEST(PackSegments, OnePieceWhereSegmentsDoNotApply)
{
    HX_NEED_TOOLS("sox", "taskset");
    TempDir t;
    std::vector<int16_t> samples;
    ASSERT_TRUE(write_file(t / "long.wav", long_wav(22050, 1, 30, &samples)));
    ASSERT_TRUE(write_file(t / "short.wav", long_wav(44100, 2, 20, &samples)));
    ASSERT_EQ(
        run("sox -n -r 22050 -c 1 -e a-law alaw.wav synth 30 sine 440 vol 0.5", t.path).status, 0);
    struct Case {
        const char *name, *env;
    } cases[] = {{"long", "taskset -c 0"},
                 {"short", "HALVEX_PACK_THREADS=4"},
                 {"alaw", "HALVEX_PACK_THREADS=4"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string wav = std::string(c.name) + ".wav";
        run("cp " + wav + " copy.wav", t.path);
        RunResult r = run(std::string(c.env) + " " + shell_quote(packer()) + " -q " + wav, t.path);
        ASSERT_EQ(r.status, 0) << r.err;
        r = run("HALVEX_PACK_THREADS=1 " + shell_quote(packer()) + " -q copy.wav", t.path);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(t / (std::string(c.name) + ".mp3")), read_file(t / "copy.mp3"));
        run("rm copy.mp3", t.path);
    }
    for (const char *bad : {"0", "65", "two"}) {
        RunResult r = run("HALVEX_PACK_THREADS=" + std::string(bad) + " " + shell_quote(packer()) +
                              " long.wav",
                          t.path);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err.rfind("halvex-pack: HALVEX_PACK_THREADS must be a whole number from 1 to "
                              "64\n",
                              0),
                  0u)
            << r.err;
    }
}

} // namespace
