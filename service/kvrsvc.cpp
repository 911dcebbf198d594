// kvrsvc: the service of an instance. It creates the instance's shared state, runs the
// engine's -init and -rollback, supervises the daemons and engines, and stops it all.
#include "service/svc_main.h"

int main(int argc, char** argv) { return kovra::svc_main(argc, argv); }
