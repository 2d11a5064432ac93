/*
 * Builds and parses RIFF/WAVE files held in byte vectors, has sox and ffmpeg convert files on
 * disk, and makes and compares 16-bit signals. The PCM pair sits on the general pair:
 * make_pcm16_wav composes a fmt record for make_wav, and read_pcm16_wav checks what parse_wav
 * extracted. The tool wrappers take paths, so bytes must be written out before a call and read
 * back after it. No state lasts between calls. Samples and the RIFF size are copied with memcpy,
 * which needs a little-endian host.
 */
#include "audio_oracle.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <unistd.h>

#include "byte_order.h"
#include "test_support.h"

namespace audio_oracle {

namespace {

using hxtest::shell_quote;

/* Runs a shell command with its output discarded; true when it exits with 0. */
bool run(const std::string &command) { return hxtest::run(command).status == 0; }

uint32_t get16(const uint8_t *p) { return get_le16(p); }
uint32_t get32(const uint8_t *p) { return get_le32(p); }
// Gives 0 for a field that would end past the chunk, so a short fmt record is not read out of
// bounds. A size other than 2 reads four bytes.
uint32_t fmt_field(const Wav &w, size_t off, size_t size)
{
    if (w.fmt.size() < off + size)
        return 0;
    return size == 2 ? get16(&w.fmt[off]) : get32(&w.fmt[off]);
}

} // namespace

Bytes make_wav(const void *fmt, size_t fmt_len, const void *data, size_t data_len,
               long long fact_samples)
{
    Bytes b;
    hxtest::put_id(b, "RIFF");
    hxtest::put32(b, 0);
    hxtest::put_id(b, "WAVE");
    hxtest::put_id(b, "fmt ");
    hxtest::put32(b, (uint32_t)fmt_len);
    const uint8_t *f = (const uint8_t *)fmt;
    b.insert(b.end(), f, f + fmt_len);
    // The pad byte is left out of the chunk's own length but counted in the RIFF size.
    if (fmt_len & 1)
        b.push_back(0);
    if (fact_samples >= 0) {
        hxtest::put_id(b, "fact");
        hxtest::put32(b, 4);
        hxtest::put32(b, (uint32_t)fact_samples);
    }
    hxtest::put_id(b, "data");
    hxtest::put32(b, (uint32_t)data_len);
    const uint8_t *d = (const uint8_t *)data;
    b.insert(b.end(), d, d + data_len);
    if (data_len & 1)
        b.push_back(0);
    // The RIFF size is known only now, so it replaces the 0 written at offset 4. It leaves out the
    // first 8 bytes: a 16-byte fmt and 4 data bytes without fact make a 48-byte file and a size of
    // 40.
    uint32_t riff = (uint32_t)(b.size() - 8);
    memcpy(&b[4], &riff, 4);
    return b;
}

bool parse_wav(const Bytes &file, Wav *out)
{
    *out = Wav();
    if (file.size() < 12 || memcmp(&file[0], "RIFF", 4) != 0 || memcmp(&file[8], "WAVE", 4) != 0)
        return false;
    bool have_fmt = false, have_data = false;
    size_t pos = 12;
    while (pos + 8 <= file.size()) {
        const uint8_t *h = &file[pos];
        // 64 bits wide, so that body + len cannot wrap for a length near 4 GiB and slip past the
        // checks below.
        uint64_t len = get32(h + 4);
        size_t body = pos + 8;
        if (memcmp(h, "data", 4) == 0) {
            // With data at offset 44 of a 60-byte file, a claimed length of 0xFFFFFFFF becomes 16;
            // pos then reaches the end and the loop stops.
            if (body + len > file.size())
                len = file.size() - body;
            out->data.assign(file.begin() + body, file.begin() + body + len);
            have_data = true;
        } else {
            if (body + len > file.size())
                return false;
            if (memcmp(h, "fmt ", 4) == 0) {
                out->fmt.assign(file.begin() + body, file.begin() + body + len);
                have_fmt = true;
            } else if (memcmp(h, "fact", 4) == 0 && len >= 4) {
                out->has_fact = true;
                out->fact_samples = get32(&file[body]);
            }
        }
        pos = body + len + (len & 1);
    }
    return have_fmt && have_data && out->fmt.size() >= 16;
}

uint16_t fmt_tag(const Wav &w) { return (uint16_t)fmt_field(w, 0, 2); }
uint16_t fmt_channels(const Wav &w) { return (uint16_t)fmt_field(w, 2, 2); }
uint32_t fmt_rate(const Wav &w) { return fmt_field(w, 4, 4); }
uint16_t fmt_block_align(const Wav &w) { return (uint16_t)fmt_field(w, 12, 2); }
uint16_t fmt_bits(const Wav &w) { return (uint16_t)fmt_field(w, 14, 2); }

Bytes make_pcm16_wav(const std::vector<int16_t> &samples, unsigned channels, unsigned rate)
{
    Bytes fmt;
    hxtest::put16(fmt, 1);
    hxtest::put16(fmt, (uint16_t)channels);
    hxtest::put32(fmt, rate);
    hxtest::put32(fmt, rate * 2 * channels);
    hxtest::put16(fmt, (uint16_t)(2 * channels));
    hxtest::put16(fmt, 16);
    return make_wav(fmt.data(), fmt.size(), samples.data(), samples.size() * 2);
}

bool read_pcm16_wav(const Bytes &file, std::vector<int16_t> *samples, unsigned *channels,
                    unsigned *rate)
{
    Wav w;
    if (!parse_wav(file, &w))
        return false;
    uint16_t tag = fmt_tag(w);
    // 0xFFFE is WAVE_FORMAT_EXTENSIBLE: the real tag is the first two bytes of the SubFormat GUID
    // at offset 24, hence the minimum of 26 bytes.
    if (tag == 0xFFFE && w.fmt.size() >= 26)
        tag = (uint16_t)get16(&w.fmt[24]);
    // Nothing has been stored through the pointers yet, so a refused file leaves the caller's
    // values alone.
    if (tag != 1 || fmt_bits(w) != 16)
        return false;
    samples->resize(w.data.size() / 2);
    memcpy(samples->data(), w.data.data(), samples->size() * 2);
    if (channels)
        *channels = fmt_channels(w);
    if (rate)
        *rate = fmt_rate(w);
    return true;
}

bool have_tool(const std::string &name) { return hxtest::have_tool(name.c_str()); }

bool sox_decode_pcm16(const std::string &in, const std::string &out)
{
    return run("sox -D " + shell_quote(in) + " -b 16 -e signed-integer " + shell_quote(out));
}

bool ffmpeg_decode_pcm16(const std::string &in, const std::string &out)
{
    // -nostdin keeps ffmpeg from reading the terminal, and -y lets it overwrite an existing
    // output.
    return run("ffmpeg -nostdin -v error -y -i " + shell_quote(in) +
               " -c:a pcm_s16le -f wav -bitexact " + shell_quote(out));
}

bool sox_encode(const std::string &in, const std::string &options, const std::string &out)
{
    // The options go in unquoted so that the shell splits them into words; standing just before
    // the output name, they apply to the output.
    return run("sox -D " + shell_quote(in) + " " + options + " " + shell_quote(out));
}

bool ffmpeg_encode(const std::string &in, const std::string &options, const std::string &out)
{
    return run("ffmpeg -nostdin -v error -y -i " + shell_quote(in) + " " + options +
               " -f wav -bitexact " + shell_quote(out));
}

std::vector<int16_t> sine_plus_noise(unsigned rate, unsigned channels, double seconds,
                                     uint32_t seed)
{
    size_t frames = (size_t)(rate * seconds);
    std::vector<int16_t> s(frames * channels);
    uint32_t x = seed * 2654435761u + 1;
    const double pi = 3.14159265358979323846;
    for (size_t i = 0; i < frames; i++) {
        for (unsigned c = 0; c < channels; c++) {
            double f = 440.0 * (c + 1) + 37.0 * c;
            double v = 16384.0 * sin(2 * pi * f * (double)i / rate);
            // One generator runs through all channels, so the noise depends on the channel count
            // as well as the seed.
            x = x * 1664525u + 1013904223u;
            // The upper 16 bits become noise from -1000 to just under 1000: 49152 gives (0.75 -
            // 0.5) * 2000 = 500.
            v += ((double)(x >> 16) / 65536.0 - 0.5) * 2.0 * 1000.0;
            long r = lround(v);
            s[i * channels + c] = (int16_t)(r > 32767 ? 32767 : (r < -32768 ? -32768 : r));
        }
    }
    return s;
}

double snr_db_at_lag(const std::vector<int16_t> &ref, const std::vector<int16_t> &test,
                     unsigned channels, int lag)
{
    double sig = 0, err = 0;
    long long frames_ref = (long long)(ref.size() / channels);
    long long frames_test = (long long)(test.size() / channels);
    for (long long i = 0; i < frames_ref; i++) {
        long long j = i + lag;
        // Frames without a partner count in neither sum, so a shift does not lower the result by
        // itself.
        if (j < 0 || j >= frames_test)
            continue;
        for (unsigned c = 0; c < channels; c++) {
            double r = ref[i * channels + c], t = test[j * channels + c];
            sig += r * r;
            err += (r - t) * (r - t);
        }
    }
    if (err == 0)
        return std::numeric_limits<double>::infinity();
    // A constant 1000 against 990 gives 10 * log10(1000000 / 100) = 40 dB.
    return 10.0 * log10(sig / err);
}

double snr_db(const std::vector<int16_t> &ref, const std::vector<int16_t> &test)
{
    // As one channel, each interleaved sample is its own frame, so the channel count is not
    // needed.
    return snr_db_at_lag(ref, test, 1, 0);
}

// Tries each lag in turn, so the time grows with frames times 2 * max_lag + 1. With one channel,
// ref 0 5 0 and test 0 0 5 score 25 at lag 1 and 0 at lags -1 and 0, so 1 is returned;
// snr_db_at_lag takes the same sign.
int best_lag(const std::vector<int16_t> &ref, const std::vector<int16_t> &test, unsigned channels,
             int max_lag)
{
    long long frames_ref = (long long)(ref.size() / channels);
    long long frames_test = (long long)(test.size() / channels);
    int best = 0;
    double best_c = -std::numeric_limits<double>::infinity();
    for (int lag = -max_lag; lag <= max_lag; lag++) {
        double c = 0;
        for (long long i = 0; i < frames_ref; i++) {
            long long j = i + lag;
            if (j < 0 || j >= frames_test)
                continue;
            c += (double)ref[i * channels] * test[j * channels];
        }
        // Strictly greater: among equal scores the lowest lag wins, so two silent signals return
        // -max_lag.
        if (c > best_c) {
            best_c = c;
            best = lag;
        }
    }
    return best;
}

} // namespace audio_oracle
