/*
 * Finds a format tag's name by a linear search of a fixed table; the names are string literals, so
 * callers must not free them.
 */
#include "wave_format.h"

#include <stddef.h>

struct TagName {
    unsigned tag;
    const char *name;
};

static const TagName tag_names[] = {
    {0x0001, "PCM"},      {0x0002, "MS ADPCM"},     {0x0003, "IEEE float"},
    {0x0006, "A-law"},    {0x0007, "mu-law"},       {0x0011, "IMA ADPCM"},
    {0x0031, "GSM 6.10"}, {0x0055, "MPEG Layer-3"}, {0xFFFE, "Extensible"},
};

const char *wave_format_tag_name(unsigned tag)
{
    for (const TagName &t : tag_names)
        if (t.tag == tag)
            return t.name;
    return NULL;
}
