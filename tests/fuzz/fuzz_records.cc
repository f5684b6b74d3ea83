// Fuzz target for the record layer's readers: the format translator, the
// formatted read under the translated format (by its row plan and by the
// general loop alone, which must agree in outcome, code and every value),
// the free-form read, and the formatted write into a text buffer for formats
// that stay small.
//
// Input: the first line is the format text, the rest is the file read.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "records/format.h"
#include "records/listio.h"

namespace {

// The file contents live in a memory file, opened by path like a real one.
std::string memory_file(std::string_view data, int& fd) {
  fd = memfd_create("fuzz_records", 0);
  if (fd < 0) return {};
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t k = ::write(fd, data.data() + done, data.size() - done);
    if (k <= 0) break;
    done += static_cast<std::size_t>(k);
  }
  return "/proc/self/fd/" + std::to_string(fd);
}

// Output formats are the program's own: only small ones are written.
bool small_output(const format& f) {
  for (const format_entry& e : f.entries) {
    if (e.kind == entry_kind::group_open && e.repeat > 50) return false;
    if (e.w > 200 || e.d > 200 || e.n > 200 || e.n < -200 || e.litlen > 200) return false;
  }
  return f.entries.size() < 200;
}

// The items of one statement, in a fixed starting state.
struct statement_items {
  std::int32_t year = -5, n = -7;
  float v[12] = {-1, -2, -3, -4, -5, -6, -7, -8, -9, -10, -11, -12};
  text_field name{40}, one{1};
  statement_items() {
    name = "untouched";
    one = "u";
  }
  // The first `count` items: of a grid row (a year, then reals), or of
  // every kind mixed.
  targets first(std::size_t count, bool row) {
    if (row)
      items_ = {year, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10], v[11],
                n, name, one};
    else
      items_ = {year, v[0], v[1], name, v[2], n, v[3], one, v[4], v[5],
                v[6], v[7], v[8], v[9], v[10], v[11]};
    return targets(items_.data(), count);
  }
  bool operator==(const statement_items& o) const {
    return year == o.year && n == o.n && std::memcmp(v, o.v, sizeof v) == 0 &&
           name.view() == o.name.view() && one.view() == o.one.view();
  }

 private:
  std::vector<target> items_;
};

// The same statements by the format and by the general loop alone (the
// format without its plan), on two units over the same file.
void read_formatted(input_unit& planned, input_unit& general, const format& f) {
  format no_plan = f;
  no_plan.plan = row_plan{};
  for (int k = 0; k < 64; ++k) {
    // Whole grid rows first, then fewer items, between statements of every
    // kind and count.
    const bool row = k % 2 == 0;
    const auto count = static_cast<std::size_t>(row ? 13 - (k / 2) % 14 : k % 17);
    statement_items a, b;
    int code_a = 0, code_b = 0;
    outcome oa = fmtread(planned, f, a.first(count, row), exits::both, &code_a);
    outcome ob = fmtread(general, no_plan, b.first(count, row), exits::both, &code_b);
    if (oa != ob || code_a != code_b || !(a == b)) std::abort();
    if (oa == outcome::end) break;
  }
}

void read_free_form(input_unit& u) {
  for (int k = 0; k < 64; ++k) {
    statement_items a;
    int code = 0;
    if (listread(u, a.first(static_cast<std::size_t>(k % 17), k % 2 == 0), exits::both, &code) ==
        outcome::end)
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view all(reinterpret_cast<const char*>(data), size);
  std::size_t lf = all.find('\n');
  std::string_view fmt = all.substr(0, lf);
  std::string_view body = lf == std::string_view::npos ? std::string_view() : all.substr(lf + 1);

  format f;
  int code = trans_format(fmt, f);

  int fd = -1;
  std::string path = memory_file(body, fd);
  if (path.empty()) return 0;
  try {
    input_unit u(21);
    u.open(path);
    if (code == 0) {
      input_unit general(22);
      general.open(path);
      read_formatted(u, general, f);
      u.rewind();
    }
    read_free_form(u);
    u.close();

    if (code == 0 && small_output(f)) {
      char buf[120];
      text_field t(7);
      t = body.substr(0, 7);
      const value out[] = {std::int32_t{-1234}, 3.25f, t, -0.0f, std::int32_t{7}, 1e30f};
      fmtwrite(std::span<char>(buf, sizeof buf), f, values(out));
    }
  } catch (const run_end&) {
  }
  ::close(fd);
  return 0;
}
