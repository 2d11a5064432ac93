/* Process entry: the program takes no arguments and reads no settings. */
#include "run.h"

int main()
{
    return run_main();
}
