#pragma once
// One HTTP request through libcurl with a JSON answer, for tests and
// benchmarks that drive the program's gateway from outside. Header-only: the
// user links libcurl.
#include <curl/curl.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace corvane::test {

struct JsonReply {
  long status = 0;  // 0: no reply came
  nlohmann::json body;
};

// `payload` is the body of any method but GET and DELETE.
inline JsonReply json_request(const std::string& method, const std::string& url, const std::string& content_type,
                              const std::string& payload, const std::optional<std::string>& bearer, long timeout_s) {
  CURL* c = curl_easy_init();
  std::string out;
  curl_slist* headers = curl_slist_append(nullptr, ("Content-Type: " + content_type).c_str());
  if (bearer) headers = curl_slist_append(headers, ("Authorization: Bearer " + *bearer).c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  if (method != "GET" && method != "DELETE") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  }
  curl_easy_setopt(
      c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* o) {
        static_cast<std::string*>(o)->append(p, s * n);
        return s * n;
      });
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, timeout_s);
  JsonReply r;
  if (curl_easy_perform(c) == CURLE_OK) {
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
    r.body = nlohmann::json::parse(out, nullptr, false);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  return r;
}

}  // namespace corvane::test
