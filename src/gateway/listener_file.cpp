/*
 * Records in a small JSON file which socket the gateway listens on, and takes that record away
 * again. Both functions derive the same path from the folder, and the socket's inode ties them
 * together: withdrawing deletes only a record that carries the inode it is given.
 */
#include "gateway/listener_file.hpp"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/atomic_file.hpp"
#include "core/records.hpp"
#include "gateway/file_safety.hpp"

namespace corvane::gateway {

std::filesystem::path listener_file_path(const std::filesystem::path& dir) { return dir / "gateway-listener.json"; }

Status publish_listener(const std::filesystem::path& dir, const std::string& address, std::uint16_t port,
                        std::uint64_t socket_inode) {
  if (socket_inode == 0) return Error::io("the listening socket's inode is unknown");
  if (auto made = ensure_private_dir(dir); !made) return made.error();
  const nlohmann::ordered_json file{
      {"address", address}, {"pid", static_cast<std::int64_t>(::getpid())}, {"port", port}, {"socket_inode", socket_inode}};
  return write_owner_only_file(listener_file_path(dir), file.dump());
}

void withdraw_listener(const std::filesystem::path& dir, std::uint64_t socket_inode) {
  const auto path = listener_file_path(dir);
  auto text = read_file(path);
  if (!text) return;
  auto parsed = parse_json_bounded(*text);
  if (!parsed || !parsed->is_object()) return;
  auto inode = parsed->find("socket_inode");
  // A missing, negative or fractional inode counts as another socket's, so the file stays in
  // place.
  if (inode == parsed->end() || !inode->is_number_unsigned() || inode->get<std::uint64_t>() != socket_inode) return;
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

}  // namespace corvane::gateway
