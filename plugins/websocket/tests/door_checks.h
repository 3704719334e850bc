// Checks of the door's tests: whether the server closed a connection, and
// clients that open or log in as the operator.
#pragma once

#include "ws_client.h"

#include <poll.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace wstest {

// Whether the server closed a connection (or sent something): polled
// without waiting.
inline bool closed_by_server(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

// Whether the server closed a connection: its end is read (what it sent
// before is skipped) within the time.
inline bool server_closes(int fd, double seconds = 30)
{
    const auto deadline = clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
    std::string in;
    read_end e;
    while ((e = read_for(fd, in, deadline)) == read_end::data)
        in.clear();
    return e == read_end::closed;
}

// The operator connects from `from` and logs in; how long it took is
// printed beside what the card was going through.
inline bool admin_logs_in(ws_client &admin, int port, const char *from, const char *beside)
{
    admin.from(from);
    const auto start = clock::now();
    if (!admin.open(port) || !login(admin))
        return false;
    std::printf("admin logged in after %.3f s beside %s\n", std::chrono::duration<double>(clock::now() - start).count(),
                beside);
    return true;
}

// Opens a websocket from `from` into `v`; false when the door refused it.
inline bool opened(std::vector<std::unique_ptr<ws_client>> &v, int port, const std::string &from)
{
    auto &c = v.emplace_back(std::make_unique<ws_client>());
    c->from(from);
    return c->open(port);
}

// The operator's page: connected from `from` and logged in.
inline bool operator_page(ws_client &c, int port, const char *from)
{
    c.from(from);
    return c.open(port) && login(c);
}

} // namespace wstest
