// Registry benchmark: small-value write rate and point-read rate (1 and 8 threads) of the
// registry, each beside raw SQLite doing the same work in the same run (same file system, WAL,
// same synchronous mode, one transaction per write, prepared statements), and their ratios.
// Raw SQLite is the physical limit of the registry's design. Usage: registry_bench [DIRECTORY]
// (default /var/tmp); each run works in a fresh directory below it and removes it.
#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/instance.h"
#include "platform/registry.h"

namespace {

using Clock = std::chrono::steady_clock;

// RegistryReads and RawReads draw their names from the same range, so each of these values must
// exist before the point reads start.
constexpr int kValues = 100;  // values per key, rewritten in turn as the service's setters do

// Uses the steady clock, so a change of the system time during a run can't distort a rate.
double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// A failed step ends the whole process with status 1, from a worker thread too, so no rate is
// computed over calls that failed.
void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "registry_bench: %s failed\n", what);
    std::exit(1);
  }
}

// The index wraps at kValues: 7 and 107 both give "value7", so a long run of writes keeps
// rewriting the same 100 names.
std::string ValueName(int i) { return "value" + std::to_string(i % kValues); }

// ---- registry side ----

HKEY OpenBenchKey(const char* path) {
  HKEY key = nullptr;
  // Creates the key, or opens it when it already exists; the caller owns the handle and closes it
  // with RegCloseKey.
  Check(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                        nullptr) == ERROR_SUCCESS,
        "RegCreateKeyExA");
  return key;
}

// Returns writes per second for `count` separate RegSetValueExA calls. With `new_names` each call
// adds a value; without it the names cycle through ValueName.
double RegistryWrites(HKEY key, int count, bool new_names) {
  static int next_new = 0;  // new names stay new from round to round
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i)
    names.push_back(new_names ? "new" + std::to_string(next_new++) : ValueName(i));
  // The names are built before the clock starts, so string formatting isn't counted as registry
  // time.
  auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    DWORD value = static_cast<DWORD>(i);
    Check(RegSetValueExA(key, names[i].c_str(), 0, REG_DWORD, reinterpret_cast<BYTE*>(&value),
                         sizeof value) == ERROR_SUCCESS,
          "RegSetValueExA");
  }
  return count / Seconds(start);
}

// Every thread makes `per_thread` reads of random existing values through the one shared key
// handle. The rate covers all threads together: 8 threads of 100000 reads finishing in 2 s give
// 400000 per second.
double RegistryReads(HKEY key, int threads, int per_thread) {
  std::vector<std::string> names;
  for (int i = 0; i < kValues; ++i) names.push_back(ValueName(i));
  std::atomic<bool> go{false};
  std::atomic<int> ready{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      // Fixed seeds repeat the same name sequence in each round, and RawReads seeds alike, so both
      // sides look up the same names. Starting at 1 matters: this generator turns seed 0 into 1,
      // which would give two threads the same sequence.
      std::minstd_rand random(t + 1);
      ++ready;
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < per_thread; ++i) {
        // `size` is both input and output of the query, so it is set again for each read.
        DWORD value = 0, type = 0, size = sizeof value;
        Check(RegQueryValueExA(key, names[random() % kValues].c_str(), nullptr, &type,
                               reinterpret_cast<BYTE*>(&value), &size) == ERROR_SUCCESS,
              "RegQueryValueExA");
      }
    });
  }
  while (ready.load() < threads) std::this_thread::yield();
  // The clock starts once every worker waits at the gate and just before it opens, which keeps
  // thread creation out of the measurement.
  auto start = Clock::now();
  go = true;
  for (auto& worker : workers) worker.join();
  return static_cast<double>(threads) * per_thread / Seconds(start);
}

// Walks every subkey by index, as the service's loaders do at start-up; the handle's cached place
// keeps each step from counting from 0, so the rate should not fall with the number of keys.
double RegistryEnumeration(int keys) {
  // Keys left by an earlier call in the same instance are opened again, not duplicated: after a
  // call with 2000, a call with 20000 adds only the names from 2000 up.
  HKEY parent = OpenBenchKey("SOFTWARE\\Corvath\\Batch Service\\Jobs");
  for (int i = 0; i < keys; ++i) {
    HKEY key = nullptr;
    std::string name = std::to_string(i) + ".BENCHHOST";
    Check(RegCreateKeyExA(parent, name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                          nullptr) == ERROR_SUCCESS,
          "RegCreateKeyExA");
    RegCloseKey(key);
  }
  auto start = Clock::now();
  DWORD index = 0;
  for (;; ++index) {
    char name[128];
    // The call overwrites `size` with the length of the returned name, so the full buffer size
    // must be restored at each step.
    DWORD size = sizeof name;
    LONG rc = RegEnumKeyExA(parent, index, name, &size, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    Check(rc == ERROR_SUCCESS, "RegEnumKeyExA");
  }
  // On leaving the loop `index` equals the number of subkeys returned, since the step that reports
  // the end doesn't advance it.
  double rate = index / Seconds(start);
  // Holds only if the parent has no other subkeys, so a call with fewer keys than an earlier one
  // in the same instance would stop the benchmark here.
  Check(index == static_cast<DWORD>(keys), "enumerating every key");
  RegCloseKey(parent);
  return rate;
}

// ---- raw SQLite side: one table of (key, name, type, data), the least a key store needs ----

sqlite3* OpenRaw(const std::string& path, int synchronous) {
  sqlite3* db = nullptr;
  // NOMUTEX drops SQLite's own locking of the connection, so two threads must not use one at the
  // same time; RawReads opens one per thread.
  Check(sqlite3_open_v2(path.c_str(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) == SQLITE_OK,
        "sqlite3_open_v2");
  // The synchronous level belongs to the connection and not to the database file, so every
  // connection sets it; 1 is NORMAL and 2 is FULL.
  std::string pragmas =
      "PRAGMA journal_mode = WAL; PRAGMA synchronous = " + std::to_string(synchronous) + ";";
  Check(sqlite3_exec(db, pragmas.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK, "pragmas");
  // Waits up to 10 seconds for a lock held by another connection before reporting the database
  // busy, which Check would treat as fatal.
  sqlite3_busy_timeout(db, 10000);
  return db;
}

// The counterpart of RegistryWrites. Its own counter advances by the same counts, so both sides
// write the same names in each round.
double RawWrites(sqlite3* db, int count, bool new_names) {
  static int next_new = 0;
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i)
    names.push_back(new_names ? "new" + std::to_string(next_new++) : ValueName(i));
  sqlite3_stmt* s = nullptr;
  // One statement serves both cases: it inserts a new name and replaces the row of an existing
  // one. No transaction is opened around the loop, so each step commits by itself.
  Check(sqlite3_prepare_v2(
            db, "INSERT OR REPLACE INTO vals(key, name, type, data) VALUES(1, ?1, 4, ?2)", -1, &s,
            nullptr) == SQLITE_OK,
        "prepare insert");
  auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    DWORD value = static_cast<DWORD>(i);
    // SQLITE_STATIC makes SQLite keep the pointer without copying, so the name and `value` must
    // stay unchanged until the step is done.
    sqlite3_bind_text(s, 1, names[i].data(), static_cast<int>(names[i].size()), SQLITE_STATIC);
    sqlite3_bind_blob(s, 2, &value, sizeof value, SQLITE_STATIC);
    Check(sqlite3_step(s) == SQLITE_DONE, "insert");
    // A statement must be reset before new values can be bound to it.
    sqlite3_reset(s);
  }
  double rate = count / Seconds(start);
  sqlite3_finalize(s);
  return rate;
}

double RawReads(const std::string& path, int synchronous, int threads, int per_thread) {
  std::vector<std::string> names;
  for (int i = 0; i < kValues; ++i) names.push_back(ValueName(i));
  std::atomic<bool> go{false};
  std::atomic<int> ready{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      // Connection and prepared statement are set up before the thread reports ready, so their
      // cost stays outside the timed span.
      sqlite3* db = OpenRaw(path, synchronous);
      sqlite3_stmt* s = nullptr;
      Check(sqlite3_prepare_v2(db, "SELECT type, data FROM vals WHERE key = 1 AND name = ?1", -1,
                               &s, nullptr) == SQLITE_OK,
            "prepare select");
      std::minstd_rand random(t + 1);
      ++ready;
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < per_thread; ++i) {
        const std::string& name = names[random() % kValues];
        sqlite3_bind_text(s, 1, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
        Check(sqlite3_step(s) == SQLITE_ROW, "select");
        DWORD value = 0;
        // Columns count from 0 although parameters count from 1, so this is `data`. The blob
        // belongs to SQLite and is valid only until the reset below, hence the copy first.
        std::memcpy(&value, sqlite3_column_blob(s, 1), sizeof value);
        sqlite3_reset(s);
      }
      sqlite3_finalize(s);
      sqlite3_close(db);
    });
  }
  while (ready.load() < threads) std::this_thread::yield();
  auto start = Clock::now();
  go = true;
  for (auto& worker : workers) worker.join();
  return static_cast<double>(threads) * per_thread / Seconds(start);
}

// The ratio is registry over raw: 0.50 means the registry reaches half of SQLite's rate.
void Line(const char* what, double registry, double raw) {
  std::printf("  %-34s registry %10.0f /s   raw SQLite %10.0f /s   ratio %.2f\n", what, registry,
              raw, registry / raw);
}

// One run in a fresh instance root with `sync` as the registrysync setting.
void Run(const std::string& base, const char* sync, int writes, bool reads) {
  std::string pattern = base + "/qarden-bench-XXXXXX";
  // mkdtemp replaces the X characters inside `pattern` itself, so the string holds the real path
  // only after this call. `base` must already exist.
  Check(mkdtemp(pattern.data()) != nullptr, "mkdtemp");
  std::string root = pattern;
  platform::SetInstanceRoot(root);
  // The root is set first so that the setting lands in this instance, and both precede the run's
  // first registry call.
  Check(platform::WriteSetting("registrysync", sync), "WriteSetting");
  // Must match the setting, or the two sides would commit with different durability; anything but
  // "normal" is compared with FULL.
  int synchronous = std::string(sync) == "normal" ? 1 : 2;

  std::string raw_path = root + "/raw.db";
  sqlite3* raw = OpenRaw(raw_path, synchronous);
  Check(sqlite3_exec(raw,
                     "CREATE TABLE vals(key INTEGER, name TEXT, type INTEGER, data BLOB, "
                     "PRIMARY KEY(key, name)) WITHOUT ROWID",
                     nullptr, nullptr, nullptr) == SQLITE_OK,
        "create table");
  HKEY key = OpenBenchKey("SOFTWARE\\Corvath\\Batch Service\\Bench");

  std::printf("registrysync = %s (SQLite synchronous %s), in %s\n", sync,
              synchronous == 1 ? "NORMAL" : "FULL", root.c_str());
  // Warm both up (first pages, statements), then measure them in turns.
  RegistryWrites(key, kValues, false);
  // The warm-up also writes each of the kValues names once on both sides, so the rewrites below
  // replace existing values and the reads find every name.
  RawWrites(raw, kValues, false);
  // Both sides run in turns, so that a busy machine slows both alike; rates are averaged.
  constexpr int kRounds = 5;
  double registry_rate = 0, raw_rate = 0;
  for (int round = 0; round < kRounds; ++round) {
    // Each round adds a fifth of its rate, so the sum is the mean. With 60000 writes a round makes
    // 12000 on each side.
    registry_rate += RegistryWrites(key, writes / kRounds, false) / kRounds;
    raw_rate += RawWrites(raw, writes / kRounds, false) / kRounds;
  }
  Line("small-value writes (rewrite)", registry_rate, raw_rate);
  registry_rate = raw_rate = 0;
  for (int round = 0; round < kRounds; ++round) {
    // Half as many as the rewrites: 60000 gives 6000 new names a round, 30000 in all, which stay
    // in the store during the reads.
    registry_rate += RegistryWrites(key, writes / kRounds / 2, true) / kRounds;
    raw_rate += RawWrites(raw, writes / kRounds / 2, true) / kRounds;
  }
  Line("small-value writes (new value)", registry_rate, raw_rate);
  if (reads) {
    constexpr int kReads = 100000;
    for (int threads : {1, 8}) {
      double registry_reads = 0, raw_reads = 0;
      for (int round = 0; round < kRounds; ++round) {
        registry_reads += RegistryReads(key, threads, kReads) / kRounds;
        raw_reads += RawReads(raw_path, synchronous, threads, kReads) / kRounds;
      }
      std::string what =
          "point reads, " + std::to_string(threads) + " thread" + (threads > 1 ? "s" : "");
      Line(what.c_str(), registry_reads, raw_reads);
    }
    // The smaller count has to come first, because both calls fill the same parent key and
    // RegistryEnumeration checks the exact total.
    for (int keys : {2000, 20000})
      std::printf("  subkey enumeration, %5d keys     registry %10.0f /s\n", keys,
                  RegistryEnumeration(keys));
  }
  // Both stores are released before the run's directory is deleted.
  RegCloseKey(key);
  sqlite3_close(raw);
  platform::SetInstanceRoot("");
  // With an error code, a failed removal doesn't throw, so the results already printed stand.
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
}

}  // namespace

int main(int argc, char** argv) {
  std::string base = argc > 1 ? argv[1] : "/var/tmp";
  std::printf("registry benchmark: %u hardware threads\n", std::thread::hardware_concurrency());
  Run(base, "normal", 60000, true);
  // FULL syncs the WAL at every commit, so far fewer writes are made: 400 rewrites and 200 new
  // names a round. The read and enumeration parts are skipped.
  Run(base, "full", 2000, false);
  return 0;
}
