// The recording mail server of the tests: a python3 process running smtp_recorder.py with a
// temporary folder for its messages, stopped and cleaned up with the object.
#include "smtp_test_server.h"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/run_program.h"

namespace mail_test {
namespace {

// Binary mode keeps each CR LF as it was stored, which tests comparing whole messages rely on. A
// file that cannot be opened gives an empty string, not an error.
std::string ReadWhole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

// folder stays empty and program null when the temporary folder could not be made; the destructor
// tests both.
struct RecordingSmtpServer::State {
  std::filesystem::path folder;
  std::unique_ptr<platform_test::RunningProgram> program;
  int port = 0;
  std::string error;
};

bool RecordingSmtpServer::Available(std::string* why) {
  // Importing the module in a short python3 run checks the interpreter and the package together
  // through one exit status.
  platform_test::RunningProgram probe("/usr/bin/python3", {"-c", "import aiosmtpd"});
  platform_test::ProgramResult result = probe.Finish();
  if (result.status == 0) return true;
  *why =
      "python3 with aiosmtpd is missing (scripts/setup installs python3-aiosmtpd): " + result.err;
  return false;
}

RecordingSmtpServer::RecordingSmtpServer(const std::string& mode)
    : RecordingSmtpServer(mode, "", 0) {}

RecordingSmtpServer::RecordingSmtpServer(const std::string& mode,
                                         const std::string& network_namespace, int port)
    : state_(new State) {
  // mkdtemp replaces the six X characters in place, so pattern afterwards holds the real folder
  // name.
  std::string pattern = (std::filesystem::temp_directory_path() / "qarden-smtp-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    state_->error = "mkdtemp failed";
    return;
  }
  state_->folder = pattern;
  std::vector<std::string> args = {QARDEN_SMTP_RECORDER, pattern, mode};
  if (port > 0) args.push_back(std::to_string(port));
  if (network_namespace.empty()) {
    state_->program = std::make_unique<platform_test::RunningProgram>("/usr/bin/python3", args);
  } else {
    // The prefix goes before the recorder's own arguments, giving: ip netns exec <namespace>
    // /usr/bin/python3 <recorder> <folder> <mode> [port].
    args.insert(args.begin(), {"netns", "exec", network_namespace, "/usr/bin/python3"});
    state_->program = std::make_unique<platform_test::RunningProgram>("/usr/sbin/ip", args);
  }
  // The recorder's first output line is its port number. No line, or one that atoi turns into 0,
  // counts as a failed start.
  std::optional<std::string> line = state_->program->ReadLine(std::chrono::seconds(60));
  if (line) state_->port = std::atoi(line->c_str());
  if (state_->port <= 0) {
    state_->port = 0;
    state_->error = "the recorder did not start: " + state_->program->Finish().err;
  }
}

RecordingSmtpServer::~RecordingSmtpServer() {
  // The process is ended before its folder is removed, so it cannot write there during the
  // removal.
  if (state_->program) {
    state_->program->Signal(SIGTERM);
    state_->program->Finish();
  }
  // With an error_code, remove_all reports a failed deletion there instead of throwing out of the
  // destructor.
  std::error_code ignored;
  if (!state_->folder.empty()) std::filesystem::remove_all(state_->folder, ignored);
}

int RecordingSmtpServer::port() const { return state_->port; }
std::string RecordingSmtpServer::error() const { return state_->error; }

std::vector<RecordedMessage> RecordingSmtpServer::Messages() const {
  std::vector<RecordedMessage> messages;
  // Messages are numbered from 0, and the first missing .data file ends the walk: with 0.data,
  // 1.data and 3.data, two are returned.
  for (int n = 0;; ++n) {
    std::filesystem::path base = state_->folder / std::to_string(n);
    if (!std::filesystem::exists(base.string() + ".data")) break;
    messages.push_back({ReadWhole(base.string() + ".from"), ReadWhole(base.string() + ".rcpt"),
                        ReadWhole(base.string() + ".data")});
  }
  return messages;
}

}  // namespace mail_test
