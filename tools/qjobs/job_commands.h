// The users' job commands, each taking its command line apart and making its qclient calls:
//
//   qstatus [--host SERVER] [--queue QUEUE] [--user OWNER] [--state STATE[,STATE...]] [--long]
//           [--json]
//   qstatus [--host SERVER] JOBID [--json]
//   qstatus [--host SERVER] JOBID --wait [--timeout SECONDS]
//   qhold [--host SERVER] [--operator | --both] JOBID...
//   qrelease [--host SERVER] [--operator | --both] JOBID...
//   qmove [--host SERVER] QUEUE JOBID...
//   qalter [--host SERVER] JOBID [--name NAME] [--priority N|default]
//          [--run-priority normal|idle|high|realtime] [--restartable yes|no]
//
// Each returns the exit status (0, 1 when a call failed, after the others were tried); a mistake
// on the command line throws tools::UsageProblem.
#pragma once

#include "tools/command.h"

namespace qjobs {

extern const char kStatusUsage[];
extern const char kHoldUsage[];
extern const char kReleaseUsage[];
extern const char kMoveUsage[];
extern const char kAlterUsage[];

int RunStatus(tools::Arguments& arguments);
int RunHold(tools::Arguments& arguments);
int RunRelease(tools::Arguments& arguments);
int RunMove(tools::Arguments& arguments);
int RunAlter(tools::Arguments& arguments);

}  // namespace qjobs
