// The general error value: a chain of context texts, outermost first, and
// an optional kind for the causes a caller branches on, so that nobody
// matches texts. Module error types wrap it for the failures that carry
// only text.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tessarin {

// A cause a caller may test for: each is one static object of the module
// that produces it, and is compared by address.
//
//   inline constexpr ErrorKind kRefused{"refused"};
//   return std::unexpected(Error(kRefused, "..."));   ...   if (e.is(kRefused))
struct ErrorKind {
  std::string_view name;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) { chain_.push_back(std::move(text)); }
  Error(const ErrorKind& kind, std::string text) : kind_(&kind) { chain_.push_back(std::move(text)); }

  // Wraps this error in an outer context text.
  Error context(std::string outer) && {
    chain_.push_back(std::move(outer));
    return std::move(*this);
  }
  Error context(std::string outer) const& {
    Error e = *this;
    return std::move(e).context(std::move(outer));
  }

  // The outermost text.
  const std::string& text() const {
    static const std::string empty;
    return chain_.empty() ? empty : chain_.back();
  }
  // Every text, outermost first, joined with ": ".
  std::string full_text() const {
    std::string out;
    for (auto it = chain_.rbegin(); it != chain_.rend(); ++it) {
      if (it != chain_.rbegin()) out += ": ";
      out += *it;
    }
    return out;
  }
  // Every text, outermost first.
  std::vector<std::string> chain() const { return {chain_.rbegin(), chain_.rend()}; }

  // The kind it was made with; kept through context().
  const ErrorKind* kind() const { return kind_; }
  bool is(const ErrorKind& k) const { return kind_ == &k; }

  // The texts alone: a kind says what to do about an error, not what it says.
  bool operator==(const Error& o) const { return chain_ == o.chain_; }

 private:
  std::vector<std::string> chain_;  // innermost first, so wrapping appends
  const ErrorKind* kind_ = nullptr;
};

template <class T, class E = Error>
using Result = std::expected<T, E>;

inline std::unexpected<Error> make_error(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}

// A broken invariant: stops the process with a fixed message.
[[noreturn]] void fatal(std::string_view message);

}  // namespace tessarin

template <>
struct fmt::formatter<tessarin::Error> : fmt::formatter<std::string_view> {
  auto format(const tessarin::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.full_text(), ctx);
  }
};
