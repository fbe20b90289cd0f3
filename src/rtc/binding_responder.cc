#include "impl/binding_responder.h"

#include <stun/usages/ice.h>

#include <cstdint>

namespace rtc {
namespace {

// The comprehension-required attributes of a check; any other one makes the
// request foreign (libnice would answer it with an error).
const uint16_t kKnownAttributes[] = {
    STUN_ATTRIBUTE_USERNAME,          STUN_ATTRIBUTE_MESSAGE_INTEGRITY,
    STUN_ATTRIBUTE_XOR_MAPPED_ADDRESS, STUN_ATTRIBUTE_PRIORITY,
    STUN_ATTRIBUTE_USE_CANDIDATE,     0,
};

// A success response holds a mapped address, the integrity and the
// fingerprint: well under this.
constexpr size_t kMaxResponse = 512;

}  // namespace

BindingResponder::BindingResponder(std::string localUfrag, std::string localPassword,
                                   std::string remoteUfrag, bool controlling)
    : username_(localUfrag + ":" + remoteUfrag),
      password_(std::move(localPassword)),
      controlling_(controlling) {
  stun_agent_init(&agent_, kKnownAttributes, STUN_COMPATIBILITY_RFC5389,
                  StunAgentUsageFlags(STUN_AGENT_USAGE_SHORT_TERM_CREDENTIALS |
                                      STUN_AGENT_USAGE_USE_FINGERPRINT));
}

BindingResponder::Verdict BindingResponder::handle(std::span<const std::byte> message,
                                                   const sockaddr_storage& from,
                                                   socklen_t fromLength,
                                                   std::vector<std::byte>& out) {
  out.clear();
  StunDefaultValidaterData credentials{
      reinterpret_cast<uint8_t*>(username_.data()), username_.size(),
      reinterpret_cast<uint8_t*>(password_.data()), password_.size()};
  // The validater's data ends with an entry of nulls.
  StunDefaultValidaterData list[2] = {credentials, {nullptr, 0, nullptr, 0}};
  StunMessage request;
  const auto* bytes = reinterpret_cast<const uint8_t*>(message.data());
  const StunValidationStatus valid = stun_agent_validate(&agent_, &request, bytes, message.size(),
                                                         stun_agent_default_validater, list);
  if (valid != STUN_VALIDATION_SUCCESS) {
    // A keepalive indication carries no credentials.
    if (valid == STUN_VALIDATION_UNAUTHORIZED_BAD_REQUEST &&
        stun_message_get_class(&request) == STUN_INDICATION &&
        stun_message_get_method(&request) == STUN_BINDING)
      return Verdict::Ignored;
    return Verdict::Foreign;
  }
  if (stun_message_get_method(&request) != STUN_BINDING) return Verdict::Foreign;
  if (stun_message_get_class(&request) == STUN_INDICATION) return Verdict::Ignored;
  if (stun_message_get_class(&request) != STUN_REQUEST) return Verdict::Foreign;

  out.resize(kMaxResponse);
  size_t length = out.size();
  StunMessage response;
  bool controlling = controlling_;
  const StunUsageIceReturn r = stun_usage_ice_conncheck_create_reply(
      &agent_, &request, &response, reinterpret_cast<uint8_t*>(out.data()), &length, &from,
      fromLength, &controlling, 0, STUN_USAGE_ICE_COMPATIBILITY_RFC5245);
  // A role conflict (the tie-breaker is libnice's) or anything odd: libnice's.
  if (r != STUN_USAGE_ICE_RETURN_SUCCESS || controlling != controlling_ || length == 0) {
    out.clear();
    return Verdict::Foreign;
  }
  out.resize(length);
  return Verdict::Answered;
}

}  // namespace rtc
