#pragma once
// spei's monitoring options: --save-fit (keep the fits), --fit (compute from
// them), --append (add the new months to the outputs), and the flag of every
// value, with their counts for the summary.
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/cli.h"
#include "common/geometry.h"
#include "export/writer.h"
#include "flags.h"
#include "monitor/monitor_job.h"

namespace tgrid::monitor {

struct monitor_options {
  std::optional<std::filesystem::path> save_fit, fit;
  bool append = false;
};

std::vector<option_spec> monitor_option_specs();
// usage_error for --append without --fit, or --fit with --save-fit.
monitor_options read_monitor_options(const parsed_args& args);
// " --fit 'F'" ... for the history line.
std::string monitor_command_text(const monitor_options& opt);

using flag_counts = std::array<long, spei::flag_count + 1>;  // [0]: no cell

class monitor_run {
 public:
  monitor_run(const monitor_options& opt, const std::vector<int>& intervals,
              const std::vector<std::filesystem::path>& outputs);
  ~monitor_run();

  // Checks the fit against the inputs' grid (`input_name` for messages) and
  // the reference period asked for; the fit's one when none is asked for.
  void check(const geometry& geo, const std::string& input_name,
             std::optional<std::pair<int, int>>& reference);
  // With --append onto existing outputs: the years of the inputs to read
  // (the new months and the largest interval's K-1 months before them; the
  // months after the last whole year are read too, and those of a first year
  // the inputs begin inside), from the inputs' first year, first and last
  // month (year * 12 + month - 1); refused when they hold no new month, too
  // few months before it, or leave a gap.
  std::optional<std::pair<int, int>> append_years(int first_year, long first_month,
                                                  long last_month);
  bool appending() const;
  // The outputs' provenance and flags.
  void complete_spec(exporter::output_spec& spec) const;
  // The writers (or appenders) of every output and the fit file's writer;
  // the writers compress on `pool` (threads of their own without it), which
  // outlives this object.
  void open(const geometry& geo, const std::vector<exporter::output_spec>& specs,
            int first_year, std::size_t months, const std::string& history,
            task_pool* pool = nullptr);
  monitor_job& job();
  void commit(const std::string& history);

  const std::vector<flag_counts>& counts() const;
  // "fitted 1200, clamped at -3.09 3, ..." of one interval.
  static std::string counts_text(const flag_counts& c);
  // What --append added: "2022-01 to 2022-12 (12 months)", "2023-01 (1 month)";
  // "" when not appending.
  std::string appended_text() const;

 private:
  struct impl;
  std::unique_ptr<impl> p_;
};

}  // namespace tgrid::monitor
