/*
 * Loads the core shared library with dlopen, checks that it was built from the same code as the
 * application, and resolves the symbols the bridge needs before marking itself initialised.
 * locateLibrary and defaultLoad pick a file; init takes one or falls back to defaultLoad, verifies
 * the content digest, fills an Entry with the required function pointers, installs
 * PortRegistry::post as the library's post function and registers the library's shutdown for Qt's
 * teardown. Afterwards lookup resolves export symbols on demand and caches them, while text,
 * retainApp and retainSession call straight into the library.
 */
#include "bridge/core_lib.h"

#include "base/debug_log.h"

#include <zelk_ffi_content_hash.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <cstring>

#include <dlfcn.h>

namespace zelk::app {
namespace {

// Set by init; runShutdown calls it from the Qt post routine, which runs while QCoreApplication is
// being torn down.
void (*g_shutdown)() = nullptr;

void runShutdown() {
  if (g_shutdown) g_shutdown();
}

// dlerror returns null when nothing failed since its previous call, hence the fallback text;
// callers clear it before dlopen or dlsym so the text belongs to that call.
QString dlError() {
  const char* e = dlerror();
  return e ? QString::fromLocal8Bit(e) : QStringLiteral("unknown loader error");
}

CoreError stateError(QString text) { return {CoreError::Kind::State, std::move(text)}; }

}  // namespace

CoreLib& CoreLib::instance() {
  // Function-local static: built on first use and shared by every caller.
  static CoreLib lib;
  return lib;
}

std::int32_t CoreLib::appDigest() { return ZELK_FFI_CONTENT_HASH; }

CoreError CoreLib::notInitialised() { return stateError(QStringLiteral("the core bridge has not been initialised")); }

CoreResult<LoadedLibrary> CoreLib::load(const QString& path, const QString& description) {
  dlerror();
  // RTLD_NOW resolves all of the library's symbols here, so unresolved ones fail the load;
  // RTLD_LOCAL keeps its symbols out of the global lookup scope.
  void* handle = dlopen(path.toLocal8Bit().constData(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return std::unexpected(stateError(QStringLiteral("cannot load %1: %2").arg(description, dlError())));
  return LoadedLibrary{handle, description};
}

CoreResult<std::optional<LoadedLibrary>> CoreLib::locateLibrary(const QString& programDir, const QString& currentDir) {
  const QString name = QString::fromLatin1(kFileName);
  // Searched in this order: beside the program, then release and debug build directories relative
  // to the current directory.
  const QStringList candidates = {
      QDir(programDir).filePath(name),
      QDir(currentDir).filePath(QStringLiteral("../target/release/") + name),
      QDir(currentDir).filePath(QStringLiteral("target/release/") + name),
      QDir(currentDir).filePath(QStringLiteral("../target/debug/") + name),
      QDir(currentDir).filePath(QStringLiteral("target/debug/") + name),
  };
  for (const auto& candidate : candidates) {
    if (!QFileInfo(candidate).exists()) continue;
    const QString path = QDir::cleanPath(candidate);
    debugLog(QStringLiteral("[zelk-ffi] loading ") + path);
    auto lib = load(path, path);
    // The first existing candidate decides: if it fails to load, its error is returned and later
    // candidates are not tried.
    if (!lib) return std::unexpected(lib.error());
    return std::optional<LoadedLibrary>(std::move(*lib));
  }
  debugLog(QStringLiteral("[zelk-ffi] %1 not found near the app; using default loader").arg(name));
  // An empty optional is a success meaning nothing was found; init then falls back to defaultLoad.
  return std::optional<LoadedLibrary>();
}

CoreResult<LoadedLibrary> CoreLib::defaultLoad(const QString& currentDir) {
  const QString name = QString::fromLatin1(kFileName);
  const QByteArray env = qgetenv(kLibraryDirEnv);
  const QString dir = !env.isEmpty() ? QString::fromLocal8Bit(env)
                                     : QDir::cleanPath(QDir(currentDir).filePath(QStringLiteral("../core/zelk-ffi/target/release/")));
  const QString full = QDir(dir).filePath(name);
  if (QFileInfo::exists(full)) return load(full, full);
  // The bare name lets dlopen search its default library paths; the description records the path
  // tried first.
  return load(name, QStringLiteral("%1 (after trying %2 but it does not exist)").arg(name, full));
}

CoreResult<void> CoreLib::init(std::optional<LoadedLibrary> library) {
  // entry_ is set only at the end of a successful init, so a failed init may be retried.
  if (entry_) return std::unexpected(stateError(QStringLiteral("the core bridge must not be initialised twice")));
  if (!library) {
    auto loaded = defaultLoad(QDir::currentPath());
    if (!loaded) return std::unexpected(loaded.error());
    library = std::move(*loaded);
  }
  auto symbol = [&](const char* name) -> CoreResult<void*> {
    dlerror();
    void* p = dlsym(library->handle, name);
    if (!p)
      return std::unexpected(stateError(QStringLiteral("cannot find the symbol %1; the library may not be loaded correctly (%2): %3")
                                            .arg(QLatin1String(name), library->description, dlError())));
    return p;
  };

  // The digest comes first: nothing else of a library of another build is touched.
  auto hash = symbol("zelkapp_content_hash");
  if (!hash) return std::unexpected(hash.error());
  // Any mismatch stops init here, before any other symbol of the library is resolved or called.
  const auto libDigest = reinterpret_cast<std::int32_t (*)()>(*hash)();
  if (libDigest != appDigest())
    return std::unexpected(stateError(
        QStringLiteral("the core library was built from different code than this application "
                       "(application digest %1, library digest %2)")
            .arg(appDigest())
            .arg(libDigest)));

  auto entry = std::make_unique<Entry>();
  entry->library = *library;
  struct Need {
    const char* name;
    void** slot;
  };
  void* store = nullptr;
  void* initUi = nullptr;
  void* shutdown = nullptr;
  const Need needs[] = {
      {"zelkapp_store_post_fn", &store},
      {"zelkapp_init_ui_api", &initUi},
      {"zelkapp_shutdown", &shutdown},
      {"zelkapp_free_sync_result", reinterpret_cast<void**>(&entry->freeSyncResult)},
      {"zelkapp_new_byte_buffer", reinterpret_cast<void**>(&entry->newByteBuffer)},
      {"zelkapp_app_retain", reinterpret_cast<void**>(&entry->appRetain)},
      {"zelkapp_session_retain", reinterpret_cast<void**>(&entry->sessionRetain)},
      {"zelkapp_app_release", reinterpret_cast<void**>(&entry->appRelease)},
      {"zelkapp_session_release", reinterpret_cast<void**>(&entry->sessionRelease)},
  };
  // Every symbol is resolved before any is called, so one missing export leaves entry_ unset and
  // nothing installed.
  for (const auto& n : needs) {
    auto p = symbol(n.name);
    if (!p) return std::unexpected(p.error());
    *n.slot = *p;
  }
  entry->dispatcher = std::make_unique<QObject>();

  // From here the library posts its messages through PortRegistry::post; the value returned by the
  // UI init export is not used.
  reinterpret_cast<void (*)(zk_post_fn)>(store)(&PortRegistry::post);
  (void)reinterpret_cast<std::intptr_t (*)(void*)>(initUi)(nullptr);
  // Static, so the post routine is added at most once per process.
  static bool shutdownRegistered = false;
  if (!shutdownRegistered) {
    shutdownRegistered = true;
    g_shutdown = reinterpret_cast<void (*)()>(shutdown);
    qAddPostRoutine(&runShutdown);
  }
  // Published last: the bridge counts as initialised only with every pointer filled.
  entry_ = std::move(entry);
  return {};
}

CoreResult<void*> CoreLib::lookup(const char* symbol, std::size_t slot) {
  if (!entry_) return std::unexpected(notInitialised());
  // Each slot index caches one symbol; a found one is kept, a missing one leaves the slot null, so
  // the next call searches again.
  auto& bound = entry_->bound[slot];
  if (!bound) {
    dlerror();
    bound = dlsym(entry_->library.handle, symbol);
    if (!bound)
      return std::unexpected(stateError(QStringLiteral("cannot find the symbol %1; the library may not be loaded correctly (%2): %3")
                                            .arg(QLatin1String(symbol), entry_->library.description, dlError())));
  }
  return bound;
}

// Requires a successful init, since entry_ is used unchecked. The buffer is sized to the UTF-8
// bytes, e.g. "é" needs 2; an empty string gives a zero-length buffer and no copy.
zk_byte_buffer* CoreLib::text(const QString& s) {
  const QByteArray utf8 = s.toUtf8();
  zk_byte_buffer* buf = entry_->newByteBuffer(static_cast<std::int32_t>(utf8.size()));
  if (buf && buf->len > 0) std::memcpy(buf->ptr, utf8.constData(), static_cast<std::size_t>(buf->len));
  return buf;
}

// Same precondition as text; each call adds one reference inside the library.
void CoreLib::retainApp(std::uintptr_t address) { entry_->appRetain(address); }
void CoreLib::retainSession(std::uintptr_t address) { entry_->sessionRetain(address); }

}  // namespace zelk::app
