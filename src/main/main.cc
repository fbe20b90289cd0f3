// groupdrop: sends files to, or receives files from, a member of a group on
// a videoconferencing server. Everything happens in runProgram; see
// startup.h for why the process ends through exitProcess.
#include <string>
#include <vector>

#include "main/startup.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  gd::exitProcess(gd::runProgram(args));
}
