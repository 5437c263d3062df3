// Group services client library: the C calls and records a daemon uses (one connection per
// process, callbacks run inside wy_gs_dispatch on the caller's thread), over the client core
// (gs_client.h). The records are rebuilt in the library's own memory for each notification
// and are valid only during the callback that receives them.
//
// Where the daemon is: the domain named by QK_CLUSTER_NAME, else the one in
// /var/qk/cfg/current_cluster.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t wy_gs_provider_t;  // node number << 16 | provider instance
typedef int32_t wy_gs_token_t;      // a group of this process
typedef int32_t wy_gs_request_t;    // protocol kind: 1 join, 2 failure leave, 3 goodbye, 5, 6
typedef int32_t wy_gs_summary_code_t;

// Return codes.
enum {
  WY_GS_OK = 0,
  WY_GS_ENDED = 3,
  WY_GS_BAD_REQUEST = 4,
  WY_GS_NOT_MEMBER = 5,
  WY_GS_ALREADY_MEMBER = 6,
  WY_GS_SUBSCRIBE_AGAIN = 10,
  WY_GS_COLLIDED = 15,
  WY_GS_BUSY = 16,
  WY_GS_TRY_AGAIN = 17,  // a controller's set-up to ask for again, as the two below
  WY_GS_NOT_READY = 18,
  WY_GS_RETRY_SETUP = 19,  // wy_gs_setup: no daemon yet, try again later
};

// Notification types.
enum {
  WY_GS_DELAYED_ERROR = 2,
  WY_GS_N_PHASE = 3,
  WY_GS_APPROVED = 4,
  WY_GS_REJECTED = 5,
  WY_GS_ANNOUNCEMENT = 6,
  WY_GS_SUBSCRIPTION = 7,
  WY_GS_DOMAIN_CONTROL = 8,
};

// Summary code bits, by notification type. Rejected: the two kinds of reject and the time limit.
enum {
  WY_GS_EXPLICIT_REJECT = 0x02,
  WY_GS_DEFAULT_REJECT = 0x08,
  WY_GS_TIME_LIMIT = 0x10,
};
// Announcement: providers that did not respond (both bits list them), group services ending.
enum {
  WY_GS_NOT_RESPONDING = 0x10,
  WY_GS_NOT_RESPONDING_2 = 0x40,
  WY_GS_ENDING = 0x200,
};
// The requests the group-services daemon takes through the process controller: the domain's
// version migration complete ("complete <version>"), recorded and shown in its status.
enum { WY_GS_REQ_MIGRATION_COMPLETE = 783 };
// Subscription.
enum {
  WY_GS_SUB_JOINED = 0x02,
  WY_GS_SUB_LEFT = 0x04,
  WY_GS_SUB_FULL_LIST = 0x08,
  WY_GS_SUB_LOST = 0x80,
  WY_GS_SUB_NOTHING = 0x100,
};

typedef struct {
  uint32_t count;
  wy_gs_provider_t* providers;
} wy_gs_membership_t;

typedef struct {
  int32_t length;  // 0: none
  void* value;
} wy_gs_state_value_t;

typedef wy_gs_state_value_t wy_gs_provider_message_t;

// Content flags of a proposal.
enum {
  WY_GS_PROPOSED_MEMBERSHIP = 0x01,
  WY_GS_PROPOSED_STATE_VALUE = 0x04,
  WY_GS_PROVIDER_MESSAGE = 0x08,
  WY_GS_MEMBERSHIP_PROTOCOL = 0x20,
};

typedef struct {
  uint16_t phase;             // phase number (1 on approval of a one-phase protocol)
  uint16_t version;           // 1
  wy_gs_provider_t proposer;  // -1 when group services started the protocol
  uint32_t flags;
  wy_gs_membership_t members;   // current members, leader first
  wy_gs_membership_t changing;  // joiner, leavers
  wy_gs_membership_t second;    // failure leave: the same providers again
  wy_gs_state_value_t current_state;
  wy_gs_state_value_t proposed_state;
  wy_gs_provider_message_t message;
  uint32_t protocol;  // number of the protocol in its group
} wy_gs_proposal_t;

// Every notification begins with these three words.
typedef struct {
  int32_t type;
  wy_gs_token_t group;
  wy_gs_request_t protocol;  // announcements: the summary bits
} wy_gs_notification_head_t;

typedef struct {
  int32_t type;
  wy_gs_token_t group;
  wy_gs_request_t protocol;
  wy_gs_summary_code_t summary;
  wy_gs_proposal_t* proposal;
} wy_gs_n_phase_notification_t;
typedef wy_gs_n_phase_notification_t wy_gs_approved_notification_t;
typedef wy_gs_n_phase_notification_t wy_gs_rejected_notification_t;

typedef struct {
  int32_t type;
  wy_gs_token_t group;
  wy_gs_request_t protocol;
  int32_t code;  // return code of the request that failed
} wy_gs_delayed_error_notification_t;

typedef struct {
  int32_t type;
  wy_gs_token_t group;
  int32_t summary;               // WY_GS_NOT_RESPONDING, WY_GS_NOT_RESPONDING_2, WY_GS_ENDING
  wy_gs_membership_t providers;  // the providers named
} wy_gs_announcement_notification_t;

// A subscription's adapters: 16 bytes each, beginning with the IPv4 address in network order.
typedef struct {
  uint8_t address[4];
  uint8_t rest[12];
} wy_gs_adapter_ip_t;
typedef struct {
  uint32_t count;
  wy_gs_adapter_ip_t* adapters;
} wy_gs_adapter_ip_membership_t;

typedef struct {
  int32_t type;
  wy_gs_token_t group;
  int32_t summary;  // WY_GS_SUB_*
  wy_gs_membership_t full_hosts, changing_hosts;
  wy_gs_adapter_ip_membership_t full_adapters, changing_adapters;
} wy_gs_subscription_notification_t;

typedef struct {
  uint32_t words[3];  // first word: a node number
} wy_gs_domain_spec_t;

typedef struct {
  int32_t kind;
  int32_t control_type;  // 1: argument is an IPv4 address, 2: a node number
  wy_gs_domain_spec_t domain;
  uint32_t argument[4];
} wy_gs_domain_control_notification_t;

typedef struct {
  uint16_t type;
  uint16_t interval;  // seconds between checks, 0: none
  uint16_t limit;     // seconds to answer
} wy_gs_responsiveness_t;

// Group attributes: the two 16-bit time limits (seconds) of joins and failure leaves are
// used; the other fields are accepted as they are.
typedef struct {
  uint16_t reserved, size, flags0;
  int32_t a, b, c, d;
  uint16_t join_limit, failure_limit;
  const char* name;
  void* extra;
} wy_gs_group_attributes_t;

typedef int (*wy_gs_responsiveness_cb_t)(void);
typedef void (*wy_gs_notify_cb_t)(const void* notification);

typedef struct {
  const wy_gs_group_attributes_t* attributes;
  uint16_t instance;
  const char* group_name;
  wy_gs_notify_cb_t nphase_cb, approve_cb, reject_cb, announce_cb, merge_cb;
} wy_gs_join_request_t;

// What a message proposal carries.
typedef struct {
  int32_t phases;      // 1, or 2 for as many as the votes ask
  uint16_t timeLimit;  // seconds, 0: none
  uint32_t messageLength;
  const void* message;
} wy_gs_proposal_info_t;

// Connects to the daemon. version and the two zero arguments are accepted as they are.
// Returns 0 and the descriptor to watch, or WY_GS_RETRY_SETUP while there is no daemon or it
// is not ready.
int wy_gs_setup(int version, int level, int* descriptor, int flags,
                const wy_gs_responsiveness_t* responsiveness, int reserved,
                wy_gs_responsiveness_cb_t responsiveness_cb, wy_gs_notify_cb_t error_cb,
                wy_gs_notify_cb_t query_cb);
// Asks to join; the outcome comes as notifications. 0, or the daemon's refusal.
int wy_gs_join(wy_gs_token_t* token, const wy_gs_join_request_t* request);
// Votes in the current phase of the group's protocol. state_value and message may be null.
int wy_gs_vote(wy_gs_token_t token, int vote, const wy_gs_state_value_t* state_value,
               const wy_gs_provider_message_t* message, int default_vote);
// Proposes a message protocol (kind 6). 0, WY_GS_BUSY, or another refusal.
int wy_gs_propose(wy_gs_token_t token, const wy_gs_proposal_info_t* proposal);
// Leaves the group (goodbye); the others vote on it, the leaver is told when it is out.
int wy_gs_goodbye(wy_gs_token_t token);
// Runs the callbacks of what has arrived. 0, or WY_GS_ENDED once the daemon is gone.
// A call that waits for the daemon's answer (wy_gs_join, wy_gs_vote, wy_gs_propose,
// wy_gs_goodbye) reads what comes before that answer off the descriptor and keeps it for the
// next wy_gs_dispatch: a caller that makes such a call outside wy_gs_dispatch calls it
// afterwards, as the descriptor may not become readable again for those.
int wy_gs_dispatch(int flags);
void wy_gs_quit(void);

#ifdef __cplusplus
}
#endif
