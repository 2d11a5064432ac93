/* The whole restoration of one packed file, in process, in a scratch folder: unpack_file reports
 * success only for a complete RIFF/WAVE file framed around what it wrote, which takes its name
 * only when published; a failure leaves nothing behind; the source stays as it was, and nothing
 * is left held or lying around (no intermediate file).
 *
 * Input: the packed file. */
#include "fuzz_support.h"

#include <unistd.h>

#include <cstring>

#include "byte_order.h"
#include "errors.h"
#include "fuzz_program.h"
#include "file_list.h"
#include "packed_format.h"
#include "run.h"
#include "skorv_header.h"
#include "unpack.h"

namespace {

void start()
{
    static bool started = false;
    if (started)
        return;
    started = true;
    silence_stdout();
    FUZZ_CHECK(chdir(scratch_dir().c_str()) == 0, "cannot enter %s", scratch_dir().c_str());
    FUZZ_CHECK(init_buffers() == 1, "init_buffers failed");
    l3_driver_id();
}

/* Checks a restored file against the packed file it came from. */
void check_restored(const uint8_t *data, const Bytes &wav)
{
    PackedHeaderFields stored;
    read_packed_header(data, &stored);
    uint32_t h = stored.header_length;
    bool trailer_present = stored.trailer_length != TRAILER_ABSENT;
    uint32_t t = trailer_present ? stored.trailer_length : 0;
    const uint8_t *header = data + PACKED_HEADER_SIZE;
    const uint8_t *trailer = header + h;
    FUZZ_CHECK(wav.size() >= 12 + uint64_t(h) + t, "restored file of %zu bytes, H %u T %u",
               wav.size(), h, t);
    uint32_t d = get_le32(wav.data() + 8 + h);
    FUZZ_CHECK(wav.size() == 12 + uint64_t(h) + d + t,
               "restored file of %zu bytes for H %u, D %u, T %u", wav.size(), h, d, t);
    FUZZ_CHECK(std::memcmp(wav.data(), "RIFF", 4) == 0, "no RIFF id");
    uint32_t pad = (trailer_present && (d & 1)) ? 1 : 0;
    FUZZ_CHECK(get_le32(wav.data() + 4) == uint32_t(h + d + t + 4 + pad),
               "RIFF size %u for H %u D %u T %u", get_le32(wav.data() + 4), h, d, t);
    FUZZ_CHECK(std::memcmp(wav.data() + 8, header, h) == 0, "header block changed");
    FUZZ_CHECK(std::memcmp(wav.data() + 12 + h + d, trailer, t) == 0, "trailer block changed");

    /* A well-formed stream restored to PCM comes out at exactly the recorded length. (A mutated
     * one may decode to more than one pass can hold, and then the length is the trimming's
     * choice.) */
    const WAVEFORMATEX *target =
        reinterpret_cast<const WAVEFORMATEX *>(header + TARGET_FORMAT_OFFSET);
    uint32_t target_length = stored.target_length;
    if (fuzz_well_formed && target->wFormatTag == WAVE_FORMAT_PCM) {
        uint32_t want = (target->wBitsPerSample != 8 && (target_length & 1)) ? target_length + 1
                                                                             : target_length;
        FUZZ_CHECK(d == want, "one-pass restoration of %u bytes, recorded %u", d, target_length);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *fuzz_data, size_t size)
{
    start();
    Bytes input(fuzz_data, fuzz_data + size);
    /* For a target that is not PCM the recorded length of the decoded audio is kept below
     * 64 KiB: trimming brings the intermediate file to that length (padding it with silence),
     * and encoding a large one would take most of the fuzzer's time without reaching new
     * code. 64 KiB still spans several blocks of every codec's usual formats. */
    const size_t target_tag_at = PACKED_HEADER_SIZE + TARGET_FORMAT_OFFSET;
    if (size >= target_tag_at + 2 && get_le16(&input[target_tag_at]) != WAVE_FORMAT_PCM) {
        input[PACKED_TARGET_LENGTH_OFFSET + 2] = 0;
        input[PACKED_TARGET_LENGTH_OFFSET + 3] = 0;
    }
    const uint8_t *data = input.data();
    FUZZ_CHECK(write_file("in.mp3", input), "cannot write in.mp3");
    error_count = 0;
    grand_total = DWORD(size) + 1;

    int ok = unpack_file("in.mp3", "in.wav");
    fuzz_outcome = ok;
    FUZZ_CHECK(ok == 0 || ok == 1, "unpack_file returned %d", ok);
    if (ok) {
        FUZZ_CHECK(only_source_and_destination_held(),
                   "a success holds more or less than the source and the WAV");
        publish_destination("in.wav");
    } else {
        FUZZ_CHECK(slots_empty(), "a failure returned with resources held");
        FUZZ_CHECK(list_dir(".").size() == 1, "a failure left a file behind");
    }
    report_error(nullptr);
    FUZZ_CHECK(slots_empty(), "the release left resources held");
    for (const std::string &name : list_dir("."))
        FUZZ_CHECK(name == "in.mp3" || name == "in.wav", "left behind: %s", name.c_str());
    Bytes source;
    FUZZ_CHECK(read_file("in.mp3", &source) && source == input, "the source was changed");
    if (ok) {
        Bytes wav;
        FUZZ_CHECK(read_file("in.wav", &wav), "success without a destination");
        check_restored(data, wav);
    }
    unlink("in.mp3");
    unlink("in.wav");
    return 0;
}

std::vector<Seed> fuzz_seeds()
{
    std::vector<Seed> seeds;
    Bytes trailer;
    put_text(trailer, "LIST");
    put32(trailer, 10);
    put_text(trailer, "INFOab");
    put32(trailer, 0);
    Bytes odd_trailer;
    put_text(odd_trailer, "id3 ");
    put32(odd_trailer, 1);
    odd_trailer.push_back(7);
    Bytes empty;

    auto pcm_chunk = [](uint16_t ch, uint32_t rate, uint16_t bits) {
        WAVEFORMATEX f = pcm_format(ch, rate, bits);
        Bytes b;
        put_bytes(b, &f, 16);
        return b;
    };
    seeds.push_back(
        {"pcm16-stereo", make_packed(pcm_chunk(2, 44100, 16), 11025, 128, &trailer), 1});
    seeds.push_back({"pcm8-mono", make_packed(pcm_chunk(1, 22050, 8), 5513, 64, nullptr), 1});
    seeds.push_back(
        {"pcm16-mono-8k", make_packed(pcm_chunk(1, 8000, 16), 2001, 32, &odd_trailer), 1});
    seeds.push_back(
        {"pcm16-empty-trailer", make_packed(pcm_chunk(2, 32000, 16), 3000, 96, &empty), 1});

    const struct {
        const char *name;
        uint16_t tag, channels;
        uint32_t rate;
    } coded[] = {{"ima-adpcm", WAVE_FORMAT_IMA_ADPCM, 1, 22050},
                 {"ms-adpcm", WAVE_FORMAT_ADPCM, 2, 22050},
                 {"gsm", WAVE_FORMAT_GSM610, 1, 8000},
                 {"alaw", WAVE_FORMAT_ALAW, 1, 8000}};
    for (auto c : coded) {
        WAVEFORMATEX pcm = pcm_format(c.channels, c.rate, 16);
        Bytes fmt = find_format(&pcm, c.tag, 0, nullptr);
        if (fmt.empty()) {
            /* No driver serves the tag in this build: its own tests say so. */
            std::fprintf(stderr, "no format of tag %u: no %s seed\n", c.tag, c.name);
            continue;
        }
        seeds.push_back({c.name, make_packed(fmt, c.rate / 16, 48, &trailer), 1});
    }
    /* A stream cut short and a broken layout. */
    Bytes cut = make_packed(pcm_chunk(2, 44100, 16), 11025, 128, nullptr);
    if (cut.size() > 400)
        cut.resize(cut.size() - 300);
    seeds.push_back({"cut", cut});
    Bytes broken = make_packed(pcm_chunk(1, 22050, 16), 2000, 64, nullptr);
    if (broken.size() > 30)
        broken[PACKED_HEADER_LENGTH_OFFSET] = 0; /* no header block */
    seeds.push_back({"broken", broken, 0});
    return seeds;
}
