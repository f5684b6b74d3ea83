/*
 * Wraps the netCDF C calls on one open file id, held from the constructor to the destructor. Ids
 * returned by find_var and var_dims feed the later queries and reads. A failing status goes
 * through check, which throws an input_error with the file's name and netCDF's own reason, while a
 * variable or attribute that cannot be looked up gives nullopt.
 */
#include "plot/nc_read.h"

#include <netcdf.h>

#include "common/errors.h"

namespace tgrid {

nc_reader::nc_reader(const std::filesystem::path& file) : name_(file.string()) {
  check(nc_open(name_.c_str(), NC_NOWRITE, &id_), "cannot open as NetCDF");
}

nc_reader::~nc_reader() {
  if (id_ >= 0) nc_close(id_);
}

void nc_reader::fail(int status, const std::string& what) const {
  throw input_error(name_ + ": " + what + ": " + nc_strerror(status));
}

std::optional<int> nc_reader::find_var(const std::string& var) const {
  int v = -1;
  if (nc_inq_varid(id_, var.c_str(), &v) != NC_NOERR) return std::nullopt;
  return v;
}

std::vector<std::string> nc_reader::var_names() const {
  int n = 0;
  check(nc_inq_nvars(id_, &n), "cannot list the variables");
  std::vector<std::string> out;
  for (int v = 0; v < n; ++v) out.push_back(var_name(v));
  return out;
}

std::string nc_reader::var_name(int var) const {
  // NC_MAX_NAME does not count the terminating null, hence the extra byte.
  char buf[NC_MAX_NAME + 1] = {};
  check(nc_inq_varname(id_, var, buf), "cannot read a variable's name");
  return buf;
}

std::vector<int> nc_reader::var_dims(int var) const {
  int n = 0;
  check(nc_inq_varndims(id_, var, &n), "variable " + var_name(var));
  std::vector<int> dims(n);
  if (n > 0) check(nc_inq_vardimid(id_, var, dims.data()), "variable " + var_name(var));
  return dims;
}

std::string nc_reader::dim_name(int dim) const {
  char buf[NC_MAX_NAME + 1] = {};
  check(nc_inq_dimname(id_, dim, buf), "cannot read a dimension's name");
  return buf;
}

std::size_t nc_reader::dim_len(int dim) const {
  std::size_t len = 0;
  check(nc_inq_dimlen(id_, dim, &len), "dimension " + dim_name(dim));
  return len;
}

std::optional<std::string> nc_reader::text_att(int var, const std::string& att) const {
  nc_type type;
  std::size_t len = 0;
  if (nc_inq_att(id_, var, att.c_str(), &type, &len) != NC_NOERR) return std::nullopt;
  if (type == NC_CHAR) {
    // The stored length may include padding nulls, which are stripped below so that comparisons
    // with plain text match.
    std::string s(len, '\0');
    check(nc_get_att_text(id_, var, att.c_str(), s.data()), "attribute " + att);
    while (!s.empty() && s.back() == '\0') s.pop_back();
    return s;
  }
  if (type == NC_STRING && len == 1) {
    char* p = nullptr;
    check(nc_get_att_string(id_, var, att.c_str(), &p), "attribute " + att);
    std::string s = p ? p : "";
    // The library allocated this string, so it is copied first and then handed back to the library
    // to free.
    nc_free_string(1, &p);
    return s;
  }
  return std::nullopt;
}

std::optional<double> nc_reader::number_att(int var, const std::string& att) const {
  nc_type type;
  std::size_t len = 0;
  if (nc_inq_att(id_, var, att.c_str(), &type, &len) != NC_NOERR) return std::nullopt;
  if (type == NC_CHAR || type == NC_STRING || len < 1) return std::nullopt;
  // The library writes all len values, so the buffer holds them all although one is returned.
  std::vector<double> v(len);
  check(nc_get_att_double(id_, var, att.c_str(), v.data()), "attribute " + att);
  return v[0];
}

std::vector<double> nc_reader::read_doubles(int var) const {
  // A scalar variable has no dimensions, so n stays 1 and one value is read; a dimension of length
  // 0 makes n 0 and skips the read.
  std::size_t n = 1;
  for (int d : var_dims(var)) n *= dim_len(d);
  std::vector<double> v(n);
  if (n > 0) check(nc_get_var_double(id_, var, v.data()), "variable " + var_name(var));
  return v;
}

std::vector<float> nc_reader::read_floats(int var, const std::vector<std::size_t>& start,
                                          const std::vector<std::size_t>& count) const {
  std::size_t n = 1;
  // A count of {1, 3, 4} gives 12 values, the last dimension varying fastest.
  for (std::size_t c : count) n *= c;
  std::vector<float> v(n);
  if (n > 0)
    check(nc_get_vara_float(id_, var, start.data(), count.data(), v.data()),
          "variable " + var_name(var));
  return v;
}

}  // namespace tgrid
