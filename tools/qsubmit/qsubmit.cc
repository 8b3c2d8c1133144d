// qsubmit: submits a job script to a queue of a batch server (this computer's when no host is
// named) and prints the new job's identifier; the script comes from a file or standard input.
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/error.h"
#include "platform/file.h"
#include "qclient/submit_call.h"
#include "status_text.h"
#include "submit_options.h"
#include "tools/command.h"

namespace {

// Submits one job script and prints the identifier it was given. main passes Submit to RunCommand;
// Submit has the command line parsed into a submission, copies standard input to a temporary file
// when no script file was named, and sends the submission in a single call. The copy lives only
// until that call returns. Parsing comes first, so a mistake on the command line is reported
// before any input is read or any file created.
constexpr char kProgram[] = "qsubmit";

// ParseSubmitCommand carries out the defaults and ranges promised here, so a change to an option
// belongs in both places. It has no case for -h, --help or --version and would refuse them as
// unknown options, so they must be dealt with before Submit is called.
constexpr char kUsage[] =
    "usage: qsubmit [OPTION...] [SCRIPT | -]\n"
    "Submits the job script SCRIPT (standard input when it is - or left out) and prints the new\n"
    "job's identifier.\n"
    "  --host SERVER           the batch server (this computer when left out)\n"
    "  -q, --queue QUEUE       the queue (the server's default queue when left out)\n"
    "  -N, --name NAME         the job's name (the script's file name when left out)\n"
    "  -p, --priority N        -1024 to 1023 (the queue's default priority when left out)\n"
    "  --run-priority CLASS    normal (the default), idle, high or realtime\n"
    "  --hold                  submit the job held (a user hold)\n"
    "  -a, --start TIME        not before TIME: YYYY-MM-DD[ HH:MM[:SS]], HH:MM[:SS] today (local\n"
    "                          time) or @SECONDS since 1970\n"
    "  --every RULE            a recurring job: 'hour', 'N hours', 'day', 'N days',\n"
    "                          '[N] weeks on mon,fri', '[M] months on day D',\n"
    "                          '[M] months on the first|second|third|fourth|last KIND',\n"
    "                          'year on D MONTH', 'year on the ORDINAL KIND of MONTH'\n"
    "                          (KIND: sun..sat, weekday, weekend-day or day)\n"
    "  -v, --env NAME=VALUE    an environment entry for the job (repeated)\n"
    "  -d, --workdir DIR       the working directory (the current one when left out)\n"
    "  -o, --output PATH       where standard output goes\n"
    "  -e, --error PATH        where standard error goes (with standard output when left out)\n"
    "  -M, --mail ADDRESS      a person to notify (repeated)\n"
    "  -m, --mail-events EV    b (begins), e (ends), a (aborted or failed), any of them, or n\n"
    "                          (none); a when addresses are given without it\n"
    "  --in-file ENTRY         a file to stage in before the job runs: LOCAL=SOURCE or SOURCE\n"
    "                          (repeated)\n"
    "  --out-file ENTRY        a file to return after the job: DESTINATION=LOCAL or\n"
    "                          DESTINATION (repeated)\n"
    "  --shell NAME            the shell from the queue's shell list\n"
    "  -r, --restartable y|n   whether the job may run again after an interruption (n)\n"
    "  --json                  print {\"job_id\": ID}\n"
    "  -h, --help              this text\n"
    "  --version               the version\n";

// The standard input copied into a new file of the caller's alone; its path, or empty.
std::string SpoolStandardInput() {
  // With an error code as argument the call reports failure instead of throwing, and /tmp is used
  // then.
  std::error_code error;
  std::string directory = std::filesystem::temp_directory_path(error).string();
  if (error) directory = "/tmp";
  char path[MAX_PATH] = {};
  // A number of 0 asks for an unused name and has the file created at once, so the name is already
  // taken when the script is written.
  if (!GetTempFileNameA(directory.c_str(), "QSB", 0, path)) return "";
  // Done while the file is still empty: narrowed only after the write, the script could be read
  // for a moment under whatever rights the file was created with.
  std::filesystem::permissions(
      path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, error);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // Reads to the end of input, line ends and zero bytes included. The extra parentheses keep this
  // from being parsed as a function declaration.
  std::string script((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  out << script;
  // Closed before the check, because a full disk may show only when the last buffered bytes are
  // written out.
  out.close();
  if (!out) {
    DeleteFileA(path);
    // Set after the deletion, which may change the last error itself; Submit reads it to explain
    // the empty path.
    SetLastError(ERROR_WRITE_FAULT);
    return "";
  }
  return path;
}

// For example, "qsubmit -q night job.sh" run in /work submits the script /work/job.sh under the
// name job.sh to the queue night. A UsageProblem from the parser is not caught here and passes
// through to RunCommand.
int Submit(tools::Arguments& arguments) {
  qsubmit::Context context;
  std::error_code error;
  context.current_directory = std::filesystem::current_path(error).string();
  context.now = std::time(nullptr);
  qsubmit::SubmitCommand command = qsubmit::ParseSubmitCommand(arguments, context);
  BatchSubmission& job = command.submission;
  std::string spooled;
  // An empty script_file covers both "-" and no script argument at all.
  if (command.script_file.empty()) {
    spooled = SpoolStandardInput();
    if (spooled.empty())
      return tools::Failure(kProgram, "copy the script from standard input", GetLastError());
    job.script = spooled;
  } else {
    job.script = command.script_file;
  }
  std::string id;
  DWORD status = BatchSubmitJob(job, command.host.empty() ? nullptr : command.host.c_str(), &id);
  // Deleted whether or not the submission succeeded, and before the returns below. This relies on
  // the call being done with the file when it returns.
  if (!spooled.empty()) DeleteFileA(spooled.c_str());
  if (status != 0) {
    // For standard input the message says "the script", since the temporary file's name would mean
    // nothing to the user.
    std::string what =
        "submit " + (command.script_file.empty() ? std::string("the script") : job.script) +
        " to " + (job.queue.empty() ? std::string("the default queue") : "queue " + job.queue);
    if (!qadmin::IsServiceCode(status)) return tools::Failure(kProgram, what, status);
    // The service's own codes with the catalog's text, as the other commands show them.
    char hex[16];
    // Eight digits with leading zeros, as in 0x10000026; with the prefix and the final zero that
    // takes 11 of the 16 characters.
    std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(status));
    return tools::Failure(kProgram, what, qadmin::StatusText(status) + " (error " + hex + ")");
  }
  if (command.json)
    std::cout << nlohmann::json{{"job_id", id}}.dump() << "\n";
  else
    std::cout << id << "\n";
  return tools::kExitSuccess;
}

}  // namespace

int main(int argc, char** argv) {
  return tools::RunCommand({kProgram, kUsage}, argc, argv, Submit);
}
