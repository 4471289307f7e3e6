// rpccall: one firmware JSON-RPC call through the service's own client, for
// checking a firmware endpoint by hand.
//   rpccall <url> <method> [params]
#include <cstdio>

#include "vtssjrpc/vtssjrpc.hpp"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <url> <method> [params]\n", argv[0]);
        return 2;
    }
    vtssjrpc::ClientPtr client = vtssjrpc::NewClient(argv[1]);
    if (!client) {
        std::fprintf(stderr, "no client for %s\n", vtssjrpc::RedactURL(argv[1]).c_str());
        return 1;
    }
    auto result = client->RawCall(argv[2], argc > 3 ? argv[3] : "[]");
    if (!result) {
        std::fprintf(stderr, "%s failed: %s\n", argv[2], result.error().message.c_str());
        return 1;
    }
    std::printf("%s\n", result->c_str());
    return 0;
}
