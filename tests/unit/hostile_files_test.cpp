// Readers against hostile files: the width of a delimited file is bounded, and every input the
// fuzzers once stopped on is read (or refused with a message) without a fault.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "importing/readers.h"
#include "importing/staging.h"
#include "support/import_files.h"
#include "support/zip_writer.h"

using namespace vantelor;

namespace {

std::string repeat(const std::string& piece, size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (size_t k = 0; k < times; ++k) out += piece;
  return out;
}

}  // namespace

TEST(HostileFiles, DelimitedWidthIsBounded) {
  // A first line wider than a spreadsheet is refused with a message, not turned into columns.
  std::string wide = repeat("1,", kMaxColumns) + "1\n";
  try {
    parse_file(wide, "wide.csv");
    FAIL() << "a first line of " << kMaxColumns + 1 << " cells must be refused";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "В первой строке файла больше 16384 колонок");
  }
  // As wide as a spreadsheet is still read: three named columns and extra_4 .. extra_16384.
  ParsedFile p = parse_file(repeat("1,", kMaxColumns - 1) + "1\n", "wide.csv");
  ASSERT_EQ(p.headers.size(), kMaxColumns);
  EXPECT_EQ(p.headers.back(), "extra_16384");
  ASSERT_EQ(p.rows.size(), 1u);
  EXPECT_EQ(p.rows[0].cells.size(), kMaxColumns);

  // A data line of a million cells under a header of three keeps its first three, quoted or not.
  for (const std::string& cell : {std::string("2026-06-01 10:00:00"), std::string("\"2026-06-01 10:00:00\"")}) {
    ParsedFile q = parse_file("datetime,gender,age\n" + repeat(cell + ",", 1000000) + "\n", "tall.csv");
    ASSERT_EQ(q.rows.size(), 1u) << cell;
    ASSERT_EQ(q.rows[0].cells.size(), 3u) << cell;
    EXPECT_EQ(q.rows[0].cells[2].s, "2026-06-01 10:00:00") << cell;
  }
}

TEST(HostileFiles, JsonColumnsOfVeryWideRows) {
  // 100 000 members in the first row, half of them repeated in the second: each name once, in
  // order of first appearance.
  std::string doc = "[{";
  for (int k = 0; k < 100000; ++k) doc += (k ? ",\"c" : "\"c") + std::to_string(k) + "\": 1";
  doc += "}, {";
  for (int k = 50000; k < 100001; ++k) doc += (k > 50000 ? ",\"c" : "\"c") + std::to_string(k) + "\": 2";
  doc += "}]";
  ParsedFile p = parse_file(doc, "wide.json");
  ASSERT_EQ(p.headers.size(), 100001u);
  EXPECT_EQ(p.headers[0], "c0");
  EXPECT_EQ(p.headers[99999], "c99999");
  EXPECT_EQ(p.headers[100000], "c100000");
  EXPECT_EQ(p.rows.size(), 2u);
}

TEST(HostileFiles, NumbersBeyondTheRangeOfADoubleAreEmpty) {
  // 1e400 reads as infinity, which has no text form: before, the preview and the commit failed
  // on it with "non-finite number in JSON answer".
  ParsedFile p =
      parse_file("[{\"dt\": \"2026-06-01 10:00:00\", \"age\": 1e400, \"x\": [1, -1e999], \"c\": 2.5}]", "x.json");
  ASSERT_EQ(p.rows.size(), 1u);
  const ParsedRow& row = p.rows[0];
  EXPECT_EQ(row.cells[1].kind, CellKind::null);
  EXPECT_EQ(text_form(row.cells[2]), "[1, null]");
  EXPECT_EQ(text_form(row.cells[3]), "2.5");
  RowView view{row.names.data(), row.cells.data(), row.cells.size(), false};
  EXPECT_EQ(row_json_text(view), "{\"dt\": \"2026-06-01 10:00:00\", \"age\": null, \"x\": [1, null], \"c\": 2.5}");
  FieldColumns columns;
  columns[kFieldDatetime] = "dt";
  columns[kFieldAge] = "age";
  auto rec = normalize_row(view, columns);
  ASSERT_TRUE(rec.has_value());
  EXPECT_FALSE(rec->age.has_value());
}

TEST(HostileFiles, XlsReaderSurvivesWhatFreeXlDoesWithADamagedFile) {
  // Found by the XLS fuzzer: this workbook made FreeXL read past a buffer on its stack. FreeXL
  // now runs in a child process; the upload is refused or read, and the server's memory is
  // never touched by it.
  std::string bytes = file_bytes(std::string(FIXTURES_DIR) + "/hostile/freexl_overread.xls");
  try {
    ParsedFile p = parse_file(bytes, "damaged.xls");
    EXPECT_LE(p.headers.size(), 256u);
  } catch (const std::runtime_error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("Файл XLS")) << e.what();
  }
  // Not an XLS at all, and an empty file: refused with the damaged-file message.
  for (const std::string& junk : {std::string("not a workbook"), std::string()}) {
    try {
      parse_file(junk, "junk.xls");
      FAIL() << "junk must be refused";
    } catch (const std::runtime_error& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with("Файл XLS повреждён")) << e.what();
    }
  }
  // The reader goes on working: the committed fixture reads as before.
  ParsedFile ok = parse_file(import_fixture("events.xls"), "events.xls");
  EXPECT_EQ(ok.rows.size(), 31u);
  EXPECT_EQ(ok.headers.front(), "Дата события");
}

TEST(HostileFiles, XlsxCellsThatRepeatAColumn) {
  // Found by the XLSX fuzzer: a cell of its own text (inline, str, an unreadable number) that a
  // later cell of the same column replaced left its text number behind, and the row read a text
  // past the end of its list. The later cell wins, whatever the kinds.
  ZipWriter z = workbook_without_sheet();
  z.stored(
      "xl/worksheets/sheet1.xml",
      "<worksheet><sheetData><row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>dt</t></is></c>"
      "<c r=\"B1\" t=\"inlineStr\"><is><t>n</t></is></c></row>"
      "<row r=\"2\"><c r=\"A2\" t=\"str\"><v>first</v></c><c r=\"A2\"><v>987654</v></c>"
      "<c r=\"B2\" t=\"str\"><v>x</v></c><c r=\"B2\" t=\"str\"><v>y</v></c><c r=\"B2\" t=\"inlineStr\"><is><t>last</t></is></c></row>"
      "</sheetData></worksheet>");
  ParsedFile p = parse_file(z.finish(), "repeat.xlsx");
  ASSERT_EQ(p.rows.size(), 1u);
  EXPECT_EQ(p.rows[0].cells[0].kind, CellKind::integer);
  EXPECT_EQ(p.rows[0].cells[0].i, 987654);
  EXPECT_EQ(text_form(p.rows[0].cells[1]), "last");
  // The input the fuzzer stopped on is read or refused with a message.
  try {
    parse_file(file_bytes(std::string(FIXTURES_DIR) + "/hostile/xlsx_repeated_cell.xlsx"), "fuzz.xlsx");
  } catch (const std::runtime_error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("Файл XLSX")) << e.what();
  }
}

TEST(HostileFiles, XlsxCellsAreBoundedAndDoctypesRefused) {
  auto book = [](const std::string& shared, const std::string& rows) {
    ZipWriter z;
    z.stored("_rels/.rels",
             "<Relationships><Relationship Id=\"rId1\" Type=\"x/officeDocument\" Target=\"xl/workbook.xml\"/>"
             "</Relationships>");
    z.stored("xl/workbook.xml",
             "<workbook xmlns:r=\"r\"><sheets><sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>");
    z.stored("xl/_rels/workbook.xml.rels",
             "<Relationships><Relationship Id=\"rId1\" Type=\"x/worksheet\" Target=\"worksheets/sheet1.xml\"/>"
             "<Relationship Id=\"rId2\" Type=\"x/sharedStrings\" Target=\"sharedStrings.xml\"/></Relationships>");
    z.stored("xl/sharedStrings.xml", shared);
    z.stored("xl/worksheets/sheet1.xml", "<worksheet><sheetData><row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c></row>" +
                                             rows + "</sheetData></worksheet>");
    return z.finish();
  };
  const std::string cell_limit(128 * 1024, 'x');
  const std::string shared =
      "<sst><si><t>site</t></si><si><t>" + cell_limit + "</t></si><si><t>" + cell_limit + "</t><t>y</t></si></sst>";
  auto row = [](int r, const std::string& cell) {
    return "<row r=\"" + std::to_string(r) + "\"><c r=\"A" + std::to_string(r) + "\" " + cell + "</c></row>";
  };
  struct Case {
    const char* name;
    std::string file;
    std::string error;  // "" when read
  } cases[] = {
      {"a shared text as long as a cell can be, beside a longer one unused", book(shared, row(2, "t=\"s\"><v>1</v>")),
       ""},
      {"a longer shared text, used", book(shared, row(2, "t=\"s\"><v>1</v>") + row(7, "t=\"s\"><v>2</v>")),
       "Строка 7 листа XLSX: значение ячейки длиннее 128 КиБ"},
      {"a longer inline text", book(shared, row(3, "t=\"inlineStr\"><is><t>" + cell_limit + "y</t></is>")),
       "Строка 3 листа XLSX: значение ячейки длиннее 128 КиБ"},
      {"a document type in the shared strings",
       book("<!DOCTYPE sst [<!ENTITY e \"site\">]><sst><si><t>&e;</t></si></sst>", ""),
       "Файл XLSX не принят: его XML содержит объявление типа документа (DOCTYPE)"},
  };
  for (const Case& c : cases) {
    try {
      ParsedFile p = parse_file(c.file, "book.xlsx");
      EXPECT_EQ(c.error, "") << c.name;
      ASSERT_EQ(p.headers, std::vector<std::string>{"site"}) << c.name;
      ASSERT_FALSE(p.rows.empty()) << c.name;
      EXPECT_EQ(p.rows[0].cells[0].s.size(), cell_limit.size()) << c.name;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.name;
    }
  }
}

TEST(HostileFiles, XlsxMarkupLongerThanACellIsRefusedAtOnce) {
  // One tag, comment or instruction of 128 MiB in a sheet of about 1 MB: the XML reader scanned
  // the unfinished token again with every chunk (minutes for this file). Now it is refused as soon
  // as it passes the length of a cell; one just under that is read.
  const std::string header_row = "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>dt</t></is></c></row>";
  auto sheet_with_run = [&](const std::string& prefix, uint64_t run, const std::string& suffix) {
    ZipWriter z = workbook_without_sheet();
    std::string head = "<worksheet><sheetData>" + header_row + prefix;
    std::string tail = suffix + "<row r=\"2\"><c r=\"A2\"><v>7</v></c></row></sheetData></worksheet>";
    // the checksum is looked at only when the part is read to its end
    uint32_t crc = run < (1u << 20) ? crc32_of(head + std::string(run, ' ') + tail) : 0;
    z.add("xl/worksheets/sheet1.xml", deflate_blank_run(head, run, tail), 8, crc,
          static_cast<uint32_t>(head.size() + run + tail.size()));
    return z.finish();
  };
  const uint64_t huge = 128ull << 20;
  const std::string refused = "Файл XLSX не принят: в части xl/worksheets/sheet1.xml тег или атрибут длиннее 128 КиБ";
  struct Case {
    const char* name;
    std::string prefix, suffix;
    uint64_t run;
    std::string error;  // "" when read
  } cases[] = {
      {"an attribute of 128 MiB", "<row r=\"9\"><c r=\"A9\" x=\"", "\"/></row>", huge, refused},
      {"a comment of 128 MiB", "<!--", "-->", huge, refused},
      {"an instruction of 128 MiB", "<?x", "?>", huge, refused},
      {"blanks inside a tag", "<row r=\"9\"", "/>", huge, refused},
      {"an attribute of 100 KiB", "<row r=\"9\"><c r=\"A9\" x=\"", "\"/></row>", 100 << 10, ""},
  };
  for (const Case& c : cases) {
    std::string file = sheet_with_run(c.prefix, c.run, c.suffix);
    EXPECT_LT(file.size(), 2u << 20) << c.name;
    auto t0 = std::chrono::steady_clock::now();
    try {
      ParsedFile p = parse_file(file, "markup.xlsx");
      EXPECT_EQ(c.error, "") << c.name;
      ASSERT_EQ(p.rows.size(), 1u) << c.name;
      EXPECT_EQ(p.rows[0].cells[0].i, 7) << c.name;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.name;
    }
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // generous: the fault took minutes; the refusal takes milliseconds
    EXPECT_LT(took, 2.0) << c.name;
    std::printf("%-26s %.3f s\n", c.name, took);
  }
}

TEST(HostileFiles, JsonRowsAcrossTheReadersChunks) {
  // The JSON reader takes the text a few megabytes at a time: strings, names and numbers cut at
  // a chunk's end read whole, in every shape of file.
  std::vector<std::string> texts;
  for (int k = 0; k < 9000; ++k) texts.push_back(std::to_string(k) + std::string(1000 + k % 7, 'a' + k % 26));
  std::string strings = "[", objects = "[";
  for (size_t k = 0; k < texts.size(); ++k) {
    strings += (k ? ", \"" : "\"") + texts[k] + "\"";
    objects +=
        std::string(k ? ", " : "") + "{\"n" + texts[k] + "\": " + std::to_string(k) + ", \"t\": \"" + texts[k] + "\"}";
  }
  strings += "]", objects += "]";
  ASSERT_GT(strings.size(), 8u << 20);
  struct Case {
    const char* name;
    std::string doc;
    bool objects;
  } cases[] = {
      {"an array of texts", strings, false},
      {"an array of objects", objects, true},
      {"rows under a name, after a false start", "{\"rows\": 1, \"x\": [1], \"rows\": " + objects + "}", true},
      {"detections", "{\"detections\": " + strings + ", \"rows\": {}}", false},
  };
  for (const Case& c : cases) {
    ParsedFile p = parse_file(c.doc, "x.json");
    ASSERT_EQ(p.rows.size(), texts.size()) << c.name;
    for (size_t k = 0; k < texts.size(); ++k) {
      const ParsedRow& row = p.rows[k];
      if (!c.objects) {
        ASSERT_EQ(row.cells[0].s, texts[k]) << c.name << " row " << k;
        continue;
      }
      ASSERT_EQ(row.names.size(), 2u) << c.name;
      ASSERT_EQ(row.names[0], "n" + texts[k]) << c.name << " row " << k;
      ASSERT_EQ(row.cells[0].i, static_cast<int64_t>(k)) << c.name;
      ASSERT_EQ(row.cells[1].s, texts[k]) << c.name << " row " << k;
    }
    EXPECT_EQ(p.headers.size(), c.objects ? 201u : 1u) << c.name;  // names of the first 200 rows, and "t"
  }
}
