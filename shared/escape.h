/* The one rule by which both programs show a name (or any outside text) on the console. */
#ifndef HALVEX_SHARED_ESCAPE_H
#define HALVEX_SHARED_ESCAPE_H

#include <stddef.h>

#include <string>

#include "win32.h"

/* Room for any path of MAX_PATH characters shown with escapes. */
#define PRINTABLE_TEXT_SIZE (4 * MAX_PATH + 1)

/* Copies text into out (size bytes, at least 5) as the console may show it: every control
 * character becomes an escape ("\n", "\r", "\t", or "\xHH"), the C1 controls too, as raw bytes
 * 0x80-0x9F and as UTF-8, and a backslash becomes "\\", so that no name shows like another;
 * everything else is copied as it is. Text that does not fit is cut at a whole escape or
 * character. Returns out. */
const char *escape_text(const char *text, char *out, size_t size);
/* escape_text into out of PRINTABLE_TEXT_SIZE bytes. */
const char *printable_text(const char *text, char *out);
/* The same rule, for text of any length. */
std::string printable(const std::string &text);

#endif
