#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "data/error.h"
#include "data/grid_io.h"
#include "raster_support.h"
#include "test_support.h"

namespace talven {
namespace {

using test::TempDir;

const char* const standard_header =
    "ncols 3\nnrows 2\nxllcorner 100.5\nyllcorner 200\ncellsize 25\nNODATA_value -9999\n";

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "(no error)";
}

// Header texts: the fields by position, the optional no-data line, and the
// separators the format allows.
TEST(GridHeader, ParsesByPosition) {
  struct Case {
    const char* text;
    GridHeader expected;
  };
  const Case cases[] = {
      {"ncols 3\nnrows 2\nxllcorner 1.5\nyllcorner -2\ncellsize 25\nNODATA_value -1\n",
       {3, 2, 1.5, -2.0, 25.0, -1}},
      // keywords are not looked at: nrows first gives ncols
      {"nrows 10\nncols 20\nxllcenter 0\nyllcenter 0\ncellsize 1\n", {10, 20, 0, 0, 1, -9999}},
      // several blanks, tabs beside a blank, trailing blanks, CR LF and CR ends
      {"ncols    3   \r\nnrows \t2\r\nxllcorner 1e2\ryllcorner .5\rcellsize 25.0\r\n"
       "nodata_value 0\r\n",
       {3, 2, 100.0, 0.5, 25.0, 0}},
      {"ncols 1\nnrows 1\nx 0\ny 0\nc 2\nNODATA_VALUE +7\n", {1, 1, 0, 0, 2, 7}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = dir.write("g.asc", c.text + std::string("1 2 3\n4 5 6\n"));
    TextScanner scanner(path);
    EXPECT_EQ(parse_header(scanner), c.expected) << c.text;
  }
}

TEST(GridHeader, RejectsBadHeaders) {
  struct Case {
    const char* text;
    const char* fragment;
  };
  const Case cases[] = {
      {"", "the file is empty"},
      {"ncols\t3\nnrows 1\nx 0\ny 0\nc 1\n", "line 1: ncols has no value"},
      {"ncols 3.0\nnrows 1\nx 0\ny 0\nc 1\n", "line 1: ncols '3.0' is not a whole number"},
      {"ncols 3\nnrows abc\nx 0\ny 0\nc 1\n", "line 2: nrows 'abc' is not a whole number"},
      {"ncols 3\nnrows 1\nx nan\ny 0\nc 1\n", "line 3: xllcorner 'nan' is not a number"},
      {"ncols 3\nnrows 1\nx 0\ny inf\nc 1\n", "line 4: yllcorner 'inf' is not a number"},
      {"ncols 3\nnrows 1\nx 0\ny 0\n", "line 5: the file ends in the header"},
      {"ncols 4001\nnrows 1\nx 0\ny 0\nc 1\n", "ncols 4001 exceeds the limit of 4000"},
      {"ncols 3\nnrows 4001\nx 0\ny 0\nc 1\n", "nrows 4001 exceeds the limit of 4000"},
      {"ncols -3\nnrows 1\nx 0\ny 0\nc 1\n", "ncols -3 is negative"},
      {"ncols 3\nnrows 1\nx 0\ny 0\nc 0\n", "cellsize 0 must be positive"},
      {"ncols 3\nnrows 1\nx 0\ny 0\nc -5\n", "cellsize -5 must be positive"},
      {"ncols 3\nnrows 1\nx 0\ny 0\nc 1\nNODATA_value -9999.0\n",
       "line 6: NODATA_value '-9999.0' is not a whole number"},
      {"ncols 3\nnrows 1\nx 0\ny 0\nc 1e999\n", "cellsize '1e999' is not a number"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = dir.write("g.asc", c.text);
    const std::string message = error_of([&] {
      TextScanner scanner(path);
      parse_header(scanner);
    });
    EXPECT_NE(message.find(c.fragment), std::string::npos) << c.text << "\n  got: " << message;
    EXPECT_NE(message.find("g.asc"), std::string::npos) << message;
  }
}

TEST(GridReader, ReadsCellsByRows) {
  TempDir dir;
  // No no-data line: data start on line 6; row 1 spans two lines, row 2 has
  // extra values that are ignored; anything after the last row is ignored.
  const std::string path = dir.write(
      "g.asc", "ncols 3\nnrows 2\nxllcorner 0\nyllcorner 0\ncellsize 10\n1.5 -2\n3e1\n"
               "4 5 6 7 8\ntrailing text is ignored\n");
  const real_grid g = read_real_grid(path);
  EXPECT_EQ(g.header.nodata_value, -9999);
  ASSERT_EQ(g.cells.size(), 6u);
  EXPECT_EQ(g.at(1, 1), 1.5);
  EXPECT_EQ(g.at(1, 2), -2.0);
  EXPECT_EQ(g.at(1, 3), 30.0);
  EXPECT_EQ(g.at(2, 1), 4.0);
  EXPECT_EQ(g.at(2, 3), 6.0);

  const std::string ipath = dir.write("i.asc", std::string(standard_header) + "1 2 -9999\n+4 5 6\n");
  const integer_grid ig = read_integer_grid(ipath);
  EXPECT_EQ(ig.at(1, 3), -9999);
  EXPECT_EQ(ig.at(2, 1), 4);
}

// A standard file with no NODATA line and a long first row loads: the line
// that might be the no-data line has no length limit of its own.
TEST(GridReader, LongFirstRowWithoutNodataLine) {
  TempDir dir;
  std::string text = "ncols 400\nnrows 1\nxllcorner 0\nyllcorner 0\ncellsize 1\n";
  for (int i = 0; i < 400; ++i) text += "12.345678 ";
  text += "\n";
  const real_grid g = read_real_grid(dir.write("g.asc", text));
  EXPECT_EQ(g.at(1, 400), 12.345678);
}

TEST(GridReader, RejectsBadData) {
  struct Case {
    const char* body;  // after the standard 3 x 2 header
    bool integer;
    const char* fragment;
  };
  const Case cases[] = {
      {"1 2 3\n4 5\n", false, "the file ends at grid row 2, column 3"},
      {"1 2 3\n4 5", false, "the file ends at grid row 2, column 3"},
      {"1 2 3\n4 5\n", true, "the file ends at grid row 2, column 3"},
      {"1 2 3\n", true, "the file ends at grid row 2, column 1"},
      {"1 abc 3\n4 5 6\n", false, "line 7, column 3: 'abc' is not a number (grid row 1, column 2)"},
      {"1 2 3\n4 nan 6\n", false, "'nan' is not a number"},
      {"1 2 3\n4 inf 6\n", false, "'inf' is not a number"},
      {"1 2 3.0\n4 5 6\n", true, "'3.0' is not a whole number"},
      {"1 2 3\n4 5 99999999999\n", true, "'99999999999' is not a whole number"},
      {"1 2 3\n4 \x01\x02\xff 6\n", false, "'\\xff' is not a number"},
      {"1 2 3\n4 5\0 6\n", false, "NUL byte"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string body(c.body, std::char_traits<char>::length(c.body));
    if (std::string(c.fragment) == "NUL byte") body = std::string("1 2 3\n4 5\0 6\n", 13);
    const std::string path = dir.write("g.asc", standard_header + body);
    const std::string message = error_of([&] {
      if (c.integer) {
        read_integer_grid(path);
      } else {
        read_real_grid(path);
      }
    });
    EXPECT_NE(message.find(c.fragment), std::string::npos) << c.body << "\n  got: " << message;
  }
}

// A large header over a short file fails before the cells are allocated.
TEST(GridReader, HeaderPromisingMoreThanTheFileHolds) {
  test::TempDir dir;
  const std::string path = dir.write(
      "big.asc", "ncols 4000\nnrows 4000\nxllcorner 0\nyllcorner 0\ncellsize 1\n1 2 3 4 5 6 7 8 9 10\n");
  EXPECT_NE(error_of([&] { read_real_grid(path); })
                .find("big.asc: the header declares 4000 rows of 4000 values, but only 21 bytes "
                      "follow it"),
            std::string::npos);
}

TEST(GridReader, RejectsWhatIsNotAFile) {
  TempDir dir;
  EXPECT_NE(error_of([&] { read_real_grid(dir.file("missing.asc")); })
                .find("cannot open the file: No such file or directory"),
            std::string::npos);
  EXPECT_NE(error_of([&] { read_real_grid(dir.path()); }).find("is a directory"),
            std::string::npos);
  EXPECT_NE(error_of([&] { read_real_grid("/dev/null"); }).find("not a regular file"),
            std::string::npos);
}

TEST(GridWriter, WritesTheFormatByteForByte) {
  real_grid g;
  g.reset({3, 2, 100.5, 200.0, 20.0, -9999});
  g.at(1, 1) = 0.25;
  g.at(1, 2) = -9999.0000004;  // within 1e-6 of the code: written as the code
  g.at(1, 3) = -9998.9;        // 0.1 away: a number
  g.at(2, 1) = -0.0;
  g.at(2, 2) = 1.0 / 3.0;
  g.at(2, 3) = 0.0000005;  // exact binary value is just below the tie
  TempDir dir;
  write_real_grid(g, dir.file("out.grd"));
  const std::string expected =
      "Ncols        3\r\n"
      "Nrows        2\r\n"
      "xllcorner       100.5000000\r\n"
      "yllcorner       200.0000000\r\n"
      "cellsize     20.00\r\n"
      "NODATA_value      -9999\r\n"
      "        0.250000     -9999    -9998.900000\r\n"
      "       -0.000000        0.333333        0.000000\r\n";
  EXPECT_EQ(test::read_file(dir.file("out.grd")), expected);
}

// Exact header precision keeps a corner and cell size that 7 and 2 decimals
// would change, and writes the rest as the fixed precision does.
TEST(GridWriter, ExactHeaderKeepsTheGeometry) {
  TempDir dir;
  real_grid g;
  g.reset({2, 1, 500000.123456789, 4000000.0, 0.125, -9999});
  g.at(1, 1) = 1.0;
  g.at(1, 2) = 2.0;
  AtomicFile file(dir.file("exact.asc"));
  write_real_grid(g, file, HeaderPrecision::exact);
  file.commit();
  const std::string text = test::read_file(dir.file("exact.asc"));
  EXPECT_NE(text.find("xllcorner  500000.123456789\r\nyllcorner   4000000.0000000\r\n"
                      "cellsize     0.125\r\n"),
            std::string::npos)
      << text;
  const real_grid back = read_real_grid(dir.file("exact.asc"));
  EXPECT_EQ(back.header, g.header);
  // Exact is every writer's default; the fixed form of earlier versions
  // gives 2 decimals, rounded as printf does.
  write_real_grid(g, dir.file("default.asc"));
  EXPECT_EQ(test::read_file(dir.file("default.asc")), text);
  AtomicFile fixed(dir.file("fixed.asc"));
  write_real_grid(g, fixed, HeaderPrecision::fixed);
  fixed.commit();
  EXPECT_EQ(read_real_grid(dir.file("fixed.asc")).header.cellsize, 0.12);
}

// A value whose text fills its whole field gets one blank before it, except
// as the first value of a row, so values never run together.
TEST(GridWriter, FullWidthValuesStaySeparate) {
  real_grid g;
  g.reset({3, 1, 0, 0, 1, -2000000000});
  g.at(1, 1) = 123456789.0;
  g.at(1, 2) = -12345678.0;
  g.at(1, 3) = -2000000000.0;
  TempDir dir;
  write_real_grid(g, dir.file("wide.grd"));
  const std::string text = test::read_file(dir.file("wide.grd"));
  EXPECT_NE(text.find("\r\n123456789.000000 -12345678.000000 -2000000000\r\n"), std::string::npos)
      << text;
  const real_grid back = read_real_grid(dir.file("wide.grd"));
  EXPECT_EQ(back.at(1, 2), -12345678.0);
}

TEST(GridWriter, EmptyGridAndRoundTrip) {
  TempDir dir;
  real_grid empty;
  empty.reset({5, 0, 1, 2, 3, -1});
  write_real_grid(empty, dir.file("empty.grd"));
  const real_grid e = read_real_grid(dir.file("empty.grd"));
  EXPECT_EQ(e.nrows(), 0);
  EXPECT_TRUE(e.cells.empty());

  real_grid g;
  g.reset({4, 3, 1234.56789012, -98.7654321, 12.5, -9999});
  for (std::size_t i = 0; i < g.cells.size(); ++i) g.cells[i] = std::sin(double(i)) * 1000.0;
  g.at(2, 2) = -9999.0;
  write_real_grid(g, dir.file("g.grd"));
  const real_grid back = read_real_grid(dir.file("g.grd"));
  EXPECT_EQ(back.header.ncols, 4);
  EXPECT_EQ(back.header.nrows, 3);
  EXPECT_EQ(back.header.xllcorner, 1234.56789012);  // more than 7 decimals: written exactly
  EXPECT_EQ(back.header.yllcorner, -98.7654321);
  EXPECT_EQ(back.header.cellsize, 12.5);
  for (std::size_t i = 0; i < g.cells.size(); ++i) {
    EXPECT_NEAR(back.cells[i], g.cells[i], 5e-7) << i;
  }
  EXPECT_EQ(back.at(2, 2), -9999.0);
}

// A failed write leaves the old file as it was and no temporary behind.
TEST(GridWriter, FailedWriteKeepsTheOldFile) {
  TempDir dir;
  const std::string target = dir.write("out.grd", "old contents");
  real_grid g;
  g.reset({2, 1, 0, 0, 1, -9999});
  g.at(1, 2) = std::nan("");
  const std::string message = error_of([&] { write_real_grid(g, target); });
  EXPECT_NE(message.find("row 1, column 2: refusing to write a value that is not a finite"),
            std::string::npos)
      << message;
  EXPECT_EQ(test::read_file(target), "old contents");
  EXPECT_EQ(dir.listing(), "out.grd\n");

  EXPECT_NE(error_of([&] { write_real_grid(g, dir.path()); }).find("is a directory"),
            std::string::npos);
  EXPECT_NE(error_of([&] { write_real_grid(g, dir.file("no/such/dir.grd")); })
                .find("cannot create the file"),
            std::string::npos);
}

// A grid large enough to be formatted in several blocks and on two threads
// comes out in row order, each value as printf's "%16.6f" gives it, and the
// cell reported as not writable is the first one in row order.
TEST(GridWriter, LargeGridKeepsRowOrder) {
  const std::int32_t ncols = 700;
  const std::int32_t nrows = 900;  // a few blocks of rows, each split in two
  real_grid g;
  g.reset({ncols, nrows, 0, 0, 10, -9999});
  for (std::int32_t r = 1; r <= nrows; ++r) {
    for (std::int32_t c = 1; c <= ncols; ++c) g.at(r, c) = r * 1.5 - c / 7.0;
  }
  TempDir dir;
  write_real_grid(g, dir.file("big.grd"));
  const std::string text = test::read_file(dir.file("big.grd"));
  std::string rows;
  char field[64];
  for (std::int32_t r = 1; r <= nrows; ++r) {
    for (std::int32_t c = 1; c <= ncols; ++c) {
      std::snprintf(field, sizeof field, "%16.6f", r * 1.5 - c / 7.0);
      rows += field;
    }
    rows += "\r\n";
  }
  ASSERT_GE(text.size(), rows.size());
  EXPECT_TRUE(text.compare(text.size() - rows.size(), rows.size(), rows) == 0);

  struct Case {
    std::vector<std::pair<int, int>> nans;
    const char* reported;
  };
  const Case cases[] = {
      {{{800, 3}}, "row 800, column 3:"},
      {{{200, 5}, {10, 699}}, "row 10, column 699:"},   // both halves of the first block
      {{{700, 1}, {899, 700}}, "row 700, column 1:"},  // two blocks
  };
  for (const Case& c : cases) {
    real_grid bad = g;
    for (const auto& [r, col] : c.nans) bad.at(r, col) = std::nan("");
    const std::string message = error_of([&] { write_real_grid(bad, dir.file("bad.grd")); });
    EXPECT_NE(message.find(c.reported), std::string::npos) << message;
  }
  EXPECT_EQ(dir.listing(), "big.grd\n");
}

// GDAL is the reference reader and writer of the format: its grids load with
// the same values, and it reads ours back with the same values.
TEST(GridInterop, Gdal) {
  if (std::system("command -v gdal_translate >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "gdal_translate is not installed";
  }
  TempDir dir;
  real_grid g;
  g.reset({5, 4, 1000.0, 2000.0, 30.0, -9999});
  for (std::size_t i = 0; i < g.cells.size(); ++i) g.cells[i] = 0.125 * double(i) - 1.0;
  g.at(3, 4) = -9999.0;
  write_real_grid(g, dir.file("ours.grd"));

  // GDAL reads ours and writes its own AAIGrid of it (and an XYZ listing).
  const std::string cmd = "cd '" + dir.path() +
                          "' && gdal_translate -q -of AAIGrid ours.grd gdal.asc && "
                          "gdal_translate -q -of XYZ ours.grd gdal.xyz";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const real_grid back = read_real_grid(dir.file("gdal.asc"));
  EXPECT_EQ(back.header.ncols, 5);
  EXPECT_EQ(back.header.nrows, 4);
  EXPECT_EQ(back.header.xllcorner, 1000.0);
  EXPECT_EQ(back.header.yllcorner, 2000.0);
  EXPECT_EQ(back.header.cellsize, 30.0);
  for (std::size_t i = 0; i < g.cells.size(); ++i) EXPECT_EQ(back.cells[i], g.cells[i]) << i;

  // The XYZ listing is GDAL's own reading of our file, cell by cell.
  const std::string xyz = test::read_file(dir.file("gdal.xyz"));
  std::size_t pos = 0;
  for (std::size_t i = 0; i < g.cells.size(); ++i) {
    const std::size_t eol = xyz.find('\n', pos);
    const std::string line = xyz.substr(pos, eol - pos);
    const double z = std::stod(line.substr(line.rfind(' ') + 1));
    EXPECT_EQ(z, g.cells[i]) << line;
    pos = eol + 1;
  }
}

// A corner or cell size that the header's 7 and 2 decimals would change is
// written exactly (a 0.0002 cell size was once written 0.00, which GDAL
// reads as a zero cell size); the decimals stay wherever they are exact.
// Our reader and GDAL read the geometry back as it was.
TEST(GridInterop, HeaderGeometryReadsBackExactly) {
  struct Case {
    double xll, yll, cellsize;
    std::string lines;  // the corner and cell size lines as written
  };
  const Case cases[] = {
      {12.345678, 45.1234567891, 0.0002,
       "xllcorner        12.3456780\r\nyllcorner     45.1234567891\r\ncellsize    0.0002\r\n"},
      {500000.123456789, 4000000.0, 0.125,
       "xllcorner  500000.123456789\r\nyllcorner   4000000.0000000\r\ncellsize     0.125\r\n"},
      {612340.0, 4181260.0, 20.0,
       "xllcorner    612340.0000000\r\nyllcorner   4181260.0000000\r\ncellsize     20.00\r\n"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    real_grid g;
    g.reset({3, 2, c.xll, c.yll, c.cellsize, -9999});
    for (std::size_t i = 0; i < g.cells.size(); ++i) g.cells[i] = 0.5 * double(i);
    write_real_grid(g, dir.file("g.asc"));
    const std::string text = test::read_file(dir.file("g.asc"));
    EXPECT_NE(text.find(c.lines), std::string::npos) << text;
    EXPECT_EQ(read_real_grid(dir.file("g.asc")).header, g.header);
    const test::ReadBack gdal = test::read_back(dir.file("g.asc"));
    EXPECT_EQ(gdal.gt[0], c.xll);
    EXPECT_EQ(gdal.gt[1], c.cellsize);
    EXPECT_EQ(gdal.gt[5], -c.cellsize);
    EXPECT_DOUBLE_EQ(gdal.gt[3], c.yll + 2 * c.cellsize);
    EXPECT_EQ(gdal.cells[5], 2.5);
  }
}

}  // namespace
}  // namespace talven
