// Early-return helpers for functions that return std::expected: a failed step
// hands its error to the caller unchanged (or converted to the caller's error type).
#pragma once

#include <expected>
#include <utility>

#define TW_CONCAT_INNER(a, b) a##b
#define TW_CONCAT(a, b) TW_CONCAT_INNER(a, b)

// Returns the error of `expr` from the enclosing function.
#define TW_RETURN_IF_ERROR(expr)                            \
  do {                                                      \
    if (auto tw_result = (expr); !tw_result) [[unlikely]]   \
      return std::unexpected(std::move(tw_result).error()); \
  } while (false)

// Declares or assigns `lhs` from the value of `expr`, or returns its error.
// Several statements: never the body of an `if` without braces.
#define TW_ASSIGN_OR_RETURN(lhs, expr) \
  TW_ASSIGN_OR_RETURN_IMPL(TW_CONCAT(tw_result_, __LINE__), lhs, expr)
#define TW_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)                          \
  auto tmp = (expr);                                                      \
  if (!tmp) [[unlikely]] return std::unexpected(std::move(tmp).error()); \
  lhs = std::move(*tmp)
