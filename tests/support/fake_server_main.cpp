// kovra_fake_server SCRIPT: the scripted server of the client protocol as a program. It
// prints "port <n>" once it listens, plays the script on the one connection it takes,
// and when the connection has ended prints every request frame it received as
// "frame <hex>". Exit code 2 for a script it cannot read.
#include <fstream>
#include <iostream>
#include <sstream>

#include "tests/support/fake_server.h"

int main(int argc, char** argv) {
  using namespace kovra::test;
  if (argc != 2) {
    std::cerr << "usage: kovra_fake_server SCRIPT\n";
    return 2;
  }
  std::ifstream file(argv[1]);
  std::stringstream text;
  text << file.rdbuf();
  std::vector<FakeStep> steps;
  int receive_buffer = 0;
  std::string error;
  if (!file || !parse_fake_script(text.str(), steps, receive_buffer, error)) {
    std::cerr << "kovra_fake_server: " << (file ? error : std::string("cannot read ") + argv[1]) << "\n";
    return 2;
  }
  FakeServer server(steps, receive_buffer);
  std::cout << "port " << server.port() << std::endl;
  server.wait_ended();
  for (const std::string& frame : server.frames()) std::cout << "frame " << to_hex(frame) << "\n";
  return 0;
}
