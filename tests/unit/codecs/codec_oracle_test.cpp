// The built-in codecs against sox and ffmpeg: our encodings must decode in both tools about as
// well as the tools' own encodings do, and our decoders must agree with the tools' decoders on
// files the tools wrote.
#include "audio_oracle.h"
#include "codec_harness.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

using namespace audio_oracle;
using namespace codec_harness;

namespace {

struct LossyCase {
    const char *name;
    DRIVERPROC proc;
    DWORD tag;
    unsigned channels;
    unsigned rate;
    const char *sox_options;    // sox output options for its own encoder; null: not a reference
    const char *ffmpeg_options; // ffmpeg options for its own encoder
};

std::string case_name(const testing::TestParamInfo<LossyCase> &i) { return i.param.name; }

class LossyOracle : public testing::TestWithParam<LossyCase> {
protected:
    void SetUp() override {
        if (!have_tool("sox") || !have_tool("ffmpeg")) GTEST_SKIP() << "sox or ffmpeg is not installed";
    }
};

// Decodes a WAV file with a tool; false when the tool refuses it.
bool tool_decode(bool sox, const std::string &in, const std::string &out, std::vector<int16_t> *pcm) {
    bool ok = sox ? sox_decode_pcm16(in, out) : ffmpeg_decode_pcm16(in, out);
    Bytes b;
    return ok && read_file(out, &b) && read_pcm16_wav(b, pcm);
}

TEST_P(LossyOracle, OurEncodingDecodesInBothToolsAsWellAsTheirOwn) {
    const LossyCase &c = GetParam();
    TempDir dir;
    std::vector<int16_t> src = sine_plus_noise(c.rate, c.channels, 1.0);
    Bytes src_bytes((const uint8_t *)src.data(), (const uint8_t *)(src.data() + src.size()));
    ASSERT_TRUE(write_file(dir.file("src.wav"), make_pcm16_wav(src, c.channels, c.rate)));

    // The tools' own encoders set the bar.
    double bar = -INFINITY;
    std::vector<int16_t> pcm;
    if (c.sox_options) {
        ASSERT_TRUE(sox_encode(dir.file("src.wav"), c.sox_options, dir.file("sox.wav")));
        ASSERT_TRUE(tool_decode(true, dir.file("sox.wav"), dir.file("sox.pcm.wav"), &pcm));
        bar = std::max(bar, snr_db(src, pcm));
    }
    ASSERT_TRUE(ffmpeg_encode(dir.file("src.wav"), c.ffmpeg_options, dir.file("ff.wav")));
    ASSERT_TRUE(tool_decode(false, dir.file("ff.wav"), dir.file("ff.pcm.wav"), &pcm));
    bar = std::max(bar, snr_db(src, pcm));

    Format pcm_fmt = pcm16(c.channels, c.rate);
    Format fmt = listed_format(c.proc, pcm_fmt, c.tag);
    ASSERT_FALSE(fmt.bytes.empty());
    Bytes coded;
    ASSERT_EQ(driver_convert(c.proc, pcm_fmt, fmt, src_bytes, &coded), MMSYSERR_NOERROR);
    ASSERT_TRUE(write_file(dir.file("ours.wav"),
                           make_wav(fmt.bytes.data(), fmt.size(), coded.data(), coded.size(), src.size() / c.channels)));
    for (bool sox : {true, false}) {
        SCOPED_TRACE(sox ? "sox" : "ffmpeg");
        ASSERT_TRUE(tool_decode(sox, dir.file("ours.wav"), dir.file("ours.pcm.wav"), &pcm));
        EXPECT_GE(pcm.size(), src.size());
        double snr = snr_db(src, pcm);
        printf("%s %s: ours %.2f dB, bar %.2f dB\n", c.name, sox ? "sox" : "ffmpeg", snr, bar);
        EXPECT_GE(snr, bar - 0.5);
    }
}

const LossyCase kLossy[] = {
    {"ima_mono_22k", ima_adpcm_driver_proc, WAVE_FORMAT_IMA_ADPCM, 1, 22050, "-e ima-adpcm", "-c:a adpcm_ima_wav"},
    {"ima_mono_44k", ima_adpcm_driver_proc, WAVE_FORMAT_IMA_ADPCM, 1, 44100, "-e ima-adpcm", "-c:a adpcm_ima_wav"},
    {"ima_stereo_22k", ima_adpcm_driver_proc, WAVE_FORMAT_IMA_ADPCM, 2, 22050, nullptr, "-c:a adpcm_ima_wav"},
    {"ima_stereo_44k", ima_adpcm_driver_proc, WAVE_FORMAT_IMA_ADPCM, 2, 44100, nullptr, "-c:a adpcm_ima_wav"},
    {"ms_mono_22k", ms_adpcm_driver_proc, WAVE_FORMAT_ADPCM, 1, 22050, "-e ms-adpcm", "-c:a adpcm_ms"},
    {"ms_mono_44k", ms_adpcm_driver_proc, WAVE_FORMAT_ADPCM, 1, 44100, "-e ms-adpcm", "-c:a adpcm_ms"},
    {"ms_stereo_22k", ms_adpcm_driver_proc, WAVE_FORMAT_ADPCM, 2, 22050, "-e ms-adpcm", "-c:a adpcm_ms"},
    {"ms_stereo_44k", ms_adpcm_driver_proc, WAVE_FORMAT_ADPCM, 2, 44100, "-e ms-adpcm", "-c:a adpcm_ms"},
    {"gsm_8k", gsm610_driver_proc, WAVE_FORMAT_GSM610, 1, 8000, "-e gsm-full-rate", "-c:a libgsm_ms"},
    {"gsm_16k", gsm610_driver_proc, WAVE_FORMAT_GSM610, 1, 16000, "-e gsm-full-rate", "-c:a libgsm_ms -strict unofficial"},
};
INSTANTIATE_TEST_SUITE_P(Codecs, LossyOracle, testing::ValuesIn(kLossy), case_name);

} // namespace
