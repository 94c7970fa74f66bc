/*
 * Writes small text files to a temporary directory, loads them with read_land_unit_table and
 * compares fields, count or error text. A record is 17 numbers matched to fields by position, and
 * the table is indexed from 1. A load either fills the leading records and sets count, or throws
 * Error and leaves the table as it was.
 */
#include <string>

#include <gtest/gtest.h>

#include "data/error.h"
#include "data/table_io.h"
#include "test_support.h"

namespace talven {
namespace {

// A record line: values v, v+1, ... v+16.
std::string record(int v, const std::string& tail = "") {
  std::string s;
  // No line end is added, so each caller picks its own: LF, CRLF, CR or none.
  for (int i = 0; i < 17; ++i) s += (i ? " " : "") + std::to_string(v + i);
  return s + tail;
}

TEST(TableReader, ReadsRecordsByPosition) {
  test::TempDir dir;
  LandUnitTable table;
  table[5].alpha = 55.0;  // above the file's records: kept
  table[1].psi = 0.5;     // results: kept
  const std::string path =
      dir.write("t.csv", record(1, " unit name and a comment\r\n") + record(100) + "\n" +
                             "1 2 3 4 5 6 7 8 9 10\n11 12 13 14 15 16 17 99 99\n");
  read_land_unit_table(path, table);
  EXPECT_EQ(table.count, 3);
  EXPECT_EQ(table[1].cohesion_min, 1.0);
  EXPECT_EQ(table[1].beta, 14.0);
  EXPECT_EQ(table[1].slope_angle, 0.0);  // position 15 is not in the file
  // The 15th number lands here because slope_angle takes none from the file.
  EXPECT_EQ(table[1].runout_length, 15.0);
  EXPECT_EQ(table[1].return_period, 17.0);
  EXPECT_EQ(table[1].psi, 0.5);
  EXPECT_EQ(table[2].cohesion_min, 100.0);
  // a short line takes its remaining numbers from the next line
  EXPECT_EQ(table[3].return_period, 17.0);
  EXPECT_EQ(table[5].alpha, 55.0);
}

TEST(TableReader, EndOfFileRules) {
  struct Case {
    std::string text;
    int count;  // 0: the load fails
    const char* fragment;
  };
  // Lines and columns count from 1: in '1 2 3 x 5' the x is at column 7. A long token is quoted up
  // to 40 characters, then dots. 1e400 exceeds the largest double, about 1.8e308. The explicit
  // length 6 keeps the zero bytes, where a plain C string would end.
  const Case cases[] = {
      {record(1) + "\n" + record(2), 2, ""},                  // no line end at the end
      {record(1) + "\n" + record(2) + "\n\n  \n\t", 2, ""},   // trailing white space
      {record(1) + "\r" + record(2) + "\r", 2, ""},           // CR line ends
      {"", 0, "the file is empty"},
      {"\n \n", 0, "the file holds no records"},
      {record(1) + "\n1 2 3\n", 0, "line 3: the file ends inside record 2: 3 of its 17 numbers"},
      {record(1) + "\n1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 \n", 0,
       "16 of its 17 numbers found, return_period missing"},
      {"1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17\n", 0,
       "line 1, column 1: '1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,1...' is not a number (record "
       "1, cohesion_min) (values must be separated by blanks or tabs, not commas"},
      {record(1) + "\n1 2 3 x 5\n", 0, "line 2, column 7: 'x' is not a number (record 2, friction_max)"},
      {"1 2 nan 4 5 6 7 8 9 10 11 12 13 14 15 16 17\n", 0, "'nan' is not a number"},
      {"1 2 1e400 4 5 6 7 8 9 10 11 12 13 14 15 16 17\n", 0, "'1e400' is not a number"},
      {std::string("\xff\xfe" "1\0 \0", 6), 0, "is not a number"},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    const std::string path = dir.write("t.csv", c.text);
    LandUnitTable table;
    // Storing record 1 would turn this into 1.0, so it shows whether a failed load had already
    // written the good records before the bad line.
    table[1].cohesion_min = -1.0;
    table.count = 7;
    std::string message;
    try {
      read_land_unit_table(path, table);
    } catch (const Error& e) {
      message = e.what();
    }
    // A load that wrongly succeeds leaves message empty, and no fragment is found in it, so the
    // failing cases need no FAIL().
    if (c.count > 0) {
      EXPECT_EQ(message, "") << c.text;
      EXPECT_EQ(table.count, c.count) << c.text;
    } else {
      EXPECT_NE(message.find(c.fragment), std::string::npos) << c.text << "\n  got: " << message;
      EXPECT_NE(message.find("t.csv"), std::string::npos);
      // a failed load changes nothing
      EXPECT_EQ(table.count, 7);
      EXPECT_EQ(table[1].cohesion_min, -1.0);
    }
  }
}

TEST(TableReader, AtMostAThousandRecords) {
  test::TempDir dir;
  std::string text;
  for (int i = 0; i < 1000; ++i) text += record(i) + "\n";
  LandUnitTable table;
  read_land_unit_table(dir.write("ok.csv", text), table);
  EXPECT_EQ(table.count, 1000);
  // Record i + 1 starts with i, so the 1000th starts with 999.
  EXPECT_EQ(table[1000].cohesion_min, 999.0);

  text += record(1000) + "\n";
  LandUnitTable other;
  try {
    read_land_unit_table(dir.write("big.csv", text), other);
    FAIL() << "1001 records loaded";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("line 1001: more than 1000 land-unit records"),
              std::string::npos)
        << e.what();
  }
  EXPECT_EQ(other.count, 0);
  EXPECT_EQ(other[1].cohesion_min, 0.0);
}

}  // namespace
}  // namespace talven
