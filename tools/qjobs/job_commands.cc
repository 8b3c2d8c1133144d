// The job commands: their options, their calls and their lines.
#include "job_commands.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "back_off.h"
#include "job_format.h"
#include "platform/error.h"
#include "qclient/batch_calls.h"
#include "qclient/client.h"
#include "qclient/job_calls.h"
#include "qclient/protocol.h"
#include "tools/record_json.h"
#include "tools/service_status.h"

namespace qjobs {

// Runs five job commands against a batch server, from the words of the command line to the printed
// result. Each Run function hands its arguments to Words, which parts options from plain words,
// then checks the combination and throws tools::UsageProblem before any call goes to the server.
// The Batch calls come after that, and a nonzero status goes through Refused to become the failure
// result. Commands that take several jobs go on after a failure and keep it in their result.
// Nothing is shared between commands: host, options and job ids are locals, and a host not given
// stays an empty string.
const char kStatusUsage[] =
    "usage: qstatus [--host SERVER] [--queue QUEUE] [--user OWNER] [--state STATE[,STATE...]]\n"
    "               [--long] [--json]\n"
    "       qstatus [--host SERVER] JOBID [--json]\n"
    "       qstatus [--host SERVER] JOBID --wait [--timeout SECONDS]\n"
    "Lists the jobs of a queue or of the whole server, or shows one job in full with the reason\n"
    "it is not running, or waits until the job has ended.\n"
    "STATE: queued, running, held, waiting, exiting, routing, arriving, recurring.\n";
const char kHoldUsage[] =
    "usage: qhold [--host SERVER] [--operator | --both] JOBID...\n"
    "Places a user hold (the job's owner), an operator hold (--operator) or both on the jobs.\n";
const char kReleaseUsage[] =
    "usage: qrelease [--host SERVER] [--operator | --both] JOBID...\n"
    "Lifts the user hold (the owner or an operator), the operator hold (--operator, an operator)\n"
    "or both from the jobs.\n";
const char kMoveUsage[] =
    "usage: qmove [--host SERVER] QUEUE JOBID...\n"
    "Moves the jobs into QUEUE (the owner or an operator, with the right to submit into QUEUE).\n";
const char kAlterUsage[] =
    "usage: qalter [--host SERVER] JOBID [--name NAME] [--priority N|default]\n"
    "              [--run-priority normal|idle|high|realtime] [--restartable yes|no]\n"
    "Changes a job that is not running (the owner or an operator).\n";

namespace {

// The job state RunAlter looks for after a change, to tell whether the new values apply yet.
constexpr DWORD kRunningState = 2;

// Writes by length and not through a format, so a percent sign in a job or queue name comes out as
// it stands.
void Print(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

void PrintJson(const nlohmann::json& value) {
  // Texts that are not UTF-8 are shown with replacement characters rather than refused.
  Print(value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

// The failure line of a call; a server that does not answer at all is named.
int Refused(const char* program, const std::string& host, std::string what, DWORD status) {
  // Opening a named pipe that does not exist gives this status, whose own text speaks of a file;
  // the pipe's name tells the user that the server is what was not found.
  if (status == ERROR_FILE_NOT_FOUND)
    what += " (no batch server answers on " + qclient::BatchPipeName(host.c_str()) + ")";
  return tools::StatusFailure(program, what, status);
}

std::string JobWhat(const std::string& action, const std::string& job) {
  return action + " job " + tools::Quoted(job);
}

// Turns an option's value into a number within low to high, both included. Base 0 lets the value
// be decimal, hexadecimal with 0x, or octal with a leading 0, so "010" is 8.
DWORD Number(const std::string& option, const std::string& value, long long low, long long high) {
  char* end = nullptr;
  long long n = std::strtoll(value.c_str(), &end, 0);
  // An empty value needs its own test, because strtoll then leaves `end` on the terminator as it
  // does after a good number. `*end` refuses trailing text such as "5x". A value too large for
  // long long is clamped by strtoll to the type's limit, which the range test then refuses.
  if (value.empty() || *end || n < low || n > high)
    throw tools::UsageProblem(option + " " + tools::Quoted(value) + ": not a number from " +
                              std::to_string(low) + " to " + std::to_string(high));
  // A negative number wraps here and must be cast back by the caller: -5 becomes 4294967291, and
  // RunAlter's cast to LONG makes it -5 again.
  return static_cast<DWORD>(n);
}

// The words left after the options the command knows, which may stand anywhere; `option` is
// called with each word that begins with "--" and returns false for one it does not know.
template <typename Option>
std::vector<std::string> Words(tools::Arguments& arguments, std::string* host, Option option) {
  // Keeps the order of the command line, which qmove relies on: its first word is the queue and
  // the others are jobs.
  std::vector<std::string> words;
  while (!arguments.empty()) {
    std::string word = arguments.Take("", "");
    if (word == "--host") {
      *host = arguments.ValueOf(word);
    } else if (word.size() > 2 && word.compare(0, 2, "--") == 0) {
      // The callback has to take the option's value from the same `arguments` before it returns; a
      // value left there would come round as the next word and be taken for a job id. A bare "--"
      // or a word with a single dash does not get here but counts as a plain word.
      if (!option(word)) throw tools::UsageProblem("unknown option " + tools::Quoted(word));
    } else {
      words.push_back(word);
    }
  }
  return words;
}

// ---- qstatus ----------------------------------------------------------------------------------

int ShowJob(const std::string& host, const std::string& id, bool json) {
  // Asks for the full level because JobDetails prints fields of the whole record. The job is read
  // first, so a failure there ends the command before the reason is asked for.
  BatchJobInfo job;
  if (DWORD status = BatchGetJob(id.c_str(), kJobLevelFull, host.c_str(), &job))
    return Refused("qstatus", host, JobWhat("show", id), status);
  // A server without the reason request answers it with an error: then no reason is shown.
  std::optional<BatchJobReason> reason;
  // Filled apart from `reason`, so that a failed call leaves `reason` unset whatever it did to the
  // answer.
  BatchJobReason answer;
  if (BatchGetJobReason(id.c_str(), host.c_str(), &answer) == 0) reason = answer;
  if (json) {
    nlohmann::json out = tools::JobJson(job, kJobLevelFull);
    // The key is present either way, null when there is no reason, while the text form leaves the
    // line out.
    out["reason"] = reason ? tools::JobReasonJson(*reason) : nlohmann::json(nullptr);
    PrintJson(out);
  } else {
    Print(JobDetails(job, reason));
  }
  return tools::kExitSuccess;
}

// Polls until the server no longer knows the job. Without a timeout the loop ends only on that
// answer or on a failed call. The steady clock keeps the timeout right when the system time is
// changed meanwhile.
int WaitForJob(const std::string& host, const std::string& id, std::optional<DWORD> timeout_s) {
  const auto begin = std::chrono::steady_clock::now();
  DWORD pause = 0;
  for (;;) {
    BatchJobInfo job;
    DWORD status = BatchGetJob(id.c_str(), kJobLevelSummary, host.c_str(), &job);
    // The one status that means success here, so it must be tested before the general failure
    // below.
    if (status == BATCH_ERR_NO_SUCH_JOB) {
      Print("job " + id + " has ended\n");
      return tools::kExitSuccess;
    }
    if (status != 0) return Refused("qstatus", host, JobWhat("wait for", id), status);
    // Starts from 0, so the pauses run 1000, 1500, 2250 ms and so on up to the limit in
    // back_off.h.
    pause = NextPause(pause);
    if (timeout_s) {
      auto waited = std::chrono::steady_clock::now() - begin;
      auto left = std::chrono::seconds(*timeout_s) - waited;
      // Tested after the server was asked, so a job that ends during the last pause is still
      // reported as ended and not as timed out.
      if (left <= std::chrono::milliseconds(0))
        return tools::Failure("qstatus", JobWhat("wait for", id),
                              "it has not ended within " + std::to_string(*timeout_s) +
                                  " seconds (state " + tools::JobStateName(job.state) + ")");
      // With a timeout of 3 seconds, and calls that take no time, the server is asked at 0, 1 and
      // 2.5 seconds. Then 500 ms are left, which is raised to 1000, so the last question comes at
      // 3.5 seconds, a little past the timeout.
      auto left_ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
      // The last pause may be shorter, but the server is still asked at most once a second.
      if (left_ms < pause) pause = static_cast<DWORD>(std::max<long long>(left_ms, kFirstPauseMs));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(pause));
  }
}

// Splits at commas and gathers the states in a set, so a state named twice counts once. For
// "queued,held" the first pass cuts at 6 and goes on from 7; the second finds no comma, takes the
// rest and returns.
std::set<DWORD> StateList(const std::string& value) {
  std::set<DWORD> states;
  size_t begin = 0;
  for (;;) {
    size_t comma = value.find(',', begin);
    std::string name = value.substr(begin, comma == std::string::npos ? comma : comma - begin);
    DWORD state = tools::JobStateFromName(name);
    // State 0 stands for an unknown name, so one bad name refuses the whole list.
    if (!state)
      throw tools::UsageProblem("--state " + tools::Quoted(value) + ": unknown state " +
                                tools::Quoted(name));
    states.insert(state);
    if (comma == std::string::npos) return states;
    begin = comma + 1;
  }
}

}  // namespace

int RunStatus(tools::Arguments& arguments) {
  std::string host, queue;
  bool json = false, full = false, wait = false;
  std::optional<DWORD> timeout;
  JobFilter filter;
  // Set by each option that makes sense only for a list, so that one test below can refuse them
  // all beside a JOBID.
  bool listing_option = false;
  std::vector<std::string> words = Words(arguments, &host, [&](const std::string& word) {
    if (word == "--json") {
      json = true;
    } else if (word == "--long") {
      full = listing_option = true;
    } else if (word == "--wait") {
      wait = true;
    } else if (word == "--timeout") {
      // The lower bound of 1 means a timeout, once given, leaves time for at least one pause.
      timeout = Number(word, arguments.ValueOf(word), 1, 0x7FFFFFFF);
    } else if (word == "--queue") {
      queue = arguments.ValueOf(word);
      listing_option = true;
    } else if (word == "--user") {
      filter.owner = arguments.ValueOf(word);
      listing_option = true;
    } else if (word == "--state") {
      filter.states = StateList(arguments.ValueOf(word));
      listing_option = true;
    } else {
      return false;
    }
    return true;
  });
  if (words.size() > 1) throw tools::UsageProblem("unexpected argument " + tools::Quoted(words[1]));
  if (!words.empty()) {
    // The combinations are checked here and not in the callback, since options may stand before or
    // after the JOBID and are all known only now.
    if (listing_option)
      throw tools::UsageProblem("--queue, --user, --state and --long list jobs: not with JOBID " +
                                tools::Quoted(words[0]));
    if (wait) {
      if (json) throw tools::UsageProblem("--wait shows no record: not with --json");
      return WaitForJob(host, words[0], timeout);
    }
    if (timeout) throw tools::UsageProblem("--timeout needs --wait");
    return ShowJob(host, words[0], json);
  }
  if (wait) throw tools::UsageProblem("--wait needs JOBID");
  if (timeout) throw tools::UsageProblem("--timeout needs --wait");

  // The level goes both to the request and to JobJson, which must agree on how much of each record
  // is filled in.
  const DWORD level = full ? kJobLevelFull : kJobLevelSummary;
  std::vector<BatchJobInfo> jobs;
  if (DWORD status = BatchEnumJobs(queue.c_str(), level, host.c_str(), &jobs))
    return Refused(
        "qstatus", host,
        queue.empty() ? "list the jobs" : "list the jobs of queue " + tools::Quoted(queue), status);
  std::vector<BatchJobInfo> kept;
  // State and owner are filtered here, after the server has sent all the jobs of the queue or
  // server. Each kept record is moved out, so `jobs` must not be read afterwards.
  for (BatchJobInfo& job : jobs)
    if (Keeps(filter, job)) kept.push_back(std::move(job));
  if (json) {
    nlohmann::json out = nlohmann::json::array();
    for (const BatchJobInfo& job : kept) out.push_back(tools::JobJson(job, level));
    PrintJson(out);
  } else if (full) {
    // JobTable has its own line for an empty list, but this loop would print nothing; JSON gives
    // an empty array instead.
    if (kept.empty()) Print("-- no jobs --\n");
    for (size_t i = 0; i < kept.size(); ++i)
      Print((i ? "\n" : "") + JobDetails(kept[i], std::nullopt));
  } else {
    Print(JobTable(kept, false));
  }
  return tools::kExitSuccess;
}

namespace {

// The options and job ids of qhold and qrelease; `body` runs for each job with the hold bits of
// --operator and --both (a user hold when neither is given).
template <typename Body>
int EachJob(const char* program, tools::Arguments& arguments, Body body) {
  std::string host;
  // The options overwrite each other, so the last one given wins. The whole line is read before
  // the first job is handled, so an option after the ids applies to all of them.
  DWORD holds = kJobHoldUser;
  std::vector<std::string> jobs = Words(arguments, &host, [&](const std::string& word) {
    if (word == "--operator")
      holds = kJobHoldOperator;
    else if (word == "--both")
      holds = kJobHoldUser | kJobHoldOperator;
    else
      return false;
    return true;
  });
  if (jobs.empty()) throw tools::UsageProblem(std::string(program) + " needs JOBID");
  int result = tools::kExitSuccess;
  // A failed job does not stop the others, and a later success does not clear the failure.
  for (const std::string& job : jobs)
    if (body(host, holds, job) != tools::kExitSuccess) result = tools::kExitFailure;
  return result;
}

// Relies on EachJob giving only the user bit, the operator bit or both: whatever is not one of the
// first two reads as both.
std::string HoldsWords(DWORD holds) {
  if (holds == kJobHoldUser) return "user hold";
  if (holds == kJobHoldOperator) return "operator hold";
  return "user and operator holds";
}

}  // namespace

int RunHold(tools::Arguments& arguments) {
  return EachJob("qhold", arguments,
                 [](const std::string& host, DWORD holds, const std::string& id) {
                   if (DWORD status = BatchHoldJob(id.c_str(), holds, host.c_str()))
                     return Refused("qhold", host, JobWhat("hold", id), status);
                   Print("job " + id + ": " + HoldsWords(holds) + " placed\n");
                   return tools::kExitSuccess;
                 });
}

int RunRelease(tools::Arguments& arguments) {
  return EachJob("qrelease", arguments,
                 [](const std::string& host, DWORD holds, const std::string& id) {
                   if (DWORD status = BatchReleaseJob(id.c_str(), holds, host.c_str()))
                     return Refused("qrelease", host, JobWhat("release", id), status);
                   Print("job " + id + ": " + HoldsWords(holds) + " lifted\n");
                   return tools::kExitSuccess;
                 });
}

int RunMove(tools::Arguments& arguments) {
  std::string host;
  // qmove has no options besides --host, which Words handles itself, so the callback refuses
  // whatever reaches it.
  std::vector<std::string> words =
      Words(arguments, &host, [](const std::string&) { return false; });
  if (words.empty()) throw tools::UsageProblem("qmove needs QUEUE");
  if (words.size() < 2) throw tools::UsageProblem("qmove needs JOBID");
  const std::string& queue = words[0];
  int result = tools::kExitSuccess;
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& id = words[i];
    if (DWORD status = BatchMoveJob(id.c_str(), queue.c_str(), host.c_str())) {
      // The returned exit status is dropped on purpose: the failure is kept in `result` while the
      // remaining jobs are tried.
      Refused("qmove", host, JobWhat("move", id) + " to queue " + tools::Quoted(queue), status);
      result = tools::kExitFailure;
      continue;
    }
    Print("job " + id + " moved to queue " + queue + "\n");
  }
  return result;
}

int RunAlter(tools::Arguments& arguments) {
  std::string host;
  // Optionals keep "not named" apart from real values such as priority 0 or restartable "no",
  // which is stored as 0. The tests below ask whether a value is present, not what it is.
  std::optional<std::string> name;
  std::optional<LONG> priority;
  std::optional<DWORD> run_priority, restartable;
  std::vector<std::string> words = Words(arguments, &host, [&](const std::string& word) {
    if (word == "--name") {
      name = arguments.ValueOf(word);
    } else if (word == "--priority") {
      std::string value = arguments.ValueOf(word);
      priority = value == "default" ? kJobDefaultPriority
                                    : static_cast<LONG>(Number(word, value, -1024, 1023));
    } else if (word == "--run-priority") {
      std::string value = arguments.ValueOf(word);
      const std::pair<const char*, DWORD> classes[] = {
          {"normal", 32}, {"idle", 64}, {"high", 128}, {"realtime", 256}};
      for (const auto& [known, number] : classes)
        if (value == known) run_priority = number;
      if (!run_priority)
        throw tools::UsageProblem("--run-priority " + tools::Quoted(value) +
                                  ": not normal, idle, high or realtime");
    } else if (word == "--restartable") {
      std::string value = arguments.ValueOf(word);
      if (value != "yes" && value != "no")
        throw tools::UsageProblem("--restartable " + tools::Quoted(value) + ": not yes or no");
      restartable = value == "yes" ? 1 : 0;
    } else {
      return false;
    }
    return true;
  });
  if (words.empty()) throw tools::UsageProblem("qalter needs JOBID");
  if (words.size() > 1) throw tools::UsageProblem("unexpected argument " + tools::Quoted(words[1]));
  if (!name && !priority && !run_priority && !restartable)
    throw tools::UsageProblem(
        "qalter needs a change (--name, --priority, --run-priority or "
        "--restartable)");
  const std::string& id = words[0];
  // Name and priority travel at the summary level; naming the run priority or restartable calls
  // for the full one. The same level serves the read, the change and the second read.
  const bool full = run_priority || restartable;
  const DWORD level = full ? kJobLevelFull : kJobLevelSummary;
  // The change request carries every value of its level: the ones not named are sent back as
  // the job has them.
  BatchJobInfo job;
  if (DWORD status = BatchGetJob(id.c_str(), level, host.c_str(), &job))
    return Refused("qalter", host, JobWhat("read", id), status);
  BatchJobSettings settings;
  settings.jobId = id;
  // A job without a name is sent back with an empty one, since the text may be absent in the
  // record.
  settings.jobName = name ? *name : (job.jobName ? *job.jobName : "");
  settings.priority = priority ? *priority : job.priority;
  settings.runPriority = run_priority ? *run_priority : job.runPriority;
  settings.restartable = restartable ? *restartable : job.restartable;
  if (DWORD status = BatchSetJob(level, settings, host.c_str()))
    return Refused("qalter", host, JobWhat("change", id), status);
  // A running job keeps its values while the change succeeds: what it has now is shown.
  BatchJobInfo now;
  // The change has already been accepted here, so a failure of this second read does not fail the
  // command; it only means the job is not reported as running.
  if (BatchGetJob(id.c_str(), level, host.c_str(), &now) == 0 && now.state == kRunningState)
    Print("job " + id + " is running: its values stay until it ends\n");
  else
    Print("job " + id + " changed\n");
  return tools::kExitSuccess;
}

}  // namespace qjobs
