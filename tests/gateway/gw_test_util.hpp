#pragma once
// Shared helpers of the gateway tests: a libcurl client, a database in a
// temporary app data folder and token minting.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "gateway/config.hpp"
#include "gateway/db.hpp"
#include "gateway/gateway.hpp"
#include "gateway/schema.hpp"
#include "gateway/token_store.hpp"
#include "support/test_support.hpp"

namespace corvane::gateway::testutil {

// The message of a failed answer; empty for a success.
template <class T>
std::string failure_text(const Result<T>& r) {
  return r ? std::string() : r.error().message;
}

struct HttpResult {
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
  CURLcode code = CURLE_OK;
};

struct HttpCall {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;
  std::optional<std::string> body;
  std::optional<std::string> ca_pem;  // trust this certificate (HTTPS)
  long timeout_ms = 10000;
};

inline std::size_t write_cb(char* p, std::size_t s, std::size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, s * n);
  return s * n;
}
inline std::size_t header_cb(char* p, std::size_t s, std::size_t n, void* ud) {
  std::string line(p, s * n);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(value.begin());
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    (*static_cast<std::map<std::string, std::string>*>(ud))[name] = value;
  }
  return s * n;
}

inline HttpResult http(const HttpCall& call) {
  HttpResult r;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, call.url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  if (call.method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_cb);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, header_cb);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.headers);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, call.timeout_ms);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_slist* hs = nullptr;
  for (const auto& h : call.headers) hs = curl_slist_append(hs, h.c_str());
  if (call.body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, call.body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body->size()));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hs);
  curl_blob blob{};
  if (call.ca_pem) {
    blob.data = const_cast<char*>(call.ca_pem->data());
    blob.len = call.ca_pem->size();
    blob.flags = CURL_BLOB_COPY;
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  }
  r.code = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(hs);
  curl_easy_cleanup(c);
  return r;
}

// A database with the gateway tables in a temporary folder.
struct GatewayDbFixture {
  test::TempDir dir;
  std::shared_ptr<GatewayDb> db;
  GatewayDbFixture() {
    auto opened = GatewayDb::open(dir.path() / "meeting_minutes.sqlite");
    if (!opened) throw std::runtime_error(opened.error().message);
    db = std::move(opened).value();
    auto s = ensure_gateway_schema(*db);
    if (!s.ok()) throw std::runtime_error(s.error().message);
    auto c = ensure_pairing_claim_schema(*db);
    if (!c.ok()) throw std::runtime_error(c.error().message);
  }
  // Mints a credential; `enable` switches its consumer on.
  MintedCredential mint(const std::string& consumer, std::vector<Scope> scopes, bool enable = true,
                        ConsumerKind kind = ConsumerKind::Key, Reach reach = Reach::Computer,
                        std::optional<std::chrono::seconds> life = std::nullopt) {
    auto m = mint_consumer_credential(*db, consumer, consumer + "-client", scopes, kind, reach, life);
    if (!m.ok()) throw std::runtime_error(m.error().message);
    if (enable) (void)db->exec("UPDATE gateway_consumers SET enabled = 1 WHERE id = ?", {consumer});
    return *m;
  }
  std::int64_t count(const std::string& sql, const std::vector<DbValue>& params = {}) {
    auto r = db->query_one(sql, params);
    if (!r.ok() || !*r) return -1;
    return (*r)->values.empty() ? -1 : std::get<std::int64_t>((*r)->values[0]);
  }
};

// Saves `cfg` (switched on) in the fixture's folder and answers options for
// a run on an ephemeral loopback port with the fixture's database.
inline GatewayStartOptions loopback_start(GatewayDbFixture& fx, GatewayConfig cfg, std::shared_ptr<EventSink> events) {
  cfg.enabled = true;
  if (auto saved = save_gateway_config(fx.dir.path(), cfg); !saved) throw std::runtime_error(saved.error().message);
  GatewayStartOptions o;
  o.app_data_dir = fx.dir.path();
  o.db = fx.db;
  o.events = std::move(events);
  o.port_override = 0;
  return o;
}

// A TCP connection to 127.0.0.1:port, from the local address `from` when
// given; -1 when it cannot be made.
inline int connect_to(std::uint16_t port, const std::optional<std::string>& from = std::nullopt) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (from) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from->c_str(), &local.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until the peer closes or `timeout_ms` passes; answers what arrived
// and whether the connection was closed.
inline std::pair<std::string, bool> read_until_closed(int fd, int timeout_ms) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {out, false};
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {out, false};
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return {out, true};
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Set in the environment of a test that runs again in namespaces of its own.
inline constexpr const char* kOwnNetworkEnv = "CORVANE_TEST_OWN_NETWORK";

// Runs `body` in a network namespace of its own, whose loopback device is up
// and holds `address` (IPv4) beside 127.0.0.1: a connection can then come
// from an address outside 127.0.0.0/8 on any machine, also one whose only
// network is loopback (a container without network, a laptop offline).
//
// The namespace comes with a user namespace, so that no privilege is
// needed; as root it is made without one (a chroot refuses a user namespace
// to every process in it, root's too), and with one only when root lacks
// the privilege itself (a container's root). A user namespace is made only
// by a process of one thread, so the
// test program runs again, for the current test alone, as a child forked
// (one thread) into the two namespaces; there, this function finds them made
// and runs `body`, and the child's failures are the test's. Nothing when it
// ran; else why the namespaces could not be made.
inline std::optional<std::string> in_own_network(const std::string& address, const std::function<void()>& body) {
  if (std::getenv(kOwnNetworkEnv)) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::string("socket: ") + std::strerror(errno);
    ifreq lo{};
    std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
    ifreq alias{};
    std::strncpy(alias.ifr_name, "lo:1", IFNAMSIZ - 1);
    auto* in = reinterpret_cast<sockaddr_in*>(&alias.ifr_addr);
    in->sin_family = AF_INET;
    const bool made = ::ioctl(fd, SIOCGIFFLAGS, &lo) == 0 && (lo.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &lo) == 0) &&
                      ::inet_pton(AF_INET, address.c_str(), &in->sin_addr) == 1 && ::ioctl(fd, SIOCSIFADDR, &alias) == 0;
    const int err = errno;
    ::close(fd);
    if (!made) {
      ADD_FAILURE() << "adding " << address << " to lo in the test's own network: " << std::strerror(err);
      return std::nullopt;
    }
    body();
    return std::nullopt;
  }
  // Everything the child needs is made before the fork: between fork and
  // exec it calls only system calls.
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string self = "/proc/self/exe";
  const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  std::vector<char*> argv = {const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()), nullptr};
  std::vector<std::string> env_texts;
  for (char** e = environ; *e; ++e) env_texts.emplace_back(*e);
  env_texts.push_back(std::string(kOwnNetworkEnv) + "=1");
  std::vector<char*> envp;
  for (auto& e : env_texts) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string uid_map = "0 " + std::to_string(::getuid()) + " 1\n";
  const std::string gid_map = "0 " + std::to_string(::getgid()) + " 1\n";
  const bool as_root = ::geteuid() == 0;
  int report[2];  // the child's errno when it could not make its namespaces; closed by its exec
  if (::pipe2(report, O_CLOEXEC) != 0) return std::string("pipe2: ") + std::strerror(errno);
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return std::string("fork: ") + std::strerror(err);
  }
  if (pid == 0) {
    auto write_file = [](const char* path, std::string_view text) {  // allocates nothing
      const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
      if (fd < 0) return false;
      const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      ::close(fd);
      return ok;
    };
    if (as_root && ::unshare(CLONE_NEWNET) == 0) ::execve(self.c_str(), argv.data(), envp.data());
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0 && write_file("/proc/self/setgroups", "deny") &&
        write_file("/proc/self/uid_map", uid_map) && write_file("/proc/self/gid_map", gid_map))
      ::execve(self.c_str(), argv.data(), envp.data());
    const int err = errno;
    (void)!::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(report[1]);
  int err = 0;
  const bool refused = ::read(report[0], &err, sizeof err) == static_cast<ssize_t>(sizeof err);
  ::close(report[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (refused)
    return std::string(as_root ? "unshare(CLONE_NEWNET), then with CLONE_NEWUSER: " : "unshare(CLONE_NEWUSER | CLONE_NEWNET): ") +
           std::strerror(err);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the test failed in its own network namespace (its output is above)";
  return std::nullopt;
}

// An IPv4 address of this machine outside 127.0.0.0/8 (a network
// interface's), or nothing.
inline std::optional<std::string> non_loopback_address() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) found = text;
  }
  ::freeifaddrs(list);
  return found;
}

}  // namespace corvane::gateway::testutil
