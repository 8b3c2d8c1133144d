// The option walk: the first word that does not begin with "-" or "/" ends it; only the
// character after the "-" or "/" selects the option.
#include "command_line.h"

namespace dropjob {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

Parsed Stop(Parsed::Outcome outcome, DWORD message) {
  Parsed parsed;
  parsed.outcome = outcome;
  parsed.message = message;
  return parsed;
}

}  // namespace

Parsed ParseCommandLine(const std::vector<std::string>& words) {
  using Outcome = Parsed::Outcome;
  Parsed parsed;
  bool user_seen = false;
  size_t i = 0;
  for (; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word.empty() || (word[0] != '-' && word[0] != '/')) break;
    char option = word.size() > 1 ? word[1] : '\0';
    if (IsDigit(option)) {
      if (parsed.kill) return Stop(Outcome::kMessage, kSignalAfterKillText);
      // A 16-bit accumulator that wraps, as the signal is a 16-bit number.
      SHORT value = 0;
      size_t at = 1;
      for (; at < word.size() && IsDigit(word[at]); ++at)
        value = static_cast<SHORT>(value * 10 + (word[at] - '0'));
      if (at < word.size()) return Stop(Outcome::kMessageThenUsage, kSignalNotDigitsText);
      parsed.kill = true;
      parsed.signal = value;
    } else if (option == 'k') {
      parsed.kill = true;
    } else if (option == 'u') {
      if (user_seen) return Stop(Outcome::kMessage, kUserTwiceText);
      if (i + 1 >= words.size()) return Stop(Outcome::kMessage, kUserMissingText);
      ++i;  // the user name is accepted and not used
      user_seen = true;
    } else if (option == '?') {
      return Stop(Outcome::kHelp, 0);
    } else {
      return Stop(Outcome::kMessageThenUsage, kUnknownOptionText);
    }
  }
  if (i >= words.size()) return Stop(Outcome::kMessageThenUsage, kNoJobText);
  parsed.jobs.assign(words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
  return parsed;
}

}  // namespace dropjob
