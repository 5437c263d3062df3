// Reliable peer messaging (stand-in): segments between the daemons of a domain's nodes over
// UDP, each acknowledged by the receiver, resent on PrmRetry until acknowledged or given up,
// and reported to the caller's callback when delivered or failed; heartbeats tell the callback
// when a node becomes reachable and when it is lost. Every datagram names the run (incarnation)
// of the sending process: a node heard from a new run while it was up is reported lost (node
// down, then its unacknowledged segments failed with PRM_RS_NO_ROUTE) and reachable again.
//
// Node addresses are the caller's 32-bit node addresses (node number | domain tag). Where a
// node listens: in a peer domain (the id in /var/qk/cfg/current_cluster) the domain's file
// "/var/qk/<id>/cfg/qk_prm.nodes" that the configuration manager writes, else the file
// "/var/qk/cfg/qk_prm.nodes" (both through qk::path), one line per node
//     <node address> <IPv4 address> <UDP port>
// and optionally "bind <IPv4 address>" for the local socket. The domain's file names the local
// node too (its number in /var/qk/<id>/cfg/nodedef.cfg): the socket binds that line's address
// and port (any address and the service's port when it is not listed); with the node-wide file
// the socket binds 127.0.0.1 (every local address when a management domain opens it: its nodes
// are other hosts) unless a "bind" line says otherwise. Nodes added
// with PrmDRCAddNode listen on their first address at the service's port. The local port is the
// service's "udp" entry of "/etc/services" (through qk::path).
//
// Single-threaded: every call and every callback happens on the caller's thread; callbacks
// run inside PrmRecvFrom, PrmSendMsg, PrmRetry, PrmDRCRedriveHB, PrmTryAgain and PrmGiveUp.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// Error numbers in PrmErrno after a failed call.
enum {
  PRM_E_NOT_INIT = 1001,
  PRM_E_BAD_ARG = 1002,
  PRM_E_UNKNOWN_NODE = 1003,
  PRM_E_SYSTEM = 1004,
  PRM_E_BAD_MESSAGE = 1005,
  PRM_E_TOO_LONG = 1006,
  PRM_E_NO_SERVICE = 1008,  // no "udp" entry for the service
};
extern int PrmErrno;

// Callback statuses and reasons.
enum {
  PRM_ST_DELIVERED = 0,
  PRM_ST_FAILED = -1,
  PRM_ST_NODE_EVENT = -4,
};
enum {
  PRM_RS_TIMEOUT = 0x401,
  PRM_RS_NO_ROUTE = 0x404,  // final: resending cannot help; the segment is dropped already
  PRM_RS_NODE_UP = 0x405,
  PRM_RS_NODE_DOWN = 0x406,
  PRM_RS_NODE_REMOVED = 0x407,
};
// PrmRecvFrom results besides a length.
enum {
  PRM_RCV_NOTHING = -2,  // only acknowledgements or heartbeats were read
  PRM_RCV_BAD = -3,      // an unrecognized datagram (counted by the caller)
  PRM_RCV_UNKNOWN = -5,  // a datagram from an address that is no known node
};

// `segment` is the caller's token passed to PrmSendMsg (null for node events); `count` is the
// number of times the segment has been given up and tried again (0 for the first outcome).
typedef void (*PrmCallback)(uint32_t node, void* segment, int status, int reason, int count);

struct PrmPiece {
  const void* base;
  size_t len;
};

// Message size the stand-in adds to every datagram.
int PrmMaxTrailerSize();

// Peer-domain set-up: opens the UDP socket of `service`; *fd becomes readable when a datagram
// can be received. 0, or -1 with PrmErrno (1008: no service entry).
int PrmSRCInit(const char* service, PrmCallback cb, int* fd, int reserved, int heartbeat);
// Management-domain set-up: as PrmSRCInit; nodes come through PrmDRCAddNode. `get_token`,
// `refresh_keys` and the keys are accepted and not used by the stand-in (it does not sign).
int PrmDRCInit(const char* service, PrmCallback cb, int* fd, int reserved, uint64_t node_id,
               int (*get_token)(uint64_t id, uint32_t* node), int level,
               int (*refresh_keys)(uint32_t node, int* flags), const void* private_key,
               int heartbeat);
// Tuning: (retry interval class, retries, unused, heartbeat on). 0 or -1.
int PrmSet(int a, int b, int c, int d);

// Queues one segment made of `n` pieces for `node` and sends it now. The callback reports
// its outcome with `segment`. 0, or -1 (unknown node, too long, not initialised).
int PrmSendMsg(uint32_t node, const PrmPiece* pieces, int n, void* segment, int flags);
// Reads one datagram. A data datagram is acknowledged, copied to buf (*len: its size in, the
// segment's length out) and its length returned with *from; duplicates of a segment already
// delivered are acknowledged and not returned again. Other results above.
int PrmRecvFrom(uint32_t* from, void* buf, int* len, void* info);
// Resends what is due and sends heartbeats; reports segments that ran out of retries (status
// -1, reason 0x401) and nodes that fell silent. 0.
int PrmRetry();
// Seconds and microseconds to the next retry (0 and the time), or -1 when nothing is pending.
int PrmNextTime(long* sec, long* usec);
// After a failure: start the segment's retries again (count + 1), or drop it for good.
int PrmTryAgain(uint32_t node, void* segment, int status, int reason, int count);
int PrmGiveUp(uint32_t node, void* segment, int status, int reason, int count, int flag);

// Management-domain nodes.
int PrmDRCAddNode(uint32_t node, uint64_t node_id, const uint32_t* ipv4, int count, int level,
                  const void* public_key);
int PrmDRCRemNode(uint32_t node, uint64_t node_id);
int PrmDRCAddIPAddr(uint32_t node, uint32_t ipv4);
int PrmDRCRemIPAddr(uint32_t node, uint32_t ipv4);
int PrmDRCChangePublicKey(uint32_t node, const void* key);
int PrmDRCChangePrivateKey(const void* key);
int PrmDRCTuneHeartbeat(const void* record);  // {u16 interval s, u16 misses, 0, 0}
int PrmDRCNextHBTime(long* sec, long* usec);
int PrmDRCRedriveHB();
// The feature level the node announced in its heartbeats (3 for this system).
int PrmDRCGetRemoteToken(uint32_t node, int* level);
int PrmDRCNodeRecovered(uint32_t node);

void PrmTraceOn(int level);
void PrmTraceOff();

// Closes the socket and forgets every node and segment (tests, and a process that leaves
// its domain).
void PrmShutdown();

}  // extern "C"
