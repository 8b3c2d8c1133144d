// The documents of the JSON interface.
#include "api.h"

#include <algorithm>
#include <cctype>

#include "record_json.h"
#include "tools/record_json.h"

namespace qweb {

namespace {

using nlohmann::json;

// Builds the JSON reply for a path from one snapshot and keeps nothing between calls. Api chooses
// the document; ServerDocument, QueueDocument and JobWithQueue extend the plain records with
// counts or the queue's name, and MatchingJobs walks the queues and asks Passes about each job. A
// snapshot with a non-zero status gives 503 for the known paths except /api/status, which reports
// the trouble inside a 200 reply. Text is compared through Lower, so case does not matter in queue
// names, owners, state names and job ids.
std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool SameText(const std::string& a, const std::string& b) { return Lower(a) == Lower(b); }

// Each name in JobStateNames starts at 0, so a state without jobs still appears. A name outside
// that list is added when a job first shows it.
json Counts(const std::vector<BatchJobInfo>& jobs) {
  json counts = json::object();
  for (const std::string& name : JobStateNames()) counts[name] = 0;
  for (const BatchJobInfo& job : jobs) {
    std::string name = JobStateName(job.state);
    counts[name] = counts.value(name, 0) + 1;
  }
  return counts;
}

json Service(const Snapshot& s) {
  json out = {{"reachable", s.status == 0}};
  if (s.status != 0) {
    out["error"] = s.problem;
    out["error_code"] = s.status;
  }
  return out;
}

// Separate from Service because the server may answer while its job list fails; the error fields
// describe only that second failure.
json JobsListed(const Snapshot& s) {
  json out = {{"listed", s.status == 0 && s.jobsStatus == 0}};
  if (s.jobsStatus != 0) {
    out["error"] = s.jobsProblem;
    out["error_code"] = s.jobsStatus;
  }
  return out;
}

// "queues" is a number here, while /api/status and /api/queues give the queues themselves as an
// array.
json ServerDocument(const Snapshot& s) {
  json server = ServerJson(s.server);
  std::vector<BatchJobInfo> all;
  for (const QueueView& view : s.queues) all.insert(all.end(), view.jobs.begin(), view.jobs.end());
  server["counts"] = Counts(all);
  server["queues"] = s.queues.size();
  return server;
}

json QueueDocument(const QueueView& view) {
  json queue = QueueJson(view.info);
  queue["counts"] = Counts(view.jobs);
  return queue;
}

json JobWithQueue(const BatchJobInfo& job, const std::string& queue) {
  json out = JobJson(job);
  out["queue"] = queue;
  return out;
}

// The matching jobs, at most `limit`; `matching` gets the count of all that match.
json MatchingJobs(const Snapshot& s, const JobFilter& filter, size_t limit, size_t* matching) {
  json jobs = json::array();
  *matching = 0;
  for (const QueueView& view : s.queues)
    for (const BatchJobInfo& job : view.jobs)
      if (Passes(filter, view.info.name, job)) {
        // Counting goes on past the limit: with a limit of 500 and 620 matches, 500 jobs are
        // returned and `matching` is 620.
        if (jobs.size() < limit) jobs.push_back(JobWithQueue(job, view.info.name));
        ++*matching;
      }
  return jobs;
}

// A missing parameter and an empty one both become an empty member, which filters nothing. Other
// parameters are ignored.
JobFilter FilterOf(const std::map<std::string, std::string>& query) {
  JobFilter filter;
  auto get = [&](const char* name) {
    auto it = query.find(name);
    return it == query.end() ? std::string() : it->second;
  };
  filter.queue = get("queue");
  filter.owner = get("owner");
  filter.state = get("state");
  return filter;
}

// The code is added only when it is not 0, so the 404 replies carry the text alone.
ApiReply Error(int status, const std::string& text, DWORD code = 0) {
  ApiReply reply{status, {{"error", text}}};
  if (code) reply.body["error_code"] = code;
  return reply;
}

// The result points into the snapshot and is valid only as long as that is; null when no queue has
// the name.
const QueueView* FindQueue(const Snapshot& s, const std::string& name) {
  for (const QueueView& view : s.queues)
    if (SameText(view.info.name, name)) return &view;
  return nullptr;
}

}  // namespace

bool Passes(const JobFilter& filter, const std::string& queue, const BatchJobInfo& job) {
  if (!filter.queue.empty() && !SameText(filter.queue, queue)) return false;
  if (!filter.owner.empty()) {
    // A job without an owner counts as having an empty one, so it fails any owner filter. For
    // "PC\Ann" both "pc\ann" and "ann" match, but "pc" does not.
    std::string owner = job.owner.value_or("");
    size_t slash = owner.find('\\');
    std::string user = slash == std::string::npos ? owner : owner.substr(slash + 1);
    if (!SameText(filter.owner, owner) && !SameText(filter.owner, user)) return false;
  }
  // The number is compared as text: "2" finds state 2, "02" does not.
  if (!filter.state.empty() && !SameText(filter.state, JobStateName(job.state)) &&
      filter.state != std::to_string(job.state))
    return false;
  return true;
}

ApiReply Api(const Snapshot& s, const std::string& path,
             const std::map<std::string, std::string>& query, const ReasonLookup& reasons) {
  const std::string kQueues = "/api/queues/", kJobs = "/api/jobs/";
  if (path == "/api/status") {
    json body = {{"service", Service(s)}};
    if (s.status == 0) {
      body["server"] = ServerDocument(s);
      json queues = json::array();
      for (const QueueView& view : s.queues) queues.push_back(QueueDocument(view));
      body["queues"] = queues;
      json jobs = JobsListed(s);
      size_t matching = 0;
      jobs["shown"] = MatchingJobs(s, FilterOf(query), kStatusJobLimit, &matching);
      jobs["matching"] = matching;
      body["jobs"] = jobs;
    }
    return {200, body};
  }
  // Decided before the snapshot's status is looked at, so an unknown path is 404 even while the
  // server is down. A prefix with no name after it, such as "/api/queues/", is unknown as well.
  const bool known = path == "/api/server" || path == "/api/queues" || path == "/api/jobs" ||
                     (path.rfind(kQueues, 0) == 0 && path.size() > kQueues.size()) ||
                     (path.rfind(kJobs, 0) == 0 && path.size() > kJobs.size());
  if (!known) return Error(404, "no such document: " + path);
  if (s.status != 0) return Error(503, s.problem, s.status);
  if (path == "/api/server") return {200, ServerDocument(s)};
  if (path == "/api/queues") {
    json queues = json::array();
    for (const QueueView& view : s.queues) queues.push_back(QueueDocument(view));
    return {200, queues};
  }
  if (path.rfind(kQueues, 0) == 0) {
    const QueueView* view = FindQueue(s, path.substr(kQueues.size()));
    if (!view) return Error(404, "no such queue: " + path.substr(kQueues.size()));
    json queue = QueueDocument(*view);
    // State 2 goes to the running list; every other state lands in the waiting one.
    json running = json::array(), waiting = json::array();
    for (const BatchJobInfo& job : view->jobs)
      (job.state == 2 ? running : waiting).push_back(JobJson(job));
    queue["running_jobs"] = running;
    queue["waiting_jobs"] = waiting;
    // The queue is still served when the job list failed, and this member tells the reader whether
    // the two lists can be relied on.
    queue["jobs_listed"] = JobsListed(s);
    return {200, queue};
  }
  // The documents below consist of jobs, so without a job list they are refused. The server and
  // queue documents above are not.
  if (s.jobsStatus != 0) return Error(503, s.jobsProblem, s.jobsStatus);
  if (path == "/api/jobs") {
    size_t matching = 0;
    // -1 becomes the largest size_t, so the limit never cuts the list; the count is not needed
    // here.
    return {200, MatchingJobs(s, FilterOf(query), static_cast<size_t>(-1), &matching)};
  }
  const std::string id = path.substr(kJobs.size());
  for (const QueueView& view : s.queues)
    for (const BatchJobInfo& job : view.jobs)
      if (job.id && SameText(*job.id, id)) {
        json out = JobWithQueue(job, view.info.name);
        // Why the job is not running, as the server tells it (null when it cannot).
        BatchJobReason reason;
        // An empty lookup, the default, takes the same way as one that cannot tell. For a job in
        // state 2 "reason" is still given, but "not_running_reason" is null.
        if (reasons && reasons(id, &reason)) {
          out["reason"] = tools::JobReasonJson(reason);
          out["not_running_reason"] = job.state == 2 ? nlohmann::json(nullptr) : json(reason.text);
        } else {
          out["not_running_reason"] = nullptr;
        }
        return {200, out};
      }
  return Error(404, "no such job: " + id);
}

}  // namespace qweb
