// The C records of notifications (wy_gs.h), rebuilt from a decoded Notice in memory this
// object owns: every pointer in a record points into it, so a record lives as long as its
// Records object (one callback).
#pragma once

#include <list>
#include <vector>

#include "platform/gs/gs_wire.h"
#include "platform/gs/wy_gs.h"

namespace qk::gs {

class Records {
 public:
  // Phase, approved and rejected notifications.
  const wy_gs_n_phase_notification_t* protocol(const Notice& n, wy_gs_token_t group);
  const wy_gs_delayed_error_notification_t* delayed(const Notice& n, wy_gs_token_t group);
  const wy_gs_announcement_notification_t* announcement(const Notice& n, wy_gs_token_t group);
  // Host membership lists hold node << 16; adapter lists IPv4 addresses (host order in the
  // notice, network order in the record).
  const wy_gs_subscription_notification_t* subscription(const Notice& n, wy_gs_token_t group,
                                                        bool adapters);
  const wy_gs_domain_control_notification_t* domain_control(const Notice& n);

 private:
  wy_gs_membership_t list(const std::vector<Token>& v);
  wy_gs_state_value_t bytes(const std::optional<std::vector<uint8_t>>& b);

  std::list<std::vector<Token>> lists_;
  std::list<std::vector<uint8_t>> blobs_;
  std::list<std::vector<wy_gs_adapter_ip_t>> adapters_;
  wy_gs_proposal_t proposal_{};
  wy_gs_n_phase_notification_t protocol_{};
  wy_gs_delayed_error_notification_t delayed_{};
  wy_gs_announcement_notification_t announcement_{};
  wy_gs_subscription_notification_t subscription_{};
  wy_gs_domain_control_notification_t control_{};
};

}  // namespace qk::gs
