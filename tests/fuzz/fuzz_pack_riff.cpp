/* The packer's RIFF/WAVE reader on arbitrary files: what it accepts is laid out inside the file,
 * with the format record inside the header block a packed file keeps, and the header block, the
 * audio and the trailer covering the file from "WAVE" to its end without gap or overlap.
 *
 * Input: the WAV file. */
#include "fuzz_support.h"

#include <cstring>

#include "riff.h"

// Feeds one input to parse_wav and, when it is accepted, recomputes the layout rules from the raw
// bytes and compares them with the WavLayout. A refusal needs just an error text. The checks go
// from the front of the file to its end, and later ones lean on earlier ones: the offsets must be
// proven in range before they are used to index the bytes. fuzz_seeds builds small files through
// wav_file that reach the different branches: trailer, odd audio, an extended format record,
// truncated audio, and a first chunk that is not "fmt ".
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    /* An exact copy, so that a read past the end is caught. */
    uint8_t *bytes = static_cast<uint8_t *>(std::malloc(size ? size : 1));
    // An empty input may come with a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (size)
        std::memcpy(bytes, data, size);
    WavLayout w;
    std::string error;
    int ok = parse_wav(bytes, size, &w, &error);
    fuzz_outcome = ok;
    if (!ok) {
        FUZZ_CHECK(!error.empty(), "a refusal without a reason");
        std::free(bytes);
        return 0;
    }
    FUZZ_CHECK(w.file_size == size, "file_size %u of %zu", w.file_size, size);
    FUZZ_CHECK(size >= 12 && std::memcmp(bytes, "RIFF", 4) == 0 &&
                   std::memcmp(bytes + 8, "WAVE", 4) == 0,
               "accepted without RIFF/WAVE ids");
    // The RIFF header takes 12 bytes and the chunk's id and size another 8, so a fmt chunk that
    // comes first has its payload at 20.
    FUZZ_CHECK(w.fmt_offset == 20 && std::memcmp(bytes + 12, "fmt ", 4) == 0,
               "the fmt chunk is not first (payload at %u)", w.fmt_offset);
    // The sum is done in 64 bits so that a huge fmt_size cannot wrap round and pass as small.
    FUZZ_CHECK(uint64_t(w.fmt_offset) + w.fmt_size <= w.data_id_offset && w.fmt_size >= 16,
               "fmt chunk %u+%u overlaps the data id at %u", w.fmt_offset, w.fmt_size,
               w.data_id_offset);
    // Just the first 16 bytes are compared, because a PCM fmt chunk may end there, without a
    // cbSize field.
    FUZZ_CHECK(std::memcmp(&w.format, bytes + 20, 16) == 0, "format differs from the fmt chunk");
    if (w.format.wFormatTag != WAVE_FORMAT_PCM)
        FUZZ_CHECK(18u + w.format.cbSize <= w.fmt_size, "cbSize %u beyond a fmt chunk of %u",
                   w.format.cbSize, w.fmt_size);
    FUZZ_CHECK(uint64_t(w.data_id_offset) + 8 <= size &&
                   std::memcmp(bytes + w.data_id_offset, "data", 4) == 0 &&
                   w.data_offset == w.data_id_offset + 8,
               "data chunk at %u is not a data chunk", w.data_id_offset);
    FUZZ_CHECK(uint64_t(w.data_offset) + w.data_size <= size, "audio %u+%u past the end %zu",
               w.data_offset, w.data_size, size);
    // Stored sizes may promise more than the file holds. In the "truncated" seed the header says
    // 400 bytes of audio, but the file is cut to 344 with audio from 44, so data_size must be 300
    // and data_truncated set.
    FUZZ_CHECK((w.data_truncated != 0) == (w.data_size_stored > size - w.data_offset) &&
                   w.data_size == (w.data_truncated ? size - w.data_offset : w.data_size_stored),
               "audio size %u for a stored %u", w.data_size, w.data_size_stored);
    // The block starts at "WAVE" and takes in the 4 bytes of the "data" id, but not the size after
    // it. With a 16-byte fmt chunk followed directly by the data chunk, the id is at 36 and the
    // length is 32.
    FUZZ_CHECK(w.header_offset == 8 && w.header_length == w.data_id_offset + 4 - 8,
               "header block %u+%u does not end with the data id", w.header_offset,
               w.header_length);
    /* The packed file's restorer reads the whole format record inside the header block. */
    uint32_t record = w.format.wFormatTag == WAVE_FORMAT_PCM ? 16u : 18u + w.format.cbSize;
    FUZZ_CHECK(12 + record <= w.header_length, "format record of %u beyond a header block of %u",
               record, w.header_length);
    // The trailer starts right behind the audio, so the pad byte after odd audio belongs to it. In
    // "pcm8-odd" the 33 bytes of audio start at 46, the trailer is at 79, and its 21 bytes are the
    // pad and the LIST chunk. Without a trailer the length must be 0.
    FUZZ_CHECK(w.trailer_offset == w.data_offset + w.data_size &&
                   (w.trailer_present != 0) == (w.trailer_offset < size) &&
                   uint64_t(w.trailer_offset) + w.trailer_length ==
                       (w.trailer_present ? size : w.trailer_offset),
               "trailer %u+%u does not end the file of %zu", w.trailer_offset, w.trailer_length,
               size);
    // A wrong RIFF size is reported through a flag and is no ground for refusal; the file's real
    // size decides the layout.
    FUZZ_CHECK((w.riff_size_wrong != 0) == (uint64_t(w.riff_size) + 8 != size),
               "RIFF size %u judged wrongly for %zu bytes", w.riff_size, size);
    std::free(bytes);
    return 0;
}

namespace {

Bytes wav_file(const Bytes &fmt, const Bytes &before_data, const Bytes &audio, const Bytes &after)
{
    Bytes block = wave_header_block(fmt, before_data);
    Bytes b;
    put_text(b, "RIFF");
    // The 4 is the data chunk's size field, written after the block. The RIFF size leaves out the
    // 8 bytes of its own id and size.
    put32(b, uint32_t(block.size() + 4 + audio.size() + (audio.size() & 1) + after.size()));
    put_bytes(b, block.data(), block.size());
    put32(b, uint32_t(audio.size()));
    put_bytes(b, audio.data(), audio.size());
    // RIFF chunks are padded to an even length, and the pad byte is not counted in the chunk's
    // stored size.
    if (audio.size() & 1)
        b.push_back(0);
    put_bytes(b, after.data(), after.size());
    return b;
}

} // namespace

std::vector<Seed> fuzz_seeds()
{
    std::vector<Seed> seeds;
    WAVEFORMATEX pcm = pcm_format(2, 44100, 16);
    Bytes fmt16;
    put_bytes(fmt16, &pcm, 16);
    Bytes list;
    put_text(list, "LIST");
    put32(list, 12);
    put_text(list, "INFOISFT");
    put32(list, 0);
    Bytes tone = make_tone(2, 44100, 16, 100);
    seeds.push_back({"pcm", wav_file(fmt16, {}, tone, {}), 1});
    seeds.push_back({"pcm-list-trailer", wav_file(fmt16, list, tone, list), 1});
    Bytes odd = make_tone(1, 8000, 8, 33);
    WAVEFORMATEX pcm8 = pcm_format(1, 8000, 8);
    Bytes fmt8;
    put_bytes(fmt8, &pcm8, sizeof pcm8);
    seeds.push_back({"pcm8-odd", wav_file(fmt8, {}, odd, list), 1});
    IMAADPCMWAVEFORMAT ima{};
    ima.wfx.wFormatTag = WAVE_FORMAT_IMA_ADPCM;
    ima.wfx.nChannels = 1;
    ima.wfx.nSamplesPerSec = 22050;
    ima.wfx.nBlockAlign = 512;
    ima.wfx.wBitsPerSample = 4;
    ima.wfx.cbSize = 2;
    ima.wfx.nAvgBytesPerSec = 11155;
    // A mono block of 512 bytes has a 4-byte header that carries one sample, then two samples per
    // byte: 508 * 2 + 1 = 1017.
    ima.wSamplesPerBlock = 1017;
    Bytes fmt_ima;
    put_bytes(fmt_ima, &ima, sizeof ima);
    Bytes fact;
    put_text(fact, "fact");
    put32(fact, 4);
    put32(fact, 1017);
    seeds.push_back({"ima", wav_file(fmt_ima, fact, Bytes(512, 0x11), {}), 1});
    Bytes truncated = wav_file(fmt16, {}, tone, {});
    truncated.resize(truncated.size() - 100);
    seeds.push_back({"truncated", truncated, 1});
    // "LIST" stands where "fmt " has to be, at offset 12, so accepting this file would trip the
    // check on fmt_offset.
    Bytes list_first;
    put_text(list_first, "RIFF");
    put32(list_first, 4 + list.size() + 8 + 16);
    put_text(list_first, "WAVE");
    put_bytes(list_first, list.data(), list.size());
    seeds.push_back({"list-first", list_first, 0});
    return seeds;
}
