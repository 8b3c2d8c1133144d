// Test helper: a page opened in headless Chromium (Debian's chromium-headless-shell or chromium),
// as a user's browser opens it: the document after its scripts ran (--dump-dom, with a virtual
// time budget) and a screenshot. Tests skip when no such browser is installed.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "testing/run_program.h"

namespace platform_test {

class HeadlessBrowser {
 public:
  // Finds the browser; empty() when none is installed.
  HeadlessBrowser() {
    for (const char* candidate : {"/usr/bin/chromium-headless-shell", "/usr/bin/chromium"})
      if (::access(candidate, X_OK) == 0) {
        program_ = candidate;
        break;
      }
    profile_ = "/tmp/qtst-browser." + std::to_string(::getpid());
  }
  ~HeadlessBrowser() {
    if (!profile_.empty()) std::system(("rm -rf " + profile_).c_str());
  }
  HeadlessBrowser(const HeadlessBrowser&) = delete;
  HeadlessBrowser& operator=(const HeadlessBrowser&) = delete;

  bool empty() const { return program_.empty(); }
  static const char* SkipMessage() {
    return "headless Chromium is not installed (scripts/setup installs chromium-headless-shell)";
  }

  // The document of `url` after its scripts ran for `budget` of virtual time.
  std::string Dom(const std::string& url, std::chrono::milliseconds budget) {
    return Run({"--virtual-time-budget=" + std::to_string(budget.count()), "--dump-dom", url}).out;
  }

  // Opens `url` again and again until `seen` accepts its document or `bound` has passed; returns
  // the last document.
  std::string WaitForDom(const std::string& url,
                         const std::function<bool(const std::string&)>& seen,
                         std::chrono::seconds bound = std::chrono::seconds(90)) {
    auto until = std::chrono::steady_clock::now() + bound;
    std::string dom;
    do {
      dom = Dom(url, std::chrono::milliseconds(3000));
      if (seen(dom)) return dom;
    } while (std::chrono::steady_clock::now() < until);
    return dom;
  }

  // Writes a PNG of `url` (width x height) to `path` after `budget` of virtual time; returns
  // whether the file was written.
  bool Screenshot(const std::string& url, const std::string& path, int width, int height,
                  std::chrono::milliseconds budget) {
    ::unlink(path.c_str());
    Run({"--virtual-time-budget=" + std::to_string(budget.count()),
         "--window-size=" + std::to_string(width) + "," + std::to_string(height),
         "--screenshot=" + path, url});
    return ::access(path.c_str(), R_OK) == 0;
  }

 private:
  ProgramResult Run(std::vector<std::string> args) {
    // The test runs as root (no sandbox then) with no display, bus or GPU.
    std::vector<std::string> all = {"--headless",
                                    "--no-sandbox",
                                    "--disable-gpu",
                                    "--no-first-run",
                                    "--user-data-dir=" + profile_,
                                    "--hide-scrollbars"};
    all.insert(all.end(), args.begin(), args.end());
    ProgramOptions options;
    options.time_limit = std::chrono::seconds(90);
    RunningProgram browser(program_, all, options);
    return browser.Finish();
  }

  std::string program_;
  std::string profile_;
};

}  // namespace platform_test
