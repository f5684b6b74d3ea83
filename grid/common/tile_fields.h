#pragma once
// The fields of a tile's year lines, as import writes them and the in-process
// engine rebuilds them: " %4d" and then twelve f6.1.
#include <string>

namespace tgrid {

// f6.1 of a value already known to fit: its tenths right-aligned in 6 columns.
inline void put_f61(std::string& out, long tenths) {
  char field[6] = {' ', ' ', ' ', ' ', ' ', ' '};
  const bool negative = tenths < 0;
  unsigned long a = static_cast<unsigned long>(negative ? -tenths : tenths);
  int p = 5;
  field[p--] = static_cast<char>('0' + a % 10);
  field[p--] = '.';
  a /= 10;
  do {
    field[p--] = static_cast<char>('0' + a % 10);
    a /= 10;
  } while (a > 0 && p >= 0);
  if (negative && p >= 0) field[p] = '-';
  out.append(field, 6);
}

// " %4d" of a year of 1 to 9999.
inline void put_year(std::string& out, int year) {
  char field[5] = {' ', ' ', ' ', ' ', ' '};
  for (int p = 4; p >= 1 && year > 0; --p, year /= 10) field[p] = static_cast<char>('0' + year % 10);
  out.append(field, 5);
}

}  // namespace tgrid
