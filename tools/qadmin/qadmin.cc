// qadmin: the administrators' command for a batch server's queues and configuration.
#include "command_line.h"
#include "run.h"
#include "tools/command.h"

int main(int argc, char** argv) {
  const tools::CommandInfo info{"qadmin", qadmin::kUsage};
  return tools::RunCommand(info, argc, argv, [](tools::Arguments& arguments) {
    return qadmin::Run(qadmin::ParseCommand(arguments));
  });
}
