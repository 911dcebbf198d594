// kovrajd: the journal daemon of an instance, started by the service's supervisor.
#include "service/jd_main.h"

int main(int argc, char** argv) { return kovra::jd_main(argc, argv); }
