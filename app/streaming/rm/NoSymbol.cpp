// A test module without the session module's entry points (rt_nosym.so).
extern "C" __attribute__((visibility("default"))) int RMNothingHere() { return 0; }
