#pragma once
// "gateway-listener.json" in the owner-only data folder: which socket the
// gateway listens on ({"address", "pid", "port", "socket_inode"}), so that
// the command-line client can tell the gateway from any other program that
// listens on the same port (it compares the inode with the kernel's socket
// tables) and hands its key to the gateway only.
#include <cstdint>
#include <filesystem>
#include <string>

#include "core/result.hpp"

namespace corvane::gateway {

std::filesystem::path listener_file_path(const std::filesystem::path& app_data_dir);
// Replaces the file (owner-only, atomic).
[[nodiscard]] Status publish_listener(const std::filesystem::path& app_data_dir, const std::string& address,
                                      std::uint16_t port, std::uint64_t socket_inode);
// Removes the file when it still names this socket (a newer listener's
// file stays).
void withdraw_listener(const std::filesystem::path& app_data_dir, std::uint64_t socket_inode);

}  // namespace corvane::gateway
