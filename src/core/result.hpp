#pragma once
// Failures are values: the error string is the sentence the user is shown.
#include <expected>
#include <string>

namespace qd {

template <class T>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> fail(std::string message) { return std::unexpected(std::move(message)); }

// "<description> (os error <n>)", the form every message built from an errno carries.
std::string os_error_text(int errnum);

}  // namespace qd

// Unwraps a Result or returns its error from the enclosing function.
#define QD_CONCAT_INNER(a, b) a##b
#define QD_CONCAT(a, b) QD_CONCAT_INNER(a, b)
#define QD_TRY_IMPL(tmp, decl, expr)                                      \
  auto tmp = (expr);                                                      \
  if (!tmp) return std::unexpected(std::move(tmp).error());               \
  decl = std::move(tmp).value()
#define TRY(decl, expr) QD_TRY_IMPL(QD_CONCAT(qd_try_, __LINE__), decl, expr)
#define TRY_VOID(expr)                                                    \
  do {                                                                    \
    auto qd_try_v = (expr);                                               \
    if (!qd_try_v) return std::unexpected(std::move(qd_try_v).error());   \
  } while (0)
