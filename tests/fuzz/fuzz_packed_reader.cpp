/* The packed-file reader on arbitrary files: it accepts exactly the files whose blocks fit, lays
 * them out inside the mapped file, and holds nothing after a failure or after the release. */
#include "fuzz_support.h"

#include <unistd.h>

#include <cstring>

#include "byte_order.h"
#include "fuzz_program.h"
#include "packed_format.h"
#include "skorv_header.h"
#include "unpack_host.h"

// Works out from the raw bytes whether the blocks fit, then opens the same bytes as a file and
// holds the reader's verdict and layout against that. A mismatch aborts through FUZZ_CHECK.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool started = false;
    if (!started) {
        silence_stdout();
        started = true;
    }
    const std::string path = scratch_dir() + "/packed.mp3";
    FUZZ_CHECK(write_file(path, Bytes(data, data + size)), "cannot write %s", path.c_str());
    // The counter is global and outlives a run, so it is cleared here for the zero check after the
    // release.
    error_count = 0;

    /* What the layout rules make of these bytes. */
    bool fits = false;
    PackedHeaderFields stored = {};
    uint32_t h = 0, t = 0;
    bool trailer_present = false;
    if (size >= PACKED_MIN_FILE_SIZE && has_skorv_magic(data, size)) {
        read_packed_header(data, &stored);
        h = stored.header_length;
        trailer_present = stored.trailer_length != TRAILER_ABSENT;
        t = trailer_present ? stored.trailer_length : 0;
        // The sum is taken in 64 bits because both lengths come from the file: H 0xFFFFFFF0 and T
        // 0x20 would wrap to 0x10 in 32 bits and seem to fit.
        fits = h >= 1 && uint64_t(PACKED_HEADER_SIZE) + h + t <= size;
    }

    PackedLayout layout;
    // A non-zero fill keeps a field the reader forgot to set from passing as a valid zero.
    std::memset(&layout, 0xA5, sizeof layout);
    int ok = open_packed_file(path.c_str(), &layout);
    if (!ok) {
        FUZZ_CHECK(slots_empty(), "a failed open left resources held");
        /* A header block too short for the target format may be refused; a layout that fits
         * with room for the whole format record must not be. */
        if (fits && h >= TARGET_FORMAT_OFFSET + sizeof(WAVEFORMATEX)) {
            const uint8_t *fmt = data + PACKED_HEADER_SIZE + TARGET_FORMAT_OFFSET;
            uint16_t tag = get_le16(fmt);
            uint16_t cb = get_le16(fmt + offsetof(WAVEFORMATEX, cbSize));
            // Refusal is allowed only when a non-PCM record's extra bytes run past the header
            // block: with H 32, offset 12 and an 18-byte record, cbSize 2 fits and 4 does not. A
            // 16-byte PCM fmt chunk has no cbSize, so those two bytes are already the start of the
            // "data" id and must not count.
            FUZZ_CHECK(tag != WAVE_FORMAT_PCM &&
                           h < TARGET_FORMAT_OFFSET + sizeof(WAVEFORMATEX) + cb,
                       "a well-formed file of %zu bytes was refused (H %u, T %u)", size, h, t);
        }
        unlink(path.c_str());
        return 0;
    }

    FUZZ_CHECK(fits, "a file whose blocks do not fit was accepted (size %zu)", size);
    FUZZ_CHECK(file_resources.source_view && file_resources.source_mapping &&
                   file_resources.source_handle,
               "the source resources are not held after success");
    const uint8_t *base = static_cast<const uint8_t *>(file_resources.source_view);
    FUZZ_CHECK(layout.file_size == size, "file_size %u for %zu bytes", layout.file_size, size);
    FUZZ_CHECK(layout.header_length == h && layout.trailer_length == t &&
                   (layout.trailer_present != 0) == trailer_present,
               "block lengths differ from the header");
    FUZZ_CHECK(layout.stream_byte_rate == stored.stream_byte_rate &&
                   layout.lead_keep == stored.lead_keep && layout.tail_keep == stored.tail_keep &&
                   layout.target_length == stored.target_length,
               "header numbers differ from the file");
    // The subtraction cannot wrap, since fits was checked above. With H 32 and T 12 the audio
    // starts 44 bytes after header_block.
    FUZZ_CHECK(layout.header_block == base + PACKED_HEADER_SIZE &&
                   layout.trailer_block == layout.header_block + h &&
                   layout.audio_data == layout.trailer_block + t &&
                   layout.audio_length == size - PACKED_HEADER_SIZE - h - t &&
                   reinterpret_cast<const uint8_t *>(layout.target_format) ==
                       layout.header_block + TARGET_FORMAT_OFFSET,
               "blocks are not laid out in order inside the file");
    /* Every byte of the three blocks is the file's own and readable. */
    FUZZ_CHECK(std::memcmp(base, data, size) == 0, "the view does not show the file");
    // The blocks are contiguous, so one walk through the layout's own pointers touches them all,
    // and a range outside the mapping would fault.
    unsigned sum = 0;
    for (const uint8_t *p = layout.header_block; p < layout.audio_data + layout.audio_length; ++p)
        sum += *p;
    (void)sum;

    // A null message releases the resources without counting an error. It has to follow the last
    // use of base and layout, which point into the view.
    report_error(nullptr);
    FUZZ_CHECK(slots_empty(), "report_error(null) left resources held");
    FUZZ_CHECK(error_count == 0, "a successful open counted an error");
    unlink(path.c_str());
    return 0;
}

// No seed sets an expected outcome, so the replay relies on the checks above alone.
std::vector<Seed> fuzz_seeds()
{
    Bytes fmt;
    WAVEFORMATEX pcm = pcm_format(2, 44100, 16);
    put_bytes(fmt, &pcm, 16);
    Bytes header = wave_header_block(fmt, {});
    Bytes stream(200, 0x5A);
    Bytes trailer;
    put_text(trailer, "LIST");
    put32(trailer, 4);
    put_text(trailer, "INFO");
    Bytes empty;
    // An empty trailer and an absent one both give T 0 and differ only in trailer_present, hence a
    // seed for each.
    std::vector<Seed> seeds = {
        {"trailer", packed_file({16000, 10, 20, 4000}, header, true, trailer, stream)},
        {"no-trailer", packed_file({16000, 0, 0, 4000}, header, false, {}, stream)},
        {"empty-trailer", packed_file({0, 0, 0, 0}, header, true, empty, stream)},
        {"no-audio", packed_file({8000, 0, 0, 0}, header, true, trailer, {})},
    };
    // A 16-byte header block cannot hold the whole format record, so the reader may accept or
    // refuse this one.
    Bytes shortest = packed_file({0, 0, 0, 0}, Bytes(16, 'x'), false, {}, {});
    seeds.push_back({"shortest", shortest});
    Bytes broken = packed_file({0, 0, 0, 0}, header, true, trailer, stream);
    // Only 212 bytes follow the header block (trailer 12, stream 200), so a stored length of at
    // least 240 cannot fit.
    broken[26] = 0xF0; /* trailer longer than the file */
    seeds.push_back({"broken", broken});
    return seeds;
}
