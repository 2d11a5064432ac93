/* A module that answers one question, so that a test can tell it was loaded. */
extern "C" __attribute__((visibility("default"))) int hx_probe_answer(void) { return 42; }
