// A module that exports no program entry.
extern "C" __attribute__((visibility("default"))) int something_else() { return 1; }
