// Whole round trips: WAV files made by sox and ffmpeg are packed by halvex-pack and restored by
// halvex in a fresh folder. The restored file must keep the original's header and trailer bytes
// and data size, read in sox and ffmpeg, and match the original's audio within the codec's
// error, sample-aligned.
#include <gtest/gtest.h>

#include "needs.h"
#include "audio_oracle.h"
#include "test_support.h"

using namespace hxtest;

namespace {

struct Case {
    const char *name;
    const char *make;  // shell command writing x.wav
    double min_snr_db; // restored against original, over every channel; the MPEG Layer-3
                       // stream alone gives about 26 dB on this signal, one sample of shift 22
    bool trailer;      // append a LIST/INFO chunk behind the audio
};

// The signal: two tones per channel with exact silence before and after, so that the edge
// trimming has something to keep.
#define SOX_SIGNAL " synth 0.6 sine 440 sine 660 vol 0.5 pad 0.03 0.02"
#define LAVFI "ffmpeg -v error -f lavfi -i 'sine=f=440:d=0.6,volume=0.5' "

const Case cases[] = {
    {"pcm16_stereo_44k", "sox -r 44100 -c 2 -n -b 16 -t wavpcm x.wav" SOX_SIGNAL, 23, false},
    {"pcm16_stereo_44k_list", "sox -r 44100 -c 2 -n -b 16 -t wavpcm x.wav" SOX_SIGNAL, 23, true},
    {"pcm16_mono_48k", "sox -r 48000 -c 1 -n -b 16 -t wavpcm x.wav" SOX_SIGNAL, 23, false},
    {"pcm16_mono_22k", "sox -r 22050 -c 1 -n -b 16 -t wavpcm x.wav" SOX_SIGNAL, 23, false},
    {"pcm8_mono_8k", "sox -r 8000 -c 1 -n -b 8 -t wavpcm x.wav" SOX_SIGNAL, 21, false},
    {"pcm8_mono_8k_odd_list",
     "sox -r 8000 -c 1 -n -b 8 -t wavpcm x.wav synth 4801s sine 440 vol 0.5", 21, true},
    {"pcm8_stereo_22k", "sox -r 22050 -c 2 -n -b 8 -t wavpcm x.wav" SOX_SIGNAL, 21, false},
    {"pcm24_stereo_48k", "sox -r 48000 -c 2 -n -b 24 -t wavpcm x.wav" SOX_SIGNAL, 23, false},
    {"pcm32_stereo_48k", "sox -r 48000 -c 2 -n -b 32 -e signed -t wavpcm x.wav" SOX_SIGNAL, 23,
     false},
    // An odd sample count: 24-bit mono audio of odd length before a trailer.
    {"pcm24_mono_44k_list",
     "sox -r 44100 -c 1 -n -b 24 -t wavpcm x.wav synth 26001s sine 440 vol 0.5 pad 1500s 1000s", 23,
     true},
    {"ima_adpcm_mono_22k", "sox -r 22050 -c 1 -n -e ima-adpcm x.wav" SOX_SIGNAL, 22, false},
    {"ima_adpcm_stereo_44k_list", LAVFI "-ar 44100 -ac 2 -acodec adpcm_ima_wav x.wav", 22, true},
    {"ms_adpcm_mono_22k", "sox -r 22050 -c 1 -n -e ms-adpcm x.wav" SOX_SIGNAL, 22, false},
    {"ms_adpcm_stereo_44k", LAVFI "-ar 44100 -ac 2 -acodec adpcm_ms x.wav", 19, false},
    {"alaw_mono_8k", "sox -r 8000 -c 1 -n -e a-law x.wav" SOX_SIGNAL, 22, false},
    {"mulaw_mono_8k_list", LAVFI "-ar 8000 -ac 1 -acodec pcm_mulaw x.wav", 22, true},
    // 16 whole blocks of 320 samples: sox counts a pad byte into an odd GSM data size, which no
    // encoder reproduces.
    {"gsm610_mono_8k",
     "sox -r 8000 -c 1 -n -e gsm-full-rate x.wav synth 4620s sine 440 vol 0.5 pad 300s 200s", 18,
     false},
    {"float_mono_44k", "sox -r 44100 -c 1 -n -e floating-point -b 32 x.wav" SOX_SIGNAL, 23, false},
    {"extensible_pcm24_stereo_48k", LAVFI "-ar 48000 -ac 2 -acodec pcm_s24le x.wav", 23, false},
    {"extensible_float_stereo_44k", LAVFI "-ar 44100 -ac 2 -acodec pcm_f32le x.wav", 23, false},
};

struct WavParts {
    bool ok = false;
    uint32_t header_length = 0; // from "WAVE" to the "data" id
    uint32_t data_size = 0;
    Bytes header, trailer;
    int channels = 0;
};

WavParts split_wav(const Bytes &b)
{
    WavParts w;
    if (b.size() < 12 || memcmp(b.data(), "RIFF", 4) || memcmp(b.data() + 8, "WAVE", 4))
        return w;
    size_t off = 12;
    while (off + 8 <= b.size()) {
        uint32_t size = le32(b, off + 4);
        if (!memcmp(&b[off], "fmt ", 4) && off + 12 <= b.size())
            w.channels = le16(b, off + 10);
        if (!memcmp(&b[off], "data", 4)) {
            w.header_length = (uint32_t)(off + 4 - 8);
            w.data_size = size;
            if (off + 8 + size > b.size())
                return w;
            w.header.assign(b.begin() + 8, b.begin() + off + 4);
            w.trailer.assign(b.begin() + off + 8 + size, b.end());
            w.ok = true;
            return w;
        }
        off += 8 + size + (size & 1);
    }
    return w;
}

/* Appends a LIST/INFO chunk behind the file, with the pad byte an odd data chunk needs, and
 * sets the RIFF size to match. */
Bytes with_trailer(Bytes wav)
{
    WavParts w = split_wav(wav);
    if (w.ok && w.trailer.empty() && (w.data_size & 1))
        wav.push_back(0);
    append(wav, list_info("halvex round trip"));
    uint32_t riff_size = (uint32_t)wav.size() - 8;
    for (int i = 0; i < 4; i++)
        wav[4 + i] = (uint8_t)(riff_size >> (8 * i));
    return wav;
}

/* The samples of a WAV as ffmpeg decodes them, as 16-bit PCM. */
std::vector<int16_t> decode(const std::string &wav)
{
    std::vector<int16_t> s;
    std::string pcm = wav + ".pcm16.wav";
    if (audio_oracle::ffmpeg_decode_pcm16(wav, pcm))
        audio_oracle::read_pcm16_wav(read_file(pcm), &s);
    unlink(pcm.c_str());
    return s;
}

class RoundTrip : public ::testing::TestWithParam<Case> {};

} // namespace

TEST_P(RoundTrip, RestoresHeaderTrailerAndAudio)
{
    const Case &c = GetParam();
    HX_NEED_TOOLS("sox", "ffmpeg", "ffprobe");
    TempDir made, work;
    RunResult g = run(c.make, made.path);
    ASSERT_EQ(g.status, 0) << c.make << "\n" << g.err;
    Bytes original = read_file(made / "x.wav");
    if (c.trailer)
        original = with_trailer(original);
    WavParts o = split_wav(original);
    ASSERT_TRUE(o.ok);
    ASSERT_TRUE(write_file(work / "x.wav", original));

    RunResult p = run(shell_quote(packer()) + " --rm x.wav", work.path);
    ASSERT_EQ(p.status, 0) << p.out << p.err;
    EXPECT_EQ(p.out.find("no encoder-delay tag"), std::string::npos) << p.out;
    // Odd audio before a trailer comes back with a RIFF size one larger (below): --rm keeps
    // that WAV, and says so.
    if (c.trailer && (o.data_size & 1)) {
        EXPECT_NE(p.out.find("; the WAV is kept, since halvex would not restore it byte for "
                             "byte"),
                  std::string::npos)
            << p.out;
        ASSERT_EQ(list_dir(work.path), (std::vector<std::string>{"x.mp3", "x.wav"}));
        ASSERT_EQ(unlink((work / "x.wav").c_str()), 0);
    }
    ASSERT_EQ(list_dir(work.path), std::vector<std::string>{"x.mp3"});

    RunResult h = run(shell_quote(restorer()), work.path);
    ASSERT_EQ(h.status, 0) << h.out;
    // The source is gone and nothing else is left behind.
    ASSERT_EQ(list_dir(work.path), std::vector<std::string>{"x.wav"}) << h.out;

    Bytes restored = read_file(work / "x.wav");
    WavParts r = split_wav(restored);
    ASSERT_TRUE(r.ok);
    // The RIFF size is the file's length less 8, as in the original, but for audio of odd length
    // with a trailer behind it: there it counts one byte more than the file holds.
    uint32_t riff_extra = c.trailer && (o.data_size & 1) ? 1 : 0;
    EXPECT_EQ(le32(original, 4), original.size() - 8);
    EXPECT_EQ(le32(restored, 4), restored.size() - 8 + riff_extra) << "the RIFF size";
    EXPECT_EQ(r.header, o.header);
    EXPECT_EQ(r.data_size, o.data_size);
    EXPECT_EQ(r.trailer, o.trailer);

    EXPECT_EQ(run("sox -V1 x.wav -n", work.path).status, 0);
    RunResult probe =
        run("ffprobe -v error -show_entries stream=codec_name -of csv x.wav", work.path);
    EXPECT_EQ(probe.status, 0) << probe.err;
    EXPECT_EQ(probe.err, "");

    ASSERT_TRUE(write_file(made / "o.wav", original));
    std::vector<int16_t> a = decode(made / "o.wav"), b = decode(work / "x.wav");
    ASSERT_FALSE(a.empty());
    ASSERT_EQ(a.size(), b.size());
    double snr = audio_oracle::snr_db(a, b);
    EXPECT_GE(snr, c.min_snr_db);
    EXPECT_EQ(audio_oracle::best_lag(a, b, (unsigned)o.channels, 64), 0);
    RecordProperty("snr_db", std::to_string(snr));
    printf("  %s: SNR %.1f dB\n", c.name, snr);
}

INSTANTIATE_TEST_SUITE_P(Files, RoundTrip, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case> &i) {
                             return std::string(i.param.name);
                         });
