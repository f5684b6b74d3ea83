/*
 * Computes one tile at several intervals in one pass and leaves, for each interval, a table, an
 * index, a transcript and a record. The constructor reads and pairs the grids once and cuts the
 * pairs into chunks. compute_chunk may run on many threads, each with its own workspace; finished
 * chunks wait in memory until one thread at a time appends them to the files in cell order. finish
 * comes after every chunk has been computed and settles each interval's transcript and exit
 * status. An interval that fails stops alone where it can, and the others go on.
 */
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

// "1961:1990" gives first 1961 and last 1990. Empty text leaves the period as constructed. Without
// a colon, npos + 1 wraps to 0, so both years are read from the whole text.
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
  // The reader is told the name a tarnovex dialogue would give, while unit 21 is opened here on
  // the real path.
  dialogue_state dlg;
  dlg.filename.assign(name);
  dlg.readfmt.assign(rowfmt);
  io.u21.open(file.string());
  readgrid(io, dlg, store, var);
}

// The records of `text` (whole lines) written to the unit as they stand.
void put_lines(output_unit& unit, const std::string& text) {
  if (text.empty()) return;
  // The last line feed is left off because end_record ends the record; the inner ones go through
  // as part of it. Empty text has returned already, as size() - 1 would wrap.
  unit.record().assign(text, 0, text.size() - 1);
  unit.end_record();
}

}  // namespace

struct direct_tile::grids {
  gridstore t, p;
  spei::reference_period reference;
  // A tile's grids are small and one is read on every thread.
  grids() { t.months.huge_pages = p.months.huge_pages = false; }
};

std::string tile_row_format(const std::string& format_key, bool precipitation) {
  if (format_key == "CRU-UEA") return "(1x,i4,12f6.1)";
  if (format_key == "GPCC") return "(i5,12f9.2)";
  (void)precipitation;
  // Any other key is taken to be the row format itself.
  return format_key;
}

direct_tile::direct_tile(const workdir& w, int tile, const std::vector<int>& intervals,
                         const std::string& reference)
    : w_(w), tile_(tile), reference_text_(reference), grids_(std::make_unique<grids>()) {
  const keyvalues info = read_keyvalues(w.info());
  refuse_links(w, tile);
  runs_.resize(intervals.size());
  for (std::size_t i = 0; i < intervals.size(); ++i) {
    run_state& r = runs_[i];
    r.interval = intervals[i];
    r.io = std::make_unique<::units>();
    // The lock is taken before the run's folder is touched, and is held until finish_run has
    // written the record.
    take_lock(w.run_lock(tile, r.interval), true, true, true, r.lock);
    fresh_run_folder(w, tile, r.interval);
  }
  ::units io;
  io.con_out.create_text(transcript_);
  try {
    grids_->reference = parse_reference(reference);
    read_tile_grid(io, w.tile_tmp(tile), "../tmp.txt",
                   tile_row_format(info.get("tmp_format", w.info()), false), grids_->t,
                   variable::temperature);
    read_tile_grid(io, w.tile_pre(tile), "../pre.txt",
                   tile_row_format(info.get("pre_format", w.info()), true), grids_->p,
                   variable::precipitation);
    // The transcript's length here, and at each pair below, marks where a run's console is cut if
    // it stops at that point.
    before_pairs_ = transcript_.size();
    paircells(io, grids_->t, grids_->p, [&](std::int32_t t, std::int32_t p) {
      pairs_.push_back({t, p, transcript_.size()});
    });
  } catch (const run_end&) {
    // Kept rather than thrown, so that finish_run can report it for each interval; no chunks are
    // made, so there is nothing to compute.
    ended_ = std::current_exception();
    io.close_all();
    return;
  }
  io.close_all();
  // 50 pairs make chunks of 24, 24 and 2.
  for (std::size_t first = 0; first < pairs_.size(); first += cells_per_chunk) {
    chunk c;
    c.first = first;
    c.count = std::min(cells_per_chunk, pairs_.size() - first);
    c.out.resize(runs_.size());
    chunks_.push_back(std::move(c));
  }
  // Atomics can be neither copied nor moved, so the vector is built at its full length and moved
  // in whole.
  complete_ = std::vector<std::atomic<bool>>(chunks_.size());
}

direct_tile::~direct_tile() = default;

// Cell k of the chunk at every interval still going there: one station and
// one balance, each interval's index from them.
void direct_tile::compute_cell_runs(chunk& c, std::size_t k, cell_workspace& cw,
                                    std::string& block, std::string& line) {
  std::vector<std::size_t> going;
  // going holds positions in runs_, so scale s of a compute_cell call belongs to run going[s].
  for (std::size_t i = 0; i < runs_.size(); ++i)
    if (!c.out[i].stopped()) going.push_back(i);
  if (going.empty()) return;
  const gridstore &tgrid = grids_->t, &pgrid = grids_->p;
  const pair_at& at = pairs_[c.first + k];
  std::string error;
  if (!station_of_cell(cw, tgrid, pgrid, at.t, at.p, error)) {
    // The station does not depend on the interval, so its refusal stops all the runs still going.
    for (std::size_t i : going) c.out[i].error = error;
    return;
  }
  const std::size_t tc = static_cast<std::size_t>(at.t - 1);
  run_tables runs;
  runs.seqno = 1;
  while (!going.empty()) {
    std::vector<int> scales;
    for (std::size_t i : going) scales.push_back(runs_[i].interval);
    std::size_t handed = 0;
    const bool ok = compute_cell(
        cw.station, scales, grids_->reference, cw.series,
        [&](std::size_t s, const spei::spei_series& series) {
          chunk_out& out = c.out[going[s]];
          read_back(cw, scales[s], series);
          cellheader(tgrid.lon[tc], tgrid.lat[tc], scales[s], runs);
          const value header[] = {runs.headers[0]};
          output_unit table(69), cells(70);
          table.create_text(block);
          cells.create_text(line);
          listwrite(table, header);
          listwrite(cells, header);
          write_result_rows(table, cw.rowfmt, cw.res);
          table.close();
          cells.close();
          // Cells of a tile are alike in length: room for the rest at once.
          if (out.table.empty()) {
            out.table.reserve(block.size() * c.count + block.size() / 8);
            out.index.reserve(line.size() * c.count);
          }
          // Block and line are both finished before either is added, so the chunk's text holds
          // whole cells and done counts them.
          out.table += block;
          out.index += line;
          ++out.done;
          handed = s + 1;
        },
        error);
    if (ok || handed >= going.size()) return;
    // That interval stops here; the ones after it are computed again.
    c.out[going[handed]].error = error;
    // compute_cell gives up at the first refusal. With runs 0, 1 and 2 going and the second
    // refused, handed is 1: run 0 has its output, run 1 gets the error, and the loop goes round
    // again for run 2 alone. A refusal before any scale leaves handed at 0, so each run meets it
    // in turn.
    going.erase(going.begin(), going.begin() + static_cast<std::ptrdiff_t>(handed) + 1);
  }
}

void direct_tile::compute_chunk(std::size_t index, cell_workspace& cw) {
  chunk& c = chunks_[index];
  std::string block, line;
  for (std::size_t k = 0; k < c.count; ++k) {
    try {
      compute_cell_runs(c, k, cw, block, line);
    } catch (...) {
      // Runs marked here count as stopped, so the chunk's remaining cells find none of them going.
      for (chunk_out& out : c.out)
        if (!out.stopped()) out.ended = std::current_exception();
    }
  }
  {
    // Marking the chunk and testing writing_ under one lock keeps a chunk from being stranded:
    // either the present writer still sees it in ready(), or this thread becomes the writer.
    std::lock_guard<std::mutex> lock(write_mutex_);
    complete_[index].store(true, std::memory_order_release);
    // One thread writes at a time; the others go back to computing.
    if (writing_) return;
    writing_ = true;
  }
  for (;;) {
    // Files are written without the lock, so other threads can go on marking chunks; writing_
    // alone keeps the run states to one thread.
    for (std::size_t i = 0; i < runs_.size(); ++i) write_ready(i);
    std::lock_guard<std::mutex> lock(write_mutex_);
    if (!ready()) {
      writing_ = false;
      written_.notify_all();
      return;
    }
  }
}

// Called with write_mutex_ held. Stopped runs are passed over, or the writer would loop for ever
// on a chunk it will not write.
bool direct_tile::ready() const {
  for (const run_state& r : runs_)
    if (!r.stopped && r.written < chunks_.size() &&
        complete_[r.written].load(std::memory_order_acquire))
      return true;
  return false;
}

void direct_tile::open_files(run_state& r) {
  // Set before the attempt, so a failed creation is not tried again.
  r.opened = true;
  try {
    r.io->u69.create(w_.tile_table(tile_, r.interval).string());
    r.io->u70.create(w_.tile_index(tile_, r.interval).string());
    const value heading[] = {"#Lon.\tLat\tVar\tRFMT"};
    listwrite(r.io->u70, heading);
  } catch (const run_end&) {
    // tarnovex creates them before it pairs the cells
    r.open_failed = true;
    throw;
  }
}

// The chunks done in order since the last written go into the run's files,
// up to the first that failed.
void direct_tile::write_ready(std::size_t run) {
  run_state& r = runs_[run];
  while (!r.stopped && r.written < chunks_.size() &&
         complete_[r.written].load(std::memory_order_acquire)) {
    chunk_out& c = chunks_[r.written].out[run];
    try {
      if (!r.opened) open_files(r);
      put_lines(r.io->u69, c.table);
      put_lines(r.io->u70, c.index);
    } catch (const run_end&) {
      // written stays at this chunk, and finish_run cuts the transcript at the chunk's first cell.
      r.write_ended = std::current_exception();
      r.stopped = true;
      return;
    }
    r.processed += static_cast<std::int32_t>(c.done);
    std::string().swap(c.table);
    std::string().swap(c.index);
    // Cells done before the failure are already in the files. written is not advanced, which is
    // how finish_run finds the chunk that stopped the run.
    if (c.stopped()) {
      r.stopped = true;
      return;
    }
    ++r.written;
  }
}

int direct_tile::finish_run(std::size_t run) {
  run_state& r = runs_[run];
  ::units& io = *r.io;
  std::string transcript;
  io.con_out.create_text(transcript);
  // Every interval starts from the shared transcript of reading and pairing, then cuts it or adds
  // to it.
  transcript = transcript_;
  int status = 0;
  try {
    static const direct_formats f;
    if (ended_) std::rethrow_exception(ended_);
    // A tile without pairs has no chunk to make write_ready open the files, so they are created
    // here.
    if (!r.opened && !r.write_ended) open_files(r);
    if (r.write_ended) {
      transcript.resize(r.open_failed ? before_pairs_
                                      : pairs_[chunks_[r.written].first].transcript_at);
      std::rethrow_exception(r.write_ended);
    }
    if (r.written < chunks_.size()) {
      // Tarnovex stops at this cell: its console ends where the cell began.
      const chunk& c = chunks_[r.written];
      const chunk_out& out = c.out[run];
      // If the chunk starting at pair 48 stopped after 5 cells, the transcript is cut at
      // pairs_[53]; processed is 53, so the message names cell 54.
      transcript.resize(pairs_[c.first + out.done].transcript_at);
      if (out.ended) std::rethrow_exception(out.ended);
      const std::string text =
          "spei: cell " + std::to_string(r.processed + 1) + ": " + out.error;
      const value line[] = {std::string_view(text)};
      listwrite(io.con_out, line);
      stop(1);
    }
    io.u69.close();
    io.u70.close();
    fmtwrite(io.con_out, f.normal, {});
    const value count[] = {r.processed};
    fmtwrite(io.con_out, f.processed, count);
  } catch (const run_end& e) {
    // Covers a failure of the open_files call above, which does not set write_ended.
    if (r.open_failed) transcript.resize(before_pairs_);
    status = e.status;
    if (e.fatal) {
      transcript += "fatal record-layer error " + std::to_string(e.code) + " on unit " +
                    std::to_string(e.unit) + ": " + code_message(e.code) + "\n";
    }
    io.close_all();
  }
  io.con_out.close();
  write_file_atomic(w_.transcript(tile_, r.interval), transcript);
  tile_record record;
  record.exit_status = status;
  record.reference = reference_text_;
  write_tile_record(w_, tile_, r.interval, record);
  // Released last, once transcript and record are written.
  r.lock = held_lock();
  return status;
}

int direct_tile::finish() {
  {
    std::unique_lock<std::mutex> lock(write_mutex_);
    // The writer may still be busy with chunks that other threads completed, and finish_run uses
    // the same files and counters.
    written_.wait(lock, [&] { return !writing_; });
  }
  int status = 0;
  // The tile's status is the highest of its runs' statuses.
  for (std::size_t i = 0; i < runs_.size(); ++i) status = std::max(status, finish_run(i));
  return status;
}

int run_tile_direct(const workdir& w, int tile, int interval, const std::string& reference) {
  direct_tile run(w, tile, {interval}, reference);
  cell_workspace cw;
  // On a single thread each chunk is written before the next is computed.
  for (std::size_t i = 0; i < run.chunks(); ++i) run.compute_chunk(i, cw);
  return run.finish();
}

}  // namespace tgrid::engine
