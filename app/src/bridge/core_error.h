// CoreError: a failure of a call into the core library. `Core` carries the
// core's error text unchanged (for connect and pair "code|message"); `Fault`
// a fault reply or a call that failed before the core replied; `Protocol` a
// reply the client cannot read; `State` a bridge that is not (or already)
// initialised or cannot be loaded.
#pragma once

#include <QString>

#include <expected>

namespace zelk::app {

struct CoreError {
  enum class Kind { Core, Fault, Protocol, State };
  Kind kind = Kind::Protocol;
  QString message;

  // "CoreException(<message>)", "CoreFaultException(<message>)", or the text.
  QString toString() const {
    switch (kind) {
      case Kind::Core: return QStringLiteral("CoreException(%1)").arg(message);
      case Kind::Fault: return QStringLiteral("CoreFaultException(%1)").arg(message);
      default: return message;
    }
  }
};

template <class T>
using CoreResult = std::expected<T, CoreError>;

}  // namespace zelk::app
