// Fuzz target for the record layer's readers: the format translator, the
// formatted read under the translated format, the free-form read, and the
// formatted write into a text buffer for formats that stay small.
//
// Input: the first line is the format text, the rest is the file read.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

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

void read_statements(input_unit& u, std::string_view fmt, bool free_form) {
  std::int32_t year = 0, n = 0;
  float v[12] = {};
  text_field name(40), one(1);
  const target items[] = {year, v[0], v[1], name, v[2], n, v[3], one, v[4], v[5],
                          v[6], v[7], v[8], v[9], v[10], v[11]};
  for (int k = 0; k < 64; ++k) {
    targets t(items, static_cast<std::size_t>(k % 17));
    int code = 0;
    outcome o = free_form ? listread(u, t, exits::both, &code)
                          : fmtread(u, fmt, t, exits::both, &code);
    if (o == outcome::end) break;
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
    read_statements(u, fmt, false);
    u.rewind();
    read_statements(u, fmt, true);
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
