// A settings module for the loader tests that lacks the export LoadModuleLib.
extern "C" __attribute__((visibility("default"))) int SomethingElse() { return 1; }
