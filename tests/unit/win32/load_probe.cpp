/* Loads the module named on the command line with LoadLibraryA and calls it.
 * Exit status: 0 loaded and answered, 1 not loaded, 2 loaded without the expected answer. */
#include "win32.h"

int main(int argc, char **argv)
{
    if (argc != 2)
        return 3;
    HMODULE m = LoadLibraryA(argv[1]);
    if (!m)
        return 1;
    int (*answer)(void) = reinterpret_cast<int (*)(void)>(GetProcAddress(m, "hx_probe_answer"));
    int status = (answer && answer() == 42) ? 0 : 2;
    FreeLibrary(m);
    return status;
}
