// The progress store on real SQLite files in a temporary folder.
#include "platform/store/KeyValueStore.h"
#include "platform/store/StandardStore.h"
#include "platform/system/LogSink.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Privileges.h"
#include "TempDir.h"
#include "vok/VOKConstants.h"

// Drives the store on files in temporary folders and compares what it returns with a model held in
// the test, often through a second store opened on the same path, so that memory and file are
// checked against each other. Small helpers build maps, snapshot bytes and folder listings, and
// check the form of a store error. The same executable doubles as a second writer process, picked
// by an environment variable before main runs. Near the end a wrapped SQLite file layer fails one
// chosen log write, and a recorded list of writes is replayed against it with the fault one write
// later each round.
extern char** environ;

using vok::platform::KeyValueStore;
using vok::platform::StandardStore;

namespace {

// Set in the environment of the second process of the two-process test: the
// store it writes to. Its fd 3 tells the parent when it has started.
constexpr const char* kWriterStore = "VOK_TEST_STORE_WRITER";
constexpr int kWriterReadyFd = 3;
// Shared by both processes: each makes this many writes, and the child's last map is expected to
// have exactly this many entries.
constexpr int kProcessWrites = 400;

// Spreads the child's writes over seven keys, child-0 to child-6, so each key is rewritten many
// times. The parent uses this function as well, to find the key of the last write: 399 % 7 = 0
// gives child-0.
std::string childKey(int i) { return "child-" + std::to_string(i % 7); }

// The second process runs this before GoogleTest starts, then exits.
const bool kIsWriterProcess = [] {
  // The initializer of a namespace-scope constant runs before main. Without the variable the
  // constant simply becomes false and the tests start as usual; with it, both ways out of the
  // lambda below are an _exit, so main is not reached.
  const char* path = std::getenv(kWriterStore);
  if (path == nullptr) return false;
  KeyValueStore store(path);
  VOKErrorPtr error;
  VOKStringMap map;
  // The map grows by one entry per write and goes whole to the key whose turn it is. child-0 gets
  // 1 entry at i = 0 and 8 at i = 7, so rewriting a key adds seven entries to what it held.
  for (int i = 0; i < kProcessWrites; ++i) {
    map[std::to_string(i)] = "etag-" + std::to_string(i);
    if (!store.setObject(map, childKey(i), error)) {
      std::fprintf(stderr, "child write %d: %s\n", i, error->description().c_str());
      _exit(1);
    }
    // One byte after the first successful write wakes the parent's poll. Exit status 2 means the
    // pipe failed, 1 means a store write failed, so the parent's status check tells them apart.
    if (i == 0 && ::write(kWriterReadyFd, "r", 1) != 1) _exit(2);
  }
  // _exit runs no destructors, the store's included. What the parent reads afterwards is therefore
  // only what the writes themselves put in the file.
  _exit(0);
}();

// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string, not
// an error, so a vanished file shows up as a content mismatch.
std::string readBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Lists names one level deep, in a set so that two listings compare regardless of the order the
// system returns them. Files SQLite puts beside the database, such as -wal and -shm, are listed
// too.
std::set<std::string> listFolder(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

using vok::test::withoutPrivileges;

// The ASSERT leaves only this helper when the error is null, which protects the dereferences
// below; the calling test carries on. The path must appear both inside the message text and as a
// detail of its own.
void expectStoreError(const VOKErrorPtr& error, const std::string& path, const std::string& label) {
  ASSERT_NE(error, nullptr) << label;
  EXPECT_EQ(error->domain(), VOK_STORE_ERROR_DOMAIN) << label;
  EXPECT_NE(error->code(), SQLITE_OK) << label;
  EXPECT_NE(error->details().at(ERROR_MESSAGE).find(path), std::string::npos)
      << label << ": " << error->description();
  EXPECT_EQ(error->details().at("Path"), path) << label;
}

// Every operation fails with a store error naming the file.
void expectEveryOperationFails(vok::platform::KeyValues& store, const std::string& label) {
  VOKErrorPtr error;
  // The second round repeats the five calls on the same store object: having failed once must not
  // make a later call succeed or lose the path from its error.
  for (int round = 0; round < 2; ++round) {
    EXPECT_FALSE(store.objectForKey("k", error)) << label;
    expectStoreError(error, store.path(), label + ", read");
    EXPECT_FALSE(store.setObject(std::string("v"), "k", error)) << label;
    expectStoreError(error, store.path(), label + ", string write");
    EXPECT_FALSE(store.setObject(VOKStringMap{{"1", "a"}}, "k", error)) << label;
    expectStoreError(error, store.path(), label + ", map write");
    EXPECT_FALSE(store.removeObjectForKey("k", error)) << label;
    expectStoreError(error, store.path(), label + ", remove");
    EXPECT_FALSE(store.synchronize(error)) << label;
    expectStoreError(error, store.path(), label + ", synchronize");
  }
}

// A map of `n` entries as an upload keeps them: part number -> ETag.
VOKStringMap parts(int n, const std::string& tag = "etag") {
  // Numbers start at 1 and the double quotes are part of the value: parts(2) is 1 -> "etag1", 2 ->
  // "etag2". A different tag gives the same fields with other values, which makes a rewrite that
  // changes every entry.
  VOKStringMap map;
  for (int i = 1; i <= n; ++i) map[std::to_string(i)] = "\"" + tag + std::to_string(i) + "\"";
  return map;
}

// GoogleTest builds a new fixture object for each test, so each has its own folder. Within one
// test, storePath() with the same name returns the same path, which is how several stores come to
// share a file.
class KeyValueStoreTest : public ::testing::Test {
 protected:
  std::string storePath(const std::string& name = "progress.sqlite3") const {
    return (dir.path() / name).string();
  }

  // Runs SQL on the file through a connection of its own.
  void sql(const std::string& path, const std::string& statements) const {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // A store under test may hold a lock on the file at this moment; the connection waits up to
    // ten seconds for it instead of failing at once with SQLITE_BUSY.
    sqlite3_busy_timeout(db, 10000);
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(db, statements.c_str(), nullptr, nullptr, &message), SQLITE_OK)
        << (message != nullptr ? message : "");
    // sqlite3_exec allocates the message on failure and the caller has to free it, after it has
    // been streamed into the assertion above. On success it is still null, which sqlite3_free
    // accepts.
    sqlite3_free(message);
    sqlite3_close(db);
  }

  TempDir dir;
};

using Value = KeyValueStore::Value;

TEST_F(KeyValueStoreTest, ValuesRoundTripAsDataAndSurviveReopening) {
  std::string allBytes;
  // Starts at 1, so the string holds the 255 byte values other than NUL, in order. It is not valid
  // UTF-8, yet has to come back byte for byte.
  for (int c = 1; c < 256; ++c) allBytes += static_cast<char>(c);
  const std::string injection = "'; DROP TABLE items; DROP TABLE entries; --";
  // The entries mix SQL text, parameter markers, wildcards, invalid UTF-8 and one value of 1 << 20
  // = 1048576 bytes. "map" is listed twice with the same value on purpose: the loop after
  // reopening checks every entry against the final state, so a repeated key with another value
  // would fail there.
  const std::vector<std::pair<std::string, Value>> cases = {
      {"string", std::string("upload-id-1")},
      {"empty string", std::string()},
      {"", std::string("empty key")},
      {"empty map", VOKStringMap{}},
      {"map", parts(3)},
      {"quotes \"' and ?1 :a @b $c", std::string("value with \"quotes\" and 'single' ones")},
      {injection, VOKStringMap{{injection, injection}, {"%", "_"}, {"?", "?2"}}},
      {allBytes, VOKStringMap{{allBytes, allBytes}, {"\xff\xfe", "\xc3\x28"}}},
      {"uploadIdkey/with/slashes12345678902026-12-22 18:29:55.123456789 +0000",
       std::string(1 << 20, 'x')},
      // A key that is a prefix of another must not see the other's entries.
      {"map", parts(3)},
      {"map2", parts(2, "other")},
  };
  const std::string path = storePath();
  {
    KeyValueStore store(path);
    VOKErrorPtr error;
    for (const auto& [key, value] : cases) {
      if (const auto* text = std::get_if<std::string>(&value)) {
        EXPECT_TRUE(store.setObject(*text, key, error)) << key << ": " << error->description();
      } else {
        EXPECT_TRUE(store.setObject(std::get<VOKStringMap>(value), key, error)) << key;
      }
      EXPECT_EQ(error, nullptr);
      // Read back from the store that has just written it; the message is cut to 40 bytes because
      // some keys are long.
      EXPECT_EQ(store.objectForKey(key, error), value) << key.substr(0, 40);
    }
    EXPECT_TRUE(store.synchronize(error));
  }
  // The first store ended with the block above, so these values can only come from the file.
  KeyValueStore reopened(path);
  VOKErrorPtr error;
  for (const auto& [key, value] : cases) {
    EXPECT_EQ(reopened.objectForKey(key, error), value) << key.substr(0, 40);
    EXPECT_EQ(error, nullptr);
  }
  // A missing key is an empty result with a null error. The error is what separates "not there"
  // from "could not be read".
  EXPECT_EQ(reopened.objectForKey("no such key", error), std::nullopt);
  EXPECT_EQ(error, nullptr);
}

TEST_F(KeyValueStoreTest, AKeyHoldsOneKindAtATimeAndTypedGettersIgnoreTheOther) {
  KeyValueStore store(storePath());
  VOKErrorPtr error;
  ASSERT_TRUE(store.setObject(parts(2), "k", error));
  EXPECT_EQ(store.dictionaryForKey("k", error), parts(2));
  // Asking for the wrong kind looks the same as asking for a missing key: no value and no error.
  // Only objectForKey returns whichever kind is there.
  EXPECT_EQ(store.stringForKey("k", error), std::nullopt);
  EXPECT_EQ(error, nullptr);

  ASSERT_TRUE(store.setObject(std::string("id"), "k", error));
  EXPECT_EQ(store.stringForKey("k", error), "id");
  EXPECT_EQ(store.dictionaryForKey("k", error), std::nullopt);

  // A map written over a string starts empty, not with the old entries.
  ASSERT_TRUE(store.setObject(VOKStringMap{{"9", "x"}}, "k", error));
  EXPECT_EQ(store.dictionaryForKey("k", error), (VOKStringMap{{"9", "x"}}));

  ASSERT_TRUE(store.removeObjectForKey("k", error));
  EXPECT_EQ(store.objectForKey("k", error), std::nullopt);
  EXPECT_TRUE(store.removeObjectForKey("k", error)) << "removing nothing succeeds";
  EXPECT_EQ(error, nullptr);

  // One entry makes a map of a missing key or of a string, and adds to a map.
  ASSERT_TRUE(store.setEntry("e", "1", "a", error));
  ASSERT_TRUE(store.setObject(std::string("id"), "s", error));
  ASSERT_TRUE(store.setEntry("s", "1", "a", error));
  ASSERT_TRUE(store.setEntry("s", "2", "b", error));
  EXPECT_EQ(store.dictionaryForKey("e", error), (VOKStringMap{{"1", "a"}}));
  // A temporary second store reads the file afresh, so the merged map must have been written and
  // not merely kept in the first store's memory.
  EXPECT_EQ(KeyValueStore(storePath()).dictionaryForKey("s", error),
            (VOKStringMap{{"1", "a"}, {"2", "b"}}));

  // Nothing of the removed map comes back when it is written again.
  ASSERT_TRUE(store.setObject(VOKStringMap{{"1", "new"}}, "k", error));
  EXPECT_EQ(KeyValueStore(storePath()).dictionaryForKey("k", error), (VOKStringMap{{"1", "new"}}));
}

// A trigger on the documented tables counts the rows each write touches.
TEST_F(KeyValueStoreTest, RewritingAMapTouchesOnlyTheEntriesThatDiffer) {
  const std::string path = storePath();
  KeyValueStore store(path);
  VOKErrorPtr error;
  // The map goes in before the triggers exist; its 100 inserts are therefore not counted in the
  // first step.
  ASSERT_TRUE(store.setObject(parts(100), "savedPart", error));
  sql(path,
      "CREATE TABLE touched(op TEXT, field TEXT);"
      "CREATE TRIGGER ins AFTER INSERT ON entries BEGIN"
      "  INSERT INTO touched VALUES ('insert', NEW.field); END;"
      "CREATE TRIGGER upd AFTER UPDATE ON entries BEGIN"
      "  INSERT INTO touched VALUES ('update', NEW.field); END;"
      "CREATE TRIGGER del AFTER DELETE ON entries BEGIN"
      "  INSERT INTO touched VALUES ('delete', OLD.field); END;");

  // Each step changes the model and writes it, with setObject of the whole
  // map or setEntry of one field.
  struct Step {
    const char* label;
    std::function<bool(VOKStringMap&, VOKErrorPtr&)> write;
    std::multiset<std::string> touched;
  };
  // The returned function runs long after this call has ended, so it holds its own copy of the
  // change. The store is captured by reference because it outlives all the steps.
  const auto wholeMap = [&](std::function<void(VOKStringMap&)> change) {
    return [&store, change](VOKStringMap& m, VOKErrorPtr& e) {
      change(m);
      return store.setObject(m, "savedPart", e);
    };
  };
  const auto entry = [&](std::string field, std::string value) {
    return [&store, field, value](VOKStringMap& m, VOKErrorPtr& e) {
      m[field] = value;
      // setEntry is expected to write its row even when the value has not changed, so "the same
      // entry again" still counts as update 7. setObject compares first: the same map again
      // touches nothing.
      return store.setEntry("savedPart", field, value, e);
    };
  };
  // Which fields are left for the last step depends on the steps before it, so its expected
  // deletions are collected from the model as it runs and added to the fixed list.
  std::multiset<std::string> allDeleted;
  const Step steps[] = {
      // Right after another connection's commit: the map is read back first.
      {"one changed, one added, one removed",
       wholeMap([](VOKStringMap& m) {
         m["7"] = "changed";
         m["101"] = "added";
         m.erase("50");
       }),
       {"update 7", "insert 101", "delete 50"}},
      {"one more part", wholeMap([](VOKStringMap& m) { m["102"] = "p"; }), {"insert 102"}},
      {"the same map again", wholeMap([](VOKStringMap&) {}), {}},
      {"one new entry", entry("103", "e"), {"insert 103"}},
      {"one entry changed", entry("7", "again"), {"update 7"}},
      {"the same entry again", entry("7", "again"), {"update 7"}},
      {"first and last removed",
       wholeMap([](VOKStringMap& m) {
         // Map keys sort as text, not as numbers. With 1 to 103 except 50 present, the first is
         // "1" and the last is "99", since "103" sorts right after "102", near the front. Hence
         // the expected delete 1 and delete 99.
         m.erase(m.begin());
         m.erase(std::prev(m.end()));
       }),
       {"delete 1", "delete 99"}},
      {"everything removed",
       wholeMap([&](VOKStringMap& m) {
         for (const auto& [field, value] : m) allDeleted.insert("delete " + field);
         m.clear();
       }),
       {}},
  };
  VOKStringMap model = parts(100);
  // The highest rowid of the touched table read so far. The log is not emptied between steps; each
  // step looks only at rows above this number, which are the ones it caused.
  sqlite3_int64 seen = 0;
  for (const auto& step : steps) {
    allDeleted.clear();
    // The step changes the model and writes the store in one call, so the model is already the
    // expected result for the reads below.
    ASSERT_TRUE(step.write(model, error)) << step.label;
    // Only read here: a commit of this connection would empty the store's cache.
    std::multiset<std::string> touched;
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* rows = nullptr;
    ASSERT_EQ(
        sqlite3_prepare_v2(db, "SELECT rowid, op || ' ' || field FROM touched WHERE rowid > ?1", -1,
                           &rows, nullptr),
        SQLITE_OK);
    sqlite3_bind_int64(rows, 1, seen);
    while (sqlite3_step(rows) == SQLITE_ROW) {
      seen = sqlite3_column_int64(rows, 0);
      touched.insert(reinterpret_cast<const char*>(sqlite3_column_text(rows, 1)));
    }
    // The statement has to be finalized before the close: sqlite3_close refuses with SQLITE_BUSY
    // while a statement is open, and the connection would stay behind.
    sqlite3_finalize(rows);
    sqlite3_close(db);
    std::multiset<std::string> expected = step.touched;
    expected.insert(allDeleted.begin(), allDeleted.end());
    // Multisets ignore the order in which rows were written but count repeats, so an entry written
    // twice in one step fails the comparison.
    EXPECT_EQ(touched, expected) << step.label;
    EXPECT_EQ(store.dictionaryForKey("savedPart", error), model) << step.label;
    EXPECT_EQ(KeyValueStore(path).dictionaryForKey("savedPart", error), model) << step.label;
  }
}

// The store keeps what it wrote in memory; a write of another connection in
// between must not be overwritten with a stale picture.
TEST_F(KeyValueStoreTest, WritesOfAnotherStoreOnTheFileAreSeenAndKept) {
  const std::string path = storePath();
  KeyValueStore first(path);
  KeyValueStore second(path);
  VOKErrorPtr error;
  ASSERT_TRUE(first.setObject(parts(3), "k", error));
  // This read lets the second store see the map before either of them changes it again, so both
  // may now hold a picture of it.
  EXPECT_EQ(second.dictionaryForKey("k", error), parts(3));

  VOKStringMap changed = parts(3);
  changed["2"] = "from second";
  changed.erase("3");
  ASSERT_TRUE(second.setObject(changed, "k", error));
  EXPECT_EQ(first.dictionaryForKey("k", error), changed);

  ASSERT_TRUE(second.setObject(parts(5), "k", error));
  // The first store last saw a map of two entries, while the file now has five. It writes six, and
  // the file must end with exactly those six, whatever the first store remembered.
  VOKStringMap grown = parts(5);
  grown["6"] = "from first";
  ASSERT_TRUE(first.setObject(grown, "k", error));
  EXPECT_EQ(second.dictionaryForKey("k", error), grown);
  EXPECT_EQ(KeyValueStore(path).dictionaryForKey("k", error), grown);

  // Now the kind changes behind the other store's back, from map to string and then back to map
  // from the other side. Each store must drop the kind it last saw.
  ASSERT_TRUE(second.setObject(std::string("now a string"), "k", error));
  EXPECT_EQ(first.objectForKey("k", error), Value(std::string("now a string")));
  ASSERT_TRUE(first.setObject(parts(1), "k", error));
  EXPECT_EQ(second.objectForKey("k", error), Value(parts(1)));
  EXPECT_EQ(error, nullptr);
}

// Four threads on each of two stores of one file, as uploads on worker
// threads do; under ThreadSanitizer this also checks the store's locking.
TEST_F(KeyValueStoreTest, EightThreadsOnTwoStoresWriteWithoutLockErrors) {
  const std::string path = storePath();
  // Both elements are constructed in place from the temporaries, so no store is copied or moved.
  // They are two separate stores on one path.
  KeyValueStore stores[2] = {KeyValueStore(path), KeyValueStore(path)};
  constexpr int kThreads = 8;
  constexpr int kWrites = 150;
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop variable changes. The rest is shared
    // by reference; each thread writes only its own element of failures, so that vector needs no
    // lock.
    threads.emplace_back([&, t] {
      // Even threads share the first store and odd ones the second. Contention therefore occurs
      // both inside one store object and between two connections to the file.
      KeyValueStore& store = stores[t % 2];
      const std::string id = std::to_string(t);
      VOKErrorPtr error;
      VOKStringMap map;
      for (int i = 0; i < kWrites && failures[t].empty(); ++i) {
        map[std::to_string(i)] = "etag" + id + "-" + std::to_string(i);
        // The chain stops at the first part that fails. Every tenth round also reads the map back;
        // a difference there leaves the error null, which is how the message below tells it from a
        // failed call.
        if (!store.setObject(map, "savedPart" + id, error) ||
            !store.setObject("id" + std::to_string(i), "uploadId" + id, error) ||
            (i % 10 == 0 && store.dictionaryForKey("savedPart" + id, error) != map) ||
            !store.synchronize(error)) {
          failures[t] = "write " + std::to_string(i) + ": " +
                        (error ? error->description() : std::string("read back differs"));
        }
      }
    });
  }
  // Results are compared only after all threads have ended, on the main thread.
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;

  KeyValueStore reopened(path);
  VOKErrorPtr error;
  for (int t = 0; t < kThreads; ++t) {
    const std::string id = std::to_string(t);
    const auto map = reopened.dictionaryForKey("savedPart" + id, error);
    ASSERT_TRUE(map) << t;
    EXPECT_EQ(map->size(), static_cast<std::size_t>(kWrites));
    // With 150 writes the fields run from 0 to 149, so the last entry and the last upload id both
    // end in 149.
    EXPECT_EQ(map->at("149"), "etag" + id + "-149");
    EXPECT_EQ(reopened.stringForKey("uploadId" + id, error), "id149");
  }
}

// Setting up a new file (WAL, tables) from several connections at once.
TEST_F(KeyValueStoreTest, StoresOpeningOneNewFileAtOnceAllSucceed) {
  constexpr int kStores = 4;
  for (int round = 0; round < 15; ++round) {
    // Each round takes a new file name, because the set-up being raced happens only once per file.
    // Fifteen rounds give the threads more chances to collide.
    const std::string path = storePath("new-" + std::to_string(round) + ".sqlite3");
    std::latch start(kStores);
    std::vector<std::string> failures(kStores);
    std::vector<std::thread> threads;
    for (int t = 0; t < kStores; ++t) {
      threads.emplace_back([&, t] {
        KeyValueStore store(path);
        VOKErrorPtr error;
        // Every thread has constructed its store before any passes this point, so the four first
        // writes start together and not one after another as the threads come up.
        start.arrive_and_wait();
        if (!store.setObject(std::string("v"), "k" + std::to_string(t), error)) {
          failures[t] = error->description();
        }
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures, std::vector<std::string>(kStores)) << "round " << round;
  }
}

TEST_F(KeyValueStoreTest, TwoProcessesWriteTheSameFileWithoutLockErrors) {
  const std::string path = storePath();
  int ready[2];
  // Close-on-exec keeps both original ends out of the child. It is left with only the copy made
  // below, so the pipe reports a hang-up once the child is gone.
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicate does not inherit the close-on-exec flag, so this descriptor survives the exec
  // and is the one the child writes to.
  posix_spawn_file_actions_adddup2(&actions, ready[1], kWriterReadyFd);
  std::vector<std::string> variables;
  for (char** v = environ; *v != nullptr; ++v) variables.emplace_back(*v);
  variables.push_back(std::string(kWriterStore) + "=" + path);
  std::vector<char*> envp;
  // The pointers are taken only once the list of strings is complete: adding another string could
  // move the earlier ones and leave these dangling. The array must end with a null pointer.
  for (auto& v : variables) envp.push_back(v.data());
  envp.push_back(nullptr);
  // The link names the running executable, so the child is this same program. It needs no
  // arguments; the variable added above is what makes it the writer.
  std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  char* argv[] = {exe.data(), nullptr};
  pid_t child = -1;
  const int spawned = posix_spawn(&child, exe.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(ready[1]);
  ASSERT_EQ(spawned, 0);

  // Start once the other process has made its first write, so both write at
  // the same time from then on.
  pollfd waitReady{ready[0], POLLIN, 0};
  // poll returns 1 for the byte and also for a hang-up, so a child that dies early does not cost
  // the full minute; its exit status is checked below. The parent must have closed its own write
  // end first, or no hang-up would be seen.
  const bool started = ::poll(&waitReady, 1, 60000) == 1;
  ::close(ready[0]);
  KeyValueStore store(path);
  VOKErrorPtr error;
  VOKStringMap map;
  int failedAt = -1;
  // If the child did not start in time the loop is skipped. It also stops at the first failed
  // write, so the error still belongs to that write when it is reported.
  for (int i = 0; started && i < kProcessWrites && failedAt < 0; ++i) {
    map[std::to_string(i)] = "parent-" + std::to_string(i);
    if (!store.setObject(map, "parent-" + std::to_string(i % 5), error)) failedAt = i;
  }
  int status = 0;
  // The child is waited for before the other results are checked, so a failing assertion after
  // this does not leave it unreaped.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(started) << "the writer process did not start";
  EXPECT_EQ(failedAt, -1) << (error ? error->description() : "");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the writer process failed (see its standard error)";

  KeyValueStore reopened(path);
  const auto last = reopened.dictionaryForKey(childKey(kProcessWrites - 1), error);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->size(), static_cast<std::size_t>(kProcessWrites));
  // The last write has i = 399, and 399 % 5 = 4, so parent-4 holds the complete map. The other
  // four keys stop a few entries short of it.
  EXPECT_EQ(reopened.dictionaryForKey("parent-" + std::to_string((kProcessWrites - 1) % 5), error),
            map);
}

TEST_F(KeyValueStoreTest, UnusableFilesGiveErrorsAndAreLeftAsTheyWere) {
  // A store with enough pages that cutting it loses some.
  const std::string full = storePath("full.sqlite3");
  {
    KeyValueStore store(full);
    VOKErrorPtr error;
    ASSERT_TRUE(store.setObject(parts(2000), "k", error));
  }
  // Read after the block has ended, so the store is closed and the bytes are those of a file no
  // connection is using.
  const std::string fullBytes = readBytes(full);
  // Guards the damage done below: the overwritten stretch ends at byte 12888, and cutting the file
  // in half must remove real content.
  ASSERT_GT(fullBytes.size(), 40000u);
  // A fixed seed gives the same noise in every run, so a failure can be repeated.
  std::mt19937 random(7);
  std::string noise(8192, '\0');
  for (auto& c : noise) c = static_cast<char>(random());
  std::string scribbled = fullBytes;
  // Overwrites the 500 bytes from 12388 to 12887. With pages of 4096 bytes that lies inside the
  // fourth page, so the start of the file still looks like a proper database.
  for (std::size_t i = 3 * 4096 + 100; i < 3 * 4096 + 600; ++i) scribbled[i] = '\x5a';

  struct Case {
    const char* label;
    std::string content;
  };
  const Case cases[] = {
      {"random bytes", noise},
      {"a store cut in half", fullBytes.substr(0, fullBytes.size() / 2)},
      {"a store cut inside its first page", fullBytes.substr(0, 1000)},
      {"a store with a page overwritten", scribbled},
      {"text", "progress of uploads\n"},
  };
  for (const auto& c : cases) {
    TempDir folder;
    const std::string path = folder.write("progress.sqlite3", c.content);
    // Taken before the store is made; compared after it is destroyed, so that a side file left
    // behind would be noticed as well as a changed database.
    const auto before = listFolder(folder.path());
    {
      KeyValueStore store(path);
      expectEveryOperationFails(store, c.label);
    }
    EXPECT_EQ(readBytes(path), c.content) << c.label;
    EXPECT_EQ(listFolder(folder.path()), before) << c.label;
  }
}

// A store made to recover (the uploads' store) moves a file it cannot read
// aside under a name that says so, says so once, and starts afresh; a file
// it may not write stays where it is and fails as before.
TEST_F(KeyValueStoreTest, UnreadableFilesAreMovedAsideOnlyWhenAskedAndOnlyWhenUnreadable) {
  KeyValueStore::Options recovering;
  recovering.moveAsideUnreadable = true;
  std::mt19937 random(11);
  std::string noise(8192, '\0');
  for (auto& c : noise) c = static_cast<char>(random());
  std::vector<std::string> lines;
  // The sink writes into a local vector by reference, so it has to be replaced at the end of the
  // test, before the vector goes away.
  vok::platform::setLogSink([&](std::string_view line) { lines.emplace_back(line); });
  {
    TempDir folder;
    const std::string path = folder.write("progress.sqlite3", noise);
    KeyValueStore store(path, recovering);
    VOKErrorPtr error;
    EXPECT_TRUE(store.setObject(std::string("v"), "k", error))
        << (error ? error->description() : "");
    // Opened without the recovery option, this store can read the path only if the recovering one
    // has put a proper new database there.
    EXPECT_EQ(KeyValueStore(path).stringForKey("k", error), "v");
    std::vector<std::string> aside;
    for (const auto& name : listFolder(folder.path())) {
      // rfind with position 0 tries only the start of the string, so this tests for a prefix. The
      // rest of the name is left open.
      if (name.rfind("progress.sqlite3.unreadable-", 0) == 0) aside.push_back(name);
    }
    ASSERT_EQ(aside.size(), 1u);
    // Compared inside EXPECT_TRUE so that a mismatch does not print thousands of random bytes.
    EXPECT_TRUE(readBytes(folder.path() / aside[0]) == noise);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("VOK_WARNING: the progress store " + path, 0), 0u) << lines[0];
  }
  lines.clear();
  {
    // Without being asked, the same file is left alone.
    TempDir folder;
    const std::string path = folder.write("progress.sqlite3", noise);
    KeyValueStore store(path);
    expectEveryOperationFails(store, "not asked");
    EXPECT_TRUE(readBytes(path) == noise);
    EXPECT_TRUE(lines.empty());
  }
  {
    TempDir folder;
    const std::string path = (folder.path() / "progress.sqlite3").string();
    {
      KeyValueStore store(path);
      VOKErrorPtr error;
      ASSERT_TRUE(store.setObject(parts(10), "k", error));
    }
    const std::string content = readBytes(path);
    const auto before = listFolder(folder.path());
    ::chmod(path.c_str(), 0444);
    ::chmod(folder.path().c_str(), 0500);
    // Permission bits do not stop root, so the body has to run with privileges dropped. The result
    // is false when that was not possible, and the checks below are then left out.
    const bool ran = withoutPrivileges({folder.path(), path}, [&] {
      KeyValueStore store(path, recovering);
      VOKErrorPtr error;
      EXPECT_FALSE(store.setObject(std::string("v"), "k", error));
      expectStoreError(error, path, "read-only");
    });
    ::chmod(folder.path().c_str(), 0700);
    // The folder's write permission has been given back just before this; without it, nothing in
    // the folder could be removed.
    if (ran) {
      EXPECT_EQ(listFolder(folder.path()), before);
      EXPECT_TRUE(readBytes(path) == content);
      EXPECT_TRUE(lines.empty());
    }
  }
  vok::platform::setLogSink({});
}

TEST_F(KeyValueStoreTest, UnwritableFilesAndFoldersGiveErrorsAndAreLeftAsTheyWere) {
  struct Case {
    const char* label;
    bool existing;
    mode_t fileMode;
    mode_t folderMode;
  };
  const Case cases[] = {
      {"read-only file", true, 0444, 0700},
      {"read-only folder with a store", true, 0644, 0500},
      {"read-only folder without a store", false, 0644, 0500},
  };
  for (const auto& c : cases) {
    TempDir folder;
    const std::string path = (folder.path() / "progress.sqlite3").string();
    // The folder and, if the case has one, the file: the paths the unprivileged body works on. The
    // file is added only once the store has created it.
    std::vector<std::filesystem::path> owned{folder.path()};
    if (c.existing) {
      KeyValueStore store(path);
      VOKErrorPtr error;
      ASSERT_TRUE(store.setObject(parts(10), "k", error));
      owned.push_back(path);
    }
    const std::string content = c.existing ? readBytes(path) : "";
    if (c.existing) ::chmod(path.c_str(), c.fileMode);
    // The listing is taken after the setting-up store has closed, so it shows the folder at rest.
    // The folder's mode is tightened only after that.
    const auto before = listFolder(folder.path());
    ::chmod(folder.path().c_str(), c.folderMode);
    const bool ran = withoutPrivileges(owned, [&] {
      KeyValueStore store(path);
      expectEveryOperationFails(store, c.label);
    });
    ::chmod(folder.path().c_str(), 0700);
    // Skipping leaves the whole test at the first case, not just this one: if privileges cannot be
    // dropped here, no case would mean anything. The folder's mode is already restored.
    if (!ran) GTEST_SKIP() << "cannot drop file privileges";
    EXPECT_EQ(listFolder(folder.path()), before) << c.label;
    if (c.existing) {
      EXPECT_EQ(readBytes(path), content) << c.label;
    }
  }
}

// The documented schema lets a test refuse writes with a trigger; the store
// rolls the write back and keeps working once the trigger is gone.
TEST_F(KeyValueStoreTest, AWriteRefusedByATriggerLeavesTheStoredValue) {
  const std::string path = storePath();
  KeyValueStore store(path);
  VOKErrorPtr error;
  ASSERT_TRUE(store.setObject(parts(3), "k", error));
  // The trigger objects only to an insert of field 5. parts(4) passes because it adds just field 4
  // to the three stored.
  sql(path,
      "CREATE TRIGGER refuse BEFORE INSERT ON entries WHEN NEW.field = '5' BEGIN"
      "  SELECT RAISE(ABORT, 'no part 5'); END;");
  EXPECT_TRUE(store.setObject(parts(4), "k", error));
  EXPECT_FALSE(store.setObject(parts(5), "k", error));
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->domain(), VOK_STORE_ERROR_DOMAIN);
  // The code is SQLite's extended one, not plain SQLITE_CONSTRAINT, and the trigger's own text
  // comes through in the message.
  EXPECT_EQ(error->code(), SQLITE_CONSTRAINT_TRIGGER);
  EXPECT_NE(error->details().at(ERROR_MESSAGE).find("no part 5"), std::string::npos);
  // The same store answers with the old map, so the refused write must not linger in its memory.
  EXPECT_EQ(store.dictionaryForKey("k", error), parts(4));

  sql(path, "DROP TRIGGER refuse;");
  // Fields 5 and 6 both have to be inserted now. Had the store remembered 5 as written, it would
  // add only 6, and the fresh store below would find a gap.
  EXPECT_TRUE(store.setObject(parts(6), "k", error));
  EXPECT_EQ(KeyValueStore(path).dictionaryForKey("k", error), parts(6));
}

// SQLite's default file-system layer, wrapped: write number `gFailAt` to
// a log file (-wal), counted from the last arm(), fails with an I/O error.
// Every commit writes the log, so a store write whose statements have all
// run fails at its commit and is rolled back by SQLite.
namespace faultvfs {

// What SQLite sees as an open file. The base has to come first, since SQLite passes a pointer to
// it and the functions below cast that back to this struct. The real file's own data follows
// directly after it in the same block of memory.
struct File {
  sqlite3_file base;
  sqlite3_file* real;
  bool log;
};

sqlite3_vfs* gReal = nullptr;
sqlite3_vfs gVfs;
sqlite3_io_methods gMethods;
std::atomic<int> gWrites{0};
// Zero means no fault: the counter is raised before it is compared, so it is at least 1 at that
// moment and cannot match.
std::atomic<int> gFailAt{0};

sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

// The wrapper owns no memory of its own, so closing the real file is all there is to do.
int xClose(sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); }
int xRead(sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
  return real(f)->pMethods->xRead(real(f), b, n, o);
}
int xWrite(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
  // Only log files raise the counter, and the test is for equality, so exactly one write fails.
  // With gFailAt = 3, writes 1 and 2 go through, 3 returns the error without reaching the disk,
  // and 4 goes through again.
  if (reinterpret_cast<File*>(f)->log && ++gWrites == gFailAt.load()) return SQLITE_IOERR_WRITE;
  return real(f)->pMethods->xWrite(real(f), b, n, o);
}
int xTruncate(sqlite3_file* f, sqlite3_int64 s) { return real(f)->pMethods->xTruncate(real(f), s); }
int xSync(sqlite3_file* f, int flags) { return real(f)->pMethods->xSync(real(f), flags); }
int xFileSize(sqlite3_file* f, sqlite3_int64* s) {
  return real(f)->pMethods->xFileSize(real(f), s);
}
int xLock(sqlite3_file* f, int l) { return real(f)->pMethods->xLock(real(f), l); }
int xUnlock(sqlite3_file* f, int l) { return real(f)->pMethods->xUnlock(real(f), l); }
int xCheckReservedLock(sqlite3_file* f, int* r) {
  return real(f)->pMethods->xCheckReservedLock(real(f), r);
}
int xFileControl(sqlite3_file* f, int op, void* a) {
  return real(f)->pMethods->xFileControl(real(f), op, a);
}
int xSectorSize(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
int xDeviceCharacteristics(sqlite3_file* f) {
  return real(f)->pMethods->xDeviceCharacteristics(real(f));
}
int xShmMap(sqlite3_file* f, int i, int s, int e, void volatile** p) {
  return real(f)->pMethods->xShmMap(real(f), i, s, e, p);
}
int xShmLock(sqlite3_file* f, int o, int n, int fl) {
  return real(f)->pMethods->xShmLock(real(f), o, n, fl);
}
void xShmBarrier(sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); }
int xShmUnmap(sqlite3_file* f, int d) { return real(f)->pMethods->xShmUnmap(real(f), d); }
int xFetch(sqlite3_file* f, sqlite3_int64 o, int n, void** p) {
  return real(f)->pMethods->xFetch(real(f), o, n, p);
}
int xUnfetch(sqlite3_file* f, sqlite3_int64 o, void* p) {
  return real(f)->pMethods->xUnfetch(real(f), o, p);
}

int xOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out) {
  auto* file = reinterpret_cast<File*>(f);
  // The space behind the wrapper is there because szOsFile, set at registration, asks SQLite for
  // room for both structs.
  file->real = reinterpret_cast<sqlite3_file*>(file + 1);
  file->log = (flags & SQLITE_OPEN_WAL) != 0;
  const int rc = gReal->xOpen(gReal, name, file->real, flags, out);
  // SQLite calls xClose on a file whose method table is set, even if the open failed. Setting the
  // wrapper's table only when the real layer set its own keeps that rule, and no call is forwarded
  // to a file without methods.
  file->base.pMethods = file->real->pMethods != nullptr ? &gMethods : nullptr;
  return rc;
}

// Registers "vok-faults" once; the fault is off until arm().
const char* name() {
  static const bool registered = [] {
    gReal = sqlite3_vfs_find(nullptr);
    // Starting from a copy keeps the default layer's functions for deleting, checking access and
    // the rest; only the name, the file size and the open function are replaced.
    gVfs = *gReal;
    gVfs.zName = "vok-faults";
    gVfs.szOsFile = static_cast<int>(sizeof(File)) + gReal->szOsFile;
    gVfs.xOpen = xOpen;
    // Version 3 tells SQLite that the shared-memory functions and the fetch pair are present. The
    // shared-memory ones are what WAL mode works with.
    gMethods = sqlite3_io_methods{3,
                                  xClose,
                                  xRead,
                                  xWrite,
                                  xTruncate,
                                  xSync,
                                  xFileSize,
                                  xLock,
                                  xUnlock,
                                  xCheckReservedLock,
                                  xFileControl,
                                  xSectorSize,
                                  xDeviceCharacteristics,
                                  xShmMap,
                                  xShmLock,
                                  xShmBarrier,
                                  xShmUnmap,
                                  xFetch,
                                  xUnfetch};
    // The 0 keeps the normal layer as the default. Only a store that asks for this name gets the
    // faults, so the plain stores used for checking are not affected.
    return sqlite3_vfs_register(&gVfs, 0) == SQLITE_OK;
  }();
  return registered ? "vok-faults" : nullptr;
}

void arm(int failAt) {
  // Counting restarts at zero on each call, so a number is relative to the moment of arming.
  // arm(0) switches the fault off and makes fired() false.
  gWrites = 0;
  gFailAt = failAt;
}
// Greater or equal, because later log writes go on counting past the failed one.
bool fired() { return gFailAt.load() != 0 && gWrites.load() >= gFailAt.load(); }

}  // namespace faultvfs

// Fails the Nth write to the log for N = 1, 2, ... while a sequence of
// store writes like an upload's runs, until no fault fires; after each
// failure the store holds what the writes before it left, and it carries on
// correctly (the failed write and the rest go through afterwards).
TEST_F(KeyValueStoreTest, AFailedNthWriteIsRolledBackAndTheStoreCarriesOn) {
  using Write = std::function<bool(vok::platform::KeyValues&, VOKErrorPtr&)>;
  // Each entry pairs a store write with the same change on a plain map. Running the second half
  // only after the first succeeds keeps the model equal to what the store should hold.
  std::vector<std::pair<Write, std::function<void(std::map<std::string, Value>&)>>> writes;
  const auto setString = [&](std::string key, std::string value) {
    writes.emplace_back(
        [=](vok::platform::KeyValues& s, VOKErrorPtr& e) { return s.setObject(value, key, e); },
        [=](std::map<std::string, Value>& m) { m[key] = value; });
  };
  const auto setMap = [&](std::string key, VOKStringMap value) {
    writes.emplace_back(
        [=](vok::platform::KeyValues& s, VOKErrorPtr& e) { return s.setObject(value, key, e); },
        [=](std::map<std::string, Value>& m) { m[key] = value; });
  };
  const auto setEntry = [&](std::string key, std::string field, std::string value) {
    writes.emplace_back([=](vok::platform::KeyValues& s,
                            VOKErrorPtr& e) { return s.setEntry(key, field, value, e); },
                        [=](std::map<std::string, Value>& m) {
                          // The model follows the store's rule for one entry: a missing key or a
                          // string first becomes an empty map, while an existing map keeps its
                          // other fields.
                          auto* map = m.count(key) ? std::get_if<VOKStringMap>(&m[key]) : nullptr;
                          if (map == nullptr) m[key] = VOKStringMap{};
                          std::get<VOKStringMap>(m[key])[field] = value;
                        });
  };
  const auto remove = [&](std::string key) {
    writes.emplace_back(
        [=](vok::platform::KeyValues& s, VOKErrorPtr& e) { return s.removeObjectForKey(key, e); },
        [=](std::map<std::string, Value>& m) { m.erase(key); });
  };
  // Thirteen writes that pass through each change of kind: a map grown by whole rewrites and by
  // single entries, all its values replaced, a map turned into a string and back, a string turned
  // into a map, and both keys removed.
  setString("uploadId", "id-1");
  for (int n = 1; n <= 4; ++n) setMap("savedPart", parts(n));
  setEntry("savedPart", "5", "\"etag5\"");
  setMap("savedPart", parts(4, "again"));
  setEntry("savedPart", "1", "changed");
  setString("savedPart", "replaced by a string");
  setMap("savedPart", parts(2));
  setEntry("uploadId", "1", "a map now");
  remove("uploadId");
  remove("savedPart");

  bool fired = true;
  ASSERT_NE(faultvfs::name(), nullptr);
  KeyValueStore::Options faulty;
  faulty.vfs = faultvfs::name();
  int faults = 0;
  // Each round uses a new folder and moves the fault one log write further. Once n exceeds the
  // number of log writes in the sequence nothing fires, and that clean run ends the loop.
  for (int n = 1; fired; ++n) {
    ASSERT_LE(n, 500) << "the fault kept firing";
    TempDir folder;
    const std::string path = (folder.path() / "progress.sqlite3").string();
    KeyValueStore store(path, faulty);
    faultvfs::arm(n);
    std::map<std::string, Value> model;
    VOKErrorPtr error;
    std::size_t i = 0;
    for (; i < writes.size(); ++i) {
      // On a failure i stays at the write that failed, and the model holds just the writes before
      // it. Both are used again below.
      if (!writes[i].first(store, error)) break;
      writes[i].second(model);
    }
    // Must be read before arm(0), which resets it. The fault is then off for the checks and for
    // the repeated writes.
    fired = faultvfs::fired();
    faultvfs::arm(0);
    const auto expectModel = [&](const std::string& when) {
      for (const auto& key : {"uploadId", "savedPart"}) {
        const auto expected = model.count(key) ? std::optional(model.at(key)) : std::nullopt;
        EXPECT_EQ(store.objectForKey(key, error), expected) << when << ": " << key;
        // The second look goes through the default file layer and a new store, so it shows what is
        // in the file apart from what the tested store remembers.
        EXPECT_EQ(KeyValueStore(path).objectForKey(key, error), expected) << when << ": " << key;
      }
    };
    if (fired) {
      ++faults;
      // A log write that failed must reach the caller as a failed store write; if all succeeded,
      // the error was swallowed somewhere.
      ASSERT_LT(i, writes.size()) << "fault " << n << " fired and every write succeeded";
      ASSERT_NE(error, nullptr);
      EXPECT_EQ(error->domain(), VOK_STORE_ERROR_DOMAIN);
      // The low byte of an extended code is the primary one: SQLITE_IOERR_WRITE is 778, and 778 &
      // 0xff = 10, which is SQLITE_IOERR.
      EXPECT_EQ(error->code() & 0xff, SQLITE_IOERR) << error->description();
      expectModel("after fault " + std::to_string(n));
      // The failed write and the rest, as a resumed upload would write them.
      for (; i < writes.size(); ++i) {
        EXPECT_TRUE(writes[i].first(store, error)) << "after fault " << n << ", write " << i;
        writes[i].second(model);
      }
    }
    expectModel("at the end, fault " + std::to_string(n));
  }
  // Every write of the sequence commits at least once.
  EXPECT_GE(faults, static_cast<int>(writes.size()));
}

// An upload of the most parts there can be (10,000) writes one record per
// part, under keys as long as an upload's: the file and its write-ahead log
// together stay small after every one. A reader holding a snapshot keeps
// checkpoints from restarting the log, which grows meanwhile; once it has
// let go, the log is cut back.
TEST_F(KeyValueStoreTest, TheFileAndItsLogStaySmallThroughTheMostPartRecordsOfAnUpload) {
  const std::string path = storePath();
  const auto sizeOf = [](const std::string& file) {
    std::error_code missing;
    const auto size = std::filesystem::file_size(file, missing);
    return missing ? std::uintmax_t{0} : size;
  };
  const auto onDisk = [&] { return sizeOf(path) + sizeOf(path + "-wal"); };
  constexpr std::uintmax_t kMost = 4u << 20;
  const std::string suffix =
      "backups/2026/disk-image.bin1469598103934665603720261222T182955.123456789 changed "
      "20261222T182955.123456789";
  const std::string etag = "\"0123456789abcdef0123456789abcdef\"";
  KeyValueStore store(path);
  VOKErrorPtr error;
  ASSERT_TRUE(store.setObject(std::string("upload-id"), "uploadId" + suffix, error));
  std::uintmax_t largest = 0;
  int largestAt = 0;
  for (int part = 1; part <= 10000; ++part) {
    ASSERT_TRUE(store.setEntry("savedPart" + suffix, std::to_string(part), etag, error) &&
                store.synchronize(error))
        << error->description();
    if (onDisk() > largest) largest = onDisk(), largestAt = part;
  }
  EXPECT_LE(largest, kMost) << "after part " << largestAt;

  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &reader), SQLITE_OK);
  std::string count;
  ASSERT_EQ(sqlite3_exec(
                reader, "BEGIN; SELECT count(*) FROM entries;",
                [](void* out, int, char** values, char**) {
                  *static_cast<std::string*>(out) = values[0];
                  return 0;
                },
                &count, nullptr),
            SQLITE_OK);
  EXPECT_EQ(count, "10000");
  for (int part = 1; part <= 1000; ++part) {
    ASSERT_TRUE(store.setEntry("savedPartother", std::to_string(part), etag, error));
  }
  EXPECT_GT(sizeOf(path + "-wal"), kMost) << "the reader held no snapshot";
  EXPECT_EQ(sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(reader);
  // A checkpoint within the next 256 pages, then the log's restart.
  for (int part = 1001; part <= 1300; ++part) {
    ASSERT_TRUE(store.setEntry("savedPartother", std::to_string(part), etag, error));
  }
  EXPECT_LE(onDisk(), kMost);
}

TEST_F(KeyValueStoreTest, TheStandardStoreLivesInTheStateFolderOrWhereTheApplicationSaysSo) {
  const char* oldState = std::getenv("XDG_STATE_HOME");
  // Copied into a string because the setenv calls below may invalidate the pointer getenv
  // returned.
  const std::string savedState = oldState != nullptr ? oldState : "";
  const auto state = dir.path() / "state";
  ::setenv("XDG_STATE_HOME", state.c_str(), 1);
  const std::string expected =
      (state / "vok" / std::filesystem::read_symlink("/proc/self/exe").filename() /
       "progress.sqlite3")
          .string();
  EXPECT_EQ(StandardStore::defaultPath(), expected);
  ::setenv("XDG_STATE_HOME", "relative/state", 1);
  const std::string home = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
  // A relative state folder is expected to be ignored in favour of the one under the home folder.
  // That can be checked only when HOME is an absolute path.
  if (!home.empty() && home[0] == '/') {
    EXPECT_EQ(StandardStore::defaultPath().rfind(home + "/.local/state/vok/", 0), 0u)
        << StandardStore::defaultPath();
  }
  ::setenv("XDG_STATE_HOME", state.c_str(), 1);

  StandardStore::setPath("");
  auto standard = StandardStore::get();
  EXPECT_EQ(standard, StandardStore::get());
  EXPECT_EQ(standard->path(), expected);
  VOKErrorPtr error;
  EXPECT_TRUE(standard->setObject(std::string("v"), "k", error))
      << (error ? error->description() : "");
  // Walks up from the folder of the file to the test's own: the executable's name, vok and state.
  // Each must be open to its owner alone, the mask leaving out the file-type bits.
  for (auto folder = std::filesystem::path(expected).parent_path(); folder != dir.path();
       folder = folder.parent_path()) {
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0) << folder;
    EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
  }

  // A path given by the application is used as given: no folders are made.
  const std::string missing = (dir.path() / "missing" / "progress.sqlite3").string();
  StandardStore::setPath(missing);
  auto elsewhere = StandardStore::get();
  EXPECT_NE(elsewhere, standard);
  EXPECT_EQ(elsewhere->path(), missing);
  expectEveryOperationFails(*elsewhere, "missing folder");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
  // Setting another path affects only later get() calls; a store already handed out keeps its own
  // file.
  EXPECT_EQ(standard->stringForKey("k", error), "v") << "the old store keeps working";

  StandardStore::setPath("");
  // An unset variable and an empty one are different states, so the original pointer decides which
  // of the two is restored.
  if (oldState != nullptr) {
    ::setenv("XDG_STATE_HOME", savedState.c_str(), 1);
  } else {
    ::unsetenv("XDG_STATE_HOME");
  }
}

}  // namespace
