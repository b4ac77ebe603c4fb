#pragma once
// The general error value of the engine and the typed errors it carries.
//
// Every fallible operation returns std::expected<T, E> where E is a typed error
// (an enum-backed struct with a message() that is its display text). Code that
// crosses component borders (tasks, the engine) carries them as zelk::Error,
// which wraps the typed error unchanged and shares it by reference, so a caller
// can still ask which error it was with as<E>().
//
// Threading: immutable once built; copies may travel between threads.

#include <cerrno>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace zelk {

template <class E>
concept DisplayError = requires(const E& e) {
  { e.message() } -> std::convertible_to<std::string>;
};

class Error {
 public:
  template <DisplayError E>
    requires(!std::same_as<std::remove_cvref_t<E>, Error>)
  Error(E e)  // NOLINT(google-explicit-constructor): wrapping is the point
      : inner_(std::make_shared<const Model<std::remove_cvref_t<E>>>(std::move(e))) {}

  // An error that is only a text (for example the transport's own error text).
  static Error text(std::string message) { return Error(Text{std::move(message)}); }

  std::string message() const { return inner_->message(); }

  // The wrapped typed error, when it is an E.
  template <class E>
  const E* as() const {
    if (inner_->type() != typeid(E)) return nullptr;
    return &static_cast<const Model<E>&>(*inner_).value;
  }

 private:
  struct Text {
    std::string text;
    std::string message() const { return text; }
  };
  struct Base {
    virtual ~Base() = default;
    virtual std::string message() const = 0;
    virtual const std::type_info& type() const = 0;
  };
  template <class E>
  struct Model final : Base {
    explicit Model(E e) : value(std::move(e)) {}
    std::string message() const override { return value.message(); }
    const std::type_info& type() const override { return typeid(E); }
    E value;
  };
  std::shared_ptr<const Base> inner_;
};

template <class T>
using Result = std::expected<T, Error>;

// Lifts a typed error into the general one: `return fail(NetError::decode(...));`
template <DisplayError E>
std::unexpected<Error> fail(E e) {
  return std::unexpected<Error>(Error(std::move(e)));
}

// The error the last failed system call left in errno.
inline std::error_code last_os_error() { return {errno, std::system_category()}; }

}  // namespace zelk

template <zelk::DisplayError E>
struct fmt::formatter<E> : fmt::formatter<std::string_view> {
  auto format(const E& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
