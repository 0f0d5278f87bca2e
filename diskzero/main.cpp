#include "diskzero/diskzero.h"
#include "runtime/process.h"

int main(int argc, char** argv) { return ProcRun(DiskzeroMain, argc, argv); }
