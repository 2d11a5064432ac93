/* The one description of a sound format that both programs show. */
#ifndef HALVEX_SHARED_FORMAT_DESCRIPTION_H
#define HALVEX_SHARED_FORMAT_DESCRIPTION_H

#include <string>

#include "acm.h"

/* The codec manager's description of a format, "PCM, 44100 Hz, 16 bit, stereo", in text of
 * ACMFORMATDETAILS_FORMAT_CHARS bytes. */
void describe_format(const WAVEFORMATEX *format, char *text);
/* The same description as a string. */
std::string describe_format(const WAVEFORMATEX &format);

#endif
