// The built-in codecs, driven through the codec manager, against sox and ffmpeg: our encodings
// must decode in both tools (losslessly where the format is lossless, else about as well as the
// tools' own encodings decode), and our decoders must agree with the tools' decoders on files
// the tools wrote.
#include "needs.h"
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

enum Kind {
    kLossless, // wider PCM and float: exact both ways
    kSimple,   // 8-bit PCM, A-law, mu-law: lossy encoding, exact decoding
    kBlock,    // ADPCM and GSM: lossy, and the tools' decoders may round differently
};

struct Codec {
    const char *name;
    DWORD tag;
    unsigned bits; // of the listed format to pick (0: the only one)
    unsigned sub;  // sub-format of an extensible format
    Kind kind;
    const char *sox;    // sox output options that encode to this codec
    const char *ffmpeg; // ffmpeg options that encode to it
    bool sox_sets_bar;  // false where sox's encoder is no fair bar for ours (see kCodecs)
};

// sox narrows 16-bit samples to 8 bits by rounding; the PCM driver truncates, as ffmpeg does, so
// only ffmpeg's encoding sets its bar. sox's stereo IMA encoder writes a wrong header sample for
// the right channel, so only ffmpeg's stereo IMA sets that bar.
const Codec kCodecs[] = {
    {"pcm8", WAVE_FORMAT_PCM, 8, 0, kSimple, "-b 8 -e unsigned-integer", "-c:a pcm_u8", false},
    {"pcm24", WAVE_FORMAT_PCM, 24, 0, kLossless, "-b 24 -e signed-integer", "-c:a pcm_s24le", true},
    {"pcm32", WAVE_FORMAT_PCM, 32, 0, kLossless, "-b 32 -e signed-integer", "-c:a pcm_s32le", true},
    {"float32", WAVE_FORMAT_IEEE_FLOAT, 32, 0, kLossless, "-b 32 -e floating-point",
     "-c:a pcm_f32le", true},
    {"float64", WAVE_FORMAT_IEEE_FLOAT, 64, 0, kLossless, "-b 64 -e floating-point",
     "-c:a pcm_f64le", true},
    {"ext_pcm24", WAVE_FORMAT_EXTENSIBLE, 24, WAVE_FORMAT_PCM, kLossless, "-b 24 -e signed-integer",
     "-c:a pcm_s24le", true},
    {"ext_float32", WAVE_FORMAT_EXTENSIBLE, 32, WAVE_FORMAT_IEEE_FLOAT, kLossless,
     "-b 32 -e floating-point", "-c:a pcm_f32le", true},
    {"alaw", WAVE_FORMAT_ALAW, 0, 0, kSimple, "-e a-law", "-c:a pcm_alaw", true},
    {"mulaw", WAVE_FORMAT_MULAW, 0, 0, kSimple, "-e mu-law", "-c:a pcm_mulaw", true},
    {"ima", WAVE_FORMAT_IMA_ADPCM, 0, 0, kBlock, "-e ima-adpcm", "-c:a adpcm_ima_wav", true},
    {"ms", WAVE_FORMAT_ADPCM, 0, 0, kBlock, "-e ms-adpcm", "-c:a adpcm_ms", true},
    {"gsm", WAVE_FORMAT_GSM610, 0, 0, kBlock, "-e gsm-full-rate",
     "-c:a libgsm_ms -strict unofficial", true},
};

// The source signals. The adaptive codecs scale their steps to the signal: a loud one keeps
// them large, a quiet one (about -40 dBFS) keeps them small, and a fade-in from silence takes
// them through every size.
enum Signal { kLoud, kQuiet, kFadeIn };

struct OracleCase {
    const Codec *codec;
    unsigned channels;
    unsigned rate;
    Signal signal;
};

std::string case_name(const testing::TestParamInfo<OracleCase> &i)
{
    const char *signal = i.param.signal == kQuiet    ? "_quiet"
                         : i.param.signal == kFadeIn ? "_fade_in"
                                                     : "";
    return std::string(i.param.codec->name) + (i.param.channels == 1 ? "_mono_" : "_stereo_") +
           std::to_string(i.param.rate) + signal;
}

// Every codec in mono and stereo at 22.05 and 44.1 kHz; GSM (mono only) at 8 and 16 kHz. The
// adaptive codecs also take the quiet and the fading signal, in mono and stereo at 22.05 kHz
// (GSM at 8 kHz).
std::vector<OracleCase> cases(Kind kind)
{
    std::vector<OracleCase> v;
    for (const Codec &c : kCodecs) {
        if (c.kind != kind)
            continue;
        if (c.tag == WAVE_FORMAT_GSM610) {
            v.push_back({&c, 1, 8000, kLoud});
            v.push_back({&c, 1, 16000, kLoud});
            for (Signal signal : {kQuiet, kFadeIn})
                v.push_back({&c, 1, 8000, signal});
            continue;
        }
        for (unsigned ch : {1u, 2u})
            for (unsigned rate : {22050u, 44100u})
                v.push_back({&c, ch, rate, kLoud});
        if (kind == kBlock)
            for (Signal signal : {kQuiet, kFadeIn})
                for (unsigned ch : {1u, 2u})
                    v.push_back({&c, ch, 22050, signal});
    }
    return v;
}

// A second of the signal: the loud one is a sine at -6 dBFS with noise at about -30 dBFS.
std::vector<int16_t> source_signal(Signal signal, unsigned rate, unsigned channels)
{
    std::vector<int16_t> s = sine_plus_noise(rate, channels, 1.0);
    size_t frames = s.size() / channels;
    for (size_t i = 0; i < frames; i++) {
        double gain = signal == kQuiet ? 0.02 : signal == kFadeIn ? (double)i / frames : 1.0;
        for (unsigned c = 0; c < channels; c++)
            s[i * channels + c] = (int16_t)lround(s[i * channels + c] * gain);
    }
    return s;
}

// Decodes a WAV file with a tool to 16-bit PCM; false when the tool refuses it.
bool tool_decode(bool sox, const std::string &in, const std::string &out, std::vector<int16_t> *pcm)
{
    bool ok = sox ? sox_decode_pcm16(in, out) : ffmpeg_decode_pcm16(in, out);
    Bytes b;
    return ok && read_file(out, &b) && read_pcm16_wav(b, pcm);
}

Bytes as_bytes(const std::vector<int16_t> &v)
{
    return Bytes((const uint8_t *)v.data(), (const uint8_t *)(v.data() + v.size()));
}

std::vector<int16_t> as_samples(const Bytes &b)
{
    std::vector<int16_t> v(b.size() / 2);
    memcpy(v.data(), b.data(), v.size() * 2);
    return v;
}

int max_abs_diff(const std::vector<int16_t> &a, const std::vector<int16_t> &b)
{
    int m = 0;
    for (size_t i = 0; i < std::min(a.size(), b.size()); i++)
        m = std::max(m, std::abs(a[i] - b[i]));
    return m;
}

// The listed format of a codec for 16-bit PCM of the given channels and rate.
Format codec_format(const Codec &c, unsigned channels, unsigned rate)
{
    for (const Format &f : manager_formats(pcm16(channels, rate), c.tag)) {
        const WAVEFORMATEX *w = f.wfx();
        if (c.bits && w->wBitsPerSample != c.bits)
            continue;
        if (c.sub && (f.size() < sizeof(WAVEFORMATEXTENSIBLE) ||
                      ((const WAVEFORMATEXTENSIBLE *)w)->SubFormat.Data1 != c.sub))
            continue;
        return f;
    }
    return Format();
}

// A file of full-resolution samples (64-bit float), so that the tools' conversions to wide
// formats fill every bit.
Bytes wide_source(unsigned rate, unsigned channels)
{
    size_t frames = rate / 2;
    std::vector<double> s(frames * channels);
    for (size_t i = 0; i < frames; i++)
        for (unsigned c = 0; c < channels; c++)
            s[i * channels + c] = 0.5 * sin(2 * M_PI * (440.0 + 210.0 * c) * i / rate) +
                                  0.01 * sin(1.0 + i * 0.37 * (c + 1));
    WAVEFORMATEX w;
    memset(&w, 0, sizeof(w));
    w.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
    w.nChannels = (WORD)channels;
    w.nSamplesPerSec = rate;
    w.nBlockAlign = (WORD)(8 * channels);
    w.nAvgBytesPerSec = rate * 8 * channels;
    w.wBitsPerSample = 64;
    return make_wav(&w, sizeof(w), s.data(), s.size() * 8, (long long)frames);
}

// Per case: the source signal and our encoding of it, written as a WAV with our format.
class Oracle : public testing::TestWithParam<OracleCase> {
protected:
    void SetUp() override
    {
        HX_NEED_TOOLS("sox", "ffmpeg");
        const OracleCase &c = GetParam();
        src = source_signal(c.signal, c.rate, c.channels);
        ASSERT_TRUE(write_file(dir / "src.wav", make_pcm16_wav(src, c.channels, c.rate)));
        fmt = codec_format(*c.codec, c.channels, c.rate);
        ASSERT_FALSE(fmt.bytes.empty()) << "no listed format";
    }
    // Encodes the source with our codec into ours.wav.
    void encode_ours()
    {
        const OracleCase &c = GetParam();
        Bytes coded;
        ASSERT_EQ(manager_convert(pcm16(c.channels, c.rate), fmt, as_bytes(src), &coded),
                  MMSYSERR_NOERROR);
        long long fact = c.codec->kind == kBlock ? (long long)(src.size() / c.channels) : -1;
        ASSERT_TRUE(write_file(dir / "ours.wav", make_wav(fmt.bytes.data(), fmt.size(),
                                                          coded.data(), coded.size(), fact)));
    }
    // Has a tool encode `in` (a file in dir) to its own file of the codec, "sox.wav" or
    // "ffmpeg.wav", and returns that file parsed.
    void tool_encode(bool sox, const std::string &in, Wav *w)
    {
        const Codec &k = *GetParam().codec;
        std::string out = dir / (sox ? "sox.wav" : "ffmpeg.wav");
        ASSERT_TRUE(sox ? sox_encode(dir / (in), k.sox, out)
                        : ffmpeg_encode(dir / (in), k.ffmpeg, out));
        Bytes b;
        ASSERT_TRUE(read_file(out, &b));
        ASSERT_TRUE(parse_wav(b, w));
    }
    // Our decoding of a parsed file to 16-bit PCM.
    void decode_ours(const Wav &w, std::vector<int16_t> *pcm)
    {
        const OracleCase &c = GetParam();
        Bytes out;
        ASSERT_EQ(manager_convert(Format(w.fmt.data(), w.fmt.size()), pcm16(c.channels, c.rate),
                                  w.data, &out),
                  MMSYSERR_NOERROR);
        *pcm = as_samples(out);
    }
    TempDir dir;
    std::vector<int16_t> src;
    Format fmt;
};

// ffmpeg's ADPCM decoders round their predictions in their own way (MS ADPCM's towards zero),
// and a predictor of high gain at low frequencies adds those roundings up: on a quiet or fading
// signal that drift is as large as the codec's own error. There only sox, which decodes as the
// formats' reference decoders do, judges the ADPCM codecs.
bool ffmpeg_rounding_shows(const OracleCase &c)
{
    return c.signal != kLoud &&
           (c.codec->tag == WAVE_FORMAT_IMA_ADPCM || c.codec->tag == WAVE_FORMAT_ADPCM);
}

class LosslessOracle : public Oracle {};
class LossyOracle : public Oracle {};
class BlockOracle : public Oracle {};

TEST_P(LosslessOracle, OurEncodingDecodesExactlyInBothTools)
{
    ASSERT_NO_FATAL_FAILURE(encode_ours());
    for (bool sox : {true, false}) {
        SCOPED_TRACE(sox ? "decoded by sox" : "decoded by ffmpeg");
        std::vector<int16_t> pcm;
        ASSERT_TRUE(tool_decode(sox, dir / "ours.wav", dir / "ours.pcm.wav", &pcm));
        EXPECT_TRUE(pcm == src);
    }
}

TEST_P(LosslessOracle, OurDecoderAgreesWithTheToolsOnTheirFiles)
{
    const OracleCase &c = GetParam();
    ASSERT_TRUE(write_file(dir / "wide.wav", wide_source(c.rate, c.channels)));
    for (bool sox_file : {true, false}) {
        SCOPED_TRACE(sox_file ? "file by sox" : "file by ffmpeg");
        Wav w;
        ASSERT_NO_FATAL_FAILURE(tool_encode(sox_file, "wide.wav", &w));
        std::vector<int16_t> mine, theirs;
        ASSERT_NO_FATAL_FAILURE(decode_ours(w, &mine));
        std::string file = dir / (sox_file ? "sox.wav" : "ffmpeg.wav");
        // ffmpeg narrows the way we do (integers truncate, floats round to nearest).
        ASSERT_TRUE(tool_decode(false, file, dir / "t.pcm.wav", &theirs));
        EXPECT_TRUE(mine == theirs);
        // sox rounds integers to nearest instead: one step apart at most.
        ASSERT_TRUE(tool_decode(true, file, dir / "t.pcm.wav", &theirs));
        EXPECT_EQ(mine.size(), theirs.size());
        EXPECT_LE(max_abs_diff(mine, theirs), 1);
    }
}

// The tools' own encodings of the source, each decoded by its own tool, set the bar for ours.
TEST_P(LossyOracle, OurEncodingDecodesInBothToolsAsWellAsTheirOwn)
{
    const OracleCase &c = GetParam();
    double bar = -INFINITY;
    for (bool sox : {true, false}) {
        if (sox && !c.codec->sox_sets_bar)
            continue;
        if (sox && c.codec->tag == WAVE_FORMAT_IMA_ADPCM && c.channels == 2)
            continue;
        Wav w;
        ASSERT_NO_FATAL_FAILURE(tool_encode(sox, "src.wav", &w));
        std::vector<int16_t> pcm;
        std::string file = dir / (sox ? "sox.wav" : "ffmpeg.wav");
        ASSERT_TRUE(tool_decode(sox, file, file + ".pcm.wav", &pcm));
        bar = std::max(bar, snr_db(src, pcm));
    }
    ASSERT_NO_FATAL_FAILURE(encode_ours());
    for (bool sox : {true, false}) {
        if (!sox && ffmpeg_rounding_shows(c))
            continue;
        SCOPED_TRACE(sox ? "decoded by sox" : "decoded by ffmpeg");
        std::vector<int16_t> pcm;
        ASSERT_TRUE(tool_decode(sox, dir / "ours.wav", dir / "ours.pcm.wav", &pcm));
        EXPECT_GE(pcm.size(), src.size());
        EXPECT_GE(snr_db(src, pcm), bar - 0.5);
    }
}

TEST_P(LossyOracle, OurDecoderAgreesWithTheToolsOnTheirFiles)
{
    const OracleCase &c = GetParam();
    for (bool sox_file : {true, false}) {
        SCOPED_TRACE(sox_file ? "file by sox" : "file by ffmpeg");
        Wav w;
        ASSERT_NO_FATAL_FAILURE(tool_encode(sox_file, "src.wav", &w));
        std::vector<int16_t> mine;
        ASSERT_NO_FATAL_FAILURE(decode_ours(w, &mine));
        for (bool sox : {true, false}) {
            SCOPED_TRACE(sox ? "compared with sox" : "compared with ffmpeg");
            std::vector<int16_t> theirs;
            ASSERT_TRUE(tool_decode(sox, dir / (sox_file ? "sox.wav" : "ffmpeg.wav"),
                                    dir / "t.pcm.wav", &theirs));
            EXPECT_EQ(mine.size(), theirs.size());
            if (sox || c.codec->kind == kSimple) {
                // sox reconstructs ADPCM and GSM as the formats' reference decoders do, and so
                // do we; the simple codecs decode exactly everywhere.
                EXPECT_TRUE(mine == theirs);
            } else if (!ffmpeg_rounding_shows(c)) {
                // ffmpeg rounds some ADPCM predictions differently; it must still agree with
                // us far better than the codec approximates its input.
                EXPECT_GE(snr_db(theirs, mine), snr_db(src, theirs) + 3.0);
            }
        }
    }
}

TEST_P(BlockOracle, RoundTripOfAToolsFileKeepsItsDataSize)
{
    const OracleCase &c = GetParam();
    for (bool sox_file : {true, false}) {
        SCOPED_TRACE(sox_file ? "file by sox" : "file by ffmpeg");
        Wav w;
        ASSERT_NO_FATAL_FAILURE(tool_encode(sox_file, "src.wav", &w));
        Format file_fmt(w.fmt.data(), w.fmt.size());
        std::vector<int16_t> pcm;
        ASSERT_NO_FATAL_FAILURE(decode_ours(w, &pcm));
        Bytes again;
        ASSERT_EQ(manager_convert(pcm16(c.channels, c.rate), file_fmt, as_bytes(pcm), &again),
                  MMSYSERR_NOERROR);
        // GSM has whole blocks only: sox counts its pad byte into the data chunk.
        size_t whole =
            c.codec->tag == WAVE_FORMAT_GSM610 ? w.data.size() - w.data.size() % 65 : w.data.size();
        EXPECT_EQ(again.size(), whole);
    }
}

INSTANTIATE_TEST_SUITE_P(Codecs, LosslessOracle, testing::ValuesIn(cases(kLossless)), case_name);
INSTANTIATE_TEST_SUITE_P(Codecs, LossyOracle, testing::ValuesIn([] {
                             std::vector<OracleCase> v = cases(kSimple), b = cases(kBlock);
                             v.insert(v.end(), b.begin(), b.end());
                             return v;
                         }()),
                         case_name);
// The data size does not depend on the signal: the loud one alone.
INSTANTIATE_TEST_SUITE_P(Codecs, BlockOracle, testing::ValuesIn([] {
                             std::vector<OracleCase> v = cases(kBlock);
                             v.erase(std::remove_if(
                                         v.begin(), v.end(),
                                         [](const OracleCase &c) { return c.signal != kLoud; }),
                                     v.end());
                             return v;
                         }()),
                         case_name);

// Formats as users' files may carry them, unlike the ones the drivers list: the encoder must
// write exactly these, and sox (which honours every field) must decode the result as we do.
struct FileFormatCase {
    const char *name;
    unsigned channels;
    Format (*make)(unsigned channels, unsigned rate);
};

Format ima_small_blocks(unsigned ch, unsigned rate)
{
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
Format ms_own_table(unsigned ch, unsigned rate)
{
    const int16_t coefs[kOwnCoefs][2] = {{256, 0}, {448, -192}, {0, 0},      {192, 64},
                                         {240, 0}, {460, -208}, {392, -232}, {128, 64}};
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
    {"ima_36_byte_blocks_mono", 1, ima_small_blocks},
    {"ima_36_byte_blocks_stereo", 2, ima_small_blocks},
    {"ms_own_table_mono", 1, ms_own_table},
    {"ms_own_table_stereo", 2, ms_own_table},
};

class FileFormat : public testing::TestWithParam<FileFormatCase> {};

TEST_P(FileFormat, EncoderWritesExactlyTheFormatItIsOpenedWith)
{
    HX_NEED_TOOLS("sox");
    const FileFormatCase &c = GetParam();
    const unsigned rate = 22050;
    TempDir dir;
    std::vector<int16_t> src = sine_plus_noise(rate, c.channels, 0.5);
    Format fmt = c.make(c.channels, rate);
    unsigned spb = ((const IMAADPCMWAVEFORMAT *)fmt.wfx())->wSamplesPerBlock;
    unsigned ba = fmt.wfx()->nBlockAlign;
    Bytes coded, mine;
    ASSERT_EQ(manager_convert(pcm16(c.channels, rate), fmt, as_bytes(src), &coded),
              MMSYSERR_NOERROR);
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
    ASSERT_EQ(manager_convert(fmt, pcm16(c.channels, rate), coded, &mine), MMSYSERR_NOERROR);
    ASSERT_TRUE(write_file(dir / "ours.wav", make_wav(fmt.bytes.data(), fmt.size(), coded.data(),
                                                      coded.size(), frames)));
    std::vector<int16_t> theirs;
    ASSERT_TRUE(tool_decode(true, dir / "ours.wav", dir / "ours.pcm.wav", &theirs));
    EXPECT_TRUE(as_samples(mine) == theirs);
    EXPECT_GE(snr_db(src, theirs), 25.0);
}

INSTANTIATE_TEST_SUITE_P(Codecs, FileFormat, testing::ValuesIn(kFileFormats),
                         [](const testing::TestParamInfo<FileFormatCase> &i) {
                             return std::string(i.param.name);
                         });

} // namespace
