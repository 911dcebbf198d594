// kovra: the engine program, started for every M session, job and maintenance run.
#include "engine/program/kovra_main.h"

int main(int argc, char** argv) { return kovra::kovra_main(argc, argv); }
