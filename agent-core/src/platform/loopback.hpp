// Loopback sockets: the free-port test made before a runtime is started on its fixed port.
#pragma once

#include <cstdint>
#include <expected>
#include <system_error>

namespace vandrelix::platform {

// Binds a TCP socket to 127.0.0.1 at the port, listens with a backlog of 128 and closes it again.
// A port another program listens on gives EADDRINUSE. Connections of an earlier runtime that
// linger in TIME_WAIT do not count as in use, as on the platform the product was made for.
std::expected<void, std::error_code> probe_loopback_port(std::uint16_t port);

}  // namespace vandrelix::platform
