/* The console's escapes for names and outside text. */
#include "escape.h"

#include <stdio.h>
#include <string.h>

/* Bytes of the UTF-8 sequence that begins at p (2 to 4), or 0 when none begins there. */
static size_t utf8_sequence(const unsigned char *p)
{
    size_t n = p[0] >= 0xC2 && p[0] <= 0xDF   ? 2
               : p[0] >= 0xE0 && p[0] <= 0xEF ? 3
               : p[0] >= 0xF0 && p[0] <= 0xF4 ? 4
                                              : 0;
    for (size_t i = 1; i < n; i++) {
        if ((p[i] & 0xC0) != 0x80) {
            return 0;
        }
    }
    return n;
}

const char *escape_text(const char *text, char *out, size_t size)
{
    const unsigned char *p = (const unsigned char *)text;
    char *o = out;
    char *end = out + size - 5; /* room for one escape and the terminator */
    while (*p != 0 && o < end) {
        size_t sequence = utf8_sequence(p);
        /* U+0080 to U+009F, the C1 controls, are C2 80 to C2 9F in UTF-8. */
        int c1 = sequence == 2 && p[0] == 0xC2 && p[1] <= 0x9F;
        if (*p < 0x20 || *p == 0x7F || (*p >= 0x80 && *p <= 0x9F) || c1 || *p == '\\') {
            if (*p == '\n' || *p == '\r' || *p == '\t' || *p == '\\') {
                *o++ = '\\';
                *o++ = *p == '\n' ? 'n' : *p == '\r' ? 'r' : *p == '\t' ? 't' : '\\';
            } else {
                o += snprintf(o, 5, "\\x%02x", *p);
            }
            p++;
        } else if (sequence >= 2) {
            for (size_t i = 0; i < sequence && o < end; i++) {
                *o++ = (char)*p++;
            }
        } else {
            *o++ = (char)*p++;
        }
    }
    *o = '\0';
    return out;
}

const char *printable_text(const char *text, char *out)
{
    return escape_text(text, out, PRINTABLE_TEXT_SIZE);
}

std::string printable(const std::string &text)
{
    std::string out(4 * text.size() + 5, '\0');
    escape_text(text.c_str(), &out[0], out.size());
    out.resize(strlen(out.c_str()));
    return out;
}
