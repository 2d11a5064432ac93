// The built-in codecs against sox and ffmpeg: our encodings must decode in both tools about as
// well as the tools' own encodings do, and our decoders must agree with the tools' decoders on
// files the tools wrote.
#include "audio_oracle.h"
#include "codec_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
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
    const char *sox_options;    // sox output options for its own encoder
    const char *ffmpeg_options; // ffmpeg options for its own encoder
    bool sox_sets_bar;          // false where sox's encoder has a known fault
};

std::string case_name(const testing::TestParamInfo<LossyCase> &i) { return i.param.name; }

// Decodes a WAV file with a tool; false when the tool refuses it.
bool tool_decode(bool sox, const std::string &in, const std::string &out, std::vector<int16_t> *pcm) {
    bool ok = sox ? sox_decode_pcm16(in, out) : ffmpeg_decode_pcm16(in, out);
    Bytes b;
    return ok && read_file(out, &b) && read_pcm16_wav(b, pcm);
}

Bytes as_bytes(const std::vector<int16_t> &v) {
    return Bytes((const uint8_t *)v.data(), (const uint8_t *)(v.data() + v.size()));
}

std::vector<int16_t> as_samples(const Bytes &b) {
    std::vector<int16_t> v(b.size() / 2);
    memcpy(v.data(), b.data(), v.size() * 2);
    return v;
}

// Per case: the source signal, and the files that sox and ffmpeg encode from it.
class LossyOracle : public testing::TestWithParam<LossyCase> {
protected:
    void SetUp() override {
        if (!have_tool("sox") || !have_tool("ffmpeg")) GTEST_SKIP() << "sox or ffmpeg is not installed";
        const LossyCase &c = GetParam();
        src = sine_plus_noise(c.rate, c.channels, 1.0);
        ASSERT_TRUE(write_file(dir.file("src.wav"), make_pcm16_wav(src, c.channels, c.rate)));
        ASSERT_TRUE(sox_encode(dir.file("src.wav"), c.sox_options, dir.file("sox.wav")));
        ASSERT_TRUE(ffmpeg_encode(dir.file("src.wav"), c.ffmpeg_options, dir.file("ffmpeg.wav")));
    }
    // The file a tool encoded, parsed.
    void tool_file(bool sox, Wav *w) {
        Bytes b;
        ASSERT_TRUE(read_file(dir.file(sox ? "sox.wav" : "ffmpeg.wav"), &b));
        ASSERT_TRUE(parse_wav(b, w));
        ASSERT_EQ(fmt_tag(*w), GetParam().tag);
    }
    TempDir dir;
    std::vector<int16_t> src;
};

TEST_P(LossyOracle, OurEncodingDecodesInBothToolsAsWellAsTheirOwn) {
    const LossyCase &c = GetParam();
    // The tools' own encodings, each decoded by its own tool, set the bar.
    double bar = -INFINITY;
    std::vector<int16_t> pcm;
    if (c.sox_sets_bar) {
        ASSERT_TRUE(tool_decode(true, dir.file("sox.wav"), dir.file("sox.pcm.wav"), &pcm));
        bar = std::max(bar, snr_db(src, pcm));
    }
    ASSERT_TRUE(tool_decode(false, dir.file("ffmpeg.wav"), dir.file("ffmpeg.pcm.wav"), &pcm));
    bar = std::max(bar, snr_db(src, pcm));

    Format pcm_fmt = pcm16(c.channels, c.rate);
    Format fmt = listed_format(c.proc, pcm_fmt, c.tag);
    ASSERT_FALSE(fmt.bytes.empty());
    Bytes coded;
    ASSERT_EQ(driver_convert(c.proc, pcm_fmt, fmt, as_bytes(src), &coded), MMSYSERR_NOERROR);
    ASSERT_TRUE(write_file(dir.file("ours.wav"), make_wav(fmt.bytes.data(), fmt.size(), coded.data(),
                                                          coded.size(), src.size() / c.channels)));
    for (bool sox : {true, false}) {
        SCOPED_TRACE(sox ? "decoded by sox" : "decoded by ffmpeg");
        ASSERT_TRUE(tool_decode(sox, dir.file("ours.wav"), dir.file("ours.pcm.wav"), &pcm));
        EXPECT_GE(pcm.size(), src.size());
        EXPECT_GE(snr_db(src, pcm), bar - 0.5);
    }
}

TEST_P(LossyOracle, OurDecoderAgreesWithTheToolsOnTheirFiles) {
    const LossyCase &c = GetParam();
    for (bool sox_file : {true, false}) {
        SCOPED_TRACE(sox_file ? "file by sox" : "file by ffmpeg");
        Wav w;
        tool_file(sox_file, &w);
        Bytes ours;
        ASSERT_EQ(driver_convert(c.proc, Format(w.fmt.data(), w.fmt.size()), pcm16(c.channels, c.rate), w.data, &ours),
                  MMSYSERR_NOERROR);
        std::vector<int16_t> mine = as_samples(ours);
        for (bool sox : {true, false}) {
            SCOPED_TRACE(sox ? "compared with sox" : "compared with ffmpeg");
            std::vector<int16_t> theirs;
            ASSERT_TRUE(tool_decode(sox, dir.file(sox_file ? "sox.wav" : "ffmpeg.wav"), dir.file("t.pcm.wav"), &theirs));
            EXPECT_EQ(mine.size(), theirs.size());
            if (sox) {
                // sox reconstructs as the formats' reference decoders do, and so do we.
                EXPECT_TRUE(mine == theirs);
            } else {
                // ffmpeg rounds some predictions differently; it must still agree with us far
                // better than the codec approximates its input.
                EXPECT_GE(snr_db(theirs, mine), snr_db(src, theirs) + 3.0);
            }
        }
    }
}

TEST_P(LossyOracle, RoundTripOfAToolsFileKeepsItsDataSize) {
    const LossyCase &c = GetParam();
    for (bool sox_file : {true, false}) {
        SCOPED_TRACE(sox_file ? "file by sox" : "file by ffmpeg");
        Wav w;
        tool_file(sox_file, &w);
        Format fmt(w.fmt.data(), w.fmt.size());
        Bytes pcm, again;
        ASSERT_EQ(driver_convert(c.proc, fmt, pcm16(c.channels, c.rate), w.data, &pcm), MMSYSERR_NOERROR);
        ASSERT_EQ(driver_convert(c.proc, pcm16(c.channels, c.rate), fmt, pcm, &again), MMSYSERR_NOERROR);
        // GSM has whole blocks only; a writer's odd pad byte inside the data chunk is no block.
        size_t whole = c.tag == WAVE_FORMAT_GSM610 ? w.data.size() - w.data.size() % 65 : w.data.size();
        EXPECT_EQ(again.size(), whole);
    }
}

const LossyCase kLossy[] = {
    {"ima_mono_22k", ima_adpcm_driver_proc, WAVE_FORMAT_IMA_ADPCM, 1, 22050, "-e ima-adpcm", "-c:a adpcm_ima_wav", true},
    {"ima_mono_44k", ima_adpcm_driver_proc, WAVE_FORMAT_IMA_ADPCM, 1, 44100, "-e ima-adpcm", "-c:a adpcm_ima_wav", true},
    {"ima_stereo_22k", ima_adpcm_driver_proc, WAVE_FORMAT_IMA_ADPCM, 2, 22050, "-e ima-adpcm", "-c:a adpcm_ima_wav", false},
    {"ima_stereo_44k", ima_adpcm_driver_proc, WAVE_FORMAT_IMA_ADPCM, 2, 44100, "-e ima-adpcm", "-c:a adpcm_ima_wav", false},
    {"ms_mono_22k", ms_adpcm_driver_proc, WAVE_FORMAT_ADPCM, 1, 22050, "-e ms-adpcm", "-c:a adpcm_ms", true},
    {"ms_mono_44k", ms_adpcm_driver_proc, WAVE_FORMAT_ADPCM, 1, 44100, "-e ms-adpcm", "-c:a adpcm_ms", true},
    {"ms_stereo_22k", ms_adpcm_driver_proc, WAVE_FORMAT_ADPCM, 2, 22050, "-e ms-adpcm", "-c:a adpcm_ms", true},
    {"ms_stereo_44k", ms_adpcm_driver_proc, WAVE_FORMAT_ADPCM, 2, 44100, "-e ms-adpcm", "-c:a adpcm_ms", true},
    {"gsm_8k", gsm610_driver_proc, WAVE_FORMAT_GSM610, 1, 8000, "-e gsm-full-rate", "-c:a libgsm_ms", true},
    {"gsm_16k", gsm610_driver_proc, WAVE_FORMAT_GSM610, 1, 16000, "-e gsm-full-rate", "-c:a libgsm_ms -strict unofficial", true},
};
INSTANTIATE_TEST_SUITE_P(Codecs, LossyOracle, testing::ValuesIn(kLossy), case_name);

} // namespace

namespace {

// Formats as users' files may carry them, unlike the ones the drivers list: the encoder must
// write exactly these, and sox (which honours every field) must decode the result as we do.
struct FileFormatCase {
    const char *name;
    DRIVERPROC proc;
    unsigned channels;
    Format (*make)(unsigned channels, unsigned rate);
};

Format ima_small_blocks(unsigned ch, unsigned rate) {
    IMAADPCMWAVEFORMAT w;
    memset(&w, 0, sizeof(w));
    w.wfx.wFormatTag = WAVE_FORMAT_IMA_ADPCM;
    w.wfx.nChannels = (WORD)ch;
    w.wfx.nSamplesPerSec = rate;
    w.wfx.nBlockAlign = (WORD)(36 * ch);
    w.wfx.nAvgBytesPerSec = 16000; // wrong, as some writers leave it
    w.wfx.wBitsPerSample = 4;
    w.wfx.cbSize = 2;
    w.wSamplesPerBlock = 65;
    return Format(&w, sizeof(w));
}

// A coefficient table of our own (eight pairs, since sox wants at least the usual seven; two
// differ from the usual ones) and fewer samples than the block could hold.
const unsigned kOwnCoefs = 8;
Format ms_own_table(unsigned ch, unsigned rate) {
    const int16_t coefs[kOwnCoefs][2] = {{256, 0}, {448, -192}, {0, 0}, {192, 64}, {240, 0}, {460, -208}, {392, -232}, {128, 64}};
    uint8_t b[sizeof(WAVEFORMATEX) + 4 + sizeof(coefs)];
    WAVEFORMATEX w;
    memset(&w, 0, sizeof(w));
    w.wFormatTag = WAVE_FORMAT_ADPCM;
    w.nChannels = (WORD)ch;
    w.nSamplesPerSec = rate;
    w.nBlockAlign = (WORD)(300 * ch);
    w.wBitsPerSample = 4;
    w.cbSize = 4 + sizeof(coefs);
    unsigned spb = 2 + (300 - 7) * 2 - 20;
    w.nAvgBytesPerSec = rate * w.nBlockAlign / spb;
    memcpy(b, &w, sizeof(w));
    uint16_t extra[2] = {(uint16_t)spb, kOwnCoefs};
    memcpy(b + sizeof(w), extra, 4);
    memcpy(b + sizeof(w) + 4, coefs, sizeof(coefs));
    return Format(b, sizeof(b));
}

const FileFormatCase kFileFormats[] = {
    {"ima_36_byte_blocks_mono", ima_adpcm_driver_proc, 1, ima_small_blocks},
    {"ima_36_byte_blocks_stereo", ima_adpcm_driver_proc, 2, ima_small_blocks},
    {"ms_own_table_mono", ms_adpcm_driver_proc, 1, ms_own_table},
    {"ms_own_table_stereo", ms_adpcm_driver_proc, 2, ms_own_table},
};

class FileFormat : public testing::TestWithParam<FileFormatCase> {};

TEST_P(FileFormat, EncoderWritesExactlyTheFormatItIsOpenedWith) {
    if (!have_tool("sox")) GTEST_SKIP() << "sox is not installed";
    const FileFormatCase &c = GetParam();
    const unsigned rate = 22050;
    TempDir dir;
    std::vector<int16_t> src = sine_plus_noise(rate, c.channels, 0.5);
    Format fmt = c.make(c.channels, rate);
    unsigned spb = ((const IMAADPCMWAVEFORMAT *)fmt.wfx())->wSamplesPerBlock;
    unsigned ba = fmt.wfx()->nBlockAlign;
    Bytes coded, mine;
    ASSERT_EQ(driver_convert(c.proc, pcm16(c.channels, rate), fmt, as_bytes(src), &coded), MMSYSERR_NOERROR);
    size_t frames = src.size() / c.channels;
    EXPECT_EQ(coded.size() / ba, frames / spb);
    if (fmt.wfx()->wFormatTag == WAVE_FORMAT_ADPCM) {
        bool own_pair_used = false;
        for (size_t b = 0; b + ba <= coded.size(); b += ba) {
            for (unsigned ch = 0; ch < c.channels; ch++) {
                ASSERT_LT(coded[b + ch], kOwnCoefs) << "predictor outside the table";
                own_pair_used |= coded[b + ch] == 1 || coded[b + ch] == 7;
            }
        }
        EXPECT_TRUE(own_pair_used);
    }
    ASSERT_EQ(driver_convert(c.proc, fmt, pcm16(c.channels, rate), coded, &mine), MMSYSERR_NOERROR);
    ASSERT_TRUE(write_file(dir.file("ours.wav"), make_wav(fmt.bytes.data(), fmt.size(), coded.data(), coded.size(), frames)));
    std::vector<int16_t> theirs;
    ASSERT_TRUE(tool_decode(true, dir.file("ours.wav"), dir.file("ours.pcm.wav"), &theirs));
    EXPECT_TRUE(as_samples(mine) == theirs);
    EXPECT_GE(snr_db(src, theirs), 25.0);
}

INSTANTIATE_TEST_SUITE_P(Codecs, FileFormat, testing::ValuesIn(kFileFormats),
                         [](const testing::TestParamInfo<FileFormatCase> &i) { return std::string(i.param.name); });

} // namespace
