// qsubmit's command line: the recurrence rules as the seven kinds and their packed values, the
// start times, and the defaults and path forms a submission gets.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "recurrence_text.h"
#include "submit_options.h"

namespace {

using qsubmit::ParseRecurrence;

// Both words are compared whole, so a stray bit in either fails the case. The rows also fix that
// letter case does not matter and that a left-out count means 1.
TEST(Recurrence, EachRuleGivesItsKindAndValue) {
  struct Case {
    const char* rule;
    // Month and year flags are two bits joined: 0x080000 for a month or 0x100000 for a year, with
    // 0x200000 for a day of the month or 0x400000 for an ordinal such as "first tue". "year on 29
    // feb" is 0x100000 | 0x200000 = 0x300000.
    DWORD flags, value;
  };
  // Hour, day and week rules keep the count in the low bits. Month rules hold it from bit 8, with
  // an ordinal in the low byte (1 to 4, 5 for last). From bit 16 comes the day or a weekday mask,
  // Sunday 0x01 to Saturday 0x40. "6 months on the last weekday" is 5 | 0x600 | 0x3E0000 =
  // 0x3E0605. Year rules carry no count and put the month in the top byte.
  const Case cases[] = {
      {"hour", 0x010000, 1},
      {"3 hours", 0x010000, 3},
      {"DAY", 0x020000, 1},
      {"99 days", 0x020000, 99},
      {"week on mon", 0x040000, 1 | 0x02 << 16},
      {"2 weeks on sun,Saturday", 0x040000, 2 | 0x41 << 16},
      {"month on day 31", 0x280000, 1 << 8 | 31 << 16},
      {"3 months on day 15", 0x280000, 3 << 8 | 15 << 16},
      {"month on the first tue", 0x480000, 1 | 1 << 8 | 0x04 << 16},
      {"6 months on the last weekday", 0x480000, 5 | 6 << 8 | 62 << 16},
      {"month on the 2nd weekend-day", 0x480000, 2 | 1 << 8 | 65 << 16},
      {"month on the fourth day", 0x480000, 4 | 1 << 8 | 127 << 16},
      {"year on 29 feb", 0x300000, 29 << 16 | 2u << 24},
      {"year on the last fri of december", 0x500000, 5 | 0x20 << 16 | 12u << 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    qsubmit::Recurrence r = ParseRecurrence(c.rule);
    EXPECT_EQ(r.flags, c.flags);
    EXPECT_EQ(r.value, c.value);
  }
}

TEST(Recurrence, AMalformedRuleIsAUsageProblemThatQuotesIt) {
  // Counts run from 1 to 99, a year rule takes none, and words left over after a complete rule are
  // refused.
  for (const char* rule : {"", "0 hours", "100 days", "fortnight", "week", "week on funday",
                           "month on day 32", "month on the fifth mon", "2 years on 1 jan",
                           "year on 1 smarch", "year on the last fri", "3 hours please"}) {
    SCOPED_TRACE(rule);
    try {
      ParseRecurrence(rule);
      ADD_FAILURE() << "accepted";
    } catch (const tools::UsageProblem& problem) {
      // rfind with position 0 matches only at the start, so the message must begin with the option
      // and the rule as typed, even for the empty rule.
      EXPECT_EQ(std::string(problem.what()).rfind(std::string("--every '") + rule + "'", 0), 0u)
          << problem.what();
    }
  }
}

// FILETIME of a UTC time given as seconds since 1970.
ULONGLONG FromUnix(long long seconds) { return (seconds + 11644473600ll) * 10000000ull; }

TEST(StartTime, LocalTimesSecondsAndTodayAreRead) {
  // Fixes local time to UTC, so that the expected seconds hold on a machine in any zone.
  setenv("TZ", "UTC", 1);
  tzset();
  const std::time_t now = 1767225600;  // 2026-01-01 00:00:00 UTC
  EXPECT_EQ(qsubmit::ParseStartTime("@86400", "-a", now), FromUnix(86400));
  EXPECT_EQ(qsubmit::ParseStartTime("2026-02-28 13:14", "-a", now), FromUnix(1772284440));
  EXPECT_EQ(qsubmit::ParseStartTime("2026-02-28T13:14:15", "-a", now), FromUnix(1772284455));
  EXPECT_EQ(qsubmit::ParseStartTime("2028-02-29", "-a", now), FromUnix(1835395200));
  // `now` is a midnight, so today's 06:30 is simply 23400 seconds later.
  EXPECT_EQ(qsubmit::ParseStartTime("06:30", "-a", now), FromUnix(now + 6 * 3600 + 30 * 60));
  // The last entry is a real date and time, refused because it lies before 1970.
  for (const char* bad : {"2026-02-29", "2026-13-01", "2026-04-31 10:00", "24:00", "10:60",
                          "2026-01-01 10", "tomorrow", "@", "@12x", "1969-12-31 23:59"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(qsubmit::ParseStartTime(bad, "-a", now), tools::UsageProblem);
  }
  unsetenv("TZ");
  tzset();
}

qsubmit::SubmitCommand Parse(std::vector<std::string> words) {
  tools::Arguments arguments(std::move(words));
  return qsubmit::ParseSubmitCommand(arguments, {"/home/ann/work", 0});
}

TEST(SubmitCommand, DefaultsAndPathsAreThoseOfTheCaller) {
  qsubmit::SubmitCommand command = Parse({"scripts/run.cmd"});
  EXPECT_EQ(command.script_file, "/home/ann/work/scripts/run.cmd");
  EXPECT_EQ(command.submission.jobName, "run.cmd");
  EXPECT_EQ(command.submission.workingDirectory, "/home/ann/work");
  EXPECT_EQ(command.submission.priority, 2000) << "the queue's default";
  EXPECT_EQ(command.submission.runPriority, 32u);
  EXPECT_EQ(command.submission.flags, 0u);

  command = Parse({"-", "-o", "./out", "-e", "\\\\HOST\\share\\err", "--out-file", "host:/x", "-M",
                   "ann", "-d", "sub"});
  EXPECT_TRUE(command.script_file.empty()) << "standard input";
  EXPECT_EQ(command.submission.jobName, "STDIN");
  EXPECT_EQ(command.submission.standardOutput, "/home/ann/work/out");
  EXPECT_EQ(command.submission.standardError, "\\\\HOST\\share\\err");
  EXPECT_EQ(command.submission.outFiles, std::vector<std::string>{"host:/x"});
  EXPECT_EQ(command.submission.workingDirectory, "/home/ann/work/sub");
  EXPECT_EQ(command.submission.flags, 0x40u) << "mail on abort when addresses come alone";
  // An explicit "n" overrides the mail on abort that addresses alone would bring.
  EXPECT_EQ(Parse({"-M", "ann", "-m", "n", "x"}).submission.flags, 0u);
  // Mail bits and the recurrence kind share one word: 0x10 | 0x20 | 0x40 = 0x70, joined with
  // 0x020000 for a daily rule.
  EXPECT_EQ(Parse({"-m", "abe", "--every", "day", "x"}).submission.flags, 0x020070u);
}

TEST(SubmitCommand, BadArgumentsAreUsageProblems) {
  const std::vector<std::vector<std::string>> cases = {
      {"-q"},
      {"-p", "1024"},
      {"-p", "x"},
      {"--run-priority", "low"},
      {"-v", "NOVALUE"},
      {"-m", "bx"},
      {"-r", "maybe"},
      {"a.cmd", "b.cmd"},
      {"--nope"},
      {"-N", ""},
      {"--every", "3"},
  };
  for (const auto& words : cases) {
    SCOPED_TRACE(words.front());
    EXPECT_THROW(Parse(words), tools::UsageProblem);
  }
}

}  // namespace
