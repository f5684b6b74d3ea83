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

// put_f61's six characters at f, for the rows rebuilt in bulk: the values
// of a tile (-999.9 to 9999.9) without a loop or a string to grow, anything
// else through put_f61 itself.
inline void f61_at(char* f, long tenths) {
  if (tenths > -10000 && tenths < 100000) {
    const bool negative = tenths < 0;
    unsigned a = static_cast<unsigned>(negative ? -tenths : tenths);
    const unsigned units = a / 10, tens = a / 100, hundreds = a / 1000, thousands = a / 10000;
    f[5] = static_cast<char>('0' + a % 10);
    f[4] = '.';
    f[3] = static_cast<char>('0' + units % 10);
    f[2] = tens ? static_cast<char>('0' + tens % 10) : ' ';
    f[1] = hundreds ? static_cast<char>('0' + hundreds % 10) : ' ';
    f[0] = thousands ? static_cast<char>('0' + thousands) : ' ';
    if (negative) f[hundreds ? 0 : tens ? 1 : 2] = '-';
    return;
  }
  std::string field;
  put_f61(field, tenths);
  field.copy(f, 6);
}

// put_year's five characters at f.
inline void year_at(char* f, int year) {
  if (year > 0 && year <= 9999) {
    f[0] = ' ';
    f[1] = year >= 1000 ? static_cast<char>('0' + year / 1000) : ' ';
    f[2] = year >= 100 ? static_cast<char>('0' + year / 100 % 10) : ' ';
    f[3] = year >= 10 ? static_cast<char>('0' + year / 10 % 10) : ' ';
    f[4] = static_cast<char>('0' + year % 10);
    return;
  }
  std::string field;
  put_year(field, year);
  field.copy(f, 5);
}

}  // namespace tgrid
