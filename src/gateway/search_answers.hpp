#pragma once
// Answers of the transcript search route, given again while the library is
// as it was when they were made. Whether it changed is read on a connection
// of its own that never writes: SQLite moves a connection's data version with
// every commit of any other connection, of this program or of another one, so
// an answer is kept exactly as long as the rows it was made of. (One
// connection: each further one would see each commit once more, and drop the
// answers once more.) A change seen moves an epoch, which every kept answer
// carries; the first newer epoch drops them all. Bounded in count and in
// bytes. Any thread.
//
// The library is in WAL mode, where every commit rewrites the header of the
// WAL index in shared memory before it returns, and the reader's open
// connection keeps the library from leaving that mode. So the reader looks at
// that header where its own SQLite keeps it mapped (no read transaction, no
// lock taken or let go), and reads the data version with a statement only
// when the header is not to be had.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace corvane::database {
class Connection;
class Pool;
}  // namespace corvane::database

namespace corvane::gateway {

inline constexpr std::size_t kMaxSearchAnswers = 64;
inline constexpr std::size_t kMaxSearchAnswerBytes = 4 * 1024 * 1024;  // all answers together
inline constexpr std::size_t kMaxKeptSearchAnswer = 256 * 1024;        // one answer
// How long a search waits for the same search another request is running.
inline constexpr std::chrono::seconds kSearchAnswerWait{10};

class SearchAnswers {
 public:
  // None when the pool's library is not a file another connection can open
  // (then every search runs).
  static std::shared_ptr<SearchAnswers> open(const std::shared_ptr<database::Pool>& pool);
  ~SearchAnswers();

  // The library's change epoch now: it differs from every epoch read before
  // any commit that came before this call. None when the library cannot be
  // read at once (busy, or its pool closed): the search then runs and its
  // answer is not kept.
  std::optional<std::uint64_t> epoch();
  // The answer kept under `key` in this `epoch`. When there is none and
  // another search is making it, waits for that one (at most
  // kSearchAnswerWait); when nobody is, the caller is to make it: `claimed`,
  // and it ends the claim with keep() or, when it could not, with release().
  struct Found {
    std::shared_ptr<const std::string> body;
    bool claimed = false;
  };
  Found find(const std::string& key, std::uint64_t epoch);
  // Keeps an answer made after `epoch` was read (a commit in between makes a
  // newer epoch the next time, so the answer is made again), and wakes the
  // searches waiting for it.
  void keep(const std::string& key, std::uint64_t epoch, std::string body);
  // The claimed answer was not made: the searches waiting for it make their own.
  void release(const std::string& key, std::uint64_t epoch);

 private:
  SearchAnswers(std::weak_ptr<database::Pool> pool, std::unique_ptr<database::Connection> reader);
  void drop_all();  // mu_ held

  std::weak_ptr<database::Pool> pool_;
  // Whether the library changed since the last look (reader_mu_ held): by
  // the WAL index header, or by the data version read with a statement.
  // None when it cannot be told.
  std::optional<bool> header_changed();
  std::optional<bool> version_changed();

  std::mutex reader_mu_;
  std::unique_ptr<database::Connection> reader_;  // never writes; keeps the WAL index mapped
  // The WAL index header where the reader's SQLite maps it (two copies of
  // kWalHeaderWords words); null when the version is read with a statement.
  static constexpr std::size_t kWalHeaderWords = 12;
  const volatile std::uint32_t* wal_header_ = nullptr;
  std::optional<std::array<std::uint32_t, kWalHeaderWords>> header_;  // the last whole copy seen
  std::optional<std::int64_t> version_;                               // what the statement read last
  std::uint64_t epoch_ = 1;                                           // moved by each change seen

  std::mutex mu_;
  std::condition_variable settled_;  // an answer kept or released, or a newer epoch
  std::uint64_t epoch_kept_ = 0;     // of every kept answer
  std::list<std::string> recent_;    // keys, most recently used first
  struct Entry {
    std::shared_ptr<const std::string> body;
    std::list<std::string>::iterator at;
  };
  std::unordered_map<std::string, Entry> answers_;
  std::size_t bytes_ = 0;
  std::unordered_map<std::string, std::uint64_t> making_;  // key -> the epoch it is being made in
};

}  // namespace corvane::gateway
