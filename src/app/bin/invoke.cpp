// Runs the real dispatcher and command bodies without a window, for tests and scripting:
//   lumivara-invoke COMMAND [ARGS_JSON]   prints the success body (exit 0) or the rejection (exit 1)
//   lumivara-invoke --stdin               one {"id":…,"cmd":…,"args":…} per line ("id" optional),
//                                         each dispatched at once, one answer line as it finishes
//   lumivara-invoke --help                prints the usage (exit 0)
#include <condition_variable>
#include <cstdio>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/commands/dispatch.h"
#include "app/headless_application.h"
#include "engine/common/json.h"

namespace {

using engine::json::Json;

std::mutex g_out;

void print_line(const std::string& line) {
  std::lock_guard lock(g_out);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

app::Reply not_found(const std::string& name) {
  return app::Reply{false, engine::json::compact(Json(app::not_found_text(name)))};
}

app::Reply call(app::Application& application, const std::string& name, const app::Arguments& args) {
  std::promise<app::Reply> done;
  auto answered = done.get_future();
  bool handled = app::dispatch_command(application, name, args, [&done](app::Reply reply) {
    done.set_value(std::move(reply));
  });
  if (!handled) return not_found(name);
  return answered.get();
}

// {"id":…,"ok":…} or {"id":…,"err":…}, without "id" when the request carried none.
std::string answer_line(const std::optional<Json>& id, const app::Reply& reply) {
  std::string line = "{";
  if (id) line += "\"id\":" + engine::json::compact(*id) + ",";
  line += reply.ok ? "\"ok\":" : "\"err\":";
  return line + reply.body + "}";
}

// Counts the requests still being worked on, so the program ends only after their answers.
class InFlight {
 public:
  void started() {
    std::lock_guard lock(m_mutex);
    ++m_count;
  }
  void finished() {
    std::lock_guard lock(m_mutex);
    if (--m_count == 0) m_idle.notify_all();
  }
  void wait_for_all() {
    std::unique_lock lock(m_mutex);
    m_idle.wait(lock, [this] { return m_count == 0; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_idle;
  size_t m_count = 0;
};

// Like the window's bridge: each request is handed to the dispatcher as soon as it is read, so a
// slow one never holds back the next.
int run_lines(app::Application& application) {
  InFlight in_flight;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto request = engine::json::parse_document(line);
    std::optional<Json> id;
    if (request && request->value.is_object() && request->value.contains("id")) id = request->value["id"];
    if (!request || !request->value.is_object() || !request->value.contains("cmd") ||
        !request->value["cmd"].is_string()) {
      print_line(answer_line(id, app::Reply{false, engine::json::compact(Json("invalid request line"))}));
      continue;
    }
    // The arguments keep what the strict parse noted about keys given twice inside them.
    auto args = request->value.contains("args") ? app::Arguments::from_document(request->member("args"))
                                                : app::Arguments::from_value(Json::object());
    std::string name = request->value["cmd"].get<std::string>();
    in_flight.started();
    bool handled = app::dispatch_command(application, name, args, [id, &in_flight](app::Reply reply) {
      print_line(answer_line(id, reply));
      in_flight.finished();
    });
    if (!handled) {
      print_line(answer_line(id, not_found(name)));
      in_flight.finished();
    }
  }
  in_flight.wait_for_all();
  return 0;
}

constexpr const char* k_usage =
    "usage: lumivara-invoke COMMAND [ARGS_JSON]\n"
    "       lumivara-invoke --stdin\n"
    "       lumivara-invoke --help\n"
    "Runs one command and prints its reply (exit 0) or its rejection (exit 1); with --stdin, reads\n"
    "one {\"id\":…,\"cmd\":…,\"args\":…} request per line and prints one answer line as each ends.\n";

}  // namespace

int main(int argc, char** argv) {
  // No command name begins with "-": these ask for the usage, whatever follows them.
  if (argc >= 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    std::fputs(k_usage, stdout);
    return 0;
  }
  if (argc >= 2 && std::string(argv[1]) == "--stdin") {
    app::HeadlessApplication application([](std::string_view event, const Json& payload) {
      print_line(engine::json::compact(Json{{"event", std::string(event)}, {"payload", payload}}));
    });
    return run_lines(application);
  }
  if (argc < 2 || argc > 3) {
    std::fputs(k_usage, stderr);
    return 2;
  }
  auto args = app::Arguments::from_json(argc == 3 ? argv[2] : "{}");
  if (!args) {
    std::fprintf(stderr, "lumivara-invoke: the arguments are not JSON: %s\n", args.error().c_str());
    return 2;
  }
  app::HeadlessApplication application;
  app::Reply reply = call(application, argv[1], *args);
  print_line(reply.body);
  return reply.ok ? 0 : 1;
}
