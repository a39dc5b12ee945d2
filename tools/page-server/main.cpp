// page-server: serves the page files compiled into the program on 127.0.0.1, as the window shell
// does: the same bytes, looked up by their path keys in the real AppContext, the HTML page under the
// compiled-in content security policy with the six script digests added as script sources. For the
// browser tests of the pages.
//
//   page-server [--port N]
//
// Prints one line, "http://127.0.0.1:<port>/", then serves until its standard input ends. Only GET
// is answered; a path that is no page file gets 404.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>

#include "app/app_config.hpp"
#include "app/page_assets.hpp"

namespace {

using asio::ip::tcp;

std::string policy_of(const tarnik::app::AppContext& context) {
  std::string policy = context.security.content_security_policy + "; script-src 'self'";
  for (const auto& digest : context.assets.script_digests) policy += " '" + digest + "'";
  return policy;
}

std::string_view type_of(std::string_view key) {
  if (key.ends_with(".html")) return "text/html; charset=utf-8";
  if (key.ends_with(".css")) return "text/css; charset=utf-8";
  if (key.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (key.ends_with(".woff2")) return "font/woff2";
  return "application/octet-stream";
}

void answer(tcp::socket socket, const tarnik::app::AppContext& context, const std::string& policy) {
  std::error_code error;
  asio::streambuf request;
  asio::read_until(socket, request, "\r\n\r\n", error);
  if (error) return;
  std::istream in(&request);
  std::string method, target;
  in >> method >> target;
  std::string key = target.substr(0, target.find_first_of("?#"));
  if (key == "/") key = "/index.html";

  std::string status = "200 OK", body, headers;
  if (method != "GET") {
    status = "405 Method Not Allowed";
  } else if (auto file = tarnik::app::read_page_file(context.assets.files, key)) {
    body.assign(file->begin(), file->end());
    headers += "Content-Type: " + std::string(type_of(key)) + "\r\n";
    if (key.ends_with(".html")) headers += "Content-Security-Policy: " + policy + "\r\n";
  } else {
    status = "404 Not Found";
  }
  const std::string head = "HTTP/1.1 " + status + "\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
                           "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
  asio::write(socket, asio::buffer(head), error);
  if (!error) asio::write(socket, asio::buffer(body), error);
  socket.shutdown(tcp::socket::shutdown_both, error);
}

}  // namespace

int main(int argc, char** argv) try {
  unsigned short port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--port" && i + 1 < argc) {
      port = static_cast<unsigned short>(std::stoul(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: page-server [--port N]\n");
      return 2;
    }
  }
  const auto context = tarnik::app::build_app_context(tarnik::app::embedded_page_files());
  const auto policy = policy_of(context);

  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), port));
  std::cout << "http://127.0.0.1:" << acceptor.local_endpoint().port() << "/" << std::endl;

  std::thread server([&] {
    for (;;) {
      std::error_code error;
      tcp::socket socket(io);
      acceptor.accept(socket, error);
      if (error) return;  // closed at the end
      std::thread(answer, std::move(socket), std::cref(context), std::cref(policy)).detach();
    }
  });
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  // Answers may still be running on their own threads: leave without tearing anything down.
  std::fflush(nullptr);
  std::_Exit(0);
} catch (const std::exception& e) {
  std::fprintf(stderr, "page-server: %s\n", e.what());
  return 1;
}
