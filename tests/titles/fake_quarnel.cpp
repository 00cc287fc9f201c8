// A settings module that accepts every call and changes nothing (the test edits the INI itself).
extern "C" const char* LoadModuleLib(const char*, const char*) { return ""; }
