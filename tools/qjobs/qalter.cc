// qalter: one of the users' job commands (job_commands.h).
#include "job_commands.h"
#include "tools/command.h"

int main(int argc, char** argv) {
  const tools::CommandInfo info{"qalter", qjobs::kAlterUsage};
  return tools::RunCommand(info, argc, argv, qjobs::RunAlter);
}
