// Taking qweb's options apart.
#include "command_line.h"

namespace qweb {

// Takes the words one by one until none is left, a repeated option replacing the earlier value,
// and throws at the first bad one. The listening address is judged after the loop, so
// --allow-remote may stand before or after --listen.
WebOptions ParseOptions(tools::Arguments& arguments) {
  WebOptions options;
  bool allow_remote = false;
  // Starts as the default address, so the last check has a text to quote even without --listen.
  std::string listen_text = options.listen.Text();
  while (!arguments.empty()) {
    std::string word = arguments.Take("option", "qweb");
    if (word == "--listen") {
      listen_text = arguments.ValueOf(word);
      std::string problem;
      if (!ParseListenAddress(listen_text, &options.listen, &problem))
        throw tools::UsageProblem("--listen " + tools::Quoted(listen_text) + ": " + problem);
    } else if (word == "--allow-remote") {
      allow_remote = true;
    } else if (word == "--host") {
      options.host = arguments.ValueOf(word);
    } else if (word == "--cache-ms") {
      std::string value = arguments.ValueOf(word);
      // The length and digit tests come first, so std::stoul sees at most 99999 and cannot throw.
      // 60000 passes, 60001 does not.
      if (value.empty() || value.size() > 5 ||
          value.find_first_not_of("0123456789") != std::string::npos || std::stoul(value) > 60000)
        throw tools::UsageProblem("--cache-ms " + tools::Quoted(value) +
                                  ": a number of milliseconds from 0 to 60000");
      options.cache_ms = static_cast<unsigned>(std::stoul(value));
    } else {
      throw tools::UsageProblem("unknown option " + tools::Quoted(word));
    }
  }
  if (!options.listen.IsLoopback() && !allow_remote)
    throw tools::UsageProblem("--listen " + tools::Quoted(listen_text) +
                              ": not a loopback address (--allow-remote serves other computers)");
  return options;
}

}  // namespace qweb
