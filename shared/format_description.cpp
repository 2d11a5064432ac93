/* Sound formats described as the codec manager describes them. */
#include "format_description.h"

#include <stdio.h>
#include <string.h>

// Asks the codec manager for the format's text and falls back to the format tag in hex, so text is
// filled either way; the string overload wraps this one.
void describe_format(const WAVEFORMATEX *format, char *text)
{
    ACMFORMATDETAILSA details;
    memset(&details, 0, sizeof details);
    details.cbStruct = sizeof details;
    details.pwfx = (LPWAVEFORMATEX)format;
    details.cbwfx = sizeof(WAVEFORMATEX);
    if (acmFormatDetailsA(NULL, &details, ACM_FORMATDETAILSF_FORMAT) != MMSYSERR_NOERROR) {
        snprintf(text, ACMFORMATDETAILS_FORMAT_CHARS, "format 0x%04X",
                 (unsigned)format->wFormatTag);
        return;
    }
    // Copies the full array however short the description is, so a smaller buffer would be
    // overrun.
    memcpy(text, details.szFormat, ACMFORMATDETAILS_FORMAT_CHARS);
}

std::string describe_format(const WAVEFORMATEX &format)
{
    char text[ACMFORMATDETAILS_FORMAT_CHARS];
    describe_format(&format, text);
    return text;
}
