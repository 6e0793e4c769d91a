// A parent for the test that children end with the process that started them: starts
// `child_helper sleep MS` through sys::Child, tied to us ("tied") or not ("free"), sharing our
// standard output; prints "<pid>\n" for it, then waits to be killed. Whoever reads our output sees
// its end only once both of us are gone.
#include <chrono>
#include <string>
#include <thread>

#include "sys/child.h"
#include "sys/console.h"
#include "sys/process.h"

int main(int argc, char** argv) {
  using namespace varnel;
  if (argc < 3)
    return 100;
  const auto self = sys::current_executable_path();
  if (!self)
    return 2;
  sys::ChildOptions options;
  // ".exe" on Windows, nothing elsewhere: the sleeper is named like us.
  options.program = self->parent_path() / ("child_helper" + self->extension().string());
  options.args = {"sleep", argv[2]};
  options.inherit_stdout = true;
  options.outlive_us = std::string(argv[1]) == "free";
  auto child = sys::Child::spawn(options);
  if (!child)
    return 3;
  if (!sys::write_stdout_bytes(std::to_string(child->pid()) + "\n"))
    return 4;
  // In the thread that started the child: on POSIX its end, not only ours, would end the child.
  std::this_thread::sleep_for(std::chrono::minutes(1));
  return 0;
}
