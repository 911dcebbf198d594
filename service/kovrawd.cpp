// kovrawd: the write daemon, started by the service to write changed blocks to the data
// files.
#include "service/wd_main.h"

int main(int argc, char** argv) { return kovra::wd_main(argc, argv); }
