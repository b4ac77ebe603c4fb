/*
 * Keeps a SQLite table that maps each device's public key to a nine-digit PC ID, along with
 * first-seen and last-seen times. Store::open prepares the data directory and file, checks the
 * schema version, sets the journal and sync modes, and prepares every statement once; the Store
 * then owns the connection and those statements. assign runs one immediate transaction per batch:
 * it looks up or draws an ID for each key through assign_one, then raises last-seen times, then
 * commits. The prepared statements are reused, so every use ends with a reset.
 */
#include "store.hpp"

#include <chrono>
#include <cerrno>
#include <system_error>

#include <unistd.h>

#include <sodium.h>
#include <sqlite3.h>

#include "zelk/base/log.hpp"

namespace zelk::rendezvous {
namespace {

constexpr std::string_view kTarget = "zelk_rendezvous::store";
// How many random IDs assign_one tries for one key before it reports Exhausted.
constexpr int kMaxDraws = 64;
constexpr int kSchemaVersion = 1;
// Another process holding the database (a backup, an operator's query) is
// waited for this long; the worker thread waits, not the clients' loop.
constexpr int kBusyTimeoutMs = 5000;

// The UNIQUE on pc_id is what makes a colliding draw fail with a constraint error, and the primary
// key allows one row per key.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS devices ("
    "  pub_key BLOB PRIMARY KEY,"
    "  pc_id TEXT NOT NULL UNIQUE,"
    "  first_seen INTEGER NOT NULL,"
    "  last_seen INTEGER NOT NULL"
    ");";

// Wall-clock seconds since the Unix epoch, so the value can jump if the system clock is changed.
std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// SQLite's message, and for a failure of the file system beneath it, the
// system's reason ("unable to open database file: Permission denied").
std::string with_system_reason(sqlite3* db) {
  std::string text = sqlite3_errmsg(db);
  // Extended codes keep the primary code in the low byte, so SQLITE_IOERR_WRITE masks to
  // SQLITE_IOERR.
  const int primary = sqlite3_errcode(db) & 0xff;
  const int os = sqlite3_system_errno(db);
  if (os != 0 && (primary == SQLITE_CANTOPEN || primary == SQLITE_IOERR || primary == SQLITE_READONLY ||
                  primary == SQLITE_PERM)) {
    text += ": " + std::generic_category().message(os);
  }
  return text;
}

StoreError query_error(sqlite3* db, std::string_view what) {
  return StoreError{StoreError::Kind::Query, std::string(what) + ": " + sqlite3_errmsg(db)};
}

// Runs `sql` (statements without results, or whose results are ignored).
std::expected<void, std::string> run(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK) return {};
  return std::unexpected(with_system_reason(db));
}

// The first column of the single row `sql` gives, as text.
std::expected<std::string, std::string> scalar(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) return std::unexpected(with_system_reason(db));
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
  if (sqlite3_step(stmt.get()) != SQLITE_ROW) return std::unexpected(with_system_reason(db));
  const auto* text = sqlite3_column_text(stmt.get(), 0);
  return std::string(text ? reinterpret_cast<const char*>(text) : "");
}

void bind_key(sqlite3_stmt* stmt, int index, std::span<const std::uint8_t> key) {
  sqlite3_bind_blob(stmt, index, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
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

// randombytes_uniform(900'000'000) gives 0 to 899999999, so the ID is 100000000 to 999999999:
// always nine digits, never a leading zero. The process aborts if libsodium cannot initialise.
std::uint32_t random_pc_id() {
  if (sodium_init() < 0) std::abort();
  return 100'000'000u + randombytes_uniform(900'000'000u);
}

void Store::Closer::operator()(sqlite3* db) const { sqlite3_close(db); }
void Store::Finalizer::operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }

Store::Store(std::unique_ptr<sqlite3, Closer> db, Statements statements, IdSource ids)
    : db_(std::move(db)), st_(std::move(statements)), ids_(std::move(ids)) {}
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
    // Only a directory created here is narrowed to owner read, write and search; an existing one
    // keeps its mode.
    fs::permissions(data_dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  } else if (!fs::is_directory(data_dir, ec)) {
    return std::unexpected(StoreError{StoreError::Kind::Open, data_dir.string() + " is not a directory"});
  }

  // SQLite says only "unable to open database file" when it cannot create
  // its files; these checks name the place and the reason first.
  const auto file = data_dir / kFileName;
  // SQLite creates the database and its journal files beside it, so the directory needs both write
  // and search rights.
  if (::access(data_dir.c_str(), W_OK | X_OK) != 0) {
    return std::unexpected(
        StoreError{StoreError::Kind::Open, "cannot write to the data directory " + data_dir.string() + ": " +
                                               std::generic_category().message(errno)});
  }
  // Checked only when the file already exists; a missing file is left for SQLite to create.
  if (::access(file.c_str(), F_OK) == 0 && ::access(file.c_str(), R_OK | W_OK) != 0) {
    return std::unexpected(StoreError{StoreError::Kind::Open,
                                      "cannot write " + file.string() + ": " + std::generic_category().message(errno)});
  }
  auto failed = [&](const std::string& why) {
    return std::unexpected(StoreError{StoreError::Kind::Open, file.string() + ": " + why});
  };
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  std::unique_ptr<sqlite3, Closer> db(raw);
  // A failed open can still return a handle that carries the error text; only a null handle falls
  // back to the bare code's string. The unique_ptr closes the handle in both cases.
  if (rc != SQLITE_OK) return failed(raw ? with_system_reason(raw) : sqlite3_errstr(rc));
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);

  // The first statement that reads the file tells whether it is a database at all.
  if (auto made = run(db.get(), kSchema); !made) return failed(made.error());
  auto version = scalar(db.get(), "PRAGMA user_version");
  if (!version) return failed(version.error());
  // A fresh file reads "0", so with kSchemaVersion 1 it is stamped as version 1 below.
  const int found = std::atoi(version->c_str());
  if (found > kSchemaVersion) return failed("written by a newer server (schema " + std::to_string(found) + ")");
  if (found < kSchemaVersion) {
    // The literal must stay equal to kSchemaVersion.
    if (auto set = run(db.get(), "PRAGMA user_version = 1"); !set) return failed(set.error());
  }
  // The log lets readers go on while a batch commits; a full sync makes
  // every commit survive a crash of the machine, not only of the process.
  auto mode = scalar(db.get(), "PRAGMA journal_mode = WAL");
  if (!mode) return failed(mode.error());
  if (*mode != "wal") {
    zelk::log::warn(kTarget, "write-ahead log unavailable; using the rollback journal", {zelk::log::kv("mode", *mode)});
  }
  if (auto sync = run(db.get(), "PRAGMA synchronous = FULL"); !sync) return failed(sync.error());

  Statements st;
  // ?3 is bound once and fills both first_seen and last_seen. touch keeps the larger time, so
  // stored 200 and given 150 stays 200. BEGIN IMMEDIATE takes the write lock at the start, so a
  // competing writer is waited for at begin, not midway through a batch.
  const std::pair<Statement*, const char*> sql[] = {
      {&st.find, "SELECT pc_id FROM devices WHERE pub_key = ?1"},
      {&st.insert, "INSERT INTO devices (pub_key, pc_id, first_seen, last_seen) VALUES (?1, ?2, ?3, ?3)"},
      {&st.touch, "UPDATE devices SET last_seen = max(last_seen, ?1) WHERE pub_key = ?2"},
      {&st.begin, "BEGIN IMMEDIATE"},
      {&st.commit, "COMMIT"},
      {&st.rollback, "ROLLBACK"},
  };
  for (const auto& [stmt, text] : sql) {
    sqlite3_stmt* prepared = nullptr;
    // If one statement fails to prepare, those already held in st are released when st goes out of
    // scope.
    if (sqlite3_prepare_v3(db.get(), text, -1, SQLITE_PREPARE_PERSISTENT, &prepared, nullptr) != SQLITE_OK) {
      return failed(sqlite3_errmsg(db.get()));
    }
    stmt->reset(prepared);
  }
  zelk::log::info(kTarget, "device store opened", {zelk::log::kv("path", file.string())});
  return Store(std::move(db), std::move(st), std::move(ids));
}

// Steps once and resets at once so the statement can be reused; it is used for begin, commit and
// rollback, where a row also counts as success.
bool Store::exec(const Statement& stmt) {
  const int rc = sqlite3_step(stmt.get());
  sqlite3_reset(stmt.get());
  return rc == SQLITE_DONE || rc == SQLITE_ROW;
}

// Gives nullopt for an unknown key, the stored ID for a known one, and an error for any other step
// result.
std::expected<std::optional<std::string>, StoreError> Store::find(std::span<const std::uint8_t> pub_key) {
  sqlite3_stmt* stmt = st_.find.get();
  bind_key(stmt, 1, pub_key);
  const int rc = sqlite3_step(stmt);
  std::expected<std::optional<std::string>, StoreError> out;
  if (rc == SQLITE_ROW) {
    out = std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
  } else if (rc == SQLITE_DONE) {
    out = std::nullopt;
  } else {
    out = std::unexpected(query_error(db_.get(), "select"));
  }
  // Reset and cleared bindings leave the shared statement ready for the next caller.
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  return out;
}

std::expected<Store::Assigned, StoreError> Store::assign_one(std::span<const std::uint8_t> pub_key, std::int64_t now) {
  // Each round reads again first, so a key inserted by another process between rounds comes back
  // with created false.
  for (int draw = 0; draw < kMaxDraws; ++draw) {
    auto held = find(pub_key);
    if (!held) return std::unexpected(held.error());
    if (*held) return Assigned{**held, false};

    const std::string candidate = std::to_string(ids_());
    sqlite3_stmt* insert = st_.insert.get();
    bind_key(insert, 1, pub_key);
    sqlite3_bind_text(insert, 2, candidate.data(), static_cast<int>(candidate.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert, 3, now);
    const int rc = sqlite3_step(insert);
    // Read right after the step, before reset and clear, so it describes the insert.
    const int extended = sqlite3_extended_errcode(db_.get());
    sqlite3_reset(insert);
    sqlite3_clear_bindings(insert);
    if (rc == SQLITE_DONE) return Assigned{candidate, true};
    // A constraint failure is a taken ID (draw again) or the same key inserted
    // by another process meanwhile (the select above then finds it).
    if ((extended & 0xff) != SQLITE_CONSTRAINT) return std::unexpected(query_error(db_.get(), "insert"));
  }
  // Reached only after kMaxDraws constraint failures in a row.
  return std::unexpected(StoreError{StoreError::Kind::Exhausted, std::to_string(kMaxDraws) + " draws collided"});
}

// Returns one result per key, in key order; seen only raises last-seen times and adds no results.
std::vector<std::expected<Store::Assigned, StoreError>> Store::assign(std::span<const Key> keys,
                                                                      std::span<const Seen> seen) {
  std::vector<std::expected<Assigned, StoreError>> out;
  out.reserve(keys.size());
  auto all_failed = [&](StoreError error) {
    // Every slot, including results already computed, is replaced by a copy of the same error.
    out.assign(keys.size(), std::expected<Assigned, StoreError>(std::unexpect, std::move(error)));
    return out;
  };
  if (!exec(st_.begin)) return all_failed(query_error(db_.get(), "begin"));

  // One timestamp for the whole batch, so every row created here gets the same first_seen.
  const auto now = unix_now();
  // An error for one key does not stop the batch; the other keys' inserts still commit.
  for (const auto& key : keys) out.push_back(assign_one(key, now));
  sqlite3_stmt* touch = st_.touch.get();
  for (const auto& s : seen) {
    sqlite3_bind_int64(touch, 1, s.unix_time);
    bind_key(touch, 2, s.key);
    sqlite3_step(touch);  // only bookkeeping; a failure loses nothing that matters
    sqlite3_reset(touch);
    sqlite3_clear_bindings(touch);
  }

  // A failed commit is rolled back, so IDs drawn in this batch were never stored and every key is
  // reported as failed.
  if (!exec(st_.commit)) {
    auto error = query_error(db_.get(), "commit");
    exec(st_.rollback);
    return all_failed(std::move(error));
  }
  // Logged only after the commit, so each logged new device is already written.
  for (const auto& result : out) {
    if (result && result->created) {
      zelk::log::info(kTarget, "new device", {zelk::log::kv("device_id", result->pc_id)});
    }
  }
  return out;
}

std::expected<std::string, StoreError> Store::pc_id_for(std::span<const std::uint8_t> pub_key) {
  const Key key(pub_key.begin(), pub_key.end());
  // A batch of one key with no last-seen updates, so its only result is the answer.
  auto result = std::move(assign(std::span(&key, 1), {}).front());
  if (!result) return std::unexpected(std::move(result.error()));
  return std::move(result->pc_id);
}

}  // namespace zelk::rendezvous
