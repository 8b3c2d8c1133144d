// qhold: one of the users' job commands (job_commands.h).
#include "job_commands.h"
#include "tools/command.h"

int main(int argc, char** argv) {
  const tools::CommandInfo info{"qhold", qjobs::kHoldUsage};
  return tools::RunCommand(info, argc, argv, qjobs::RunHold);
}
