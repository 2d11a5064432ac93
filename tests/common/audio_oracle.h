// Helpers for tests that check audio codecs against outside tools (sox, ffmpeg): building and
// reading RIFF/WAVE files, running the tools in a scratch folder, test signals, and measures of
// agreement (SNR, best alignment by cross-correlation).
//
// Files are byte vectors; WAV files are built from a raw fmt chunk and raw data, so that a test
// controls every byte of the format record it hands a tool.
#ifndef HALVEX_TESTS_AUDIO_ORACLE_H
#define HALVEX_TESTS_AUDIO_ORACLE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "test_support.h"

namespace audio_oracle {

using hxtest::Bytes;
using hxtest::read_file;
using hxtest::TempDir;
using hxtest::write_file;

// ---- files ----------------------------------------------------------------------------------

// A RIFF/WAVE file with the given fmt chunk bytes (written as they are, padded to even length)
// and data. A fact chunk holding fact_samples comes before the data when fact_samples >= 0
// (readers expect one for compressed formats).
Bytes make_wav(const void *fmt, size_t fmt_len, const void *data, size_t data_len,
               long long fact_samples = -1);

// The parts of a parsed WAV file: the fmt chunk's bytes and the data chunk's bytes.
struct Wav {
    Bytes fmt;
    Bytes data;
    bool has_fact = false;
    uint32_t fact_samples = 0;
};
// Parses a RIFF/WAVE file (chunks in any order, odd chunks padded); false when fmt or data is
// missing or a chunk runs past the end. A data chunk that claims more than the file holds (as
// streamed writers leave it) is cut at the end of the file.
bool parse_wav(const Bytes &file, Wav *out);

// fmt fields read from a parsed fmt chunk.
uint16_t fmt_tag(const Wav &w);
uint16_t fmt_channels(const Wav &w);
uint32_t fmt_rate(const Wav &w);
uint16_t fmt_block_align(const Wav &w);
uint16_t fmt_bits(const Wav &w);

// A 16-bit PCM WAV (16-byte fmt chunk) of interleaved samples.
Bytes make_pcm16_wav(const std::vector<int16_t> &samples, unsigned channels, unsigned rate);
// The samples of a 16-bit PCM WAV; false when the file is not one.
bool read_pcm16_wav(const Bytes &file, std::vector<int16_t> *samples, unsigned *channels = nullptr,
                    unsigned *rate = nullptr);

// ---- tools ----------------------------------------------------------------------------------
// True when the named program (sox, ffmpeg) can be run.
bool have_tool(const std::string &name);
// Decodes any WAV the tool reads to 16-bit PCM WAV (sox without dither; ffmpeg's pcm_s16le).
bool sox_decode_pcm16(const std::string &in, const std::string &out);
bool ffmpeg_decode_pcm16(const std::string &in, const std::string &out);
// Encodes with the tool: sox with the given output options (e.g. "-e ima-adpcm"), ffmpeg with
// the given codec options (e.g. "-c:a adpcm_ima_wav").
bool sox_encode(const std::string &in, const std::string &options, const std::string &out);
bool ffmpeg_encode(const std::string &in, const std::string &options, const std::string &out);

// ---- signals and measures ---------------------------------------------------------------------
// A test signal: per channel a sine (channel c at 440 * (c + 1) + 37 * c Hz, so channels differ)
// at -6 dBFS plus white noise at about -30 dBFS, deterministic for a seed.
std::vector<int16_t> sine_plus_noise(unsigned rate, unsigned channels, double seconds,
                                     uint32_t seed = 1);

// SNR in dB of test against ref over the first min(len) samples (interleaved alike); a
// perfect match gives +infinity.
double snr_db(const std::vector<int16_t> &ref, const std::vector<int16_t> &test);
// The lag (test delayed by lag frames relative to ref, in -max_lag..max_lag) that maximises the
// cross-correlation of the first channel.
int best_lag(const std::vector<int16_t> &ref, const std::vector<int16_t> &test, unsigned channels,
             int max_lag);
// SNR after shifting test by lag frames (positive: test starts later).
double snr_db_at_lag(const std::vector<int16_t> &ref, const std::vector<int16_t> &test,
                     unsigned channels, int lag);

} // namespace audio_oracle

#endif
