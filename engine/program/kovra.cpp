// kovra: the engine program, started for every M session, job and maintenance run.
#include "engine/program/kovra_main.h"
#include "platform/program_image.h"

namespace {

// Before every other initialiser of the program (theirs are the first code and data it
// touches): a session of one short line reads pages all over the program's code.
[[gnu::constructor(101)]] void map_in_program_image() { kovra::platform_program_image_map_in(); }

}  // namespace

int main(int argc, char** argv) { return kovra::kovra_main(argc, argv); }
