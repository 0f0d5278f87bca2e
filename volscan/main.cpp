#include "runtime/process.h"
#include "volscan/volscan.h"

int main(int argc, char** argv) { return ProcRun(VolscanMain, argc, argv); }
