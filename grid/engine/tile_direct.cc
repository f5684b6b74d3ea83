#include "engine/tile_direct.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "calc/match.h"
#include "calc/runs.h"
#include "common/errors.h"
#include "common/tile_check.h"
#include "engine/cell_chain.h"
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

// The cells of a tile computed and written; throws run_end where tarnovex
// would end, with the reason on the transcript.
std::int32_t compute_tile(const workdir& w, int tile, int interval,
                          const spei::reference_period& reference, const keyvalues& info,
                          const fs::path& table, const fs::path& index, ::units& io) {
  gridstore tgrid, pgrid;
  read_tile_grid(io, w.tile_tmp(tile), "../tmp.txt",
                 tile_row_format(info.get("tmp_format", w.info()), false), tgrid,
                 variable::temperature);
  read_tile_grid(io, w.tile_pre(tile), "../pre.txt",
                 tile_row_format(info.get("pre_format", w.info()), true), pgrid,
                 variable::precipitation);
  io.u69.create(table.string());
  io.u70.create(index.string());
  const value heading[] = {"#Lon.\tLat\tVar\tRFMT"};
  listwrite(io.u70, heading);

  cell_workspace cw;
  run_tables runs;
  runs.seqno = 1;
  std::int32_t processed = 0;
  const int scales[] = {interval};
  paircells(io, tgrid, pgrid, [&](std::int32_t t, std::int32_t p) {
    std::string error;
    bool ok = station_of_cell(cw, tgrid, pgrid, t, p, error);
    ok = ok && compute_cell(cw.station, scales, reference, cw.series,
                            [&](std::size_t, const spei::spei_series& s) {
                              spei::format_tails(s, cw.tails);
                              read_back(cw, interval, s);
                            },
                            error);
    if (!ok) {
      const std::string text = "spei: cell " + std::to_string(processed + 1) + ": " + error;
      const value line[] = {std::string_view(text)};
      listwrite(io.con_out, line);
      stop(1);
    }
    const std::size_t tc = static_cast<std::size_t>(t - 1);
    cellheader(tgrid.lon[tc], tgrid.lat[tc], interval, runs);
    const value header[] = {runs.headers[0]};
    listwrite(io.u69, header);
    listwrite(io.u70, header);
    write_result_rows(io.u69, cw.rowfmt, cw.res);
    ++processed;
  });
  io.u69.close();
  io.u70.close();
  return processed;
}

}  // namespace

std::string tile_row_format(const std::string& format_key, bool precipitation) {
  if (format_key == "CRU-UEA") return "(1x,i4,12f6.1)";
  if (format_key == "GPCC") return "(i5,12f9.2)";
  (void)precipitation;
  return format_key;
}

int run_tile_direct(const workdir& w, int tile, int interval, const std::string& reference) {
  const keyvalues info = read_keyvalues(w.info());
  refuse_links(w, tile);
  held_lock lock;
  take_lock(w.run_lock(tile, interval), true, true, true, lock);

  fresh_run_folder(w, tile, interval);

  const fs::path table = w.tile_table(tile, interval), index = w.tile_index(tile, interval);
  std::string transcript;
  int status = 0;
  {
    ::units io;
    io.con_out.create_text(transcript);
    try {
      static const direct_formats f;
      const std::int32_t processed =
          compute_tile(w, tile, interval, parse_reference(reference), info, table, index, io);
      fmtwrite(io.con_out, f.normal, {});
      const value count[] = {processed};
      fmtwrite(io.con_out, f.processed, count);
    } catch (const run_end& e) {
      status = e.status;
      if (e.fatal) {
        transcript += "fatal record-layer error " + std::to_string(e.code) + " on unit " +
                      std::to_string(e.unit) + ": " + code_message(e.code) + "\n";
      }
      io.close_all();
    }
  }
  write_file_atomic(w.transcript(tile, interval), transcript);
  tile_record record;
  record.exit_status = status;
  record.reference = reference;
  write_tile_record(w, tile, interval, record);
  return status;
}

}  // namespace tgrid::engine
