// Writes what a tarnovex run leaves in every tile of a work directory (the
// result table, the cell index and a transcript with the processed count),
// with made-up values, so that export can be measured without 85000
// calculator runs: grid_fake_results WORKDIR INTERVAL FIRST_YEAR YEARS
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/result_table.h"
#include "common/tarnovex_contract.h"
#include "common/workdir.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: grid_fake_results WORKDIR INTERVAL FIRST_YEAR YEARS\n");
    return 2;
  }
  const tgrid::workdir w{argv[1]};
  const int k = std::atoi(argv[2]), first = std::atoi(argv[3]), years = std::atoi(argv[4]);
  const tgrid::manifest man = tgrid::read_manifest(w.manifest());
  std::vector<char> row(256);
  long cell = 0;
  std::size_t r = 0;
  for (int tile = 1; tile <= man.tiles(); ++tile) {
    std::filesystem::create_directories(w.run_dir(tile, k));
    std::FILE* table = std::fopen(w.tile_table(tile, k).c_str(), "w");
    std::FILE* index = std::fopen(w.tile_index(tile, k).c_str(), "w");
    if (!table || !index) return 1;
    std::fprintf(index, "%s\n", tgrid::cell_index_heading);
    long in_tile = 0;
    for (; r < man.rows.size() && man.rows[r].tile == tile; ++r, ++cell, ++in_tile) {
      bool ok = false;
      const std::string header = tgrid::result_header(man.rows[r].lon, man.rows[r].lat, k, ok);
      if (!ok) return 1;
      std::fprintf(table, "%s\n", header.c_str());
      std::fprintf(index, "%s\n", header.c_str());
      for (int y = 0; y < years; ++y) {
        int n = std::snprintf(row.data(), row.size(), "%4d", first + y);
        for (int m = 0; m < 12; ++m) {
          int t = y * 12 + m;
          double v = t < k - 1 ? -9.99999 : 2.5 * std::sin(0.37 * t + 0.001 * static_cast<double>(cell));
          n += std::snprintf(row.data() + n, row.size() - static_cast<size_t>(n), "%10.6f", v);
        }
        row[static_cast<size_t>(n)] = '\n';
        std::fwrite(row.data(), 1, static_cast<size_t>(n) + 1, table);
      }
    }
    if (std::fclose(table) != 0 || std::fclose(index) != 0) return 1;
    std::ofstream transcript(w.transcript(tile, k));
    transcript << "  " << tgrid::processed_count_text << " " << in_tile << "\n";
    if (!transcript) return 1;
  }
  return 0;
}
