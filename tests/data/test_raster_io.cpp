// Raster sources and sinks: ESRI ASCII by our reader and writer, GeoTIFFs
// and VRTs through GDAL. The GDAL files are made here with GDAL's C API in a
// projected CRS (UTM zone 32N), so each test shows its fixture.
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <cpl_conv.h>
#include <fmt/format.h>
#include <gdal.h>
#include <gtest/gtest.h>
#include <ogr_srs_api.h>

#include "data/error.h"
#include "data/georef.h"
#include "data/grid_io.h"
#include "data/raster_sink.h"
#include "data/raster_source.h"
#include "raster_support.h"
#include "test_support.h"

namespace talven {
namespace {

using test::TempDir;
using test::make_raster;
using test::same_crs;
using test::TestRaster;
using test::utm32_wkt;

// Runs f and hands back the text of the Error it throws. Other exception types are not caught
// here, so they fail the test itself. When nothing is thrown the result is "(no error)", which
// holds none of the fragments searched for, so a missing Error fails the check that follows.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "(no error)";
}

// Builds the text of a grid from cells given row by row, the top row first. The vector must hold
// at least ncols x nrows values, since cells[r * ncols + c] is not range-checked. With the default
// corner a grid of 3 rows has its top edge at 4649910 + 3 x 30 = 4650000.
std::string ascii_grid(int ncols, int nrows, const std::vector<double>& cells,
                       const char* corner = "xllcorner 500000\nyllcorner 4649910\ncellsize 30\n") {
  std::string text =
      fmt::format("ncols {}\nnrows {}\n{}NODATA_value -9999\n", ncols, nrows, corner);
  for (int r = 0; r < nrows; ++r) {
    // A plain {} prints a double with the fewest digits that read back to the same value, so tests
    // may compare the cells with == after a read.
    for (int c = 0; c < ncols; ++c) text += fmt::format("{} ", cells[r * ncols + c]);
    text += "\n";
  }
  return text;
}

// The digest comes from the system's command, so it checks the program's own SHA-256
// independently. The hex digest is the first 64 characters of the output line, so a long path cut
// off by the buffer does no harm. If the command prints nothing, fgets fails and the result is
// empty, which then fails the comparison.
std::string sha256sum(const std::string& path) {
  const std::string cmd = "sha256sum '" + path + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  char line[256] = {};
  const bool ok = p != nullptr && std::fgets(line, sizeof line, p) != nullptr;
  if (p != nullptr) ::pclose(p);
  return ok ? std::string(line, 64) : "";
}

// A land-unit map and a Ddn map of 4 x 3 cells, as ESRI ASCII and as
// GeoTIFF (Int16 and Float32) at the same place: both read to the same
// cells and headers, and pair cell by cell.
TEST(RasterSource, AsciiAndGeotiffReadAlike) {
  TempDir dir;
  const std::vector<double> lus = {1, 2, 2, -9999, 1, 1, 3, 3, -9999, 2, 3, 3};
  const std::vector<double> ddn = {0.5, 12.25, 0, -9999, 3.5, 0.001, 40, 7, -9999, 1, 2, 3};
  dir.write("lus.asc", ascii_grid(4, 3, lus));
  dir.write("ddn.asc", ascii_grid(4, 3, ddn));
  // Just the land-unit grid gets a .prj. The Ddn grid stays without one, which the last check of
  // this test relies on.
  test::write_file(dir.file("lus.prj"), esri_prj_text(utm32_wkt()));
  make_raster(dir.file("lus.tif"), {4, 3, GDT_Int16, {lus}, {-9999}});
  make_raster(dir.file("ddn.tif"), {4, 3, GDT_Float32, {ddn}, {-9999}});

  const integer_grid la = read_integer_raster(dir.file("lus.asc"));
  const integer_grid lt = read_integer_raster(dir.file("lus.tif"));
  EXPECT_EQ(la.header, lt.header);
  EXPECT_EQ(la.cells, lt.cells);
  EXPECT_EQ(la.header, (GridHeader{4, 3, 500000.0, 4649910.0, 30.0, -9999}));

  const real_grid da = read_real_raster(dir.file("ddn.asc"));
  const real_grid dt = read_real_raster(dir.file("ddn.tif"));
  EXPECT_EQ(da.header, dt.header);
  for (std::size_t i = 0; i < ddn.size(); ++i) {
    // The GeoTIFF stores Float32, so a value such as 0.001 comes back as the double of its nearest
    // float. The ASCII grid keeps the full double, hence the two different expectations for one
    // cell.
    EXPECT_EQ(dt.cells[i], static_cast<double>(static_cast<float>(ddn[i]))) << i;
    EXPECT_EQ(da.cells[i], ddn[i]) << i;
  }

  const auto sa = open_raster(dir.file("lus.asc"), CellType::integer);
  const auto st = open_raster(dir.file("lus.tif"), CellType::integer);
  EXPECT_EQ(sa->georef().driver, "AAIGrid");
  EXPECT_EQ(st->georef().driver, "GTiff");
  EXPECT_TRUE(same_crs(sa->georef().crs_wkt, utm32_wkt())) << sa->georef().crs_wkt;
  EXPECT_TRUE(same_crs(st->georef().crs_wkt, utm32_wkt()));
  // An empty string means that the two rasters pair; any difference would be described in the
  // text.
  EXPECT_EQ(georef_mismatch(sa->header(), sa->georef(), st->header(), st->georef()), "");
  const auto ddn_ascii = open_raster(dir.file("ddn.asc"), CellType::real);
  EXPECT_EQ(ddn_ascii->georef().crs_wkt, "");  // no ddn.prj
}

// Splits "path#band" into its parts. A name without a suffix means band 1, and a '#' that is not
// followed by digits alone stays part of the path.
TEST(RasterName, PathAndBand) {
  TempDir dir;
  // The file has to exist: the name "odd#3" is read as a whole because such a file is there, while
  // "a.tif#2", which is not on disk, is split at the '#'.
  const std::string odd = dir.write("odd#3", "x");
  struct Case {
    std::string text;
    std::string path;
    int band;
  };
  const Case cases[] = {
      {dir.file("a.tif"), dir.file("a.tif"), 1},
      {dir.file("a.tif#2"), dir.file("a.tif"), 2},
      {dir.file("a.tif#12"), dir.file("a.tif"), 12},
      {odd, odd, 1},                                  // exists as written: taken whole
      {odd + "#2", odd, 2},
      {dir.file("a.tif#"), dir.file("a.tif#"), 1},      // no digits: a name
      {dir.file("a.tif#x1"), dir.file("a.tif#x1"), 1},
  };
  for (const Case& c : cases) {
    const RasterName named = parse_raster_name(c.text);
    EXPECT_EQ(named.path, c.path) << c.text;
    EXPECT_EQ(named.band, c.band) << c.text;
  }
  EXPECT_NE(error_of([&] { parse_raster_name(dir.file("a.tif#0")); })
                .find("'#0' is not a band number: bands are numbered from 1"),
            std::string::npos);
  // 99999999999 is larger than a 32-bit integer can hold (2147483647), so it has to end in an
  // Error and not wrap round to some other band.
  EXPECT_NE(error_of([&] { parse_raster_name(dir.file("a.tif#99999999999")); }).find("not a band"),
            std::string::npos);
}

// Band 2 holds ten times the cells of band 1, so a read from the wrong band shows in every cell.
// Without a suffix the first band is read.
TEST(RasterSource, BandsOfAMultiBandFile) {
  TempDir dir;
  const std::string path = dir.file("two.tif");
  make_raster(path, {3, 2, GDT_Int32, {{1, 2, 3, 4, 5, 6}, {10, 20, 30, 40, 50, 60}}, {}});
  EXPECT_EQ(read_integer_raster(path).cells, (std::vector<std::int32_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(read_integer_raster(path + "#1").cells, (std::vector<std::int32_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(read_integer_raster(path + "#2").cells,
            (std::vector<std::int32_t>{10, 20, 30, 40, 50, 60}));
  EXPECT_EQ(open_raster(path + "#2", CellType::integer)->band(), 2);
  EXPECT_NE(error_of([&] { read_integer_raster(path + "#3"); })
                .find("two.tif: has 2 bands: there is no band 3"),
            std::string::npos);

  const std::string asc = dir.write("one.asc", ascii_grid(3, 2, {1, 2, 3, 4, 5, 6}));
  // An ASCII grid accepts the suffix "#1", as the check below shows, and refuses higher bands with
  // a message of its own that says why there can be no second one.
  EXPECT_NE(error_of([&] { read_real_raster(asc + "#2"); })
                .find("one.asc: is an ESRI ASCII grid, which has one band: there is no band 2"),
            std::string::npos);
  EXPECT_EQ(read_real_raster(asc + "#1").cells, (std::vector<double>{1, 2, 3, 4, 5, 6}));
  // The missing file is named as the ASCII reader names it.
  EXPECT_NE(error_of([&] { read_real_raster(dir.file("none.tif#2")); })
                .find("none.tif: cannot open the file: No such file or directory"),
            std::string::npos);
}

// No-data: the band's value when it is a whole 32-bit number, else -9999,
// with the band's no-data cells and NaN cells read as the code.
TEST(RasterSource, NodataAndCellsThatAreNotWhole) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string name;
    TestRaster layout;
    std::int32_t code;
    std::vector<double> real;        // expected real cells; empty: an Error
    std::vector<std::int32_t> ints;  // expected integer cells; empty: an Error
    std::string error;               // fragment of the Error, when one is expected
  };
  // Each case lists the band, the code its header must report, and the cells as read for real and
  // for integer values. The UInt32 case shows why the two lists differ: 4294967295 does not fit a
  // signed 32-bit code, so the code becomes -9999, and 4000000000 is a valid real cell but too
  // large for an integer one.
  const std::vector<Case> cases = {
      {"Int16, no no-data", {3, 1, GDT_Int16, {{1, -9999, 3}}, {}}, -9999, {1, -9999, 3},
       {1, -9999, 3}, ""},
      {"Int32, no-data -1", {3, 1, GDT_Int32, {{1, -1, 3}}, {-1}}, -1, {1, -1, 3}, {1, -1, 3}, ""},
      {"Byte, no-data 255", {3, 1, GDT_Byte, {{1, 255, 3}}, {255}}, 255, {1, 255, 3}, {1, 255, 3},
       ""},
      {"Float32, no-data NaN", {3, 1, GDT_Float32, {{1.5, nan, 3}}, {nan}}, -9999,
       {1.5, -9999, 3}, {}, "row 1, column 1: 1.5 (band 1) is not a whole number"},
      {"Float32, no-data -3.4e38", {3, 1, GDT_Float32, {{2, -3.4e38, 3}}, {-3.4e38}}, -9999,
       {2, -9999, 3}, {2, -9999, 3}, ""},
      {"Float64, a NaN cell", {3, 1, GDT_Float64, {{2, 4, nan}}, {-9999}}, -9999, {2, 4, -9999},
       {2, 4, -9999}, ""},
      {"Float64, an infinite cell", {3, 1, GDT_Float64, {{2, inf, 1}}, {}}, -9999, {}, {},
       "row 1, column 2: inf (band 1) is not"},
      {"UInt32, no-data 4294967295", {3, 1, GDT_UInt32, {{7, 4294967295.0, 4000000000.0}},
       {4294967295.0}}, -9999, {7, -9999, 4000000000.0}, {},
       "row 1, column 3: 4000000000 (band 1) is not a whole number in the 32-bit range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("n.tif");
    make_raster(path, c.layout);
    // The code is in the header as soon as the raster is open, before any row is read.
    EXPECT_EQ(open_raster(path, CellType::real)->header().nodata_value, c.code);
    // An empty list stands for a read that must fail, so a case cannot expect a raster with no
    // cells.
    if (!c.real.empty()) {
      EXPECT_EQ(read_real_raster(path).cells, c.real);
    } else {
      const std::string message = error_of([&] { read_real_raster(path); });
      EXPECT_NE(message.find("n.tif: " + c.error), std::string::npos) << message;
    }
    if (!c.ints.empty()) {
      EXPECT_EQ(read_integer_raster(path).cells, c.ints);
    } else {
      // The infinite cell is refused by both kinds of read. Its fragment stops at "is not", so
      // that it fits both messages.
      const std::string message = error_of([&] { read_integer_raster(path); });
      EXPECT_NE(message.find("n.tif: " + c.error), std::string::npos) << message;
    }
  }
}

// A 13 x 23 real grid streamed by our reader in bands of 1, 7 and all rows
// gives the cells, errors and messages of read_real_grid; so does the integer
// form; reading backwards needs a rewind; the digest is the file's.
TEST(RasterSource, AsciiStreamsLikeTheGridReader) {
  TempDir dir;
  const int ncols = 13, nrows = 23;
  std::vector<double> cells(ncols * nrows);
  // Rounding to whole numbers and dividing by 16 gives multiples of 1/16, which a double holds
  // exactly.
  for (std::size_t i = 0; i < cells.size(); ++i) cells[i] = std::round(std::sin(i) * 1e4) / 16;
  // The extra line after the last row is not part of the grid, but it does belong to the file: the
  // digest and the size checked below must include it.
  const std::string good = dir.write("good.asc", ascii_grid(ncols, nrows, cells) + "trailing\n");
  // Row 16, column 3 holds a token that is not a number.
  std::string bad_text = ascii_grid(ncols, nrows, cells);
  std::size_t pos = 0;
  // Skips the 6 header lines and 15 grid rows, which leaves pos at the first character of row 16.
  // Changing the number of header lines in ascii_grid would move the bad token to another row.
  for (int line = 0; line < 6 + 15; ++line) pos = bad_text.find('\n', pos) + 1;
  // Passes two spaces, one after each of the first two cells, so the "x" lands in front of the
  // number in column 3.
  for (int c = 0; c < 2; ++c) pos = bad_text.find(' ', pos) + 1;
  bad_text.insert(pos, "x");
  const std::string bad = dir.write("bad.asc", bad_text);
  const real_grid expected = read_real_grid(good);
  const std::string bad_message = error_of([&] { read_real_grid(bad); });
  // Guards the fixture: if the token were in another place, the comparisons of messages below
  // would still agree but would test something else.
  ASSERT_NE(bad_message.find("grid row 16, column 3"), std::string::npos) << bad_message;
  // The text of this message is not checked here. What counts is that the streaming source, opened
  // for integers, fails with the same words.
  const std::string bad_int_message = error_of([&] { read_integer_grid(bad); });

  for (const int height : {1, 7, nrows}) {
    SCOPED_TRACE(height);
    const auto source = open_raster(good, CellType::real);
    EXPECT_EQ(source->header(), expected.header);
    std::vector<double> got(cells.size());
    for (int first = 1; first <= nrows; first += height) {
      // The last band is cut to the rows that are left. With a height of 7 the bands start at rows
      // 1, 8, 15 and 22, and the last one has 23 - 22 + 1 = 2 rows.
      const int count = std::min(height, nrows - first + 1);
      source->read_rows(first, count, got.data() + (first - 1) * ncols);
    }
    EXPECT_EQ(got, expected.cells);
    // Asked for after the last row on purpose: the ASCII source computes the digest while it
    // reads, and refuses to give it earlier.
    EXPECT_EQ(source->sha256(), sha256sum(good));
    EXPECT_EQ(source->file_size(), test::read_file(good).size());

    const auto b = open_raster(bad, CellType::real);
    // Each band overwrites the start of the buffer, since just the message matters here. With a
    // height of 7 the bad token is in the band of rows 15 to 21, yet the message must name row 16,
    // as it does for single rows.
    const std::string message = error_of([&] {
      for (int first = 1; first <= nrows; first += height) {
        b->read_rows(first, std::min(height, nrows - first + 1), got.data());
      }
    });
    EXPECT_EQ(message, bad_message);
    const auto bi = open_raster(bad, CellType::integer);
    std::vector<std::int32_t> ints(cells.size());
    EXPECT_EQ(error_of([&] {
                for (int first = 1; first <= nrows; first += height) {
                  bi->read_rows(first, std::min(height, nrows - first + 1), ints.data());
                }
              }),
              bad_int_message);
  }

  // Forward only, until a rewind; rows skipped forward are read, not kept;
  // the digest waits for the last row and survives a rewind.
  const auto s = open_raster(good, CellType::real);
  std::vector<double> row(ncols);
  // Starts at row 5 without reading rows 1 to 4 first, so the source has to skip them itself.
  s->read_rows(5, 1, row.data());
  EXPECT_EQ(row, std::vector<double>(expected.row_data(5), expected.row_data(5) + ncols));
  // A refused backward read does not spoil the source: after the rewind below it goes on working.
  EXPECT_NE(error_of([&] { s->read_rows(3, 1, row.data()); })
                .find("read forward: row 3 was asked for after row 5 (rewind first)"),
            std::string::npos);
  EXPECT_NE(error_of([&] { s->sha256(); }).find("known once all its rows are read"),
            std::string::npos);
  s->rewind();
  s->read_rows(3, 1, row.data());
  EXPECT_EQ(row, std::vector<double>(expected.row_data(3), expected.row_data(3) + ncols));
  // Going from row 3 to row 23 skips 19 rows. The digest must still cover their bytes, and must
  // not count the rows read before the rewind twice.
  s->read_rows(nrows, 1, row.data());
  EXPECT_EQ(s->sha256(), sha256sum(good));

  // Rows skipped forward are counted, not parsed: a token that is not a
  // number there is left to whoever reads that row, a row spread over two
  // lines is one row, and a file that ends inside them fails as reading does.
  const std::string head3 = "ncols 3\nnrows 4\nxllcorner 0\nyllcorner 0\ncellsize 1\n";
  // Row 2 is "4 x" on one line and "6" on the next. Counting tokens, row 3 starts at 7; counting
  // lines, it would start at 6. The "x" raises no Error, because row 2 is skipped and never asked
  // for.
  const auto skipping =
      open_raster(dir.write("skip.asc", head3 + "1 2 3\n4 x\n6\n7 8 9\n10 11 12\n"), CellType::real);
  std::vector<double> third(3);
  skipping->read_rows(3, 1, third.data());
  EXPECT_EQ(third, (std::vector<double>{7, 8, 9}));
  // Row 2 has two of its three cells, so the file ends at row 2, column 3. Asking for row 4 has to
  // skip over that place and must fail with the message of a full read.
  const std::string short_file = dir.write("short.asc", head3 + "1 2 3\n4 5\n");
  const std::string short_message = error_of([&] { read_real_grid(short_file); });
  EXPECT_NE(short_message.find("the file ends at grid row 2, column 3"), std::string::npos)
      << short_message;
  EXPECT_EQ(error_of([&] { open_raster(short_file, CellType::real)->read_rows(4, 1, third.data()); }),
            short_message);

  std::vector<std::int32_t> wrong(ncols);
  // Row 1 would also be a step backwards here, as row 23 was read last. The message shows that the
  // cell type is checked before the order of rows.
  EXPECT_NE(error_of([&] { s->read_rows(1, 1, wrong.data()); }).find("opened for real values"),
            std::string::npos);
  // The range is checked for the whole request, so a band that begins inside the raster and runs
  // past its end is refused.
  EXPECT_NE(error_of([&] { s->read_rows(nrows, 2, row.data()); })
                .find("rows 23 to 24 asked for, but the raster has rows 1 to 23"),
            std::string::npos);
}

// The 4000 limit of the desktop workspace and of plot is an option: off, a
// grid of 4001 columns is read.
TEST(RasterSource, SizeLimitIsAnOption) {
  TempDir dir;
  std::string text = "ncols 4001\nnrows 1\nxllcorner 0\nyllcorner 0\ncellsize 1\n";
  for (int i = 0; i < 4001; ++i) text += "1 ";
  const std::string path = dir.write("wide.asc", text + "\n");
  EXPECT_EQ(read_real_raster(path).cells.size(), 4001u);
  OpenOptions limited;
  // The limit is off unless it is asked for, as the read above without options shows.
  limited.limit_4000 = true;
  EXPECT_NE(error_of([&] { read_real_raster(path, limited); })
                .find("wide.asc: line 1: ncols 4001 exceeds the limit of 4000"),
            std::string::npos);
  // The same size as a GeoTIFF: the limit holds for both kinds of source, though the wording
  // differs because a GeoTIFF has no header line to point at.
  make_raster(dir.file("wide.tif"), {4001, 1, GDT_Byte, {std::vector<double>(4001, 1.0)}, {}});
  EXPECT_EQ(read_real_raster(dir.file("wide.tif")).cells.size(), 4001u);
  EXPECT_NE(error_of([&] { read_real_raster(dir.file("wide.tif"), limited); })
                .find("wide.tif: 4001 columns x 1 rows exceed the limit of 4000"),
            std::string::npos);
}

// A source read through GDAL takes rows in any order and needs no rewind, unlike the ASCII source.
TEST(RasterSource, GdalDigestAndAnyRowOrder) {
  TempDir dir;
  const std::string path = dir.file("g.tif");
  std::vector<double> cells(40 * 30);
  for (std::size_t i = 0; i < cells.size(); ++i) cells[i] = static_cast<double>(i % 977);
  TestRaster layout{40, 30, GDT_Int32, {cells}, {-9999}};
  // Tiles of 16 x 16 do not divide 40 x 30 evenly, so there are partial tiles at the right and the
  // bottom. Rows 1 and 2 lie in the first row of tiles, rows 17 and 30 in the second, so the order
  // below jumps between them at each step.
  layout.options = {"TILED=YES", "BLOCKXSIZE=16", "BLOCKYSIZE=16"};
  make_raster(path, layout);
  const auto s = open_raster(path, CellType::integer);
  std::vector<std::int32_t> row(40);
  for (const int r : {30, 1, 17, 2}) {
    s->read_rows(r, 1, row.data());
    for (int c = 0; c < 40; ++c) EXPECT_EQ(row[c], cells[(r - 1) * 40 + c]) << r << " " << c;
  }
  // Four of the 30 rows have been read at this point. For a GDAL source the digest does not wait
  // for the rest.
  EXPECT_EQ(s->sha256(), sha256sum(path));
  EXPECT_EQ(s->file_size(), test::read_file(path).size());
}

// Files that GDAL cannot read: the Error names the file and carries GDAL's
// reason, and GDAL itself prints nothing.
TEST(RasterSource, GdalFailuresBecomeErrors) {
  TempDir dir;
  // The lengths are given because the literals contain zero bytes: built from a plain C string,
  // the text would end at the first of them.
  std::string broken_tiff = std::string("II*\0", 4) + std::string("\x08\0\0\0\xff\xff", 6);
  for (int i = 0; i < 200; ++i) broken_tiff += static_cast<char>(i * 37);
  const std::string tif = dir.write("broken.tif", broken_tiff);
  std::string binary;
  // A fixed formula in place of random bytes, so each run tests the same file.
  for (int i = 0; i < 4096; ++i) binary += static_cast<char>((i * 7919 + 13) % 256);
  const std::string garbage = dir.write("garbage.tif", binary);
  TestRaster rotated{3, 2, GDT_Byte, {{1, 2, 3, 4, 5, 6}}, {}};
  // GDAL's order is origin x, cell width, row rotation, origin y, column rotation, cell height.
  // The two fives are the rotation terms; the fixtures below set them to 0 and change the cell
  // height instead.
  rotated.gt = {500000, 30, 5, 4650000, 5, -30};
  make_raster(dir.file("rotated.tif"), rotated);
  TestRaster oblong = rotated;
  oblong.gt = {500000, 30, 0, 4650000, 0, -20};
  make_raster(dir.file("oblong.tif"), oblong);
  TestRaster south_up = rotated;
  // A positive cell height means that y grows from row to row, so the first row is the southern
  // one. Our headers describe a grid whose first row is at the top, so such a raster is refused.
  south_up.gt = {500000, 30, 0, 4650000, 0, 30};
  make_raster(dir.file("south.tif"), south_up);

  struct Case {
    std::string path;
    std::string fragment;
  };
  const Case cases[] = {
      {tif, "broken.tif: cannot be opened as a raster: "},
      {garbage, "garbage.tif:"},  // GDAL does not know it: our reader says why it is no grid
      {dir.file("rotated.tif"), "rotated.tif: the raster is rotated"},
      {dir.file("oblong.tif"), "oblong.tif: the cells are not square (30 by 20)"},
      {dir.file("south.tif"), "south.tif: the cells are 30 wide and 30 high"},
  };
  for (const Case& c : cases) {
    // GDAL's default handler prints errors to stderr. The capture must be ended before the next
    // one starts, which is why the message is collected with error_of and cannot jump out of the
    // loop as an Error.
    testing::internal::CaptureStderr();
    const std::string message = error_of([&] { read_real_raster(c.path); });
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_NE(message.find(c.fragment), std::string::npos) << message;
    EXPECT_EQ(printed, "") << c.path;
  }
  // GDAL's own reason is kept as the cause.
  const std::string message = error_of([&] { read_real_raster(tif); });
  EXPECT_GT(message.size(), std::string("broken.tif: cannot be opened as a raster: ").size() + 20)
      << message;
}

// A VRT that tiles a 7 x 5 GeoTIFF 5 x 5 times reads as one 35 x 25 raster,
// window by window.
TEST(RasterSource, VrtMosaicByWindows) {
  TempDir dir;
  const int w = 7, h = 5, n = 5;
  std::vector<double> tile(w * h);
  // Halves up to 17 are exact in Float32, so the cells can be compared without rounding.
  for (int i = 0; i < w * h; ++i) tile[i] = i * 0.5;
  make_raster(dir.file("tile.tif"), {w, h, GDT_Float32, {tile}, {-9999}});
  // The WKT goes in an XML element: its quotes escaped.
  std::string srs;
  for (char c : utm32_wkt()) srs += c == '"' ? std::string("&quot;") : std::string(1, c);
  std::string vrt = fmt::format(
      "<VRTDataset rasterXSize=\"{}\" rasterYSize=\"{}\">\n"
      "  <SRS>{}</SRS>\n  <GeoTransform>500000, 30, 0, 4650000, 0, -30</GeoTransform>\n"
      "  <VRTRasterBand dataType=\"Float32\" band=\"1\">\n    <NoDataValue>-9999</NoDataValue>\n",
      w * n, h * n, srs);
  for (int ty = 0; ty < n; ++ty) {
    for (int tx = 0; tx < n; ++tx) {
      // The tile is named relative to the VRT, so both must be in the same directory. Each source
      // copies the whole tile to its own place: tile column 2 and tile row 1 (from 0) go to xOff
      // 14 and yOff 5.
      vrt += fmt::format(
          "    <SimpleSource><SourceFilename relativeToVRT=\"1\">tile.tif</SourceFilename>"
          "<SourceBand>1</SourceBand><SrcRect xOff=\"0\" yOff=\"0\" xSize=\"{}\" ySize=\"{}\"/>"
          "<DstRect xOff=\"{}\" yOff=\"{}\" xSize=\"{}\" ySize=\"{}\"/></SimpleSource>\n",
          w, h, tx * w, ty * h, w, h);
    }
  }
  vrt += "  </VRTRasterBand>\n</VRTDataset>\n";
  const std::string path = dir.write("mosaic.vrt", vrt);

  const auto s = open_raster(path, CellType::real);
  EXPECT_EQ(s->georef().driver, "VRT");
  // A header holds the lower-left corner and a geotransform the upper-left one, so the 25 rows of
  // 30 are taken off: 4650000 - 750 = 4649250.
  EXPECT_EQ(s->header(), (GridHeader{35, 25, 500000.0, 4650000.0 - 25 * 30.0, 30.0, -9999}));
  EXPECT_TRUE(same_crs(s->georef().crs_wkt, utm32_wkt()));
  // Bands of 3 rows do not fit tiles of 5: rows 4 to 6 take cells from two rows of tiles. The
  // later heights start again at row 1 on the same source without a rewind.
  for (const int height : {3, 25, 1}) {
    std::vector<double> band(static_cast<std::size_t>(height) * 35);
    for (int first = 1; first <= 25; first += height) {
      const int count = std::min(height, 25 - first + 1);
      s->read_rows(first, count, band.data());
      for (int r = 0; r < count; ++r) {
        for (int c = 0; c < 35; ++c) {
          // Folds the mosaic cell back into the tile. With first = 4 and r = 2 the row is 6, so tr
          // = (3 + 2) % 5 = 0, the top row of the second row of tiles.
          const int tr = (first - 1 + r) % h, tc = c % w;
          ASSERT_EQ(band[r * 35 + c], tile[tr * w + tc]) << first + r << " " << c + 1;
        }
      }
    }
  }
  // The digest is that of the small XML file; the tile it refers to does not enter into it.
  EXPECT_EQ(s->sha256(), sha256sum(path));
}

// ---------------------------------------------------------------- sinks

real_grid sample_grid(std::int32_t ncols, std::int32_t nrows) {
  real_grid g;
  g.reset({ncols, nrows, 612340.0, 4181260.0, 20.0, -9999});
  for (std::int32_t r = 1; r <= nrows; ++r) {
    for (std::int32_t c = 1; c <= ncols; ++c) {
      // No-data runs along diagonals, first at row 1, column 16; grids with fewer than 17 rows and
      // columns together have none. Sevenths have no exact binary form, so the text writer needs
      // many digits and the Float32 sink has to round.
      g.at(r, c) = (r + c) % 17 == 0 ? -9999.0 : r * 1.5 - c / 7.0 + 1e-7 * (r * c % 13);
    }
  }
  return g;
}

// Feeds the sink from row 1 downwards without gaps, as it demands, and relies on row_data pointing
// at rows stored one after another. For 120 rows and a height of 7 the 18th and last band is row
// 120 alone.
void write_in_bands(RasterSink& sink, const real_grid& g, int height) {
  for (int first = 1; first <= g.nrows(); first += height) {
    sink.write_rows(first, std::min(height, g.nrows() - first + 1), g.row_data(first));
  }
}

// The ASCII sink gives write_real_grid's bytes whatever the band heights,
// also for bands large enough to be formatted on two threads.
TEST(RasterSink, AsciiBytesAreTheGridWritersBytes) {
  TempDir dir;
  const real_grid g = sample_grid(700, 120);
  write_real_grid(g, dir.file("reference.grd"));
  const std::string reference = test::read_file(dir.file("reference.grd"));
  for (const int height : {1, 7, 120}) {
    SCOPED_TRACE(height);
    const std::string target = dir.file(fmt::format("band{}.grd", height));
    // An empty georeference carries no CRS, so no .prj is written; the listing below depends on
    // that.
    auto sink = RasterSink::create(target, RasterFormat::asc, g.header, {});
    write_in_bands(*sink, g, height);
    sink->commit();
    EXPECT_EQ(test::read_file(target), reference);
  }
  // Listed in sorted order as text, so band120 comes before band7. The exact match also shows that
  // no temporary file is left behind.
  EXPECT_EQ(dir.listing(), "band1.grd\nband120.grd\nband7.grd\nreference.grd\n");
}

// With a CRS the ASCII sink writes the ESRI .prj beside the grid, and the
// source reads it back as the same CRS.
TEST(RasterSink, AsciiWritesAPrjFile) {
  TempDir dir;
  const real_grid g = sample_grid(5, 4);
  GeoReference georef;
  georef.crs_wkt = utm32_wkt();
  auto sink = RasterSink::create(dir.file("psi.grd"), RasterFormat::asc, g.header, georef);
  write_in_bands(*sink, g, 3);
  EXPECT_EQ(dir.listing().find("psi.prj\n"), std::string::npos);  // not before the commit
  sink->commit();
  EXPECT_EQ(dir.listing(), "psi.grd\npsi.prj\n");
  const std::string prj = test::read_file(dir.file("psi.prj"));
  // rfind with position 0 can match at the very start and nowhere else, so this tests how the text
  // begins.
  EXPECT_EQ(prj.rfind("PROJCS[\"WGS_1984_UTM_Zone_32N\"", 0), 0u) << prj;
  const auto back = open_raster(dir.file("psi.grd"), CellType::real);
  EXPECT_TRUE(same_crs(back->georef().crs_wkt, utm32_wkt())) << back->georef().crs_wkt;
  // Three rules for the extension: a dot in a directory name does not count, a leading dot of the
  // file name does not begin an extension, and of several extensions the last one is replaced.
  EXPECT_EQ(prj_path_beside("a/b.c/name"), "a/b.c/name.prj");
  EXPECT_EQ(prj_path_beside("a/.hidden"), "a/.hidden.prj");
  EXPECT_EQ(prj_path_beside("out.v2.asc"), "out.v2.prj");

  dir.write("bad.asc", ascii_grid(1, 1, {1}));
  dir.write("bad.prj", "this is no projection");
  // The grid itself is valid. A .prj that cannot be read still stops the opening, so a map is not
  // silently taken as one without a CRS.
  EXPECT_NE(error_of([&] { open_raster(dir.file("bad.asc"), CellType::real); })
                .find("bad.prj: is not a coordinate reference system GDAL can read"),
            std::string::npos);
  EXPECT_NE(error_of([&] {
              // The .prj beside "x.prj" would be "x.prj" again. The sink refuses this when it is
              // created, before any row is written.
              RasterSink::create(dir.file("x.prj"), RasterFormat::asc, g.header, georef);
            }).find("would overwrite its own .prj"),
            std::string::npos);
}

// The GeoTIFF sink: Float32 values rounded to nearest, the no-data code,
// the geotransform and CRS, 256 x 256 tiles, DEFLATE (level 1) with predictor 3.
TEST(RasterSink, GeotiffAsGdalReadsIt) {
  TempDir dir;
  // With tiles of 256 the last column of tiles is 300 - 256 = 44 cells wide and the last row is
  // 520 - 512 = 8 cells high.
  const real_grid g = sample_grid(300, 520);  // partial tiles at the right and the bottom
  GeoReference georef;
  georef.crs_wkt = utm32_wkt();
  const std::string target = dir.file("ssy.tif");
  auto sink = RasterSink::create(target, RasterFormat::gtiff, g.header, georef);
  // Bands of 7 do not line up with the tiles: the band of rows 253 to 259 crosses the edge after
  // row 256, so the sink must split it between two rows of tiles.
  write_in_bands(*sink, g, 7);
  sink->commit();
  EXPECT_EQ(dir.listing(), "ssy.tif\n");
  // An ordinary output file, written to compare permissions with. It is removed again once they
  // have been read.
  write_real_grid(g, dir.file("ssy.asc"));
  struct stat tif_stat {}, asc_stat {};
  ASSERT_EQ(::stat(target.c_str(), &tif_stat), 0);
  ASSERT_EQ(::stat(dir.file("ssy.asc").c_str(), &asc_stat), 0);
  EXPECT_EQ(tif_stat.st_mode & 0777, asc_stat.st_mode & 0777);  // not the temporary's 0600
  ::unlink(dir.file("ssy.asc").c_str());

  GDALAllRegister();
  // Opened with GDAL directly and not with our source, so an error shared by our writer and reader
  // cannot hide.
  GDALDatasetH ds = GDALOpen(target.c_str(), GA_ReadOnly);
  ASSERT_NE(ds, nullptr);
  GDALRasterBandH band = GDALGetRasterBand(ds, 1);
  EXPECT_EQ(GDALGetRasterDataType(band), GDT_Float32);
  std::vector<float> cells(g.cells.size());
  ASSERT_EQ(GDALRasterIO(band, GF_Read, 0, 0, 300, 520, cells.data(), 300, 520, GDT_Float32, 0, 0),
            CE_None);
  for (std::size_t i = 0; i < cells.size(); ++i) {
    ASSERT_EQ(cells[i], static_cast<float>(g.cells[i])) << i;
  }
  int has_nodata = 0;
  // -9999 alone would not prove that a code was stored, so the flag is checked as well.
  EXPECT_EQ(GDALGetRasterNoDataValue(band, &has_nodata), -9999.0);
  EXPECT_TRUE(has_nodata);
  std::array<double, 6> gt{};
  GDALGetGeoTransform(ds, gt.data());
  // Compared exactly, with no tolerance: the sink must store the same six doubles that the header
  // gives.
  EXPECT_EQ(gt, header_geotransform(g.header));
  EXPECT_TRUE(same_crs(GDALGetProjectionRef(ds), utm32_wkt()));
  int bx = 0, by = 0;
  GDALGetBlockSize(band, &bx, &by);
  EXPECT_EQ(bx, 256);
  EXPECT_EQ(by, 256);
  const char* compression = GDALGetMetadataItem(ds, "COMPRESSION", "IMAGE_STRUCTURE");
  ASSERT_NE(compression, nullptr);
  EXPECT_STREQ(compression, "DEFLATE");
  const char* predictor = GDALGetMetadataItem(ds, "PREDICTOR", "IMAGE_STRUCTURE");
  ASSERT_NE(predictor, nullptr);
  EXPECT_STREQ(predictor, "3");
  GDALClose(ds);

  // Our source reads it back as the doubles of those floats.
  const real_grid back = read_real_raster(target);
  EXPECT_EQ(back.header, g.header);
  for (std::size_t i = 0; i < back.cells.size(); ++i) {
    ASSERT_EQ(back.cells[i], static_cast<double>(static_cast<float>(g.cells[i]))) << i;
  }
}

// Nothing replaces the target before the commit; a dropped, failed or
// incomplete sink leaves the old file and no temporary.
TEST(RasterSink, OnlyACommitReplacesTheTarget) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const RasterFormat format : {RasterFormat::asc, RasterFormat::gtiff}) {
    SCOPED_TRACE(format == RasterFormat::asc ? "asc" : "gtiff");
    TempDir dir;
    // The target has the extension .grd for both formats, so it is the format argument that
    // decides what is written.
    const std::string target = dir.write("out.grd", "old");
    real_grid g = sample_grid(20, 10);
    GeoReference georef;
    georef.crs_wkt = utm32_wkt();
    {
      auto sink = RasterSink::create(target, format, g.header, georef);
      // Four of the ten rows, and no commit. The sink is destroyed at the end of the block, which
      // must remove its temporary.
      sink->write_rows(1, 4, g.row_data(1));
      EXPECT_NE(dir.listing().find(".tmp-"), std::string::npos);  // the temporary, while open
    }
    EXPECT_EQ(test::read_file(target), "old");
    EXPECT_EQ(dir.listing(), "out.grd\n");
    {
      auto sink = RasterSink::create(target, format, g.header, georef);
      sink->write_rows(1, 4, g.row_data(1));
      // Row 5 is left out. The refused call writes nothing, so the commit below counts 4 rows; it
      // names the missing rows and not an earlier failure, so a wrong order alone does not mark
      // the sink as failed.
      EXPECT_NE(error_of([&] { sink->write_rows(6, 1, g.row_data(6)); })
                    .find("rows 6 to 6 given, but row 5 of 10 is the next one expected"),
                std::string::npos);
      EXPECT_NE(error_of([&] { sink->commit(); }).find("only 4 of 10 rows were written"),
                std::string::npos);
    }
    EXPECT_EQ(dir.listing(), "out.grd\n");
    // Set after the blocks above, which need a valid grid. With bands of 3 rows, rows 1 to 6 are
    // accepted and the third band fails at row 7.
    g.at(7, 3) = nan;
    {
      auto sink = RasterSink::create(target, format, g.header, georef);
      const std::string message = error_of([&] { write_in_bands(*sink, g, 3); });
      EXPECT_NE(message.find("out.grd: row 7, column 3: refusing to write a value that is not a "
                             "finite number"),
                std::string::npos)
          << message;
      // Unlike a wrong row order, a refused value ends the sink for good: the commit must fail
      // even if the caller has ignored the first Error.
      EXPECT_NE(error_of([&] { sink->commit(); }).find("after an earlier failure"),
                std::string::npos);
    }
    EXPECT_EQ(test::read_file(target), "old");
    EXPECT_EQ(dir.listing(), "out.grd\n");
    // A directory as target is refused when the sink is created, so the mistake shows before any
    // rows are computed.
    EXPECT_NE(error_of([&] { RasterSink::create(dir.path(), format, g.header, {}); })
                  .find("cannot write the file: it is a directory"),
              std::string::npos);
  }
}

TEST(RasterSink, GeotiffRefusesWhatFloat32CannotHold) {
  TempDir dir;
  real_grid g = sample_grid(4, 2);
  // A finite double, but beyond the largest Float32 of about 3.4e38; stored as a float it would
  // become infinite.
  g.at(2, 4) = 1e39;
  auto sink = RasterSink::create(dir.file("big.tif"), RasterFormat::gtiff, g.header, {});
  EXPECT_NE(error_of([&] { write_in_bands(*sink, g, 2); })
                .find("big.tif: row 2, column 4: 1e+39 is beyond the range of a 32-bit float"),
            std::string::npos);
  // 2147483647 is 2^31 - 1 and needs 31 significant bits, while a Float32 has 24. It would be
  // stored as 2147483648, and no-data cells would no longer match the code in the header.
  g.header.nodata_value = 2147483647;
  EXPECT_NE(error_of([&] {
              RasterSink::create(dir.file("code.tif"), RasterFormat::gtiff, g.header, {});
            }).find("the no-data code 2147483647 cannot be held exactly by a 32-bit float"),
            std::string::npos);
  // The failed sink holds its temporary until it is destroyed, so it must go before the listing.
  // The sink for code.tif was refused at creation and must have left nothing either.
  sink.reset();
  EXPECT_EQ(dir.listing(), "");
}

// Sinks and atomic files commit together.
TEST(RasterSink, CommitAll) {
  TempDir dir;
  const real_grid g = sample_grid(30, 20);
  auto a = RasterSink::create(dir.file("a.grd"), RasterFormat::asc, g.header, {});
  auto b = RasterSink::create(dir.file("b.tif"), RasterFormat::gtiff, g.header, {});
  // An AtomicFile too shows up under its final name only after a commit, so the log appears
  // together with the rasters it belongs to.
  AtomicFile log(dir.file("log.txt"));
  log.write("done\n");
  write_in_bands(*a, g, 20);
  write_in_bands(*b, g, 20);
  // Takes plain pointers: a, b and log remain the owners and must outlive the call. The sinks have
  // all 20 rows by now, as a commit demands.
  commit_all({a.get(), b.get()}, {&log});
  EXPECT_EQ(dir.listing(), "a.grd\nb.tif\nlog.txt\n");
  EXPECT_EQ(read_real_raster(dir.file("a.grd")).header, g.header);
  EXPECT_EQ(read_real_raster(dir.file("b.tif")).header, g.header);
}

// ---------------------------------------------------------------- pairing

TEST(GeoReference, Mismatch) {
  // The upper edge is 4647600 + 80 x 30 = 4650000, the origin that the expected messages give.
  const GridHeader h{100, 80, 500000.0, 4647600.0, 30.0, -9999};
  GeoReference utm32;
  utm32.crs_wkt = utm32_wkt();
  GeoReference utm33;
  utm33.crs_wkt = utm32_wkt(32633);
  GeoReference none;
  // Starts from the geotransform that belongs to h and moves its origin: element 0 is x and
  // element 3 is y. The cell size and the CRS stay the same, so the origin is the one thing that
  // can differ.
  auto shifted = [&](double dx, double dy) {
    GeoReference g = utm32;
    g.has_geotransform = true;
    g.geotransform = header_geotransform(h);
    g.geotransform[0] += dx;
    g.geotransform[3] += dy;
    return g;
  };
  GridHeader wider = h;
  wider.ncols = 101;
  struct Case {
    std::string name;
    GridHeader b;
    GeoReference gb;
    std::string expected;
  };
  // The tolerance is a millionth of a cell, here 30 x 1e-6 = 0.00003. A shift of 2e-5 passes and
  // one of 4e-5 does not. A CRS is compared when both sides have one, so a raster without a CRS
  // pairs with any other that fits.
  const Case cases[] = {
      {"same", h, utm32, ""},
      {"same, geotransform given", h, shifted(0, 0), ""},
      {"within 1e-6 of a cell", h, shifted(2e-5, -2e-5), ""},
      {"origin shifted by 10 m", h, shifted(10, 0),
       "the geotransform differs: origin (500000, 4650000) against (500010, 4650000)"},
      {"beyond 1e-6 of a cell", h, shifted(0, 4e-5),
       "the geotransform differs: origin (500000, 4650000) against (500000, 4650000.00004)"},
      {"other size", wider, utm32,
       "the size differs: 100 columns x 80 rows against 101 columns x 80 rows"},
      {"other CRS", h, utm33,
       "the coordinate reference system differs: WGS 84 / UTM zone 32N against WGS 84 / UTM zone "
       "33N"},
      {"one without CRS", h, none, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(georef_mismatch(h, utm32, c.b, c.gb), c.expected) << c.name;
  }
  // With 25 m cells and the same lower-left corner the upper edge moves to 4647600 + 80 x 25 =
  // 4649600, so the origin differs as well. The check looks just for the part of the message about
  // the cell size.
  GridHeader coarse = h;
  coarse.cellsize = 25.0;
  EXPECT_NE(georef_mismatch(h, utm32, coarse, utm32).find("cell size 30 x -30 against 25 x -25"),
            std::string::npos);
}

// ---------------------------------------------------------------- commands

// plot reads a GeoTIFF band as it reads an ESRI ASCII grid.
TEST(RasterCommands, PlotDrawsAGeotiff) {
  // The plot command needs gnuplot, so a machine without it skips this test and does not fail it.
  if (std::system("command -v gnuplot >/dev/null 2>&1") != 0) GTEST_SKIP() << "no gnuplot";
  TempDir dir;
  make_raster(dir.file("two.tif"),
              {4, 3, GDT_Float32, {std::vector<double>(12, 1.0),
                                    {0.5, 12.25, 0, -9999, 3.5, 0.001, 40, 7, -9999, 1, 2, 3}},
               {-9999, -9999}});
  const test::CliResult r = test::run_cli(
      {"plot", "--map", "ssy", "--grid", dir.file("two.tif#2"), "--png", dir.file("m.png")});
  ASSERT_EQ(r.code, 0) << r.err;
  // A PNG file begins with one byte above the ASCII range and then the letters "PNG", so the
  // comparison starts at position 1.
  EXPECT_EQ(test::read_file(dir.file("m.png")).compare(1, 3, "PNG"), 0);
  const test::CliResult bad = test::run_cli(
      {"plot", "--map", "ssy", "--grid", dir.file("two.tif#3"), "--png", dir.file("n.png")});
  // A missing band ends the command with code 1, and the reader's message reaches stderr.
  EXPECT_EQ(bad.code, 1);
  EXPECT_NE(bad.err.find("two.tif: has 2 bands: there is no band 3"), std::string::npos) << bad.err;
}

// param-grid gives its output the .prj of the land-unit map.
TEST(RasterCommands, ParamGridKeepsTheLusCrs) {
  TempDir dir;
  const std::string g = test::source_path("tests/engine/golden/level3/");
  // Works on copies, because the test later puts a .prj beside the land-unit map, and that must
  // not end up among the golden files.
  for (const char* f : {"lus.asc", "table.csv"}) {
    test::write_file(dir.file(f), test::read_file(g + f));
  }
  test::CliResult r = test::run_cli({"param-grid", "--level", "1", "--lus", dir.file("lus.asc"),
                                     "--table", dir.file("table.csv"), "--column", "6", "--out",
                                     dir.file("p.grd")});
  ASSERT_EQ(r.code, 0) << r.err;
  // The map has no .prj at first, so the output must not get one. This run also supplies the
  // reference bytes for the second.
  EXPECT_FALSE(test::file_exists(dir.file("p.prj")));
  const std::string without = test::read_file(dir.file("p.grd"));

  test::write_file(dir.file("lus.prj"), esri_prj_text(utm32_wkt()));
  r = test::run_cli({"param-grid", "--level", "1", "--lus", dir.file("lus.asc"), "--table",
                     dir.file("table.csv"), "--column", "6", "--out", dir.file("p.grd")});
  ASSERT_EQ(r.code, 0) << r.err;
  // The CRS goes into the file beside the grid and must not change a byte of the grid itself.
  EXPECT_EQ(test::read_file(dir.file("p.grd")), without);
  EXPECT_TRUE(same_crs(read_prj_beside(dir.file("p.grd")), utm32_wkt()));
}

}  // namespace
}  // namespace talven
