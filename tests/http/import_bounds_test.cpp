// Imports against the real server that must not take the machine: a workbook of one huge tag,
// a client that goes away during a commit, the same failing file committed again, and the memory
// of a large JSON upload.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "common/json.h"
#include "support/import_files.h"
#include "support/server.h"
#include "support/zip_writer.h"

using namespace vantelor;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Processor time of a process so far, in clock ticks.
long cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int k = 3; k <= 15 && rest >> field; ++k) {
    if (k == 14) utime = std::stol(field);
    if (k == 15) stime = std::stol(field);
  }
  return utime + stime;
}

// Seconds until the process has used no processor time for 300 ms (at most `limit`).
double seconds_until_idle(pid_t pid, double limit) {
  auto t0 = Clock::now();
  long last = cpu_ticks(pid);
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    long now = cpu_ticks(pid);
    if (now == last || seconds_since(t0) > limit) return seconds_since(t0) - 0.3;
    last = now;
  }
}

json::object parse_object(const std::string& body) { return json::parse(body).as_object(); }

std::string error_of(const HttpAnswer& a) {
  json::object o = parse_object(a.body);
  return o.contains("error") ? std::string(o["error"].as_string()) : "";
}

std::string preview_body(const std::string& filename, const std::string& bytes) {
  return json_bytes(json::object{{"filename", filename}, {"content_b64", base64_encode(bytes)}});
}

std::string token_of(const HttpAnswer& preview) {
  EXPECT_EQ(preview.status, 200) << preview.body.substr(0, 300);
  return std::string(parse_object(preview.body)["token"].as_string());
}

int64_t stored_rows(TestServer& s, const std::string& cookie) {
  return parse_object(s.get("/api/demo/state", cookie).body)["count"].to_number<int64_t>();
}

// A CSV of n good rows.
std::string csv_rows(size_t n) {
  std::string s = "datetime;gender;age;site\n";
  s.reserve(n * 40 + 64);
  for (size_t k = 0; k < n; ++k) s += "2026-06-0" + std::to_string(1 + k % 9) + " 10:00:00;F;34;Магазин 1\n";
  return s;
}

}  // namespace

TEST(ImportBounds, HugeMarkupInAWorkbookIsRefusedAtOnce) {
  // One attribute of 128 MiB in a workbook of about 1 MB held a core for two minutes.
  TestServer s;
  std::string cookie = s.login();
  const std::string head =
      "<worksheet><sheetData><row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>dt</t></is></c></row>"
      "<row r=\"2\"><c r=\"A2\" x=\"";
  const std::string tail = "\"/></row></sheetData></worksheet>";
  const uint64_t run = 128ull << 20;
  ZipWriter z = workbook_without_sheet();
  z.add("xl/worksheets/sheet1.xml", deflate_blank_run(head, run, tail), 8, 0,
        static_cast<uint32_t>(head.size() + run + tail.size()));
  std::string file = z.finish();
  auto t0 = Clock::now();
  HttpAnswer a = s.post("/api/import/preview", preview_body("attr.xlsx", file), cookie);
  double took = seconds_since(t0);
  std::printf("%zu KB workbook with a 128 MiB attribute: %d in %.3f s\n", file.size() >> 10, a.status, took);
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(error_of(a), "Файл XLSX не принят: в части xl/worksheets/sheet1.xml тег или атрибут длиннее 128 КиБ");
  EXPECT_LT(took, 2.0);  // generous: the fault took minutes
}

TEST(ImportBounds, ACommitEndsWhenItsClientGoesAway) {
  TestServer s;
  std::string cookie = s.login();
  // long enough that its commit takes seconds
  std::string token = token_of(s.post("/api/import/preview", preview_body("big.csv", csv_rows(400000)), cookie));
  const std::string commit = "{\"token\": \"" + token + "\"}";

  int fd = connect_to(s.port);
  std::string req = "POST /api/import/commit HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port) +
                    "\r\nContent-Type: application/json\r\nCookie: " + cookie +
                    "\r\nContent-Length: " + std::to_string(commit.size()) + "\r\n\r\n" + commit;
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the work has begun
  ::close(fd);
  double idle = seconds_until_idle(s.pid, 30);
  std::printf("server idle %.2f s after its client went away\n", idle);
  EXPECT_LT(idle, 2.0);
  EXPECT_EQ(stored_rows(s, cookie), 0) << "the stopped commit wrote nothing";

  // The file is still staged: the same commit, waited for, imports it whole.
  auto t0 = Clock::now();
  HttpAnswer done = parse_answer(exchange_raw(s.port, req, 300000));
  double full = seconds_since(t0);
  std::printf("the whole commit: %d in %.2f s\n", done.status, full);
  EXPECT_EQ(done.status, 200) << done.body.substr(0, 300);
  EXPECT_EQ(stored_rows(s, cookie), 400000);
  EXPECT_GT(full, idle) << "the commit was too quick to show that it was stopped";
}

TEST(ImportBounds, AFailedFileAnswersItsNextCommitFromMemory) {
  TestServer s;
  std::string cookie = s.login();
  // good rows, then a site name longer than any name may be: the commit fails at the end
  std::string file = csv_rows(300000) + "2026-06-01 10:00:00;F;34;" + std::string(5000, 'x') + "\n";
  std::string token = token_of(s.post("/api/import/preview", preview_body("bad.csv", file), cookie));
  const std::string commit = "{\"token\": \"" + token + "\"}";
  const std::string expected = "Строка 300002: значение поля site длиннее 4096 байт";

  auto t0 = Clock::now();
  HttpAnswer first = s.post("/api/import/commit", commit, cookie);
  double first_s = seconds_since(t0);
  EXPECT_EQ(first.status, 400);
  EXPECT_EQ(error_of(first), expected);

  // The staged bytes are made good behind the server's back: a commit that read them again
  // would succeed, so the same answer shows that the remembered failure was given.
  fs::path staged = s.home.path / "data" / "tmp" / (token + ".bin");
  ASSERT_TRUE(fs::exists(staged));
  {
    std::ofstream out(staged, std::ios::binary | std::ios::trunc);
    out << csv_rows(3);
  }
  t0 = Clock::now();
  HttpAnswer second = s.post("/api/import/commit", commit, cookie);
  double second_s = seconds_since(t0);
  std::printf("failed commit %.3f s, the same again %.3f s\n", first_s, second_s);
  EXPECT_EQ(second.status, 400);
  EXPECT_EQ(error_of(second), expected);
  EXPECT_EQ(stored_rows(s, cookie), 0);

  // Another mapping reads the file again.
  HttpAnswer mapped = s.post("/api/import/commit",
                             "{\"token\": \"" + token +
                                 "\", \"mapping\": {\"datetime\": \"datetime\", \"gender\": \"gender\", \"age\": "
                                 "\"age\", \"site\": \"site\"}}",
                             cookie);
  EXPECT_EQ(mapped.status, 200) << mapped.body.substr(0, 300);
  EXPECT_EQ(stored_rows(s, cookie), 3);
}

TEST(ImportBounds, AJsonUploadIsReadAsAStreamOfRows) {
  // [0,0,0,...] of 40 MiB took 1.1 GB, 29 times its size, as one document.
  TestServer s;
  std::string cookie = s.login();
  const size_t size = 40u << 20;
  std::string body;
  {
    std::string doc = "[";
    doc.reserve(size + 2);
    while (doc.size() < size) doc += "0,";
    doc += "0]";
    body = preview_body("zeros.json", doc);
  }
  HttpAnswer a = s.post("/api/import/preview", body, cookie);
  ASSERT_EQ(a.status, 200) << a.body.substr(0, 300);
  EXPECT_EQ(parse_object(a.body)["rows_total"].to_number<int64_t>(), static_cast<int64_t>(size / 2 + 1));
  long peak_kib = status_kib(s.pid, "VmHWM:");
  std::printf("40 MiB JSON preview: server peak %ld MiB\n", peak_kib >> 10);
  // the request itself (its Base64 text and the decoded bytes) is most of it
  EXPECT_LT(peak_kib, 4 * static_cast<long>(size >> 10));
}

TEST(ImportBounds, OneImportAtATimeForASession) {
  TestServer s;
  std::string cookie = s.login(), other = s.login();
  std::string token = token_of(s.post("/api/import/preview", preview_body("big.csv", csv_rows(400000)), cookie));
  const std::string commit = "{\"token\": \"" + token + "\"}";
  auto running = std::async(std::launch::async, [&] {
    std::string req = "POST /api/import/commit HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port) +
                      "\r\nContent-Type: application/json\r\nCookie: " + cookie +
                      "\r\nContent-Length: " + std::to_string(commit.size()) + "\r\n\r\n" + commit;
    return parse_answer(exchange_raw(s.port, req, 300000));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the commit is at work
  HttpAnswer busy = s.post("/api/import/preview", preview_body("a.csv", csv_rows(3)), cookie);
  HttpAnswer elsewhere = s.post("/api/import/preview", preview_body("a.csv", csv_rows(3)), other);
  HttpAnswer done = running.get();
  ASSERT_EQ(done.status, 200) << done.body.substr(0, 300);
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(error_of(busy), "В этом сеансе уже идёт загрузка или импорт файла, дождитесь его окончания");
  EXPECT_EQ(elsewhere.status, 200) << "another session waits for nobody";
  EXPECT_EQ(s.post("/api/import/preview", preview_body("a.csv", csv_rows(3)), cookie).status, 200)
      << "the session is free again";
}
