// dropjob's start-up, option outcomes and the job loop. Exit statuses: 0 when every job was
// deleted or aborted (and for -? and --help), 1 after any failed job, a usage mistake or a
// missing text.
#include "run.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>

#include "client_error.h"
#include "client_texts.h"
#include "command_line.h"
#include "qclient/batch_calls.h"
#include "qclient/protocol.h"
#include "tools/command.h"

namespace dropjob {

namespace {

[[noreturn]] void Exit(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(status);
}

[[noreturn]] void PrintUsageAndExit() {
  client::PrintText(kUsageText, stderr, "%s\n");
  Exit(1);
}

[[noreturn]] void PrintHelpAndExit() {
  client::PrintText(kHelpText, stderr, "%s\n\n");
  Exit(0);
}

// Deletes (or aborts, then deletes when it is not running) one job; prints its line. Tells
// whether it succeeded.
bool HandleJob(const std::string& job, bool kill, SHORT signal) {
  DWORD result = 0;
  bool deleting = !kill;
  if (kill) {
    result = BatchAbortJob(job.c_str(), 0, static_cast<LONG>(signal), "");
    if (result == BATCH_ERR_JOB_NOT_RUNNING) deleting = true;
  }
  if (deleting) result = BatchDeleteJob(job.c_str(), "");
  if (result != 0) {
    std::fflush(stdout);
    ReportClientError(result, job.c_str());
    return false;
  }
  std::string text = client::Text(kDeletedText);
  std::printf("%s %s\n", job.c_str(), text.c_str());
  return true;
}

}  // namespace

int Main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  if (!client::AttachTexts("dropjob.exe", "argtext.dll", "Dropjob")) {
    std::fprintf(stderr, "%s", client::kTextsMissing);
    return 1;
  }
  std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
  // The shared --help and --version, as the first word only: every other word keeps the
  // meaning the option walk gives it.
  if (!words.empty() && words[0] == "--help") {
    client::PrintText(kHelpText, stdout, "%s\n\n");
    client::PrintText(kUsageText, stdout, "%s\n");
    Exit(0);
  }
  if (!words.empty() && tools::IsVersionOption(words[0]))
    return tools::PrintVersion(tools::CommandInfo{"dropjob", ""});

  Parsed parsed = ParseCommandLine(words);
  switch (parsed.outcome) {
    case Parsed::Outcome::kHelp:
      PrintHelpAndExit();
    case Parsed::Outcome::kMessage:
      client::PrintText(parsed.message, stderr, "%s\n");
      Exit(1);
    case Parsed::Outcome::kMessageThenUsage:
      client::PrintText(parsed.message, stderr, "%s\n");
      PrintUsageAndExit();
    case Parsed::Outcome::kRun:
      break;
  }
  bool all_done = true;
  for (const std::string& job : parsed.jobs)
    all_done = HandleJob(job, parsed.kill, parsed.signal) && all_done;
  std::fflush(stdout);
  return all_done ? 0 : 1;
}

}  // namespace dropjob
