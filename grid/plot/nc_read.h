#pragma once
// A minimal read-only view of a NetCDF file for plot: an id that closes
// itself, and every failing nc_* call turned into one input_error naming the
// file (and variable).
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tgrid {

class nc_reader {
 public:
  explicit nc_reader(const std::filesystem::path& file);
  ~nc_reader();
  nc_reader(const nc_reader&) = delete;
  nc_reader& operator=(const nc_reader&) = delete;

  const std::string& name() const { return name_; }
  std::optional<int> find_var(const std::string& var) const;
  std::vector<std::string> var_names() const;
  std::string var_name(int var) const;
  // The dimensions of a variable: their ids, names and lengths.
  std::vector<int> var_dims(int var) const;
  std::string dim_name(int dim) const;
  std::size_t dim_len(int dim) const;
  std::optional<std::string> text_att(int var, const std::string& att) const;
  std::optional<double> number_att(int var, const std::string& att) const;
  // A coordinate variable read whole, as doubles.
  std::vector<double> read_doubles(int var) const;
  // A hyperslab, converted to float by the library.
  std::vector<float> read_floats(int var, const std::vector<std::size_t>& start,
                                 const std::vector<std::size_t>& count) const;

 private:
  [[noreturn]] void fail(int status, const std::string& what) const;
  void check(int status, const std::string& what) const {
    if (status != 0) fail(status, what);
  }
  int id_ = -1;
  std::string name_;
};

}  // namespace tgrid
