// Runs the real dispatcher and command bodies without a window, for tests and scripting:
//   lumivara-invoke COMMAND [ARGS_JSON]   prints the success body (exit 0) or the rejection (exit 1)
//   lumivara-invoke --stdin               one {"cmd":…,"args":…} per line, one outcome line each
#include <cstdio>
#include <future>
#include <iostream>
#include <mutex>
#include <string>

#include "app/application.h"
#include "app/dispatch.h"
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

app::Reply call(app::Application& application, const std::string& name, const app::Arguments& args) {
  std::promise<app::Reply> done;
  auto answered = done.get_future();
  bool handled = app::dispatch_command(application, name, args, [&done](app::Reply reply) {
    done.set_value(std::move(reply));
  });
  if (!handled) return app::Reply{false, engine::json::compact(Json(app::not_found_text(name)))};
  return answered.get();
}

int run_lines(app::Application& application) {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto request = engine::json::parse_document(line);
    if (!request || !request->value.is_object() || !request->value.contains("cmd") ||
        !request->value["cmd"].is_string()) {
      print_line(engine::json::compact(Json{{"err", "invalid request line"}}));
      continue;
    }
    // The arguments keep what the strict parse noted about keys given twice inside them.
    auto args = request->value.contains("args") ? app::Arguments::from_document(request->member("args"))
                                                : app::Arguments::from_value(Json::object());
    app::Reply reply = call(application, request->value["cmd"].get<std::string>(), args);
    print_line(std::string(reply.ok ? "{\"ok\":" : "{\"err\":") + reply.body + "}");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "--stdin") {
    app::HeadlessApplication application([](std::string_view event, const Json& payload) {
      print_line(engine::json::compact(Json{{"event", std::string(event)}, {"payload", payload}}));
    });
    return run_lines(application);
  }
  if (argc < 2 || argc > 3) {
    std::fputs("usage: lumivara-invoke COMMAND [ARGS_JSON] | --stdin\n", stderr);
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
