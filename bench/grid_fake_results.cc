// Writes a result table in tarnovex's layout for every tile of a work
// directory, so that export can be measured without 85000 calculator runs:
// grid_fake_results WORKDIR INTERVAL FIRST_YEAR YEARS
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: grid_fake_results WORKDIR INTERVAL FIRST_YEAR YEARS\n");
    return 2;
  }
  const std::string root = argv[1];
  const int k = std::atoi(argv[2]), first = std::atoi(argv[3]), years = std::atoi(argv[4]);
  std::ifstream man(root + "/manifest.tsv");
  std::string line;
  std::getline(man, line);
  int open_tile = 0;
  std::FILE* out = nullptr;
  std::vector<char> row(256);
  long cell = 0;
  while (std::getline(man, line)) {
    int tile = std::atoi(line.c_str());
    size_t a = line.find('\t'), b = line.find('\t', a + 1), c = line.find('\t', b + 1);
    double lon = std::atof(line.c_str() + b + 1), lat = std::atof(line.c_str() + c + 1);
    if (tile != open_tile) {
      if (out) std::fclose(out);
      char dir[64], name[64];
      std::snprintf(dir, sizeof dir, "%s/tiles/%04d/spei%02d", root.c_str(), tile, k);
      std::snprintf(name, sizeof name, "/SPEIgrid_%s%d.TSF", k < 10 ? "_" : "", k);
      std::string cmd = std::string("mkdir -p ") + dir;
      if (std::system(cmd.c_str()) != 0) return 1;
      out = std::fopen((std::string(dir) + name).c_str(), "w");
      if (!out) return 1;
      open_tile = tile;
    }
    std::fprintf(out, " %11.6g %11.6g   SPEI %2d mo.  RFMT=(i4,12f10.6)%25s\n", lon, lat, k, "");
    for (int y = 0; y < years; ++y) {
      int n = std::snprintf(row.data(), row.size(), "%4d", first + y);
      for (int m = 0; m < 12; ++m) {
        int t = y * 12 + m;
        double v = t < k - 1 ? -9.99999 : 2.5 * std::sin(0.37 * t + 0.001 * static_cast<double>(cell));
        n += std::snprintf(row.data() + n, row.size() - static_cast<size_t>(n), "%10.6f", v);
      }
      row[static_cast<size_t>(n)] = '\n';
      std::fwrite(row.data(), 1, static_cast<size_t>(n) + 1, out);
    }
    ++cell;
  }
  if (out) std::fclose(out);
  return 0;
}
