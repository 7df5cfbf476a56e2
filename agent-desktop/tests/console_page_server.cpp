// Serves the embedded console over loopback HTTP exactly as the program's scheme answers it
// (the same files, types and content policy header), for the browser tests. Prints its port on
// the first line and stops when its standard input closes.
#include "desktop/app_context.hpp"
#include "shell/embedded_pages.hpp"

#include <httplib.h>

#include <iostream>
#include <string>
#include <thread>

int main() {
  using namespace vandrelix;
  const shell::AppContext context = desktop::generate_app_context();
  httplib::Server server;
  server.set_keep_alive_max_count(1);
  server.Get(".*", [&](const httplib::Request& request, httplib::Response& response) {
    const std::string url = std::string("vandrelix://app") + request.path;
    shell::EmbeddedResponse answer = shell::resolve_embedded_request(context, url);
    response.status = answer.status;
    for (const auto& [name, value] : answer.headers) response.set_header(name, value);
    response.set_content(std::string(reinterpret_cast<const char*>(answer.body.data()), answer.body.size()),
                         answer.content_type);
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::cerr << "console_page_server: cannot listen on 127.0.0.1\n";
    return 1;
  }
  std::cout << port << std::endl;
  std::jthread watcher([&server] {
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    server.stop();
  });
  server.listen_after_bind();
  return 0;
}
