// A library that loads but does not offer the network library's export.
extern "C" __attribute__((visibility("default"))) int SomethingElse() { return 1; }
