// net_fetch <url>
// One GET through the application's HTTPS client, as the program users run would make it:
// prints the status on the first line and the body after it; on failure, the failure's kind
// and detail on stderr and exit status 1. The end-to-end suite runs it inside its namespace.
#include <cstdio>

#include "net/https_client.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: net_fetch <url>\n");
    return 2;
  }
  qd::net::global_init();
  qd::net::HttpsClient client;
  qd::net::Request request;
  request.url = argv[1];
  request.timeout = std::chrono::seconds(20);
  auto reply = client.fetch(request);
  if (!reply) {
    static const char* kinds[] = {"refused", "no reply", "read failed", "too large", "redirect"};
    std::fprintf(stderr, "%s: %s\n", kinds[static_cast<int>(reply.error().kind)], reply.error().detail.c_str());
    return 1;
  }
  std::printf("%ld\n%s", reply->status, reply->body.c_str());
  return 0;
}
