// Import file readers: the committed fixtures (written by real programs) and small hand-made
// files for the rules the fixtures do not reach.
#include <gtest/gtest.h>
#include <zip.h>

#include <fstream>
#include <sstream>

#include "importing/readers.h"
#include "support/import_files.h"
#include "support/temp_dir.h"

using namespace vantelor;

namespace {

ParsedFile parse_fixture(const std::string& name) { return parse_file(import_fixture(name), name); }

// The cell under a name, or a marker when the row has no such column.
std::string cell(const ParsedRow& row, std::string_view name) {
  for (size_t k = 0; k < row.names.size(); ++k)
    if (row.names[k] == name) return text_form(row.cells[k]);
  return "<absent>";
}
CellKind kind(const ParsedRow& row, std::string_view name) {
  for (size_t k = 0; k < row.names.size(); ++k)
    if (row.names[k] == name) return row.cells[k].kind;
  return CellKind::null;
}
std::vector<std::string> names_of(const ParsedRow& row) { return {row.names.begin(), row.names.end()}; }

// A workbook put together from XML parts, written with libzip.
std::string make_xlsx(const std::string& sheet_xml, const std::string& shared_strings = "",
                      const std::string& workbook_extra = "") {
  TempDir dir;
  std::string path = (dir.path / "book.xlsx").string();
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  std::vector<std::pair<std::string, std::string>> parts = {
      {"_rels/.rels",
       "<Relationships><Relationship Id=\"rId1\" "
       "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
       "Target=\"xl/workbook.xml\"/></Relationships>"},
      {"xl/workbook.xml", "<workbook xmlns:r=\"r\">" + workbook_extra +
                              "<sheets><sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>"},
      {"xl/_rels/workbook.xml.rels",
       "<Relationships><Relationship Id=\"rId1\" Type=\"x/worksheet\" Target=\"worksheets/sheet1.xml\"/>"
       "<Relationship Id=\"rId2\" Type=\"x/sharedStrings\" Target=\"sharedStrings.xml\"/></Relationships>"},
      {"xl/worksheets/sheet1.xml", "<worksheet>" + sheet_xml + "</worksheet>"},
      {"xl/sharedStrings.xml", "<sst>" + shared_strings + "</sst>"},
  };
  for (auto& [name, body] : parts) {
    zip_source_t* src = zip_source_buffer(z, body.data(), body.size(), 0);
    zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE);
  }
  zip_close(z);
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

ParsedFile parse_text(const std::string& text, const std::string& name = "x.csv") { return parse_file(text, name); }

}  // namespace

TEST(ImportReaders, ReaderChoiceByExtension) {
  struct Case {
    const char* name;
    const char* ext;
  } cases[] = {{"data.TXT", ".txt"}, {"report.XLSM", ".xlsm"}, {"upload.dat", ".dat"}, {"noext", ""},
               {".hidden", ""},      {"dir.v2/file", ""},      {"a/b.Json", ".json"},  {"x.tar.XLS", ".xls"}};
  for (const auto& c : cases) EXPECT_EQ(file_extension(c.name), c.ext) << c.name;
  const std::string text = "Дата;Пол\n2026-06-01 10:00;Ж\n";
  EXPECT_EQ(parse_file(text, "data.TXT").rows.size(), 1u);
  EXPECT_EQ(parse_file(text, "noext").rows.size(), 1u);
  EXPECT_THROW(parse_file(text, "report.XLSM"), std::runtime_error);  // not a zip: the XLSX reader refuses it
  EXPECT_THROW(parse_file(text, "a.json"), std::runtime_error);
}

TEST(ImportReaders, TextDecoding) {
  EXPECT_EQ(read_text_bytes("\xEF\xBB\xBFПол"), "Пол");
  EXPECT_EQ(read_text_bytes("\xCF\xEE\xEB"), "Пол");                         // code page 1251
  EXPECT_EQ(read_text_bytes("\x98\xCF"), "\xEF\xBF\xBD\xEF\xBF\xBD");        // 0x98 is undefined there: UTF-8 repaired
  EXPECT_EQ(read_text_bytes("\xEF\xBB\xBF\xEF\xBB\xBFx"), "\xEF\xBB\xBFx");  // one mark only
}

TEST(ImportReaders, DelimitedFixtures) {
  ParsedFile semi = parse_fixture("events_semicolon_utf8.csv");
  ASSERT_EQ(semi.headers.size(), 11u);
  EXPECT_EQ(semi.headers[0], "Дата/время");  // the byte-order mark is gone
  ASSERT_EQ(semi.rows.size(), 30u);
  EXPECT_EQ(cell(semi.rows[17], "Объект"), "ТЦ \"Речной\", корпус Б");
  EXPECT_EQ(cell(semi.rows[0], "Качество"), "0,94");
  EXPECT_EQ(cell(semi.rows[14], "Пол"), "");

  // The code page 1251 file holds the same cells, comma-separated with quotes.
  ParsedFile cp = parse_fixture("events_cp1251.csv");
  EXPECT_EQ(cp.headers, semi.headers);
  ASSERT_EQ(cp.rows.size(), semi.rows.size());
  for (size_t r = 0; r < cp.rows.size(); ++r)
    for (const auto& h : semi.headers) EXPECT_EQ(cell(cp.rows[r], h), cell(semi.rows[r], h)) << r << " " << h;

  ParsedFile tab = parse_fixture("events_tab_en.txt");  // CR LF, four blank lines (one of tabs only)
  ASSERT_EQ(tab.rows.size(), 30u);
  EXPECT_EQ(tab.headers.front(), "datetime");
  EXPECT_EQ(cell(tab.rows[3], "datetime"), "2026-06-01T10:18:41.250+03:00");
  EXPECT_EQ(cell(tab.rows[17], "site"), "ТЦ \"Речной\", корпус Б");

  ParsedFile pipe = parse_fixture("events_pipe_noheader.txt");
  EXPECT_EQ(pipe.headers, (std::vector<std::string>{"datetime", "gender", "age", "extra_4", "extra_5", "extra_6",
                                                    "extra_7", "extra_8", "extra_9", "extra_10", "extra_11"}));
  ASSERT_EQ(pipe.rows.size(), 30u);
  EXPECT_EQ(cell(pipe.rows[0], "datetime"), "2026-06-01 10:15:22");  // the first line is data
  EXPECT_EQ(pipe.rows[25].cells.size(), 11u);                        // its twelfth cell is dropped
  EXPECT_EQ(cell(pipe.rows[25], "extra_11"), "0.8");
  EXPECT_EQ(cell(pipe.rows[28], "extra_5"), "R-CAM-1");
  EXPECT_EQ(cell(pipe.rows[28], "extra_6"), "");  // a short line fills with empty texts
  EXPECT_EQ(cell(pipe.rows[17], "extra_4"), "ТЦ \"Речной\", корпус Б");
}

TEST(ImportReaders, DelimitedRules) {
  // Headerless: three fixed names, then extra_N by position; long records are cut, short filled.
  ParsedFile p = parse_text("2026-06-01 10:00:00;F;34;a;b\n2026-06-01;M;1;2;3;4;5\n2026-06-02;F\n");
  EXPECT_EQ(p.headers, (std::vector<std::string>{"datetime", "gender", "age", "extra_4", "extra_5"}));
  ASSERT_EQ(p.rows.size(), 3u);
  EXPECT_EQ(cell(p.rows[0], "datetime"), "2026-06-01 10:00:00");
  EXPECT_EQ(cell(p.rows[1], "extra_5"), "3");
  EXPECT_EQ(p.rows[1].cells.size(), 5u);
  EXPECT_EQ(cell(p.rows[2], "age"), "");
  EXPECT_EQ(parse_text("2026-06-01 10:00:00;F\n").headers, (std::vector<std::string>{"datetime", "gender", "age"}));

  // A header needs one cell that is an alias; other names are kept as written (trimmed).
  p = parse_text("Дата;Пол;Возраст; Примечание \n2026-06-01 10:00;Ж;34;ok\n");
  EXPECT_EQ(p.headers.back(), "Примечание");
  EXPECT_EQ(cell(p.rows[0], "Примечание"), "ok");

  // A quoted line break splits the record: quoting never spans lines.
  p = parse_text("date,note\n2026-06-01,\"a\nb\"\n");
  ASSERT_EQ(p.rows.size(), 2u);
  EXPECT_EQ(cell(p.rows[0], "note"), "a");
  EXPECT_EQ(cell(p.rows[1], "date"), "b\"");

  // Every line-break kind, blank lines anywhere.
  p = parse_text(
      "date|g\r\n1|a\r2|b\x0b"
      "3|c\x0c"
      "4|d\x1c"
      "5|e\x1d"
      "6|f\x1e"
      "7|g\xC2\x85"
      "8|h\xE2\x80\xA8"
      "9|i\xE2\x80\xA9"
      " \t\n\n10|j");
  ASSERT_EQ(p.rows.size(), 10u);
  EXPECT_EQ(cell(p.rows[9], "g"), "j");

  // Doubled quotes, text after a closing quote, a quote inside an unquoted field.
  p = parse_text("date;note;x\n1;\"say \"\"hi\"\"\";a\"b\n2;\"q\"tail;\n");
  EXPECT_EQ(cell(p.rows[0], "note"), "say \"hi\"");
  EXPECT_EQ(cell(p.rows[0], "x"), "a\"b");
  EXPECT_EQ(cell(p.rows[1], "note"), "qtail");
  EXPECT_EQ(cell(p.rows[1], "x"), "");

  // Blanks after every delimiter are skipped; single quotes can be the quote character.
  p = parse_text("date, gender, age\n2026-06-01 10:00, F, 34\n");
  EXPECT_EQ(cell(p.rows[0], "gender"), "F");
  p = parse_text("date,note\n1,'a,b'\n2,'c,d'\n");
  EXPECT_EQ(cell(p.rows[0], "note"), "a,b");

  // Repeated names keep their first place and the later column's value.
  p = parse_text("Пол;Пол;age\nж;м;1\n");
  EXPECT_EQ(p.headers, (std::vector<std::string>{"Пол", "Пол", "age"}));
  EXPECT_EQ(names_of(p.rows[0]), (std::vector<std::string>{"Пол", "age"}));
  EXPECT_EQ(cell(p.rows[0], "Пол"), "м");

  // Nothing but blank lines: no headers, no rows.
  p = parse_text(" \n\t\n");
  EXPECT_TRUE(p.headers.empty());
  EXPECT_TRUE(p.rows.empty());
  EXPECT_TRUE(parse_text("").headers.empty());
}

TEST(ImportReaders, FallbackDialectIsChosenPerFile) {
  // Neither sample gives a steady field count, so the fallback decides, afresh for each file.
  ParsedFile semi = parse_text("x;y\nz\nw\n");
  EXPECT_EQ(cell(semi.rows[0], "datetime"), "x");
  EXPECT_EQ(cell(semi.rows[0], "gender"), "y");
  ParsedFile comma = parse_text("x,y\nz\nw\n");
  EXPECT_EQ(cell(comma.rows[0], "gender"), "y");
  ParsedFile tab = parse_text("x\ty\nz\nw\n");
  EXPECT_EQ(cell(tab.rows[0], "gender"), "y");
}

TEST(ImportReaders, JsonShapes) {
  ParsedFile rows = parse_fixture("events_rows.json");
  ASSERT_EQ(rows.rows.size(), 30u);
  EXPECT_EQ(rows.headers.size(), 13u);
  EXPECT_EQ(rows.headers[11], "verified");
  EXPECT_EQ(cell(rows.rows[0], "bbox"), "[412, 118, 64, 160]");
  EXPECT_EQ(kind(rows.rows[0], "verified"), CellKind::boolean);
  EXPECT_EQ(cell(rows.rows[2], "verified"), "<absent>");  // rows keep their own members
  EXPECT_EQ(kind(rows.rows[9], "duration_sec"), CellKind::real);

  ParsedFile list = parse_fixture("events_list.json");
  EXPECT_EQ(list.headers,
            (std::vector<std::string>{"timestamp", "gender", "age", "site", "camera", "zone", "event", "visitor_id",
                                      "group_id", "duration", "confidence", "camera_id", "visitor", "comment"}));
  EXPECT_EQ(cell(list.rows[5], "age"), "<absent>");
  EXPECT_EQ(kind(list.rows[0], "timestamp"), CellKind::integer);
  EXPECT_EQ(cell(list.rows[28], "comment"), "пол не определён");

  ParsedFile numbers = parse_fixture("events_numbers.json");
  EXPECT_EQ(numbers.headers, std::vector<std::string>{"value"});
  ASSERT_EQ(numbers.rows.size(), 11u);
  EXPECT_EQ(cell(numbers.rows[10], "value"), "46174.427337963");

  EXPECT_EQ(parse_text("{\"a\": 1, \"b\": [2]}", "x.json").rows.size(), 1u);  // an object is one row
  EXPECT_EQ(parse_text("{\"detections\": [{\"a\": 1}, 5]}", "x.json").headers,
            (std::vector<std::string>{"a", "value"}));
  EXPECT_EQ(parse_text("{\"rows\": 5, \"detections\": [{}]}", "x.json").rows.size(), 1u);
  EXPECT_TRUE(parse_text("\"text\"", "x.json").rows.empty());
  EXPECT_EQ(cell(parse_text("[18446744073709551615]", "x.json").rows[0], "value"), "18446744073709551615");

  // Names that first appear after row 200 are no column names, but stay in their rows.
  std::string many = "[";
  for (int k = 0; k < 201; ++k) many += std::string(k ? ", " : "") + (k == 200 ? "{\"late\": 1}" : "{\"a\": 1}");
  ParsedFile late = parse_text(many + "]", "x.json");
  EXPECT_EQ(late.headers, std::vector<std::string>{"a"});
  EXPECT_EQ(cell(late.rows[200], "late"), "1");

  try {
    parse_text("{\"a\": ", "x.json");
    FAIL() << "a syntax error must fail";
  } catch (const std::runtime_error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("Некорректный JSON: ")) << e.what();
  }
}

TEST(ImportReaders, XlsxFixtures) {
  ParsedFile x = parse_fixture("events.xlsx");  // the second sheet is the active one
  EXPECT_EQ(x.headers,
            (std::vector<std::string>{"Дата/время", "Пол", "col_3", "Объект", "Камера", "Зона", "Тип события",
                                      "Код посетителя", "Код группы", "Длительность", "Качество", "Проверено"}));
  ASSERT_EQ(x.rows.size(), 30u);  // the three blank rows are skipped
  EXPECT_EQ(kind(x.rows[0], "Дата/время"), CellKind::datetime);
  EXPECT_EQ(cell(x.rows[0], "Дата/время"), "2026-06-01 10:15:22");
  EXPECT_EQ(kind(x.rows[11], "Дата/время"), CellKind::time);
  EXPECT_EQ(cell(x.rows[11], "Дата/время"), "11:41:55");
  EXPECT_EQ(cell(x.rows[16], "Дата/время"), "31.06.2026 12:30");
  EXPECT_EQ(kind(x.rows[4], "Длительность"), CellKind::integer);  // a formula gives its stored result
  EXPECT_EQ(cell(x.rows[4], "Длительность"), "1260");
  EXPECT_EQ(cell(x.rows[9], "Длительность"), "340.5");
  EXPECT_EQ(cell(x.rows[5], "Качество"), "0.87");  // a percent format is no date
  EXPECT_EQ(cell(x.rows[10], "Качество"), "95%");
  EXPECT_EQ(cell(x.rows[0], "Проверено"), "True");
  EXPECT_EQ(cell(x.rows[14], "Проверено"), "False");
  EXPECT_EQ(kind(x.rows[2], "Проверено"), CellKind::null);
  EXPECT_EQ(cell(x.rows[0], "col_3"), "34");

  ParsedFile y = parse_fixture("events_1904.xlsx");
  ASSERT_EQ(y.rows.size(), 30u);
  EXPECT_EQ(cell(y.rows[0], "ДатаВремя"), "2026-06-01 10:15:22");
  EXPECT_EQ(cell(y.rows[29], "ДатаВремя"), "2026-06-02 11:20:40");
}

TEST(ImportReaders, XlsxRules) {
  // Inline strings, a blank header cell, an absent one, cells beyond the header width, short rows.
  std::string sheet =
      "<sheetData>"
      "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t> dt </t></is></c><c r=\"B1\" t=\"inlineStr\"><is><t> </t></is></c>"
      "<c r=\"D1\" t=\"s\"><v>0</v></c></row>"
      "<row r=\"2\"><c r=\"A2\" t=\"str\"><v>x</v></c><c r=\"F2\"><v>9</v></c></row>"
      "<row r=\"3\"><c r=\"B3\" t=\"inlineStr\"><is><t>   </t></is></c></row>"
      "<row r=\"5\"><c r=\"C5\" t=\"e\"><v>#DIV/0!</v></c><c r=\"D5\"><v>1.5E3</v></c></row>"
      "</sheetData>";
  ParsedFile p = parse_text(make_xlsx(sheet, "<si><r><t>А</t></r><r><t>Б</t></r><rPh><t>x</t></rPh></si>"), "b.xlsx");
  EXPECT_EQ(p.headers, (std::vector<std::string>{"dt", "", "col_3", "АБ"}));
  ASSERT_EQ(p.rows.size(), 2u);  // row 3 holds only blanks
  EXPECT_EQ(cell(p.rows[0], "dt"), "x");
  EXPECT_EQ(kind(p.rows[0], "АБ"), CellKind::null);
  EXPECT_EQ(cell(p.rows[1], "col_3"), "#DIV/0!");
  EXPECT_EQ(kind(p.rows[1], "АБ"), CellKind::real);

  // The header row is absent: every name is col_N, as wide as the sheet's dimension.
  p = parse_text(
      make_xlsx("<dimension ref=\"A1:B3\"/><sheetData><row r=\"3\"><c r=\"B3\"><v>1</v></c></row></sheetData>"),
      "b.xlsx");
  EXPECT_EQ(p.headers, (std::vector<std::string>{"col_1", "col_2"}));
  EXPECT_EQ(p.rows.size(), 1u);

  // A sheet without rows gives nothing.
  p = parse_text(make_xlsx("<sheetData/>"), "b.xlsx");
  EXPECT_TRUE(p.headers.empty());
  EXPECT_TRUE(p.rows.empty());
}

TEST(ImportReaders, XlsxWorkIsBounded) {
  // A sheet that claims the whole grid and writes its last cell: read at once, without a
  // million empty rows being walked.
  std::string far = make_xlsx(
      "<dimension ref=\"A1:XFD1048576\"/><sheetData><row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>dt</t></is></c>"
      "</row><row r=\"1048576\"><c r=\"XFD1048576\"><v>1</v></c></row></sheetData>");
  ParsedFile p = parse_text(far, "b.xlsx");
  EXPECT_EQ(p.headers.size(), 16384u);
  ASSERT_EQ(p.rows.size(), 1u);
  EXPECT_EQ(cell(p.rows[0], "col_16384"), "1");

  // Unpacked size and cell count stop at their limits with a clear message.
  std::string rows;
  for (int r = 1; r <= 200; ++r)
    rows += "<row r=\"" + std::to_string(r) + "\"><c><v>" + std::to_string(r) + "</v></c></row>";
  std::string book = make_xlsx("<sheetData>" + rows + "</sheetData>");
  RowHandlers h{[](const std::vector<std::string>&) {}, [](const RowView&) {}};
  XlsxLimits small;
  small.sheet_bytes = 2048;
  try {
    read_xlsx_file(book, h, small);
    FAIL() << "the unpacked sheet is over the limit";
  } catch (const std::runtime_error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("Файл XLSX слишком велик после распаковки")) << e.what();
  }
  XlsxLimits few;
  few.cells = 100;
  EXPECT_THROW(read_xlsx_file(book, h, few), std::runtime_error);
  EXPECT_NO_THROW(read_xlsx_file(book, h, XlsxLimits{}));

  try {
    parse_text("PK\x03\x04 not really", "b.xlsx");
    FAIL() << "a damaged archive must fail";
  } catch (const std::runtime_error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("Файл XLSX повреждён")) << e.what();
  }
}

TEST(ImportReaders, XlsFixture) {
  ParsedFile x = parse_fixture("events.xls");
  EXPECT_EQ(x.headers.front(), "Дата события");
  EXPECT_EQ(x.headers.back(), "Проверено");
  ASSERT_EQ(x.rows.size(), 31u);  // the blank row is a row of empty texts
  EXPECT_EQ(cell(x.rows[0], "Дата события"), "2026-06-01 10:15:22");
  EXPECT_EQ(cell(x.rows[0], "Возраст"), "34.0");                // numbers are floating-point
  EXPECT_EQ(kind(x.rows[11], "Дата события"), CellKind::real);  // a time of day alone keeps its number
  EXPECT_NEAR(x.rows[11].cells[0].d, 0.48744212962963, 1e-9);
  EXPECT_EQ(cell(x.rows[16], "Дата события"), "31.06.2026 12:30");
  for (const auto& c : x.rows[17].cells) EXPECT_EQ(text_form(c), "");
  EXPECT_EQ(kind(x.rows[17], "Пол"), CellKind::text);
  EXPECT_EQ(cell(x.rows[18], "Проверено"), "1.0");  // booleans are 1 and 0
  EXPECT_EQ(cell(x.rows[29], "Проверено"), "0.0");
  EXPECT_THROW(parse_text("not a workbook", "b.xls"), std::runtime_error);
}
