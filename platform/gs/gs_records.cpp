/*
 * Rebuilds a Notice as the C structs that a client callback reads. Each public method overwrites
 * the one member struct of its kind and returns its address, so a second call of the same method
 * replaces the first result. Variable-length parts are copied into the object's lists, which only
 * grow while the object lives.
 */
#include "platform/gs/gs_records.h"

#include "common/qk/codec.h"

namespace qk::gs {

// std::list does not move its elements on push_back, so pointers given out by earlier calls stay
// valid. An empty vector gives a count of 0 and a null pointer.
wy_gs_membership_t Records::list(const std::vector<Token>& v) {
  lists_.push_back(v);
  return wy_gs_membership_t{uint32_t(v.size()),
                            lists_.back().empty() ? nullptr : lists_.back().data()};
}

// An absent value and an empty one both come out as length 0 with a null pointer; only the flag
// bits set in protocol() tell them apart.
wy_gs_state_value_t Records::bytes(const std::optional<std::vector<uint8_t>>& b) {
  if (!b) return wy_gs_state_value_t{0, nullptr};
  blobs_.push_back(*b);
  return wy_gs_state_value_t{int32_t(b->size()),
                             blobs_.back().empty() ? nullptr : blobs_.back().data()};
}

const wy_gs_n_phase_notification_t* Records::protocol(const Notice& n, wy_gs_token_t group) {
  const ProposalView& v = n.proposal;
  proposal_ = {};
  proposal_.phase = v.phase;
  proposal_.version = 1;
  proposal_.proposer = v.proposer;
  proposal_.flags = v.flags;
  if (!v.changing.empty()) proposal_.flags |= WY_GS_PROPOSED_MEMBERSHIP;
  if (v.proposed_state) proposal_.flags |= WY_GS_PROPOSED_STATE_VALUE;
  if (v.message) proposal_.flags |= WY_GS_PROVIDER_MESSAGE;
  proposal_.members = list(v.members);
  proposal_.changing = list(v.changing);
  // Only a failure leave fills the second list, with the same tokens as the changing list.
  proposal_.second = list(v.kind == kFailureLeave ? v.changing : std::vector<Token>{});
  proposal_.current_state = bytes(v.current_state);
  proposal_.proposed_state = bytes(v.proposed_state);
  proposal_.message = bytes(v.message);
  proposal_.protocol = v.protocol;
  protocol_ = {n.type, group, v.kind, int32_t(n.summary), &proposal_};
  return &protocol_;
}

const wy_gs_delayed_error_notification_t* Records::delayed(const Notice& n, wy_gs_token_t group) {
  delayed_ = {n.type, group, n.proposal.kind, n.code};
  return &delayed_;
}

const wy_gs_announcement_notification_t* Records::announcement(const Notice& n,
                                                               wy_gs_token_t group) {
  announcement_ = {n.type, group, int32_t(n.summary), list(n.list)};
  return &announcement_;
}

const wy_gs_subscription_notification_t* Records::subscription(const Notice& n, wy_gs_token_t group,
                                                               bool adapters) {
  subscription_ = {};
  subscription_.type = n.type;
  subscription_.group = group;
  subscription_.summary = int32_t(n.summary);
  bool full = n.summary & kSubFull;
  if (!adapters) {
    (full ? subscription_.full_hosts : subscription_.changing_hosts) = list(n.list);
    return &subscription_;
  }
  adapters_.emplace_back();
  auto& a = adapters_.back();
  for (Token addr : n.list) {
    wy_gs_adapter_ip_t e{};
    put_be32(e.address, addr);
    a.push_back(e);
  }
  // The pointer is taken after the loop because push_back may move the array while it grows.
  wy_gs_adapter_ip_membership_t m{uint32_t(a.size()), a.empty() ? nullptr : a.data()};
  (full ? subscription_.full_adapters : subscription_.changing_adapters) = m;
  return &subscription_;
}

const wy_gs_domain_control_notification_t* Records::domain_control(const Notice& n) {
  control_ = {};
  control_.kind = n.type;
  control_.control_type = n.code;
  // With list {3, 1} the argument becomes 3 and the domain word 1; a missing entry gives 0.
  control_.domain.words[0] = n.list.size() > 1 ? n.list[1] : 0;
  control_.argument[0] = n.list.empty() ? 0 : n.list[0];
  return &control_;
}

}  // namespace qk::gs
