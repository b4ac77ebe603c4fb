#pragma once
// The server's persistent memory: which PC ID belongs to which device key.
//
// A device keeps its PC ID for as long as the data directory lives: the first
// registration of a key draws a random nine-digit ID (first digit non-zero)
// that no other key holds, and every later registration of that key, also
// after a restart, gets the same one back. The mapping lives in an SQLite
// database ("devices.sqlite3") in the data directory, which is created (mode
// 0700) when missing.
//
// THREADING: one Store is used by one thread at a time (the rendezvous event
// loop). Calls block for the duration of one small SQLite transaction.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>

struct sqlite3;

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

  // Opens (creating when missing) the data directory and its database.
  // `ids` draws candidate PC IDs; tests inject collisions through it.
  static std::expected<Store, StoreError> open(const std::filesystem::path& data_dir, IdSource ids = random_pc_id);

  Store(Store&&) noexcept;
  Store& operator=(Store&&) noexcept;
  ~Store();

  // The PC ID of this device key, assigned on its first call.
  std::expected<std::string, StoreError> pc_id_for(std::span<const std::uint8_t> pub_key);

  static constexpr const char* kFileName = "devices.sqlite3";

 private:
  struct Closer {
    void operator()(sqlite3* db) const;
  };
  Store(std::unique_ptr<sqlite3, Closer> db, IdSource ids);

  std::unique_ptr<sqlite3, Closer> db_;
  IdSource ids_;
};

}  // namespace zelk::rendezvous
