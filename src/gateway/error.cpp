/*
 * Translates a GatewayError into the HTTP response a client receives. into_response combines
 * separate switches over kind for status, code, message, retry hint and denial marker, so a new
 * ErrorKind has to be considered in each. The switches for status and code name each kind, while
 * the other three have a default: the raiser's message is sent, no retry is advised and no denial
 * is marked.
 */
#include "gateway/error.hpp"

#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "gateway/util.hpp"

namespace corvane::gateway {

// Kinds that share a status are told apart by code_text: a disabled consumer and a missing scope
// are both 403.
int GatewayError::status() const {
  switch (kind) {
    case ErrorKind::NotFound: return 404;
    case ErrorKind::BadRequest: return 400;
    case ErrorKind::Unauthorized: return 401;
    case ErrorKind::Forbidden:
    case ErrorKind::InsufficientScope:
    case ErrorKind::ScopeDenied:
    case ErrorKind::ConsumerDisabled:
    case ErrorKind::NotPrearmed:
    case ErrorKind::CodedForbidden: return 403;
    case ErrorKind::Conflict:
    case ErrorKind::CodedConflict: return 409;
    case ErrorKind::InvalidRequest: return 422;
    case ErrorKind::TooManyRequests:
    case ErrorKind::RateLimited: return 429;
    case ErrorKind::ServiceUnavailable:
    case ErrorKind::ApiDisabled: return 503;
    case ErrorKind::PayloadTooLarge: return 413;
    case ErrorKind::MethodNotAllowed: return 405;
    case ErrorKind::RequestTimeout: return 408;
    case ErrorKind::Internal: return 500;
  }
  // Reached only when kind holds a value outside the enumerators.
  return 500;
}

std::string GatewayError::code_text() const {
  switch (kind) {
    case ErrorKind::NotFound: return "not_found";
    case ErrorKind::BadRequest: return "bad_request";
    case ErrorKind::Unauthorized: return "unauthorized";
    case ErrorKind::Forbidden: return "forbidden";
    // Both share one code and differ in the message: ScopeDenied sends the raiser's text,
    // InsufficientScope a fixed one.
    case ErrorKind::InsufficientScope:
    case ErrorKind::ScopeDenied: return "insufficient_scope";
    case ErrorKind::ConsumerDisabled: return "consumer_disabled";
    case ErrorKind::NotPrearmed: return "not_prearmed";
    case ErrorKind::Conflict: return "conflict";
    case ErrorKind::InvalidRequest: return "invalid_request";
    case ErrorKind::TooManyRequests: return "too_many_requests";
    case ErrorKind::ServiceUnavailable: return "service_unavailable";
    case ErrorKind::PayloadTooLarge: return "payload_too_large";
    // The raiser's code goes out unchanged; an empty one would leave the envelope's code empty.
    case ErrorKind::CodedConflict:
    case ErrorKind::CodedForbidden:
    case ErrorKind::RateLimited: return code;
    case ErrorKind::Internal: return "internal";
    case ErrorKind::ApiDisabled: return "api_disabled";
    case ErrorKind::MethodNotAllowed: return "method_not_allowed";
    case ErrorKind::RequestTimeout: return "request_timeout";
  }
  return "internal";
}

// Kinds with a fixed text ignore the raiser's message. For Internal this keeps the detail out of
// the response. Text given to the kinds under default reaches the client word for word, so it must
// be fit to show.
std::string GatewayError::wire_message() const {
  switch (kind) {
    case ErrorKind::NotFound: return message.empty() ? "Not found" : message;
    case ErrorKind::Unauthorized: return kUnauthorizedMessage;
    case ErrorKind::Forbidden: return "Forbidden";
    case ErrorKind::InsufficientScope: return "Token lacks the required scope";
    case ErrorKind::NotPrearmed:
      return "Remote-initiated recording is not enabled; set remote_recording_prearmed in the gateway config to "
             "allow it";
    case ErrorKind::Internal: return "internal error";
    default: return message;
  }
}

// Status alone does not settle this: ServiceUnavailable and ApiDisabled are both 503, but only the
// first invites a retry.
bool GatewayError::retryable() const {
  switch (kind) {
    case ErrorKind::Conflict:
    case ErrorKind::TooManyRequests:
    case ErrorKind::ServiceUnavailable:
    case ErrorKind::RateLimited:
    case ErrorKind::RequestTimeout:
    case ErrorKind::Internal: return true;
    // A coded conflict is final unless its code names one of these two passing states.
    case ErrorKind::CodedConflict: return code == "meeting_importing" || code == "recording_stopping";
    default: return false;
  }
}

// Not each 403 is marked: Forbidden, ConsumerDisabled and CodedForbidden give no denial.
std::optional<DenialKind> GatewayError::denial() const {
  switch (kind) {
    case ErrorKind::Unauthorized: return DenialKind::Unauthorized;
    case ErrorKind::InsufficientScope:
    case ErrorKind::ScopeDenied: return DenialKind::InsufficientScope;
    case ErrorKind::NotPrearmed: return DenialKind::NotPrearmed;
    default: return std::nullopt;
  }
}

HttpResponse GatewayError::into_response() const {
  // Logging happens per conversion, and the implicit conversion to HttpResponse comes through here
  // too, so convert an error once.
  if (kind == ErrorKind::Internal)
    CV_ERROR("app_lib::gateway::error", "gateway internal error: {}", message);
  // ordered_json keeps insertion order, so the members go out as code, message, retryable.
  nlohmann::ordered_json inner;
  inner["code"] = code_text();
  inner["message"] = wire_message();
  inner["retryable"] = retryable();
  nlohmann::ordered_json body;
  body["error"] = std::move(inner);
  HttpResponse r = HttpResponse::json(body, status());
  // TooManyRequests is also a 429 but carries no wait time, so it gets no header. A RateLimited
  // error with retry_after 30 sends "Retry-After: 30".
  if (kind == ErrorKind::RateLimited) {
    std::string v = std::to_string(retry_after);
    if (is_visible_ascii_or_tab(v)) r.headers.set("Retry-After", v);
  }
  // The marker travels on the response object, not in the JSON body.
  r.denial = denial();
  return r;
}

}  // namespace corvane::gateway
