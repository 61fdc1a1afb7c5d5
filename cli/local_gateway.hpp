#pragma once
// Whether the listener at a loopback address is the desktop program's own
// gateway. Any program of any user may listen on 127.0.0.1:8420 while the
// desktop program is closed; a key must not be handed to it.
//
// The gateway publishes its listening socket in the owner-only data folder
// ("gateway-listener.json": {"address", "port", "pid", "socket_inode"}); the
// kernel's socket tables (/proc/net/tcp and tcp6) say which socket would
// take a connection to an address and port, with its owner's uid and its
// inode. The listener is the gateway's when that socket is the published one
// and belongs to this user. A file left behind by a program that ended names
// a socket that no longer exists, so it can vouch for nothing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::cli {

enum class LocalListener : std::uint8_t {
  Gateway,     // the published socket of the gateway takes the connection
  Nothing,     // nothing listens there
  Other,       // something else listens there
  Unverified,  // the socket tables could not be read
};

struct ListenerCheck {
  LocalListener listener = LocalListener::Unverified;
  std::string where;  // "127.0.0.1:8420", for messages
  // The address to connect to, so that the connection reaches the socket
  // that was checked ("localhost" names two).
  std::optional<std::string> connect_address;
};

// For an http:// URL whose host is this computer (see is_loopback_server).
ListenerCheck check_local_listener(std::string_view url);

}  // namespace corvane::cli
