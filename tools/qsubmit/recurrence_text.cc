// --every's rules (see recurrence_text.h).
#include "recurrence_text.h"

#include <cctype>
#include <sstream>
#include <vector>

#include "tools/command.h"

namespace qsubmit {
namespace {

// Turns the words of a recurrence rule into a kind and a packed value. ParseRecurrence splits the
// rule into lower-case words and reads them from left to right: an optional interval, the unit,
// then whatever that unit asks for. The small readers above it give -1 for a word they do not
// know, and ParseRecurrence turns that into a usage error through Bad, which does not return. A
// rule is accepted only when all its words are used up.
constexpr DWORD kHourly = 0x010000, kDaily = 0x020000, kWeekly = 0x040000;
// The month kinds share the bit 0x080000 and the year kinds 0x100000; a rule by date adds 0x200000
// to it and a rule by n-th day 0x400000.
constexpr DWORD kMonthlyOnDate = 0x280000, kYearlyOnDate = 0x300000;
constexpr DWORD kMonthlyNth = 0x480000, kYearlyNth = 0x500000;
// Fits in one byte, so an interval never runs into the field packed next to it.
constexpr int kMostInterval = 99;

// The order matters: a day's position is its bit number in the masks, and a month's position plus
// 1 is its number. The entries are lower-case because the rule is lowered before it is compared.
const char* const kDays[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
const char* const kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                               "jul", "aug", "sep", "oct", "nov", "dec"};

// Quotes the rule as the user typed it. Because it never returns, the code after a check can use
// the number without testing it again.
[[noreturn]] void Bad(const std::string& rule, const std::string& why) {
  throw tools::UsageProblem("--every " + tools::Quoted(rule) + ": " + why);
}

std::string Lower(std::string word) {
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char may hold.
  for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return word;
}

// A whole number from `low` to `high`, else -1.
int Number(const std::string& word, int low, int high) {
  // Three digits at most, so stoi cannot overflow. A sign is not a digit, so "-1" and "+1" are
  // refused too.
  if (word.empty() || word.size() > 3) return -1;
  for (char c : word)
    if (!std::isdigit(static_cast<unsigned char>(c))) return -1;
  int n = std::stoi(word);
  return n >= low && n <= high ? n : -1;
}

// The index of `word` in `names` by its first three letters (a full name is fine too), or -1.
template <size_t N>
int NameIndex(const std::string& word, const char* const (&names)[N]) {
  // Shorter words are refused, so "ju" cannot stand for June or July.
  if (word.size() < 3) return -1;
  for (size_t i = 0; i < N; ++i)
    if (word.compare(0, 3, names[i]) == 0) return static_cast<int>(i);
  return -1;
}

// "first".."fourth", "1st".."4th", or "last" (5).
int Ordinal(const std::string& word) {
  const char* const words[] = {"first", "second", "third", "fourth"};
  const char* const short_forms[] = {"1st", "2nd", "3rd", "4th"};
  for (int i = 0; i < 4; ++i)
    if (word == words[i] || word == short_forms[i]) return i + 1;
  // "last" is 5, the number after "fourth"; a "fifth" is not accepted.
  return word == "last" ? 5 : -1;
}

// A kind of day for the n-th rules: a weekday bit, 62 (working day), 65 (weekend day), 127.
int KindOfDay(const std::string& word) {
  // Sunday is bit 0 and Saturday bit 6: Monday to Friday is 2+4+8+16+32 = 62, the weekend is 1+64
  // = 65, and all seven days make 127. A single day is one bit, so "fri" gives 32.
  if (word == "day") return 127;
  if (word == "weekday" || word == "workday") return 62;
  if (word == "weekend-day" || word == "weekend") return 65;
  int index = NameIndex(word, kDays);
  return index < 0 ? -1 : 1 << index;
}

}  // namespace

Recurrence ParseRecurrence(const std::string& rule) {
  std::istringstream in(Lower(rule));
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  if (words.empty()) Bad(rule, "empty rule");
  size_t at = 0;
  int interval = 1;
  // Asked twice on purpose: first whether the word is a number at all, then whether it is in
  // range. So "0 hours" and "100 days" are told about the interval, not about an unknown unit.
  if (Number(words[0], 0, 999) >= 0) {
    interval = Number(words[0], 1, kMostInterval);
    if (interval < 0) Bad(rule, "the interval must be 1 to 99");
    ++at;
  }
  if (at >= words.size()) Bad(rule, "hours, days, weeks, months or year expected");
  std::string unit = words[at++];
  // Makes "hours" and "hour" the same word. The length check keeps a lone "s" from becoming empty.
  if (unit.size() > 1 && unit.back() == 's') unit.pop_back();
  // expect and next both move `at` past the word they accept, and both end in a usage error when
  // the rule stops too early.
  auto expect = [&](const char* word) {
    if (at >= words.size() || words[at] != word) Bad(rule, std::string("'") + word + "' expected");
    ++at;
  };
  auto next = [&](const char* what) -> std::string {
    if (at >= words.size()) Bad(rule, std::string(what) + " expected");
    return words[at++];
  };
  Recurrence result;
  if (unit == "hour" || unit == "day") {
    result.flags = unit == "hour" ? kHourly : kDaily;
    result.value = static_cast<DWORD>(interval);
  } else if (unit == "week") {
    expect("on");
    // The days are a single word, so no blank may follow a comma: "mon, fri" leaves "fri" over,
    // which is refused at the end.
    std::string list = next("weekdays");
    DWORD mask = 0;
    std::istringstream days(list);
    for (std::string day; std::getline(days, day, ',');) {
      int index = NameIndex(day, kDays);
      if (index < 0) Bad(rule, "unknown weekday " + tools::Quoted(day));
      // A day named twice sets the same bit again. The mask cannot stay 0, since an empty or
      // unknown name is refused.
      mask |= 1u << index;
    }
    result.flags = kWeekly;
    // "2 weeks on mon,fri" has the mask 2+32 = 0x22 and gives 0x00220002.
    result.value = static_cast<DWORD>(interval) | mask << 16;
  } else if (unit == "month") {
    expect("on");
    std::string word = next("'day' or 'the'");
    if (word == "day") {
      int day = Number(next("a day of the month"), 1, 31);
      if (day < 0) Bad(rule, "the day must be 1 to 31");
      result.flags = kMonthlyOnDate;
      // "2 months on day 15" gives 0x000F0200: the interval in the second byte, the day in the
      // third.
      result.value = static_cast<DWORD>(interval) << 8 | static_cast<DWORD>(day) << 16;
    } else if (word == "the") {
      int ordinal = Ordinal(next("first, second, third, fourth or last"));
      if (ordinal < 0) Bad(rule, "first, second, third, fourth or last expected");
      int kind = KindOfDay(next("a kind of day"));
      if (kind < 0) Bad(rule, "a weekday, weekday, weekend-day or day expected");
      result.flags = kMonthlyNth;
      // "month on the last weekday" gives 0x003E0105: ordinal 5, interval 1 and the mask 62.
      result.value = static_cast<DWORD>(ordinal) | static_cast<DWORD>(interval) << 8 |
                     static_cast<DWORD>(kind) << 16;
    } else {
      Bad(rule, "'day' or 'the' expected after 'on'");
    }
  } else if (unit == "year") {
    // Both yearly layouts leave the interval's byte at 0, so there is nowhere to put another
    // number. "1 year" passes as plain "year".
    if (interval != 1) Bad(rule, "a yearly rule has no interval");
    expect("on");
    std::string word = next("a day or 'the'");
    if (word == "the") {
      int ordinal = Ordinal(next("first, second, third, fourth or last"));
      if (ordinal < 0) Bad(rule, "first, second, third, fourth or last expected");
      int kind = KindOfDay(next("a kind of day"));
      if (kind < 0) Bad(rule, "a weekday, weekday, weekend-day or day expected");
      expect("of");
      int month = NameIndex(next("a month"), kMonths);
      if (month < 0) Bad(rule, "a month (jan to dec) expected");
      result.flags = kYearlyNth;
      // "year on the first mon of sep" gives 0x09020001.
      result.value = static_cast<DWORD>(ordinal) | static_cast<DWORD>(kind) << 16 |
                     static_cast<DWORD>(month + 1) << 24;
    } else {
      int day = Number(word, 1, 31);
      if (day < 0) Bad(rule, "the day must be 1 to 31");
      int month = NameIndex(next("a month"), kMonths);
      if (month < 0) Bad(rule, "a month (jan to dec) expected");
      result.flags = kYearlyOnDate;
      // "year on 29 feb" gives 0x021D0000.
      result.value = static_cast<DWORD>(day) << 16 | static_cast<DWORD>(month + 1) << 24;
    }
  } else {
    Bad(rule, "hours, days, weeks, months or year expected, not " + tools::Quoted(unit));
  }
  // Catches words after a complete rule, such as the "on" in "day on mon".
  if (at != words.size()) Bad(rule, "unexpected " + tools::Quoted(words[at]));
  return result;
}

}  // namespace qsubmit
