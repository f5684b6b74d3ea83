/*
 * Reads a result table into one block per cell and rebuilds the header line expected for a cell.
 * read_result_table goes through the file once: a header line opens a new block, and each other
 * line is a row added to the block opened last. The row parser relies on fixed columns, and its
 * month fields go through read_f10_6. Errors carry the file and the line number, counted from 1.
 */
#include "common/result_table.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "common/errors.h"
#include "records/listio.h"

namespace tgrid {

namespace {

// Rows consist of numbers alone, so this word is enough to tell the two kinds of line apart.
bool is_header(const std::string& line) { return line.find("SPEI") != std::string::npos; }

[[noreturn]] void bad_line(const std::filesystem::path& f, long n, const std::string& what) {
  throw input_error(f.string() + ": line " + std::to_string(n) + ": " + what);
}

result_block parse_header(const std::string& line, const std::filesystem::path& f, long n) {
  result_block b;
  b.header = line;
  const char* p = line.c_str();
  char* end = nullptr;
  b.lon = std::strtod(p, &end);
  if (end == p) bad_line(f, n, "no longitude in the header line");
  p = end;
  b.lat = std::strtod(p, &end);
  if (end == p) bad_line(f, n, "no latitude in the header line");
  // The search starts after the latitude. strtol then skips blanks and stops at the first letter,
  // so "SPEI  3mo." gives 3.
  const char* s = std::strstr(end, "SPEI");
  if (!s) bad_line(f, n, "not a header line");
  b.interval = static_cast<int>(std::strtol(s + 4, nullptr, 10));
  return b;
}

void parse_row(const std::string& line, result_block& b, const std::filesystem::path& f,
               long n, bool values) {
  // 4 characters of year and 12 fields of 10 make 124. The fixed offsets below depend on this
  // check.
  if (line.size() != 124) bad_line(f, n, "a row must be 124 characters, (i4,12f10.6)");
  char field[11];
  // The year is copied out and terminated because the first month follows without a separator and
  // its digits could be read as part of the year.
  std::memcpy(field, line.data(), 4);
  field[4] = '\0';
  char* end = nullptr;
  long year = std::strtol(field, &end, 10);
  if (*end != '\0' && *end != ' ') bad_line(f, n, "no year in columns 1-4");
  // The first row sets the start; after that the row count gives the expected year. With 1961 and
  // 1962 read, the next must be 1961 + 2 = 1963, so gaps and repeats are both refused.
  if (b.nyears == 0)
    b.first_year = static_cast<int>(year);
  else if (year != b.first_year + b.nyears)
    bad_line(f, n, "year " + std::to_string(year) + " does not follow the block's last");
  ++b.nyears;
  if (!values) return;
  for (int m = 0; m < 12; ++m) {
    float v = 0;
    // Month m starts at offset 4 + 10 * m: January at 4, December at 114.
    if (!read_f10_6(line.data() + 4 + 10 * m, v))
      bad_line(f, n, "month " + std::to_string(m + 1) + " is not a number");
    // Exact comparison works because the field and the constant round to the same 32-bit float.
    b.values.push_back(v == result_missing ? std::nanf("") : v);
  }
}

}  // namespace

bool read_f10_6(const char* field, float& value) {
  // tarnovex's own layout, " -0.123456": at most 7 digits, whose quotient by
  // 10^6 in double rounds to the float strtof gives.
  const bool negative = field[1] == '-';
  // The quick path needs one digit before the point. " -0.123456" collects 123456 and gives
  // -0.123456; "-12.345678" has no blank in front and goes to strtof below.
  if (field[0] == ' ' && (negative || field[1] == ' ') && field[2] >= '0' && field[2] <= '9' &&
      field[3] == '.') {
    long digits = field[2] - '0';
    bool plain = true;
    for (int k = 4; k < 10; ++k) {
      plain = plain && field[k] >= '0' && field[k] <= '9';
      digits = digits * 10 + (field[k] - '0');
    }
    if (plain) {
      double v = static_cast<double>(digits) / 1e6;
      value = static_cast<float>(negative ? -v : v);
      return true;
    }
  }
  // Fields touch each other, so strtof needs a terminated copy or it would run on into the next
  // month.
  char copy[11];
  std::memcpy(copy, field, 10);
  copy[10] = '\0';
  char* end = nullptr;
  value = std::strtof(copy, &end);
  return end != copy;
}

std::vector<result_block> read_result_table(const std::filesystem::path& tsf, bool values) {
  // A tile's table is some 17 MB: read a MiB at a time, not the stream's 8 KiB.
  std::vector<char> room(std::size_t(1) << 20);
  std::ifstream in;
  // The buffer must be set before open(), since libstdc++ ignores it on an open file. room is
  // declared before the stream so that it is destroyed after it.
  in.rdbuf()->pubsetbuf(room.data(), static_cast<std::streamsize>(room.size()));
  in.open(tsf, std::ios::binary);
  if (!in) throw input_error(tsf.string() + ": cannot open");
  std::vector<result_block> blocks;
  std::string line;
  long n = 0;
  while (std::getline(in, line)) {
    ++n;
    if (is_header(line)) {
      blocks.push_back(parse_header(line, tsf, n));
    } else {
      if (blocks.empty()) bad_line(tsf, n, "a row before the first header line");
      parse_row(line, blocks.back(), tsf, n, values);
    }
  }
  // getline ends the loop the same way at the end of the file and on a read error; bad() tells
  // them apart, so a partly read table is not returned as complete.
  if (in.bad()) throw input_error(tsf.string() + ": read failed");
  return blocks;
}

// A free-form record of 80 characters, written again as a free-form record
// (one blank in front), as tarnovex builds it from the cell's 32-bit floats.
std::string result_header(const std::string& lon_text, const std::string& lat_text, int interval,
                          bool& ok) {
  float lon = 0, lat = 0;
  auto a = std::from_chars(lon_text.data(), lon_text.data() + lon_text.size(), lon);
  auto b = std::from_chars(lat_text.data(), lat_text.data() + lat_text.size(), lat);
  // Both texts must be used up entirely: "12.5x" sets ok to false. A header comes back even then,
  // so the caller has to look at ok first.
  ok = a.ec == std::errc() && b.ec == std::errc() &&
       a.ptr == lon_text.data() + lon_text.size() && b.ptr == lat_text.data() + lat_text.size();
  std::string field(80, ' ');
  const value items[] = {lon, "  ", lat, "  SPEI", static_cast<std::int32_t>(interval),
                         "mo.  RFMT=(i4,12f10.6)"};
  listwrite(std::span<char>(field.data(), field.size()), items);
  return " " + field;
}

bool ends_with_line_feed(const std::filesystem::path& file) {
  // Opened at the end, the stream's position is the file size.
  std::ifstream in(file, std::ios::binary | std::ios::ate);
  if (!in) return false;
  const std::streamoff size = in.tellg();
  if (size == 0) return true;
  in.seekg(size - 1);
  char last = 0;
  return static_cast<bool>(in.get(last)) && last == '\n';
}

}  // namespace tgrid
