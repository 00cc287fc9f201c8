// The background service Quellon.
#include "TfrmMain.h"

int main(int argc, char** argv) { return quellon::RunService(argc, argv); }
