// kovra: the engine program, started for every M session, job and maintenance run.
#include "engine/program/kovra_main.h"
#include "platform/program_image.h"

// The start of the program's large zeroed arrays, which its link defines (none under the
// address sanitizer, which leaves them among the others).
extern "C" [[gnu::weak]] char kovra_large_zeroed_start[];

namespace {

// Before every other initialiser of the program (theirs are the first code and data it
// touches): a session of one short line reads pages all over the program's code and
// writes nearly every page of its variables but the large arrays.
[[gnu::constructor(101)]] void map_in_program_image() {
  kovra::platform_program_image_map_in();
  if (kovra_large_zeroed_start != nullptr) kovra::platform_program_data_map_in(kovra_large_zeroed_start);
}

}  // namespace

int main(int argc, char** argv) { return kovra::kovra_main(argc, argv); }
