// kovraed: the expand daemon, started by the service to grow data files on request.
#include "service/ed_main.h"

int main(int argc, char** argv) { return kovra::ed_main(argc, argv); }
