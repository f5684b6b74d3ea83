// Grid rows through the formatted reader, as the grid reader reads them:
// the row format translated once, then one statement per row.
//
//   read_rows_bench gen FILE MEGABYTES   writes "(1x,i4,12f6.1)" rows
//   read_rows_bench read FILE            reads them back, prints rows and seconds
//   read_rows_bench write FILE ROWS      writes "(i4,12f10.6)" result rows

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "records/field.h"
#include "records/format.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Each row takes 78 bytes: a blank, a four-digit year, twelve six-character values and the
// newline. Rows are written whole until the target is reached, so 1 MB gives 12821 rows and
// 1000038 bytes. The fixed seed makes repeated runs write the same file.
int gen(const char* path, long megabytes) {
  std::FILE* f = std::fopen(path, "w");
  if (!f) return 1;
  const long target = megabytes * 1000000L;
  long written = 0;
  unsigned seed = 12345;
  std::string line;
  for (long row = 0; written < target; ++row) {
    line.clear();
    char buf[16];
    std::snprintf(buf, sizeof buf, " %4ld", 1901 + row % 150);
    line += buf;
    for (int m = 0; m < 12; ++m) {
      seed = seed * 1103515245u + 12345u;
      // The lowest value, -2000, prints as -200.0 and just fills its six characters. A wider one
      // would push the later columns out of the places where f6.1 looks for them.
      int tenths = static_cast<int>((seed >> 8) % 6000) - 2000;  // -200.0 .. 399.9
      std::snprintf(buf, sizeof buf, "%6.1f", tenths / 10.0);
      line += buf;
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), f);
    written += static_cast<long>(line.size());
  }
  return std::fclose(f) == 0 ? 0 : 1;
}

int read(const char* path) {
  input_unit u21(21);
  u21.open(path);
  text_field readfmt(40);
  readfmt = "(1x,i4,12f6.1)";
  format rowfmt;
  if (int code = trans_format(readfmt.view(), rowfmt)) {
    std::fprintf(stderr, "row format: code %d\n", code);
    return 1;
  }
  std::int32_t year = 0;
  float v[12];
  // Built once and reused for every row: the targets refer to year and v, which each successful
  // read fills anew.
  const target items[] = {year, v[0], v[1], v[2], v[3], v[4], v[5],
                          v[6], v[7], v[8], v[9], v[10], v[11]};
  long rows = 0;
  double sum = 0;
  // The clock starts after the file is opened and the format translated, so the time is that of
  // the row loop alone.
  auto t0 = std::chrono::steady_clock::now();
  for (;;) {
    int code = 0;
    if (fmtread(u21, rowfmt, targets(items), exits::error, &code) != outcome::ok) {
      // End of file is the normal way out. With another code the run fails, and the message says
      // rows + 1 because rows counts only the rows already read.
      if (code != err_eof) {
        std::fprintf(stderr, "row %ld: code %d\n", rows + 1, code);
        return 1;
      }
      break;
    }
    ++rows;
    sum += year + v[0] + v[11];
  }
  double s = seconds_since(t0);
  std::printf("%ld %.6f %.1f\n", rows, s, sum);
  return 0;
}

int write(const char* path, long rows) {
  output_unit u69(69);
  u69.create(path);
  const format rowfmt = compile("(i4,12f10.6)");
  float v[12];
  auto t0 = std::chrono::steady_clock::now();
  for (long r = 0; r < rows; ++r) {
    // Values run from -3.9 to 4.018, at most nine characters with six decimals, so f10.6 holds
    // them with a blank to spare.
    for (int m = 0; m < 12; ++m) v[m] = static_cast<float>((r * 12 + m) % 7919) / 1000.0f - 3.9f;
    const value items[] = {static_cast<std::int32_t>(1901 + r % 150), v[0], v[1], v[2], v[3],
                           v[4], v[5], v[6], v[7], v[8], v[9], v[10], v[11]};
    fmtwrite(u69, rowfmt, values(items));
  }
  // The file is closed before the time is taken, so the cost of closing counts in the figure.
  u69.close();
  std::printf("%ld %.6f\n", rows, seconds_since(t0));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The mode stays empty without a second argument, and a wrong argument count for a mode falls
  // through to the usage line.
  std::string mode = argc > 2 ? argv[1] : "";
  try {
    if (mode == "gen" && argc == 4) return gen(argv[2], std::atol(argv[3]));
    if (mode == "read" && argc == 3) return read(argv[2]);
    if (mode == "write" && argc == 4) return write(argv[2], std::atol(argv[3]));
  } catch (const run_end& e) {
    std::fprintf(stderr, "run ended: code %d\n", e.code);
    return 1;
  }
  std::fprintf(stderr, "usage: read_rows_bench gen FILE MB | read FILE | write FILE ROWS\n");
  return 2;
}
