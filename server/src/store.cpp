#include "store.hpp"

#include <chrono>
#include <system_error>

#include <sodium.h>
#include <sqlite3.h>

#include "zelk/base/log.hpp"

namespace zelk::rendezvous {
namespace {

constexpr std::string_view kTarget = "zelk_rendezvous::store";
constexpr int kMaxDraws = 64;
constexpr int kSchemaVersion = 1;

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS devices ("
    "  pub_key BLOB PRIMARY KEY,"
    "  pc_id TEXT NOT NULL UNIQUE,"
    "  first_seen INTEGER NOT NULL,"
    "  last_seen INTEGER NOT NULL"
    ");";

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// One prepared statement, finalized on every path.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) { rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(stmt_); }

  bool ok() const { return rc_ == SQLITE_OK; }
  sqlite3_stmt* get() const { return stmt_; }
  std::string error() const { return sqlite3_errmsg(db_); }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  int rc_;
};

StoreError query_error(sqlite3* db, std::string_view what) {
  return StoreError{StoreError::Kind::Query, std::string(what) + ": " + sqlite3_errmsg(db)};
}

}  // namespace

std::string StoreError::message() const {
  switch (kind) {
    case Kind::Open: return "cannot open the device store: " + text;
    case Kind::Query: return "device store query failed: " + text;
    case Kind::Exhausted: return "no free PC ID found: " + text;
  }
  return text;
}

std::uint32_t random_pc_id() {
  if (sodium_init() < 0) std::abort();
  return 100'000'000u + randombytes_uniform(900'000'000u);
}

void Store::Closer::operator()(sqlite3* db) const { sqlite3_close(db); }

Store::Store(std::unique_ptr<sqlite3, Closer> db, IdSource ids) : db_(std::move(db)), ids_(std::move(ids)) {}
Store::Store(Store&&) noexcept = default;
Store& Store::operator=(Store&&) noexcept = default;
Store::~Store() = default;

std::expected<Store, StoreError> Store::open(const std::filesystem::path& data_dir, IdSource ids) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::exists(data_dir, ec)) {
    fs::create_directories(data_dir, ec);
    if (ec) {
      return std::unexpected(StoreError{StoreError::Kind::Open,
                                        "cannot create data directory " + data_dir.string() + ": " + ec.message()});
    }
    fs::permissions(data_dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  } else if (!fs::is_directory(data_dir, ec)) {
    return std::unexpected(StoreError{StoreError::Kind::Open, data_dir.string() + " is not a directory"});
  }

  const auto file = data_dir / kFileName;
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  std::unique_ptr<sqlite3, Closer> db(raw);
  if (rc != SQLITE_OK) {
    return std::unexpected(StoreError{StoreError::Kind::Open,
                                      file.string() + ": " + (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc))});
  }
  sqlite3_busy_timeout(db.get(), 2000);

  // The first statement that reads the file tells whether it is a database at all.
  char* err = nullptr;
  if (sqlite3_exec(db.get(), kSchema, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string text = file.string() + ": " + (err ? err : "unknown error");
    sqlite3_free(err);
    return std::unexpected(StoreError{StoreError::Kind::Open, std::move(text)});
  }
  Statement version(db.get(), "PRAGMA user_version");
  if (!version.ok() || sqlite3_step(version.get()) != SQLITE_ROW) {
    return std::unexpected(StoreError{StoreError::Kind::Open, file.string() + ": " + version.error()});
  }
  const int found = sqlite3_column_int(version.get(), 0);
  if (found > kSchemaVersion) {
    return std::unexpected(StoreError{StoreError::Kind::Open, file.string() + ": written by a newer server (schema " +
                                                                  std::to_string(found) + ")"});
  }
  if (found < kSchemaVersion) {
    Statement set(db.get(), "PRAGMA user_version = 1");
    if (!set.ok() || sqlite3_step(set.get()) != SQLITE_DONE) {
      return std::unexpected(StoreError{StoreError::Kind::Open, file.string() + ": " + set.error()});
    }
  }
  zelk::log::info(kTarget, "device store opened", {zelk::log::kv("path", file.string())});
  return Store(std::move(db), std::move(ids));
}

std::expected<std::string, StoreError> Store::pc_id_for(std::span<const std::uint8_t> pub_key) {
  sqlite3* db = db_.get();
  const auto now = unix_now();
  for (int draw = 0; draw < kMaxDraws; ++draw) {
    {
      Statement find(db, "SELECT pc_id FROM devices WHERE pub_key = ?1");
      if (!find.ok()) return std::unexpected(query_error(db, "select"));
      sqlite3_bind_blob(find.get(), 1, pub_key.data(), static_cast<int>(pub_key.size()), SQLITE_TRANSIENT);
      const int rc = sqlite3_step(find.get());
      if (rc == SQLITE_ROW) {
        std::string id(reinterpret_cast<const char*>(sqlite3_column_text(find.get(), 0)));
        Statement touch(db, "UPDATE devices SET last_seen = ?1 WHERE pub_key = ?2");
        if (touch.ok()) {
          sqlite3_bind_int64(touch.get(), 1, now);
          sqlite3_bind_blob(touch.get(), 2, pub_key.data(), static_cast<int>(pub_key.size()), SQLITE_TRANSIENT);
          sqlite3_step(touch.get());  // only bookkeeping; the ID is what matters
        }
        return id;
      }
      if (rc != SQLITE_DONE) return std::unexpected(query_error(db, "select"));
    }

    const std::string candidate = std::to_string(ids_());
    Statement insert(db, "INSERT INTO devices (pub_key, pc_id, first_seen, last_seen) VALUES (?1, ?2, ?3, ?3)");
    if (!insert.ok()) return std::unexpected(query_error(db, "insert"));
    sqlite3_bind_blob(insert.get(), 1, pub_key.data(), static_cast<int>(pub_key.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(insert.get(), 2, candidate.data(), static_cast<int>(candidate.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert.get(), 3, now);
    const int rc = sqlite3_step(insert.get());
    if (rc == SQLITE_DONE) {
      zelk::log::info(kTarget, "new device", {zelk::log::kv("device_id", candidate)});
      return candidate;
    }
    // A constraint failure is a taken ID (draw again) or the same key inserted
    // by another process meanwhile (the select above then finds it).
    if ((sqlite3_extended_errcode(db) & 0xff) != SQLITE_CONSTRAINT) return std::unexpected(query_error(db, "insert"));
  }
  return std::unexpected(StoreError{StoreError::Kind::Exhausted, std::to_string(kMaxDraws) + " draws collided"});
}

}  // namespace zelk::rendezvous
