#pragma once
// Every failure the gateway reports to an HTTP client, with its one mapping
// to a status, the JSON envelope {"error":{"code","message","retryable"}},
// the Retry-After header and the denial marker.
#include <cstdint>
#include <optional>
#include <string>

#include "gateway/http.hpp"

namespace corvane::gateway {

enum class ErrorKind {
  NotFound,
  BadRequest,
  Unauthorized,
  Forbidden,
  InsufficientScope,
  ScopeDenied,
  ConsumerDisabled,
  NotPrearmed,
  Conflict,
  InvalidRequest,
  TooManyRequests,
  ServiceUnavailable,
  PayloadTooLarge,
  CodedConflict,
  CodedForbidden,  // 403 with its own code and the raiser's message
  RateLimited,
  Internal,
  ApiDisabled,
  MethodNotAllowed,  // the path is served, not with this method
  RequestTimeout,    // the request's body did not arrive in time
};

struct GatewayError {
  ErrorKind kind = ErrorKind::Internal;
  std::string message;  // the raiser's text (the detail for Internal)
  std::string code;     // CodedConflict, CodedForbidden and RateLimited only
  std::uint64_t retry_after = 0;

  static GatewayError not_found() { return {ErrorKind::NotFound, {}, {}, 0}; }
  // 404 that says what was not found (the plain one says "Not found").
  static GatewayError not_found(std::string m) { return {ErrorKind::NotFound, std::move(m), {}, 0}; }
  static GatewayError bad_request(std::string m) { return {ErrorKind::BadRequest, std::move(m), {}, 0}; }
  static GatewayError unauthorized() { return {ErrorKind::Unauthorized, {}, {}, 0}; }
  static GatewayError forbidden() { return {ErrorKind::Forbidden, {}, {}, 0}; }
  static GatewayError insufficient_scope() { return {ErrorKind::InsufficientScope, {}, {}, 0}; }
  static GatewayError scope_denied(std::string m) { return {ErrorKind::ScopeDenied, std::move(m), {}, 0}; }
  static GatewayError consumer_disabled(std::string m) { return {ErrorKind::ConsumerDisabled, std::move(m), {}, 0}; }
  static GatewayError not_prearmed() { return {ErrorKind::NotPrearmed, {}, {}, 0}; }
  static GatewayError conflict(std::string m) { return {ErrorKind::Conflict, std::move(m), {}, 0}; }
  static GatewayError invalid_request(std::string m) { return {ErrorKind::InvalidRequest, std::move(m), {}, 0}; }
  static GatewayError too_many_requests(std::string m) { return {ErrorKind::TooManyRequests, std::move(m), {}, 0}; }
  static GatewayError service_unavailable(std::string m) {
    return {ErrorKind::ServiceUnavailable, std::move(m), {}, 0};
  }
  static GatewayError payload_too_large(std::string m) { return {ErrorKind::PayloadTooLarge, std::move(m), {}, 0}; }
  static GatewayError coded_conflict(std::string code, std::string m) {
    return {ErrorKind::CodedConflict, std::move(m), std::move(code), 0};
  }
  static GatewayError coded_forbidden(std::string code, std::string m) {
    return {ErrorKind::CodedForbidden, std::move(m), std::move(code), 0};
  }
  static GatewayError rate_limited(std::string code, std::string m, std::uint64_t secs) {
    return {ErrorKind::RateLimited, std::move(m), std::move(code), secs};
  }
  static GatewayError internal(std::string detail) { return {ErrorKind::Internal, std::move(detail), {}, 0}; }
  static GatewayError api_disabled(std::string m) { return {ErrorKind::ApiDisabled, std::move(m), {}, 0}; }
  static GatewayError method_not_allowed(std::string m) {
    return {ErrorKind::MethodNotAllowed, std::move(m), {}, 0};
  }
  static GatewayError request_timeout(std::string m) { return {ErrorKind::RequestTimeout, std::move(m), {}, 0}; }

  int status() const;
  std::string code_text() const;
  std::string wire_message() const;  // what the client reads
  bool retryable() const;
  std::optional<DenialKind> denial() const;
  // The response; an Internal error logs its detail once and sends only the
  // fixed text.
  HttpResponse into_response() const;
  operator HttpResponse() const { return into_response(); }  // NOLINT: handlers return errors directly
};

inline constexpr const char* kUnauthorizedMessage =
    "Unauthorized: this credential is not accepted. Mint and allow one in Settings > Integrations.";

}  // namespace corvane::gateway
