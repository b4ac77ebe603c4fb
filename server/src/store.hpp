#pragma once
// The server's persistent memory: which PC ID belongs to which device key.
//
// A device keeps its PC ID for as long as the data directory lives: the first
// registration of a key draws a random nine-digit ID (first digit non-zero)
// that no other key holds, and every later registration of that key, also
// after a restart, gets the same one back. The mapping lives in an SQLite
// database ("devices.sqlite3", write-ahead log, every commit synced) in the
// data directory, which is created (mode 0700) when missing.
//
// An assigned ID is on disk before assign() returns, so an ID a client was
// told survives the process being killed right after. Many keys share one
// transaction, and with it one sync.
//
// THREADING: one Store is used by one thread at a time (the store worker's
// thread). Calls block for the duration of their SQLite statements.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace zelk::rendezvous {

struct StoreError {
  enum class Kind {
    Open,       // the data directory or the database cannot be opened or set up
    Query,      // a statement failed
    Exhausted,  // no free PC ID found after many draws
  };
  Kind kind;
  std::string text;

  std::string message() const;
};

// A random PC ID number in [100000000, 999999999], drawn without bias.
std::uint32_t random_pc_id();

class Store {
 public:
  using IdSource = std::function<std::uint32_t()>;
  using Key = std::vector<std::uint8_t>;

  struct Assigned {
    std::string pc_id;
    bool created = false;  // drawn by this call
  };
  // When a device was last seen (Unix seconds).
  struct Seen {
    Key key;
    std::int64_t unix_time = 0;
  };

  // Opens (creating when missing) the data directory and its database.
  // `ids` draws candidate PC IDs; tests inject collisions through it.
  static std::expected<Store, StoreError> open(const std::filesystem::path& data_dir, IdSource ids = random_pc_id);

  Store(Store&&) noexcept;
  Store& operator=(Store&&) noexcept;
  ~Store();

  // The PC ID this key holds, if any; nothing is written.
  std::expected<std::optional<std::string>, StoreError> find(std::span<const std::uint8_t> pub_key);

  // One transaction: every key of `keys` gets its PC ID (the one it holds,
  // or a new one), and the devices of `seen` get their last-seen times. One
  // result per key, in order; when the commit fails every result is an error.
  std::vector<std::expected<Assigned, StoreError>> assign(std::span<const Key> keys, std::span<const Seen> seen);

  // assign() of one key.
  std::expected<std::string, StoreError> pc_id_for(std::span<const std::uint8_t> pub_key);

  static constexpr const char* kFileName = "devices.sqlite3";

 private:
  struct Closer {
    void operator()(sqlite3* db) const;
  };
  struct Finalizer {
    void operator()(sqlite3_stmt* stmt) const;
  };
  using Statement = std::unique_ptr<sqlite3_stmt, Finalizer>;
  // Prepared once: registrations run them thousands of times a second.
  struct Statements {
    Statement find, insert, touch, begin, commit, rollback;
  };

  Store(std::unique_ptr<sqlite3, Closer> db, Statements statements, IdSource ids);
  std::expected<Assigned, StoreError> assign_one(std::span<const std::uint8_t> pub_key, std::int64_t now);
  bool exec(const Statement& stmt);

  // Declared first: the statements are finalized before the database closes.
  std::unique_ptr<sqlite3, Closer> db_;
  Statements st_;
  IdSource ids_;
};

}  // namespace zelk::rendezvous
