// CoreValue: the application's copy of a message value the core library
// posts or returns. Everything is copied out of the library's tree except
// external byte lists, which are adopted in place: the ExtBytes owner calls
// the library's release callback once, when the last reference goes.
//
// THREADING: made on whichever library thread posts (or on the event loop for
// synchronous replies), then moved to the event loop; immutable afterwards.
#pragma once

#include "bridge/core_error.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

struct zk_value;

namespace zelk::app {

class ExtBytes {
 public:
  ExtBytes(const std::uint8_t* data, std::intptr_t len, void* peer, void (*release)(void*))
      : data_(data), len_(len), peer_(peer), release_(release) {}
  ExtBytes(const ExtBytes&) = delete;
  ExtBytes& operator=(const ExtBytes&) = delete;
  ~ExtBytes() {
    if (release_) release_(peer_);
  }
  const std::uint8_t* data() const { return data_; }
  std::intptr_t size() const { return len_; }

 private:
  const std::uint8_t* data_;
  std::intptr_t len_;
  void* peer_;
  void (*release_)(void*);
};

// A byte list: copied bytes or an adopted external buffer.
struct CoreBytes {
  QByteArray copied;
  std::shared_ptr<const ExtBytes> external;
  const std::uint8_t* data() const {
    return external ? external->data() : reinterpret_cast<const std::uint8_t*>(copied.constData());
  }
  std::intptr_t size() const { return external ? external->size() : copied.size(); }
  bool operator==(const CoreBytes& o) const { return external == o.external && copied == o.copied; }
};

struct CoreValue {
  using List = std::vector<CoreValue>;
  std::variant<std::monostate, bool, std::int32_t, std::int64_t, double, QString, List, CoreBytes> v;

  static CoreValue fromC(const zk_value* value);

  bool isNull() const { return std::holds_alternative<std::monostate>(v); }
  const List* list() const { return std::get_if<List>(&v); }

  // Typed reads; a wrong type is a protocol error naming what was expected.
  CoreResult<bool> toBool() const;
  CoreResult<std::int64_t> toInt() const;  // I32 or I64
  CoreResult<double> toDouble() const;
  CoreResult<QString> toText() const;
  CoreResult<CoreBytes> toBytes() const;
  CoreResult<const List*> toList(std::size_t expected) const;  // a record of `expected` items

  QString describe() const;  // for error texts
};

}  // namespace zelk::app
