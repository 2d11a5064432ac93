/* The trimming procedures on arbitrary chunks, lengths, targets and keeps, in a buffer of
 * exactly the chunk's size: the result lies inside the chunk, starts on the unit grid, has with
 * its extension the promised length, and nothing outside it is written.
 *
 * Input: procedure (0 both ends, 1 lead, 2 tail), 8-bit flag, unit, target mode (0: the 32-bit
 * target as given, else the chunk's length plus a signed 16-bit step), the target or step, the
 * two keeps (32-bit), then the chunk. */
#include "fuzz_support.h"

#include <cstring>

#include "trim.h"

namespace {

DWORD round_up(DWORD value, DWORD unit)
{
    DWORD r = value % unit;
    return r ? value + (unit - r) : value;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    InputReader in(data, size);
    uint8_t proc = in.u8() % 3;
    int is_8bit = in.u8() & 1;
    DWORD unit = in.u8();
    uint8_t target_mode = in.u8();
    uint32_t target_raw = in.u32();
    DWORD lead_keep = in.u32();
    DWORD tail_keep = in.u32();
    Bytes chunk = in.rest();
    DWORD length = DWORD(chunk.size());
    DWORD target = target_mode == 0 ? target_raw
                                    : DWORD(int64_t(length) + int16_t(target_raw & 0xFFFF) < 0
                                                ? 0
                                                : int64_t(length) + int16_t(target_raw & 0xFFFF));

    /* The chunk in a block of exactly its size. */
    BYTE *buffer = static_cast<BYTE *>(std::malloc(length ? length : 1));
    if (length)
        std::memcpy(buffer, chunk.data(), length);
    Bytes before(buffer, buffer + length);

    DWORD u = is_8bit ? 1 : (unit < 2 ? 2 : unit);
    DWORD len = length;
    DWORD extension = 0;
    BYTE *result = nullptr;
    if (proc == 0)
        result =
            trim_both_ends(buffer, &len, target, lead_keep, tail_keep, is_8bit, unit, &extension);
    else if (proc == 1)
        result = trim_lead(buffer, &len, lead_keep, is_8bit, unit);
    else
        result = trim_tail(buffer, &len, target, tail_keep, is_8bit, unit, &extension);

    FUZZ_CHECK(result >= buffer && result <= buffer + length, "result %td bytes from the chunk",
               result - buffer);
    DWORD start = DWORD(result - buffer);
    FUZZ_CHECK(uint64_t(start) + len <= length, "range %u+%u past the chunk of %u", start, len,
               length);
    FUZZ_CHECK(start % u == 0, "start %u is off the unit grid of %u", start, u);
    if (proc == 1) {
        FUZZ_CHECK(start + len == length, "trim_lead moved the end: %u+%u of %u", start, len,
                   length);
    } else {
        if (proc == 2)
            FUZZ_CHECK(start == 0, "trim_tail moved the start to %u", start);
        DWORD want = round_up(target, u);
        if (target <= 0xFFFFFFFFu - u)
            FUZZ_CHECK(uint64_t(len) + extension == want,
                       "length %u and extension %u for target %u (unit %u, start %u)", len,
                       extension, target, u, start);
        if (extension)
            FUZZ_CHECK(start + len == length, "an extension before the chunk's end: %u+%u of %u",
                       start, len, length);
    }
    /* Only the result's own bytes may have been written. */
    bool outside_kept = true;
    if (length) {
        outside_kept = std::memcmp(buffer, before.data(), start) == 0 &&
                       std::memcmp(buffer + start + len, before.data() + start + len,
                                   length - start - len) == 0;
    }
    FUZZ_CHECK(outside_kept, "bytes outside the result %u+%u were written", start, len);
    std::free(buffer);
    return 0;
}

std::vector<Seed> fuzz_seeds()
{
    std::vector<Seed> seeds;
    auto seed = [&](const char *name, uint8_t proc, uint8_t is_8bit, uint8_t unit, uint8_t mode,
                    uint32_t target, uint32_t lead_keep, uint32_t tail_keep, const Bytes &chunk) {
        Bytes b;
        b.push_back(proc);
        b.push_back(is_8bit);
        b.push_back(unit);
        b.push_back(mode);
        put32(b, target);
        put32(b, lead_keep);
        put32(b, tail_keep);
        put_bytes(b, chunk.data(), chunk.size());
        seeds.push_back({name, b});
    };
    Bytes c8;
    c8.insert(c8.end(), 6, 0x80);
    for (int i = 1; i <= 10; ++i)
        c8.push_back(uint8_t(i));
    c8.insert(c8.end(), 4, 0x80);
    seed("both-8bit", 0, 1, 1, 0, 14, 2, 3, c8);
    seed("both-8bit-longer", 0, 1, 1, 0, 30, 2, 3, c8);
    seed("lead-8bit", 1, 1, 1, 0, 0, 2, 0, c8);
    seed("tail-8bit", 2, 1, 1, 1, 0xFFFE, 0, 2, c8);
    Bytes c16(64, 0);
    for (int i = 20; i < 44; ++i)
        c16[i] = uint8_t(i);
    seed("both-16bit-odd", 0, 0, 4, 0, 15, 1, 1, c16);
    seed("both-16bit-stereo", 0, 0, 4, 1, 0x0010, 3, 3, c16);
    seed("tail-16bit", 2, 0, 2, 1, 0xFFF0, 0, 4, c16);
    Bytes c24(96, 0);
    for (int i = 30; i < 60; ++i)
        c24[i] = uint8_t(i);
    seed("both-24bit", 0, 0, 6, 1, 0x0007, 2, 2, c24);
    seed("lead-24bit", 1, 0, 6, 0, 0, 1, 0, c24);
    return seeds;
}
