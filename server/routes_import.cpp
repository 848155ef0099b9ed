// Import and export routes: the preview of an upload, its commit (watched, cancelled), the counts
// of the values an import changes, the rows it refused, and the CSV export of the store.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>

#include "common/scope_guard.h"
#include "common/text.h"
#include "importing/export.h"
#include "importing/progress.h"
#include "importing/staging.h"
#include "importing/warnings.h"
#include "reports/engine/snapshot.h"
#include "reports/import_errors.h"
#include "server/routes.h"
#include "server/work_slots.h"
#include "store/db.h"

namespace vantelor {

namespace fs = std::filesystem;

namespace {

// Uploads parsed at once: each is held in memory, with its decoded bytes, until its file is
// parsed and staged. More are told to come back instead of queueing with their bodies. The
// place is taken once the body has arrived, so that uploads still trickling in hold none.
constexpr int kLargeBodies = 2;
std::atomic<int> g_large_bodies{0};

struct LargeBodyPermit {
  bool held = ++g_large_bodies <= kLargeBodies;
  LargeBodyPermit() {
    if (!held) --g_large_bodies;
  }
  ~LargeBodyPermit() {
    if (held) --g_large_bodies;
  }
  LargeBodyPermit(const LargeBodyPermit&) = delete;
  LargeBodyPermit& operator=(const LargeBodyPermit&) = delete;
};

// The sessions with a preview or a commit in progress: one at a time per session, so that one
// client cannot hold every work slot with imports of its own, nor several bodies in memory.
std::mutex g_importing_mutex;
std::set<std::string> g_importing;

class SessionImport {
 public:
  explicit SessionImport(std::string sid) : sid_(std::move(sid)) {
    std::lock_guard lock(g_importing_mutex);
    if (!g_importing.insert(sid_).second)
      throw ClientError(Fault::conflict, "В этом сеансе уже идёт загрузка или импорт файла, дождитесь его окончания");
  }
  ~SessionImport() {
    std::lock_guard lock(g_importing_mutex);
    g_importing.erase(sid_);
  }
  SessionImport(const SessionImport&) = delete;
  SessionImport& operator=(const SessionImport&) = delete;

 private:
  std::string sid_;
};

// The batch_id parameter of the import routes.
int64_t batch_id_param(const QueryParams& q) {
  const std::string id = param_text(q, "batch_id");
  if (id.empty() || id.size() > 18 || id.find_first_not_of("0123456789") != std::string::npos)
    throw ClientError(Fault::bad_input, "Не указан номер загрузки (batch_id)");
  return std::stoll(id);
}

// Import work in a slot, ended when its client goes away: nobody is left to answer.
JsonReply while_client_waits(const DemoHandler& h, const std::function<JsonReply(const StopCheck&)>& work) {
  const HttpRequest& req = h.request();
  StopCheck gone = [&req] { return req.client_gone && req.client_gone(); };
  try {
    return in_slot([&] { return work(gone); });
  } catch (const ReadStopped&) {
    throw BodyReadError(0, "client gone");
  }
}

}  // namespace

void post_import_preview(DemoHandler& h) {
  const std::string sid = h.cookie_session().value_or("");
  JsonReply r;
  {
    SessionImport one_at_a_time(sid);
    h.request().read_body(kUploadBody);  // whole before a place is taken: a trickling upload holds none
    LargeBodyPermit permit;
    if (!permit.held) throw ClientError(Fault::busy, "Сервер принимает другие файлы, повторите загрузку через минуту");
    json::object body = h.read_json_body(kUploadBody);                // the text read above
    if (h.request().body_reader) h.request().body_reader->discard();  // its text now lives in body
    r = while_client_waits(h, [&](const StopCheck& gone) { return import_preview(body, sid, kStagingQuota, gone); });
  }  // the session's import and the place are free before the answer: its client may go on at once
  h.send_json(r.body);
}

void post_import_commit(DemoHandler& h) {
  const std::string sid = h.cookie_session().value_or("");
  json::object answer;
  http::status status = http::status::ok;
  {
    SessionImport one_at_a_time(sid);
    json::object body = h.read_json_body(kMappingBody);
    try {
      answer = while_client_waits(h, [&](const StopCheck& gone) { return import_commit(body, sid, gone); }).body;
    } catch (const ImportCancelled& e) {  // rolled back; the upload stays staged
      answer = json::object{{"ok", false}, {"error", e.what()}, {"cancelled", true}};
      status = http::status::conflict;
    }
  }  // free before the answer: a client that has it may start its next import at once
  h.send_json(answer, status);
  if (status == http::status::ok) refresh_snapshot_later();
}

void post_import_cancel(DemoHandler& h) {
  json::object body = h.read_json_body(kSmallJsonBody);
  if (!cancel_commit(json_member_text(body, "token"), h.cookie_session().value_or("")))
    throw ClientError(Fault::not_found, "Загрузка с этим номером не выполняется");
  h.send_json(json::object{{"ok", true}});
}

void post_import_warnings(DemoHandler& h) {
  json::object body = h.read_json_body(kMappingBody);
  json::object mapping;
  if (auto it = body.find("mapping"); it != body.end() && it->value().is_object()) mapping = it->value().get_object();
  auto w = in_slot([&] {
    return staged_import_warnings(json_member_text(body, "token"), h.cookie_session().value_or(""), mapping);
  });
  if (!w) throw ClientError(Fault::not_found, "Файл предварительной загрузки не найден");
  h.send_json(json::object{{"ok", true}, {"warnings", std::move(*w)}});
}

void get_import_warnings(DemoHandler& h) {
  const int64_t id = batch_id_param(h.query());
  h.send_json(in_slot([&] {
    SQLite::Database db = connect();
    return stored_import_warnings(db, id);
  }));
}

void get_import_errors(DemoHandler& h) {
  const int64_t id = batch_id_param(h.query());
  h.send_json(in_slot([&] {
    SQLite::Database db = connect();
    return import_rejected_rows(db, id, 100);
  }));
}

// Answered at once, outside the work slots that the commit itself may be waiting for.
void get_import_progress(DemoHandler& h) {
  h.send_json(commit_progress(param_text(h.query(), "token"), h.cookie_session().value_or("")));
}

void get_export_csv(DemoHandler& h) {
  // Written to a private temporary file first: the answer needs its length up front, and the
  // export of a large store must not be held in memory.
  fs::path dir = data_dir() / "tmp";
  fs::create_directories(dir);
  fs::path tmp = dir / ("export_" + random_token(12) + ".csv.part");
  ScopeGuard remove_tmp([&tmp] {
    std::error_code ec;
    fs::remove(tmp, ec);
  });
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("Не удалось создать временный файл экспорта");
    in_slot([&] { export_csv(out); });
    out.flush();
    if (!out) throw std::runtime_error("Не удалось записать файл экспорта");
  }
  h.send_file_answer(tmp, "text/csv; charset=utf-8",
                     {{"Content-Disposition", "attachment; filename=vantelor_demo_export.csv"}});
}

}  // namespace vantelor
