#pragma once
// RAII over netCDF-C: a file open for reading or being written, closed on
// every path, and each failing call turned into an input_error that names the
// file, the object and netCDF's own reason.
#include <netcdf.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tgrid::nc {

class file {
 public:
  // Any format netCDF-C reads: classic, 64-bit offset, CDF5, NetCDF-4/HDF5.
  // A classic-format file shorter than the data its header declares is
  // refused here (netCDF-C would read the missing part as fill).
  static file open(const std::filesystem::path& path);
  // mode: NC_NETCDF4, NC_CLASSIC_MODEL, NC_64BIT_OFFSET ... (NC_CLOBBER is added).
  static file create(const std::filesystem::path& path, int mode);

  file(file&& other) noexcept;
  file& operator=(file&&) = delete;
  file(const file&) = delete;
  ~file();

  int id() const { return id_; }
  const std::filesystem::path& path() const { return path_; }
  // Throws input_error "PATH: WHAT: netCDF's message" when status is not NC_NOERR.
  void check(int status, const std::string& what) const;
  // Closes now and reports a failure (a write that did not reach the disk).
  void close();

  // Reading.
  std::vector<int> variables() const;
  std::optional<int> find_variable(const std::string& name) const;
  std::string variable_name(int var) const;
  nc_type variable_type(int var) const;
  std::vector<int> variable_dims(int var) const;
  std::string dim_name(int dim) const;
  std::size_t dim_length(int dim) const;
  // The coordinate variable of a dimension: a variable of its name over it alone.
  std::optional<int> coordinate_variable(int dim) const;
  // Text (NC_CHAR or NC_STRING) and numeric attributes; nullopt when absent.
  // var NC_GLOBAL for the file's own attributes.
  std::optional<std::string> text_attribute(int var, const std::string& name) const;
  std::optional<std::vector<double>> number_attribute(int var, const std::string& name) const;
  // The type of an attribute, nullopt when absent.
  std::optional<nc_type> attribute_type(int var, const std::string& name) const;
  // Bytes the variable declares (the product of its dimensions times its
  // type's size), saturating at SIZE_MAX.
  std::size_t declared_bytes(int var) const;
  // Bytes of the file on disk.
  std::uintmax_t size_on_disk() const;
  // The chunk sizes of a chunked variable, in its dimensions' order; empty
  // for contiguous storage (and every classic file).
  std::vector<std::size_t> chunking(int var) const;
  // Room for this many bytes of the variable's decompressed chunks.
  void set_chunk_cache(int var, std::size_t bytes) const;
  std::vector<double> read_all(int var) const;
  void read(int var, const std::vector<std::size_t>& start, const std::vector<std::size_t>& count,
            double* out) const;
  // A variable of strings: NC_STRING over one dimension, or NC_CHAR over
  // (dim, length); trailing blanks and NULs taken off. Read in a child
  // process: HDF5 can crash on a damaged string heap, and that becomes an
  // input_error here.
  std::vector<std::string> read_strings(int var) const;

  // Writing (define mode, then data mode after end_define()).
  int define_dim(const std::string& name, std::size_t length);
  int define_variable(const std::string& name, nc_type type, const std::vector<int>& dims);
  void put_attribute(int var, const std::string& name, const std::string& text);
  void put_attribute(int var, const std::string& name, nc_type type,
                     const std::vector<double>& values);
  void end_define();
  void write(int var, const std::vector<std::size_t>& start, const std::vector<std::size_t>& count,
             const double* values);
  void write(int var, const std::vector<std::size_t>& start, const std::vector<std::size_t>& count,
             const float* values);
  void write_strings(int var, const std::vector<std::string>& values);

 private:
  file(int id, std::filesystem::path path) : id_(id), path_(std::move(path)) {}
  std::string object(int var) const;
  int id_ = -1;
  std::filesystem::path path_;
};

}  // namespace tgrid::nc
