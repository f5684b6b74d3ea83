#include "engine/tile_direct.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "calc/match.h"
#include "calc/runs.h"
#include "common/errors.h"
#include "common/tile_check.h"
#include "input/readgrid.h"
#include "records/format.h"
#include "records/listio.h"
#include "results/files.h"

namespace tgrid::engine {

namespace {

struct direct_formats {
  format normal = compile("(/1x,' Normal Termination of program')");
  format processed = compile("(4x,'Number of Grid Cell processed are : ',i8)");
};

// Small enough that a tile's cells spread over every thread, large enough
// that handing them out costs nothing against ~0.5 ms a cell.
constexpr std::size_t cells_per_chunk = 24;

spei::reference_period parse_reference(const std::string& text) {
  spei::reference_period r;
  if (text.empty()) return r;
  const auto colon = text.find(':');
  r.first = std::stoi(text.substr(0, colon));
  r.last = std::stoi(text.substr(colon + 1));
  return r;
}

void read_tile_grid(::units& io, const fs::path& file, const std::string& name,
                    const std::string& rowfmt, gridstore& store, variable var) {
  dialogue_state dlg;
  dlg.filename.assign(name);
  dlg.readfmt.assign(rowfmt);
  io.u21.open(file.string());
  readgrid(io, dlg, store, var);
}

// The records of `text` (whole lines) written to the unit as they stand.
void put_lines(output_unit& unit, const std::string& text) {
  if (text.empty()) return;
  unit.record().assign(text, 0, text.size() - 1);
  unit.end_record();
}

}  // namespace

struct direct_tile::grids {
  gridstore t, p;
  spei::reference_period reference;
};

std::string tile_row_format(const std::string& format_key, bool precipitation) {
  if (format_key == "CRU-UEA") return "(1x,i4,12f6.1)";
  if (format_key == "GPCC") return "(i5,12f9.2)";
  (void)precipitation;
  return format_key;
}

direct_tile::direct_tile(const workdir& w, int tile, int interval, const std::string& reference)
    : w_(w), tile_(tile), interval_(interval), reference_text_(reference),
      io_(std::make_unique<::units>()), grids_(std::make_unique<grids>()) {
  const keyvalues info = read_keyvalues(w.info());
  refuse_links(w, tile);
  take_lock(w.run_lock(tile, interval), true, true, true, lock_);
  fresh_run_folder(w, tile, interval);
  io_->con_out.create_text(transcript_);
  try {
    grids_->reference = parse_reference(reference);
    read_tile_grid(*io_, w.tile_tmp(tile), "../tmp.txt",
                   tile_row_format(info.get("tmp_format", w.info()), false), grids_->t,
                   variable::temperature);
    read_tile_grid(*io_, w.tile_pre(tile), "../pre.txt",
                   tile_row_format(info.get("pre_format", w.info()), true), grids_->p,
                   variable::precipitation);
    before_pairs_ = transcript_.size();
    paircells(*io_, grids_->t, grids_->p, [&](std::int32_t t, std::int32_t p) {
      pairs_.push_back({t, p, transcript_.size()});
    });
  } catch (const run_end&) {
    ended_ = std::current_exception();
    return;
  }
  for (std::size_t first = 0; first < pairs_.size(); first += cells_per_chunk) {
    chunk c;
    c.first = first;
    c.count = std::min(cells_per_chunk, pairs_.size() - first);
    chunks_.push_back(std::move(c));
  }
}

direct_tile::~direct_tile() = default;

void direct_tile::compute_chunk(std::size_t index, cell_workspace& cw) {
  chunk& c = chunks_[index];
  const gridstore &tgrid = grids_->t, &pgrid = grids_->p;
  output_unit table(69), cells(70);
  table.create_text(c.table);
  cells.create_text(c.index);
  run_tables runs;
  runs.seqno = 1;
  const int scales[] = {interval_};
  try {
    for (; c.done < c.count; ++c.done) {
      const pair_at& at = pairs_[c.first + c.done];
      bool ok = station_of_cell(cw, tgrid, pgrid, at.t, at.p, c.error);
      ok = ok && compute_cell(cw.station, scales, grids_->reference, cw.series,
                              [&](std::size_t, const spei::spei_series& s) {
                                spei::format_tails(s, cw.tails);
                                read_back(cw, interval_, s);
                              },
                              c.error);
      if (!ok) break;
      const std::size_t tc = static_cast<std::size_t>(at.t - 1);
      cellheader(tgrid.lon[tc], tgrid.lat[tc], interval_, runs);
      const value header[] = {runs.headers[0]};
      listwrite(table, header);
      listwrite(cells, header);
      write_result_rows(table, cw.rowfmt, cw.res);
      // Cells of a tile are alike in length: room for the rest at once.
      if (c.done == 0) {
        c.table.reserve(c.table.size() * c.count + c.table.size() / 8);
        c.index.reserve(c.index.size() * c.count);
      }
    }
  } catch (...) {
    c.ended = std::current_exception();
  }
  table.close();
  cells.close();
  std::lock_guard<std::mutex> lock(write_mutex_);
  c.complete = true;
  write_ready();
}

void direct_tile::open_files() {
  opened_ = true;
  try {
    io_->u69.create(w_.tile_table(tile_, interval_).string());
    io_->u70.create(w_.tile_index(tile_, interval_).string());
    const value heading[] = {"#Lon.\tLat\tVar\tRFMT"};
    listwrite(io_->u70, heading);
  } catch (const run_end&) {
    // tarnovex creates them before it pairs the cells
    open_failed_ = true;
    throw;
  }
}

// The chunks done in order since the last written go into the files, up to
// the first that failed.
void direct_tile::write_ready() {
  while (!stopped_ && written_ < chunks_.size() && chunks_[written_].complete) {
    chunk& c = chunks_[written_];
    try {
      if (!opened_) open_files();
      put_lines(io_->u69, c.table);
      put_lines(io_->u70, c.index);
    } catch (const run_end&) {
      write_ended_ = std::current_exception();
      stopped_ = true;
      return;
    }
    processed_ += static_cast<std::int32_t>(c.done);
    std::string().swap(c.table);
    std::string().swap(c.index);
    if (c.done < c.count || c.ended) {
      stopped_ = true;
      return;
    }
    ++written_;
  }
}

int direct_tile::finish() {
  int status = 0;
  ::units& io = *io_;
  try {
    static const direct_formats f;
    if (ended_) std::rethrow_exception(ended_);
    if (!opened_ && !write_ended_) open_files();
    if (write_ended_) {
      transcript_.resize(open_failed_ ? before_pairs_
                                      : pairs_[chunks_[written_].first].transcript_at);
      std::rethrow_exception(write_ended_);
    }
    if (written_ < chunks_.size()) {
      // Tarnovex stops at this cell: its console ends where the cell began.
      const chunk& c = chunks_[written_];
      transcript_.resize(pairs_[c.first + c.done].transcript_at);
      if (c.ended) std::rethrow_exception(c.ended);
      const std::string text = "spei: cell " + std::to_string(processed_ + 1) + ": " + c.error;
      const value line[] = {std::string_view(text)};
      listwrite(io.con_out, line);
      stop(1);
    }
    io.u69.close();
    io.u70.close();
    fmtwrite(io.con_out, f.normal, {});
    const value count[] = {processed_};
    fmtwrite(io.con_out, f.processed, count);
  } catch (const run_end& e) {
    if (open_failed_) transcript_.resize(before_pairs_);
    status = e.status;
    if (e.fatal) {
      transcript_ += "fatal record-layer error " + std::to_string(e.code) + " on unit " +
                     std::to_string(e.unit) + ": " + code_message(e.code) + "\n";
    }
    io.close_all();
  }
  io.con_out.close();
  write_file_atomic(w_.transcript(tile_, interval_), transcript_);
  tile_record record;
  record.exit_status = status;
  record.reference = reference_text_;
  write_tile_record(w_, tile_, interval_, record);
  return status;
}

int run_tile_direct(const workdir& w, int tile, int interval, const std::string& reference) {
  direct_tile run(w, tile, interval, reference);
  cell_workspace cw;
  for (std::size_t i = 0; i < run.chunks(); ++i) run.compute_chunk(i, cw);
  return run.finish();
}

}  // namespace tgrid::engine
