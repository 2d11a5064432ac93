/* Shared pieces of the fuzz targets: reading structured values from the fuzzer's bytes, checks
 * that stop the run with a message, scratch folders, the MPEG Layer-3 driver registered in
 * process, and the building blocks of generated seed inputs (tones, encoded streams, RIFF/WAVE
 * headers, packed files).
 *
 * Every target defines LLVMFuzzerTestOneInput and fuzz_seeds(). Built with libFuzzer the target
 * writes its seeds into $HALVEX_FUZZ_WRITE_SEEDS and exits when that variable is set; built for
 * the ordinary suite, tests/fuzz/replay_test.cpp runs the seeds and every kept crash through it. */
#ifndef HALVEX_FUZZ_SUPPORT_H
#define HALVEX_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "acm.h"
#include "acmdrv.h"
#include "test_support.h"

using hxtest::Bytes;
using hxtest::list_dir;
using hxtest::packed_file;
using hxtest::put16;
using hxtest::put32;
using hxtest::put_bytes;
using hxtest::put_text;
using hxtest::read_file;
using hxtest::wave_header_block;
using hxtest::write_file;

/* A named seed input, and what the target must make of it: 1 success, 0 refusal, -1 either. */
struct Seed {
    std::string name;
    Bytes data;
    int expected = -1;
};

/* What the last input came to (1 success, 0 refusal), set by targets whose seeds expect one. */
extern int fuzz_outcome;
/* Set while the replay runs the generated seeds, which are well-formed: targets may then check
 * what only holds for well-formed input. */
extern bool fuzz_well_formed;

/* The seeds of this target; defined by each target. */
std::vector<Seed> fuzz_seeds();

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

/* Stops the process with a message when cond is false; the fuzzer keeps the input. */
#define FUZZ_CHECK(cond, ...)                                                                      \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            std::fprintf(stderr, "fuzz check failed at %s:%d: %s: ", __FILE__, __LINE__, #cond);   \
            std::fprintf(stderr, __VA_ARGS__);                                                     \
            std::fprintf(stderr, "\n");                                                            \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)

/* Takes values from the front of the input; past its end every value reads as 0. */
class InputReader {
public:
    InputReader(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
    uint16_t u16() { return uint16_t(u8() | (u8() << 8)); }
    uint32_t u32() { return uint32_t(u16()) | (uint32_t(u16()) << 16); }
    /* Up to n bytes (fewer at the end of the input). */
    Bytes bytes(size_t n)
    {
        size_t k = n < size_ - pos_ ? n : size_ - pos_;
        Bytes b(data_ + pos_, data_ + pos_ + k);
        pos_ += k;
        return b;
    }
    Bytes rest() { return bytes(size_ - pos_); }
    size_t remaining() const { return size_ - pos_; }

private:
    const uint8_t *data_;
    size_t size_;
    size_t pos_ = 0;
};

/* A small deterministic generator for call sizes and choices, seeded from the input. */
class CallSizes {
public:
    explicit CallSizes(uint32_t seed) : state_(seed * 2654435761u + 1u) {}
    uint32_t next()
    {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return state_;
    }
    /* A size in 1..limit, small sizes as likely as large ones. */
    uint32_t size(uint32_t limit)
    {
        if (limit == 0)
            return 0;
        uint32_t bits = next() % 18;
        uint32_t v = 1 + next() % (bits ? (1u << bits) : 1u);
        return v > limit ? 1 + next() % limit : v;
    }

private:
    uint32_t state_;
};

/* The folder the targets work in: made once per process under /dev/shm (or TMPDIR), removed at
 * exit. */
const std::string &scratch_dir();
/* Removes every entry of the folder (files only). */
void clear_dir(const std::string &dir);

/* Sends stdout to /dev/null under libFuzzer: the program's console output is not what the
 * targets look at. (The replay tests leave it, GoogleTest reports there.) */
void silence_stdout();

/* The MPEG Layer-3 driver, added once as a local driver of this process; its identifier. */
HACMDRIVERID l3_driver_id();

/* A format record read from the input: a length byte, then that many bytes (at least 18 are
 * kept, zero-filled), grown to 18 + cbSize for a non-PCM tag so that the record is whole. */
Bytes read_format(InputReader &in);
/* Appends a format record in read_format's layout. */
void put_format(Bytes &b, const Bytes &format);

/* Runs data through an open stream in calls of sizes from sizes, with exact-size buffers, until
 * the input is used up or the stream makes no more progress, and flushes it with END. Checks
 * the byte accounting of every call. Returns the bytes produced. */
size_t run_stream(HACMSTREAM has, const WAVEFORMATEX *src, const WAVEFORMATEX *dst,
                  const Bytes &data, CallSizes &sizes);

/* ---- seed building ------------------------------------------------------------------------ */
/* A PCM format record (18 bytes, cbSize 0). */
WAVEFORMATEX pcm_format(uint16_t channels, uint32_t rate, uint16_t bits);
/* A tone with some noise: frames sample frames of 16-bit (or 8-bit) PCM. */
Bytes make_tone(uint16_t channels, uint32_t rate, uint16_t bits, uint32_t frames);
/* The bytes of a format record: 18 bytes and its cbSize extra bytes. */
Bytes format_bytes(const WAVEFORMATEX *format);

/* Converts data through a stream on driver (0: any driver) from src to dst, in calls of 64 KiB
 * and a final END; empty on failure. */
Bytes acm_convert(HACMDRIVERID driver, const WAVEFORMATEX *src, const WAVEFORMATEX *dst,
                  const Bytes &data);
/* A format of the given tag that pcm converts to (first listed by any driver, or the one
 * suggested); empty when none. Driver identifier in *driver when not null. */
Bytes find_format(const WAVEFORMATEX *pcm, uint16_t tag, uint32_t max_bytes_per_sec,
                  HACMDRIVERID *driver);

/* A packed file for a target format: frames of a tone in the PCM that the target decodes to,
 * encoded to MPEG Layer-3 at about kbps through the codec manager. Unlike the packer's files its
 * stream has no encoder-delay tag, its keep counts are 0, and its trailer may be present and
 * empty, so that the restorer's other paths get seeds too. Empty when a stage fails. */
Bytes make_packed(const Bytes &target_fmt_chunk, uint32_t frames, uint32_t kbps,
                  const Bytes *trailer);

#endif
