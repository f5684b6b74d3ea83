#pragma once
// The items of an input or output statement: a 32-bit integer, a single
// precision real, or a text field of fixed length.

#include <cstdint>
#include <span>
#include <string_view>

#include "records/field.h"

enum class item_kind { integer, real, text };

// Output item: a value to write.
struct value {
  item_kind kind;
  std::int32_t i = 0;
  float f = 0.0f;
  std::string_view t;

  value(std::int32_t v) : kind(item_kind::integer), i(v) {}
  value(float v) : kind(item_kind::real), f(v) {}
  value(std::string_view v) : kind(item_kind::text), t(v) {}
  value(const char* v) : kind(item_kind::text), t(v) {}
  value(const text_field& v) : kind(item_kind::text), t(v.view()) {}
};

// Input item: a variable to fill.
struct target {
  item_kind kind;
  std::int32_t* i = nullptr;
  float* f = nullptr;
  std::span<char> t;

  target(std::int32_t& v) : kind(item_kind::integer), i(&v) {}
  target(float& v) : kind(item_kind::real), f(&v) {}
  target(text_field& v) : kind(item_kind::text), t(v.span()) {}
  target(std::span<char> v) : kind(item_kind::text), t(v) {}
};

using values = std::span<const value>;
using targets = std::span<const target>;
